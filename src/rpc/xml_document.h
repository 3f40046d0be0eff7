// TXMLDocument: an XML document, which is its own root element, with the
// XML declaration and the comments that precede the root. TXMLVariantSchema:
// an opaque XML fragment carried inside a record.
//
//   TOwned<TXMLDocument> doc = New<TXMLDocument>("Settings");
//   doc->WriteString("InstanceId", "5");
//   std::string text = doc->Value();
//   // <?xml version="1.0" encoding="utf-8"?>\r\n<Settings xmlns:xsd=... />
//
//   TOwned<TXMLDocument> in = New<TXMLDocument>("");
//   in->SetValue(text);    // raises the parse error on malformed text
//
// Not thread-safe; a document belongs to one thread at a time.
#pragma once

#include <string>
#include <vector>

#include "rpc/xml_element.h"

namespace qoro {

class TXMLDocument : public TXMLElement {
  QORO_SERIALIZABLE(TXMLDocument, TXMLElement)

  // A root without a name (it takes the name of the text it reads) and
  // without attributes; charset "utf-8".
  TXMLDocument() = default;
  // The root element `root_name` (name and attributes, as for elements) with
  // the attributes xmlns:xsd and xmlns:xsi appended, in this order, and the
  // charset "utf-8".
  explicit TXMLDocument(const std::string& root_name);

  // The encoding named in the XML declaration.
  const std::string& Charset() const { return FCharset; }
  void SetCharset(std::string charset) { FCharset = std::move(charset); }

  // The comments that precede the root element, in order.
  const std::vector<TOwned<TXmlCommentSection>>& Comments() const { return FComments; }
  TXmlCommentSection* AddLeadingComment(const std::string& data);

  // The line "<?xml version=\"1.0\" encoding=\"<charset>\"?>", the leading
  // comments, then the root element.
  void Serialize(TSerializer& serializer) override;
  // Reads the declarations (the value of "encoding" becomes the charset),
  // the leading comments and the root element from a text serializer.
  void DeSerialize(TSerializer& serializer) override;

 private:
  std::vector<TOwned<TXmlCommentSection>> FComments;
  std::string FCharset = "utf-8";
};

// An opaque XML fragment held as text and parsed into an element on first
// use. Registered as "schema" (RegisterXMLSerializables).
class TXMLVariantSchema : public TSerializable {
  QORO_SERIALIZABLE(TXMLVariantSchema, TSerializable)

  // The fragment's text.
  const std::string& XMLString() const { return FXMLString; }
  // Replaces the fragment; the parsed element is dropped.
  void SetXMLString(const std::string& text);
  // The fragment parsed (on first use; owned by this object). Raises the
  // parse error when the text is not well-formed.
  TXMLElement* XMLElement();

  // Into an element: the fragment is appended as a child of it. Other
  // serializers get nothing.
  void Serialize(TSerializer& serializer) override;
  // From an element: the first child element of it becomes the fragment.
  void DeSerialize(TSerializer& serializer) override;

 private:
  std::string FXMLString;
  TOwned<TXMLElement> FXMLElement;
};

// Registers the XML model's serializable classes ("schema"). Call once
// during library initialisation.
void RegisterXMLSerializables();

}  // namespace qoro
