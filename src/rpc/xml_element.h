// The XML document model: elements that are themselves serializers.
//
// Writing a named value to an element adds or updates a child element;
// reading a named value reads a child's text. SOAP requests are parsed into
// this model and web method parameters are read from it; SOAP responses and
// outbound requests are built in it and written out as text (Value).
//
//   TOwned<TXMLElement> e = New<TXMLElement>("Tag", nullptr, "");
//   e->WriteString("Name", "x");        // <Tag><Name>x</Name></Tag>
//   record->Serialize(*e);              // a record's fields as children
//   std::string text = e->Value();      // indented XML text, CR LF lines
//   e->SetValue("<Tag><Name>y</Name></Tag>");
//
// Names. A name given to a lookup, to WriteString and the like may carry
// attributes after its first blank ("InstanceId xsi:type=\"xsd:string\"");
// lookups use the part before the first blank only. A name without a colon
// matches a child's local name (so "Body" finds "soap:Body"); a name with a
// colon must equal the child's full name. All comparisons are case-sensitive.
// The reserved name "_listitem_" (cListItemName) addresses the element's own
// text instead of a child.
//
// Text form. Each line ends with CR LF and is indented four blanks per
// level; element data is entity-quoted, attribute data is written as stored.
// xsi:type attributes appear only on elements that are Encoded or
// IsPolymorphic. When the attributes of a start tag add up to more than 80
// characters (name + data + 4 each), every attribute after the first goes on
// a line of its own. An element without children and data ends in " />".
//
// Reading. SetValue skips a byte-order mark and reads the element from the
// text. Text and character-data sections both become the element's data,
// in document order (entities and character references in text decoded,
// character data taken literally); comments become comment children.
// Elements nested deeper than cMaxXMLNesting levels are refused with a
// parse error ("Elements nested deeper than 512 levels"), so neither the
// stack nor the time of a parse can be run up by the input; a parse takes
// time linear in the text, and the nodes it makes are bounded by the
// text's size (xml_text_serializer.h). Parse errors raise ETNLException
// (see xml_text_serializer.h for their text).
//
// Ownership: an element owns its children and attributes; Parent is not
// owned. Pointers returned by lookups stay valid until the child is removed
// (Clear) or the element is destroyed. Elements are not thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "rpc/serializer.h"

namespace qoro {

class TXMLTextSerializer;
class TXMLCDataSection;
class TXmlCommentSection;

// Deepest element nesting the reader accepts.
inline constexpr int cMaxXMLNesting = 512;

// Namespace URIs of the XML Schema and XML Schema instance vocabularies.
inline constexpr char cXMLSchemaNamespaceURI[] = "http://www.w3.org/2001/XMLSchema";
inline constexpr char cXMLSchemaInstanceNamespaceURI[] =
    "http://www.w3.org/2001/XMLSchema-instance";

struct TXMLAttribute {
  std::string AttributeName;
  std::string AttributeData;  // without the surrounding quotes
};

// The attributes of an element, in order.
class TXMLAttributes : public TSerializable {
  QORO_SERIALIZABLE(TXMLAttributes, TSerializable)

  // Replaces all attributes by those parsed from `text`: parts separated by
  // blanks (empty parts skipped), each cut at its first "=" into name and
  // value (no "=": an empty value); a value of two or more characters in
  // double quotes loses them. Values cannot hold blanks here.
  void SetValue(const std::string& text);

  int Count() const { return static_cast<int>(Items.size()); }
  // The attribute of exactly that name, or nullptr.
  TXMLAttribute* Find(const std::string& name) const;
  // Updates the attribute of that name or appends one.
  void Set(const std::string& name, const std::string& data);
  void Append(std::string name, std::string data);

  std::vector<std::unique_ptr<TXMLAttribute>> Items;
};

class TXMLElement : public TSerializer {
  QORO_SERIALIZABLE(TXMLElement, TSerializer)

  // An element without name, parent or data.
  TXMLElement() = default;
  // The name is `name_and_attributes` up to its first blank; the rest is
  // parsed as attributes (TXMLAttributes::SetValue). `parent` is not owned
  // and is not told about the new element (AddChild does that).
  TXMLElement(const std::string& name_and_attributes, TXMLElement* parent, const std::string& data);
  ~TXMLElement() override;

  // The name as written, prefix included ("SOAP-ENV:Body").
  std::string ElementName;
  // The element that holds this one; nullptr for a root. Not owned.
  TXMLElement* Parent = nullptr;
  // Set on elements written by WritePolyObject / WritePolyList: their
  // xsi:type attribute appears in the text.
  bool IsPolymorphic = false;

  // The element's own text content.
  const std::string& ElementData() const { return fElementData; }
  void SetElementData(std::string data) { fElementData = std::move(data); }

  // Frees all children and the attributes.
  void Clear();
  // The name after its first colon (all of it without a colon).
  std::string ShortName() const;
  std::string TagName() const override { return ShortName(); }

  // --- children ---
  // The first child matching `name`, or nullptr.
  TXMLElement* Children(const std::string& name) const;
  // The child at `index` (children of every kind count), or nullptr when
  // out of range.
  TXMLElement* ChildrenByIndex(int index) const;
  // The index-th (from 0) child matching `name`, or nullptr.
  TXMLElement* ChildIndexed(const std::string& name, int index) const;
  int ChildCountByName(const std::string& name) const;
  int ChildCount() const { return static_cast<int>(fChildren.size()); }
  // The matching child's data, or empty.
  std::string ChildData(const std::string& name) const;
  // Updates the first matching child's data, or appends a child created
  // with the whole name (attributes in the name become its attributes).
  void SetChildData(const std::string& name, const std::string& data);
  // Appends a new child (which inherits Encoded) and returns it.
  TXMLElement* AddChild(const std::string& name, const std::string& data);
  TXMLCDataSection* AddCDataSection(const std::string& data);
  TXmlCommentSection* AddCommentSection(const std::string& data);
  // Whether a matching child exists.
  bool ChildExist(const std::string& name) override;

  // --- attributes (exact names) ---
  int AttributesCount() const { return fAttributes ? fAttributes->Count() : 0; }
  // The data of the attribute, or empty.
  std::string Attribute(const std::string& name) const;
  // Updates the attribute or appends one.
  void SetAttribute(const std::string& name, const std::string& data);
  TXMLAttribute* AttributeByName(const std::string& name) const;
  // nullptr when out of range.
  TXMLAttribute* AttributeByIndex(int index) const;
  // Replaces the attributes by those parsed from `text` (nothing for "").
  void SetAttributes(const std::string& text);
  // The attributes object, or nullptr when the element never had any.
  TXMLAttributes* Attributes() const { return fAttributes.get(); }

  // --- text ---
  // The element written as XML text (TXMLStringSerializer).
  std::string Value();
  // Skips a byte-order mark, then reads the element from the rest of the
  // text: an element without a name takes the text's, attributes in the
  // start tag replace the element's, children are appended after existing
  // ones and text is appended to the data. Raises the parse error on text
  // that is not well-formed; what was read up to the error stays.
  void SetValue(const std::string& text);

  // --- polymorphic records ---
  // The head of `name` + " xsi:type=\"<external name>\"" when the record's
  // class is registered (FindRegisteredExternalName), else `name`.
  std::string GetInstanceName(const std::string& name, const TSerializable* record) const;
  // The class registered under the local part of this element's xsi:type
  // attribute, or `base_class`.
  const TSerializableClass* GetObjectClass(const TSerializableClass* base_class) const;

  // --- the element as a text (writes itself into / reads itself from a
  // text serializer) ---
  void Serialize(TSerializer& serializer) override;
  // Reads from a TXMLTextSerializer positioned at the element's "<" (or at
  // declarations before it); does nothing with other serializers.
  void DeSerialize(TSerializer& serializer) override;

  // --- the element as a serializer ---
  // Nothing for NilString; "_listitem_" sets the own data; otherwise
  // SetChildData.
  void WriteString(const std::string& name, const std::string& value) override;
  // "_listitem_": the own data; otherwise ChildData. An absent child gives
  // an empty text.
  void ReadString(const std::string& name, std::string& value) override;
  // Finds or appends the child and lets the record write itself into it.
  void WriteObject(const std::string& name, TSerializable* record) override;
  // When the child exists, the record reads itself from it.
  void ReadObject(const std::string& name, TSerializable* record) override;
  // WriteObject under GetInstanceName, the child marked IsPolymorphic.
  void WritePolyObject(const std::string& name, TSerializable* record) override;
  // An object of the child's GetObjectClass read from the child; nullptr
  // when there is no such child or the class cannot be created.
  TOwned<TSerializable> ReadPolyObject(const std::string& name,
                                       const TSerializableClass* base_class) override;
  // A "String" list (MemberTypeName, any case): each string is the data of
  // the index-th child of that name (existing children reused, missing ones
  // appended). Other lists: each item writes itself into the index-th child.
  void WriteList(const std::string& name, TAbstractList* list) override;
  // A "String" list is refilled from the data of every child of that name;
  // any other list is emptied with its items freed (FreeAll), then one item
  // per child is created from MemberClass and read from the child.
  void ReadList(const std::string& name, TAbstractList* list) override;
  // As WriteList, each child named by GetInstanceName and marked
  // polymorphic.
  void WritePolyList(const std::string& name, TAbstractList* list) override;
  // As ReadList, each item created of the child's registered class; a child
  // whose class is unknown or not of the list's item class is skipped.
  void ReadPolyList(const std::string& name, TAbstractList* list) override;
  // Finds or appends the child, clears it, then appends one "item" child per
  // list item written by SerializeItem("_listitem_", index, item child).
  void WriteEncodedArray(const std::string& name, TAbstractList* list) override;
  // Clears the list; when the child exists, adds one item per child of it
  // (whatever its name) read by DeSerializeItem("_listitem_", index, ...).
  void ReadEncodedArray(const std::string& name, TAbstractList* list) override;
  // Repeated children of `name` with the strings as data.
  void WriteStrings(const std::string& name, StringList* strings) override;
  void ReadStrings(const std::string& name, StringList* strings) override;
  // A wrapper child of `name` holding one "item" child per string.
  void WriteEncodedStrings(const std::string& name, StringList* strings) override;
  void ReadEncodedStrings(const std::string& name, StringList* strings) override;
  // Replace the list's contents by the names of all children / by
  // "name=data" of every child.
  void ReadNames(StringList* names) override;
  void ReadNamesAndValues(StringList* names_and_values) override;

 protected:
  // Appends `child` (setting its Parent) and returns it.
  TXMLElement* AppendChild(TOwned<TXMLElement> child);
  // Reads the element at nesting level `depth` (1 for the first).
  void ReadElement(TXMLTextSerializer& input, int depth);

 private:
  void WriteStartTagAttributes(TSerializer& output);
  // The children matching `name`, in order.
  std::vector<TXMLElement*> MatchingChildren(const std::string& name) const;
  // The matching child, or a new one appended under `name`.
  TXMLElement* FindOrAddChild(const std::string& name);

  TOwned<TXMLAttributes> fAttributes;  // nullptr until the first attribute
  std::vector<TOwned<TXMLElement>> fChildren;
  std::string fElementData;
};

// A character-data child, made by AddCDataSection for output; its text is
// the element data. (The reader puts character data into the data of the
// element that holds it.)
class TXMLCDataSection : public TXMLElement {
  QORO_SERIALIZABLE(TXMLCDataSection, TXMLElement)

  TXMLCDataSection() = default;
  TXMLCDataSection(TXMLElement* parent, const std::string& data) : TXMLElement("", parent, data) {}

  // When set, only the data is written: no markers, and no line break
  // after the last line.
  bool SerializeContent = false;

  // "<![CDATA[", each data line indented (empty lines left empty), "]]>".
  void Serialize(TSerializer& serializer) override;
};

// A comment child; its text is the element data.
class TXmlCommentSection : public TXMLElement {
  QORO_SERIALIZABLE(TXmlCommentSection, TXMLElement)

  TXmlCommentSection() = default;
  TXmlCommentSection(TXMLElement* parent, const std::string& data)
      : TXMLElement("", parent, data) {}

  // "<!--", each data line indented, "-->", each on a line of its own.
  void Serialize(TSerializer& serializer) override;
};

// The text of a character-data token without its markers and without one
// line break directly after the start and before the end.
std::string StripCDataMarkers(const std::string& token);
// The same for a comment token.
std::string StripCommentMarkers(const std::string& token);

}  // namespace qoro
