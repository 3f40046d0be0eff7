/*
 * Keeps a tree of XML elements that can be read from text, written as text, or used directly as
 * the serializer of a record. For text, SetValue tokenizes its input and ReadElement calls itself
 * once per nested element, while Value runs Serialize down the same tree. For records, the Write
 * methods find or add a child by name and hand that child to the nested record as its serializer;
 * the Read methods look the children up again. A parent owns its children, so the raw pointers
 * returned here are borrowed and end with the child. The Encoded flag passes from parent to child
 * on creation and, together with IsPolymorphic, decides whether type attributes are written.
 */
#include "rpc/xml_element.h"

#include "rpc/serializable_registry.h"
#include "rpc/typed_list.h"
#include "rpc/xml_entities.h"
#include "rpc/xml_text_serializer.h"
#include "runtime/strings.h"

namespace qoro {

using TTokenKind = TXMLParser::TTokenKind;

namespace {

// Compared as literal text, prefix included; no namespace declaration is consulted.
const char kXsiType[] = "xsi:type";

// Looks at the first byte only. An empty token is refused, and bytes from 0x80 up are accepted so
// that names starting with a UTF-8 multibyte character pass.
bool IsNameStart(const std::string& token) {
  if (token.empty())
    return false;
  // Plain char may be signed, in which case the test against 0x80 could never succeed.
  const auto c = static_cast<unsigned char>(token[0]);
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c >= 0x80;
}

// `token` without `open` at its start and `close` at its end (each when
// present), then without one line break directly after the start and one
// directly before the end.
std::string StripMarkers(const std::string& token, std::string_view open, std::string_view close) {
  std::string_view s(token);
  if (s.substr(0, open.size()) == open)
    s.remove_prefix(open.size());
  // Tested on what is left after the opening marker is gone, so the two markers cannot share
  // characters. The size test comes first because the subtraction would wrap around for a shorter
  // string.
  if (s.size() >= close.size() && s.substr(s.size() - close.size()) == close) {
    s.remove_suffix(close.size());
  }
  // The tokenizer delivers every line break as LF.
  if (s.substr(0, 1) == "\n")
    s.remove_prefix(1);
  // Works on the remainder, so data that is one single line break loses it once and ends up empty.
  if (!s.empty() && s.back() == '\n')
    s.remove_suffix(1);
  return std::string(s);
}

// `token` without `open` at its start and `close` at its end (each when
// present), nothing else taken away.
std::string StripMarkersOnly(const std::string& token, std::string_view open,
                             std::string_view close) {
  // Used for character data inside an element, where a line break next to a marker is part of the
  // data and has to survive.
  std::string_view s(token);
  if (s.substr(0, open.size()) == open)
    s.remove_prefix(open.size());
  if (s.size() >= close.size() && s.substr(s.size() - close.size()) == close)
    s.remove_suffix(close.size());
  return std::string(s);
}

// Empty text counts as blank. Carriage returns are not in the set, as line breaks arrive as LF.
bool IsAllBlanks(const std::string& text) {
  return text.find_first_not_of(" \t\n") == std::string::npos;
}

// A quoted attribute value without its quotes.
std::string Unquoted(const std::string& value) {
  // The length test keeps a lone quote character, which is both front and back, from being taken
  // for a quoted value.
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
      value.back() == value.front()) {
    return value.substr(1, value.size() - 2);
  }
  return value;
}

// Restores the serializer's Indent when a block of deeper output ends.
class TIndentGuard {
 public:
  // The destructor also runs when a nested Serialize raises, so the serializer gets its
  // indentation back on that path too.
  explicit TIndentGuard(TSerializer& s) : FSerializer(s) { ++FSerializer.Indent; }
  ~TIndentGuard() { --FSerializer.Indent; }
  // A copy would lower Indent a second time for one increment.
  TIndentGuard(const TIndentGuard&) = delete;
  TIndentGuard& operator=(const TIndentGuard&) = delete;

 private:
  TSerializer& FSerializer;
};

// Goes by the declared member type name, ignoring case. Callers still dynamic_cast to StringList
// and fall back to the general item path when that fails.
bool IsStringList(const TAbstractList& list) {
  return SameText(list.MemberTypeName, "String");
}

}  // namespace

// Drops one line break beside each marker as well, unlike the stripping ReadElement applies to
// character data.
std::string StripCDataMarkers(const std::string& token) {
  return StripMarkers(token, "<![CDATA[", "]]>");
}

// Takes off the line breaks that TXmlCommentSection::Serialize puts after the opening marker and
// before the closing one: written without indentation, "note" comes back as "note".
std::string StripCommentMarkers(const std::string& token) {
  return StripMarkers(token, "<!--", "-->");
}

// --- TXMLAttributes ------------------------------------------------------------

void TXMLAttributes::SetValue(const std::string& text) {
  // Replaces the whole list. Parts are split at each space before quotes are looked at, so values
  // passed in this form must not contain spaces. The text a="1" b gives a with the data 1 and b
  // with empty data.
  Items.clear();
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    std::size_t end = text.find(' ', i);
    if (end == std::string::npos)
      end = text.size();
    const std::string part = text.substr(i, end - i);
    i = end;
    // Only the first equals sign separates, so a="x=y" gives the data x=y.
    const std::size_t eq = part.find('=');
    if (eq == std::string::npos) {
      Append(part, "");
      continue;
    }
    std::string value = part.substr(eq + 1);
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    Append(part.substr(0, eq), std::move(value));
  }
}

// Duplicates can exist because Append does not look for them; the first one wins here and in Set.
TXMLAttribute* TXMLAttributes::Find(const std::string& name) const {
  for (const auto& item : Items) {
    if (item->AttributeName == name)
      return item.get();
  }
  return nullptr;
}

// An existing attribute keeps its position, so updating a value does not reorder the start tag.
void TXMLAttributes::Set(const std::string& name, const std::string& data) {
  if (TXMLAttribute* existing = Find(name)) {
    existing->AttributeData = data;
    return;
  }
  Append(name, data);
}

void TXMLAttributes::Append(std::string name, std::string data) {
  auto item = std::make_unique<TXMLAttribute>();
  item->AttributeName = std::move(name);
  item->AttributeData = std::move(data);
  Items.push_back(std::move(item));
}

// --- TXMLElement: construction and tree -----------------------------------------

TXMLElement::TXMLElement(const std::string& name_and_attributes, TXMLElement* parent,
                         const std::string& data)
    : Parent(parent), fElementData(data) {
  // Without a blank the position is npos and substr takes the whole text as the name. Text after
  // the first blank goes to SetAttributes, the form GetInstanceName produces. Passing a parent
  // only sets the link; AppendChild is what puts the element into the parent's list.
  const std::size_t blank = name_and_attributes.find(' ');
  ElementName = name_and_attributes.substr(0, blank);
  if (blank != std::string::npos)
    SetAttributes(name_and_attributes.substr(blank + 1));
}

TXMLElement::~TXMLElement() = default;

// Name, element data and flags stay as they are; only children and attributes go, and pointers to
// them become invalid.
void TXMLElement::Clear() {
  fChildren.clear();
  fAttributes.reset();
}

// Cuts at the first colon: "soap:Body" gives "Body", and a name without a prefix is returned
// whole.
std::string TXMLElement::ShortName() const {
  const std::size_t colon = ElementName.find(':');
  return colon == std::string::npos ? ElementName : ElementName.substr(colon + 1);
}

// Takes ownership and sets Parent, so a child built without a parent is linked here. The returned
// pointer survives later appends, since the vector moves owners and not elements. The child must
// not be null.
TXMLElement* TXMLElement::AppendChild(TOwned<TXMLElement> child) {
  child->Parent = this;
  fChildren.push_back(std::move(child));
  return fChildren.back().get();
}

TXMLElement* TXMLElement::Children(const std::string& name) const {
  for (const auto& child : fChildren) {
    if (NameMatches(name, child->ElementName))
      return child.get();
  }
  return nullptr;
}

TXMLElement* TXMLElement::ChildrenByIndex(int index) const {
  if (index < 0 || index >= ChildCount())
    return nullptr;
  return fChildren[static_cast<std::size_t>(index)].get();
}

// The index counts matching children only, from 0. It is lowered only when the name matches,
// because && skips the right side otherwise: for children a, b, a, asking for a at 1 passes the
// first a, ignores b and returns the last.
TXMLElement* TXMLElement::ChildIndexed(const std::string& name, int index) const {
  if (index < 0)
    return nullptr;
  for (const auto& child : fChildren) {
    if (NameMatches(name, child->ElementName) && index-- == 0)
      return child.get();
  }
  return nullptr;
}

// Document order matters to the list methods, which pair the i-th element with the i-th item.
std::vector<TXMLElement*> TXMLElement::MatchingChildren(const std::string& name) const {
  std::vector<TXMLElement*> matches;
  for (const auto& child : fChildren) {
    if (NameMatches(name, child->ElementName))
      matches.push_back(child.get());
  }
  return matches;
}

int TXMLElement::ChildCountByName(const std::string& name) const {
  int count = 0;
  for (const auto& child : fChildren) {
    if (NameMatches(name, child->ElementName))
      ++count;
  }
  return count;
}

// A missing child and a child without data both give an empty string; ChildExist tells them apart.
std::string TXMLElement::ChildData(const std::string& name) const {
  const TXMLElement* child = Children(name);
  return child ? child->fElementData : std::string();
}

// An existing child keeps its attributes and its own children; only its data changes.
void TXMLElement::SetChildData(const std::string& name, const std::string& data) {
  if (TXMLElement* child = Children(name)) {
    child->fElementData = data;
    return;
  }
  AddChild(name, data);
}

// Adds without looking for a child of the same name, which is how lists get repeated elements. The
// name may carry attributes after a blank. Encoded is copied so that whole subtrees follow the
// setting of the element they were started from.
TXMLElement* TXMLElement::AddChild(const std::string& name, const std::string& data) {
  TOwned<TXMLElement> child = New<TXMLElement>(name, this, data);
  child->Encoded = Encoded;
  return AppendChild(std::move(child));
}

TXMLCDataSection* TXMLElement::AddCDataSection(const std::string& data) {
  return static_cast<TXMLCDataSection*>(AppendChild(New<TXMLCDataSection>(this, data)));
}

TXmlCommentSection* TXMLElement::AddCommentSection(const std::string& data) {
  return static_cast<TXmlCommentSection*>(AppendChild(New<TXmlCommentSection>(this, data)));
}

bool TXMLElement::ChildExist(const std::string& name) {
  return Children(name) != nullptr;
}

// Reuse means that writing a second time under one name updates the child instead of adding
// another.
TXMLElement* TXMLElement::FindOrAddChild(const std::string& name) {
  if (TXMLElement* child = Children(name))
    return child;
  return AddChild(name, "");
}

// --- attributes ----------------------------------------------------------------

std::string TXMLElement::Attribute(const std::string& name) const {
  // Gives an empty string for an absent attribute, which GetObjectClass treats as no type given.
  const TXMLAttribute* attribute = AttributeByName(name);
  return attribute ? attribute->AttributeData : std::string();
}

void TXMLElement::SetAttribute(const std::string& name, const std::string& data) {
  if (!fAttributes)
    fAttributes = New<TXMLAttributes>();
  fAttributes->Set(name, data);
}

TXMLAttribute* TXMLElement::AttributeByName(const std::string& name) const {
  return fAttributes ? fAttributes->Find(name) : nullptr;
}

TXMLAttribute* TXMLElement::AttributeByIndex(int index) const {
  if (index < 0 || index >= AttributesCount())
    return nullptr;
  return fAttributes->Items[static_cast<std::size_t>(index)].get();
}

// Empty text leaves the present attributes alone; any other text replaces them all.
void TXMLElement::SetAttributes(const std::string& text) {
  if (text.empty())
    return;
  if (!fAttributes)
    fAttributes = New<TXMLAttributes>();
  fAttributes->SetValue(text);
}

// --- text ----------------------------------------------------------------------

std::string TXMLElement::Value() {
  TXMLStringSerializer output;
  // Virtual, so for a TXMLDocument the text also holds the declaration and the leading comments.
  Serialize(output);
  output.Flush();
  return output.Buffer();
}

void TXMLElement::SetValue(const std::string& text) {
  TXMLStringSerializer input;
  // The leading Unicode header is skipped so that the tokenizer starts at the markup.
  input.SetInput(std::string_view(text).substr(GetUnicodeHeaderLength(text)));
  DeSerialize(input);
}

// --- polymorphic records -------------------------------------------------------

std::string TXMLElement::GetInstanceName(const std::string& name,
                                         const TSerializable* record) const {
  // A record without a registered external name is written under the plain name, so no type
  // attribute appears. Otherwise the result is the name, a blank and the type attribute, which the
  // element constructor splits again.
  const std::string external_name = FindRegisteredExternalName(record);
  if (external_name.empty())
    return name;
  return Head(name) + " " + kXsiType + "=\"" + external_name + "\"";
}

const TSerializableClass* TXMLElement::GetObjectClass(const TSerializableClass* base_class) const {
  // No type attribute means the base class. A prefix is cut off before the lookup, so
  // "tns:TQueueMessage" is searched as "TQueueMessage". The result may be null, which callers test
  // before creating anything.
  const std::string type = Attribute(kXsiType);
  if (type.empty())
    return base_class;
  const std::size_t colon = type.find(':');
  const std::string local = colon == std::string::npos ? type : type.substr(colon + 1);
  return FindRegisteredSerializable(local, base_class);
}

// --- writing the text form -------------------------------------------------------

void TXMLElement::WriteStartTagAttributes(TSerializer& output) {
  // Needs fAttributes to be set; Serialize calls this only when the attribute count is above 0.
  // The type attribute is left out unless the element is Encoded or IsPolymorphic.
  const bool with_types = Encoded || IsPolymorphic;
  auto counted = [with_types](const TXMLAttribute& a) {
    return with_types || a.AttributeName != kXsiType;
  };
  std::size_t total = 0;
  for (const auto& a : fAttributes->Items) {
    // The 4 covers the leading blank, the equals sign and two quotes. Two attributes with
    // 9-character names and 28-character data count 41 each, 82 together, which is over 80 and
    // puts them on separate lines; exactly 80 would stay on one.
    if (counted(*a))
      total += a->AttributeName.size() + a->AttributeData.size() + 4;
  }
  const bool one_per_line = total > 80;
  TIndentGuard deeper(output);
  for (std::size_t i = 0; i < fAttributes->Items.size(); ++i) {
    const TXMLAttribute& a = *fAttributes->Items[i];
    if (!counted(a))
      continue;
    const std::string text = a.AttributeName + "=\"" + a.AttributeData + "\"";
    // The attribute at index 0 stays on the tag's own line; later ones go one level deeper than
    // the element, through the guard above.
    if (one_per_line && i > 0) {
      output.PutLn("");
      output.Put(output.GetIndent() + text);
    } else {
      output.Put(" " + text);
    }
  }
}

// Picks one of three forms: data and children on separate lines, data alone on one line, or an
// empty-element tag. The indentation is taken once at the start so that the end tag lines up with
// the start tag.
void TXMLElement::Serialize(TSerializer& output) {
  const std::string indent = output.GetIndent();
  output.Put(indent + "<" + StartTag(ElementName));
  if (AttributesCount() > 0 && !ShortXMLTag)
    WriteStartTagAttributes(output);
  if (!fChildren.empty()) {
    // All of the element's data goes out ahead of the children, so text that stood between
    // children in the input is gathered at the front.
    output.PutLn(">" + SystemXML_EnQuote(fElementData));
    {
      TIndentGuard deeper(output);
      for (const auto& child : fChildren)
        child->Serialize(output);
    }
    output.PutLn(indent + "</" + EndTag(ElementName) + ">");
  } else if (!fElementData.empty()) {
    // No line break or indentation is put around the data, because in an element without children
    // ReadElement would take those blanks as data.
    output.PutLn(">" + SystemXML_EnQuote(fElementData) + "</" + EndTag(ElementName) + ">");
  } else {
    output.PutLn(" />");
  }
}

void TXMLCDataSection::Serialize(TSerializer& output) {
  const std::vector<std::string> lines = SplitXMLLines(ElementData());
  // In this mode the data goes out without markers or indentation, and its last line without a
  // line break, so nothing is added to it.
  if (SerializeContent) {
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (i + 1 < lines.size()) {
        output.PutLn(lines[i]);
      } else {
        output.Put(lines[i]);
      }
    }
    return;
  }
  // Character data is read literally: the section holds the data alone,
  // continuation lines without indentation.
  output.Put(output.GetIndent() + "<![CDATA[");
  // Written as i + 1 < size because size - 1 would wrap around when there are no lines. For the
  // lines a and b, a follows the opening marker directly and b is joined to the closing one.
  for (std::size_t i = 0; i + 1 < lines.size(); ++i)
    output.PutLn(lines[i]);
  output.PutLn((lines.empty() ? std::string() : lines.back()) + "]]>");
}

// Markers and data each get their own lines, all at the element's indentation.
void TXmlCommentSection::Serialize(TSerializer& output) {
  const std::string indent = output.GetIndent();
  output.PutLn(indent + "<!--");
  for (const std::string& line : SplitXMLLines(ElementData()))
    output.PutLn(indent + line);
  output.PutLn(indent + "-->");
}

// --- reading the text form -------------------------------------------------------

void TXMLElement::DeSerialize(TSerializer& serializer) {
  // Only a text serializer can supply tokens; with any other kind the element is left unchanged
  // and no error is raised.
  auto* input = dynamic_cast<TXMLTextSerializer*>(&serializer);
  if (input == nullptr)
    return;
  // Reads onto the element as it stands: children already present stay and new ones are appended
  // after them.
  ReadElement(*input, 1);
}

void TXMLElement::ReadElement(TXMLTextSerializer& input, int depth) {
  // Each nested element costs one recursive call, so the limit bounds stack use for any input. The
  // root is level 1, and a level equal to the limit is still accepted.
  if (depth > cMaxXMLNesting) {
    input.ParseError("Elements nested deeper than " + std::to_string(cMaxXMLNesting) + " levels");
  }
  // Elements, attributes and comments each count as a node; text does not.
  input.CountNode();
  // The reference follows the input: every input.Advance() changes what parser.TokenKind()
  // returns.
  const TXMLParser& parser = input.Parser();
  // 1. Declarations before the element are skipped.
  while (parser.TokenKind() == TTokenKind::tkDeclStart) {
    // The end-of-input test stops the loop on an unfinished declaration; the check for the opening
    // bracket below then meets the end of the text.
    while (!parser.AtEOF() && parser.TokenKind() != TTokenKind::tkDeclEnd)
      input.Advance();
    if (!parser.AtEOF())
      input.Advance();
  }
  input.Expect("<");
  // 2. The name: checked only when the element has none yet.
  if (ElementName.empty()) {
    if (!IsNameStart(input.GetToken()))
      input.ParseError("Identifier expected.");
  }
  // Replaces a name given earlier, even a different one. The end tag is later compared with this
  // name, prefix included.
  ElementName = input.GetToken();
  input.Advance();
  // 3. Attributes replace the element's own.
  if (parser.TokenKind() != TTokenKind::tkTagEnd &&
      parser.TokenKind() != TTokenKind::tkEmptyTagEnd) {
    if (!fAttributes)
      fAttributes = New<TXMLAttributes>();
    // Reached only when the start tag has attributes; a tag without them leaves earlier ones in
    // place.
    fAttributes->Items.clear();
    while (parser.TokenKind() != TTokenKind::tkTagEnd &&
           parser.TokenKind() != TTokenKind::tkEmptyTagEnd) {
      std::string name = input.GetToken();
      // An empty token fails this test too, so the loop cannot go on without a name.
      if (!IsNameStart(name))
        input.ParseError("identifier expected.");
      input.Advance();
      if (parser.TokenKind() != TTokenKind::tkEquals)
        input.ParseError("expected \"=\"");
      input.Advance();
      input.CountNode();
      // Appended in document order without a search for duplicates; lookups by name then find the
      // first.
      fAttributes->Append(std::move(name), Unquoted(input.GetToken()));
      input.Advance();
    }
  }
  // 4. Content.
  if (parser.TokenKind() == TTokenKind::tkEmptyTagEnd) {
    input.Advance();
    return;
  }
  input.Expect(">");
  // Content reads back byte for byte: text keeps its blanks, and so does
  // character data. In an element that holds child elements or comments
  // the blanks between markup are the indentation of written XML, not data.
  std::string data = fElementData;        // with the blanks between markup
  std::string mixed_data = fElementData;  // without them
  bool has_children = false;
  for (;;) {
    const TTokenKind kind = parser.TokenKind();
    // Done before the loop can end, so that blanks directly before the end tag are kept as well.
    if (kind != TTokenKind::tkText && kind != TTokenKind::tkEOF)
      data += input.BlanksBeforeToken();
    // End of input also leaves the loop; the end tag checks below then report the missing tag.
    if (kind == TTokenKind::tkEndTagStart || kind == TTokenKind::tkEOF)
      break;
    switch (kind) {
      case TTokenKind::tkCData: {
        // Character data is text taken literally: it is part of the
        // element's data, in document order, like any other text.
        const std::string text = StripMarkersOnly(input.GetToken(), "<![CDATA[", "]]>");
        data += text;
        mixed_data += text;
        input.Advance();
        break;
      }
      case TTokenKind::tkComment:
        // Comments count as children because they are written on indented lines of their own.
        has_children = true;
        input.CountNode();
        AddCommentSection(StripCommentMarkers(input.GetToken()));
        input.Advance();
        break;
      case TTokenKind::tkDeclStart:
        // A declaration inside the content is passed over and not stored, and it does not make the
        // element count as having children.
        while (!parser.AtEOF() && parser.TokenKind() != TTokenKind::tkDeclEnd)
          input.Advance();
        if (!parser.AtEOF())
          input.Advance();
        break;
      case TTokenKind::tkTagStart: {
        has_children = true;
        // Starts without a name, so step 2 checks the name found in the text.
        TOwned<TXMLElement> child = New<TXMLElement>();
        child->Encoded = Encoded;
        // Encoded is set before reading so that it reaches the grandchildren. The child joins the
        // tree first, so if a parse error is raised, the parent already owns the part read so far.
        AppendChild(std::move(child))->ReadElement(input, depth + 1);
        break;
      }
      // Any token kind without a case of its own is taken as text.
      default: {
        const std::string text = input.DeQuotedToken();
        data += text;
        mixed_data += text;
        input.Advance();
        break;
      }
    }
  }
  fElementData = has_children ? std::move(mixed_data) : std::move(data);
  // Blank data next to children is dropped even when it came from character data.
  if (has_children && IsAllBlanks(fElementData))
    fElementData.clear();
  // 5. The end tag.
  input.Expect("</");
  input.Expect(ElementName);
  input.Expect(">");
}

// --- the element as a serializer -------------------------------------------------

void TXMLElement::WriteString(const std::string& name, const std::string& value) {
  // An unset string leaves no trace in the tree, whereas an empty string creates a child without
  // data.
  if (value == NilString)
    return;
  // The list item name stands for this element itself: the caller has already chosen the element
  // for the entry, so the value becomes its data and no child is added.
  if (name == cListItemName) {
    fElementData = value;
    return;
  }
  SetChildData(name, value);
}

void TXMLElement::ReadString(const std::string& name, std::string& value) {
  // An absent child makes the value empty; what it held before is not kept.
  value = name == cListItemName ? fElementData : ChildData(name);
}

void TXMLElement::WriteObject(const std::string& name, TSerializable* record) {
  if (record == nullptr)
    return;
  // The child acts as the record's serializer, so the record's fields become the child's children
  // and nested records repeat the step one level down.
  record->Serialize(*FindOrAddChild(name));
}

void TXMLElement::ReadObject(const std::string& name, TSerializable* record) {
  if (record == nullptr)
    return;
  // Without a matching child the record keeps its present contents, unlike ReadString.
  if (TXMLElement* child = Children(name))
    record->DeSerialize(*child);
}

void TXMLElement::WritePolyObject(const std::string& name, TSerializable* record) {
  if (record == nullptr)
    return;
  TXMLElement* child = FindOrAddChild(GetInstanceName(name, record));
  // Without this flag the start tag would omit the type attribute in an element that is not
  // Encoded, and a reader would fall back to the base class.
  child->IsPolymorphic = true;
  record->Serialize(*child);
}

TOwned<TSerializable> TXMLElement::ReadPolyObject(const std::string& name,
                                                  const TSerializableClass* base_class) {
  TXMLElement* child = Children(name);
  if (child == nullptr)
    return nullptr;
  const TSerializableClass* cls = child->GetObjectClass(base_class);
  // Null is returned alike for a missing child, an unknown type and a class that cannot be
  // created.
  if (cls == nullptr || !cls->CanCreate())
    return nullptr;
  TOwned<TSerializable> object = cls->Create();
  ReadObject(name, object.get());
  return object;
}

void TXMLElement::WriteList(const std::string& name, TAbstractList* list) {
  if (list == nullptr)
    return;
  // Elements already present are filled first: with two in place and four items, items 0 and 1 go
  // into them and items 2 and 3 get new ones.
  std::vector<TXMLElement*> children = MatchingChildren(name);
  auto* strings = IsStringList(*list) ? dynamic_cast<StringList*>(list) : nullptr;
  for (int i = 0; i < list->Count(); ++i) {
    const auto index = static_cast<std::size_t>(i);
    if (index >= children.size())
      children.push_back(AddChild(name, ""));
    if (strings != nullptr) {
      children[index]->fElementData = strings->GetItems(i);
    } else {
      list->SerializeItem(name, i, *children[index]);
    }
  }
}

void TXMLElement::ReadList(const std::string& name, TAbstractList* list) {
  if (list == nullptr)
    return;
  const std::vector<TXMLElement*> children = MatchingChildren(name);
  if (auto* strings = IsStringList(*list) ? dynamic_cast<StringList*>(list) : nullptr) {
    strings->Clear();
    for (const TXMLElement* child : children)
      strings->Add(child->fElementData);
    return;
  }
  // The list is emptied even when no element matches, so an absent list reads as an empty one.
  list->FreeAll();
  for (TXMLElement* child : children) {
    // The entry has to exist before it can be filled, as DeSerializeItem addresses it by index.
    const int index = list->AddNewItem();
    list->DeSerializeItem(name, index, *child);
  }
}

void TXMLElement::WritePolyList(const std::string& name, TAbstractList* list) {
  // The cast gives null for a null list as well as for a list of another kind, so both write
  // nothing.
  auto* objects = dynamic_cast<TSerializableList*>(list);
  if (objects == nullptr)
    return;
  std::vector<TXMLElement*> children = MatchingChildren(name);
  for (int i = 0; i < objects->Count(); ++i) {
    TSerializable* item = objects->GetItems(i);
    const auto index = static_cast<std::size_t>(i);
    if (index >= children.size())
      children.push_back(AddChild(GetInstanceName(name, item), ""));
    children[index]->IsPolymorphic = true;
    // A null item still takes up an element, which keeps item and element positions in step.
    if (item != nullptr)
      item->Serialize(*children[index]);
  }
}

void TXMLElement::ReadPolyList(const std::string& name, TAbstractList* list) {
  auto* objects = dynamic_cast<TSerializableList*>(list);
  if (objects == nullptr)
    return;
  objects->FreeAll();
  for (TXMLElement* child : MatchingChildren(name)) {
    const TSerializableClass* cls = child->GetObjectClass(objects->MemberClass);
    // An element whose type cannot be created is skipped, so the list can end up shorter than the
    // number of elements.
    if (cls == nullptr || !cls->CanCreate())
      continue;
    // The type name comes from the text, so the class is checked against the list's member class
    // before an object of it is created.
    if (objects->MemberClass != nullptr && !cls->InheritsFrom(*objects->MemberClass))
      continue;
    TOwned<TSerializable> item = cls->Create();
    item->DeSerialize(*child);
    // Added only after it has been read completely; if reading raises, the item is freed and never
    // enters the list.
    objects->Add(std::move(item));
  }
}

void TXMLElement::WriteEncodedArray(const std::string& name, TAbstractList* list) {
  if (list == nullptr)
    return;
  TXMLElement* wrapper = FindOrAddChild(name);
  // Removes the entries of an earlier write, so the wrapper holds exactly this list. An empty list
  // still leaves the wrapper, which distinguishes it from a null one.
  wrapper->Clear();
  for (int i = 0; i < list->Count(); ++i) {
    list->SerializeItem(cListItemName, i, *wrapper->AddChild("item", ""));
  }
}

void TXMLElement::ReadEncodedArray(const std::string& name, TAbstractList* list) {
  if (list == nullptr)
    return;
  list->Clear();
  TXMLElement* wrapper = Children(name);
  if (wrapper == nullptr)
    return;
  // Entries are taken by position; their element names are not checked.
  for (const auto& item : wrapper->fChildren) {
    const int index = list->AddNewItem();
    list->DeSerializeItem(cListItemName, index, *item);
  }
}

void TXMLElement::WriteStrings(const std::string& name, StringList* strings) {
  // WriteList does the null check.
  WriteList(name, strings);
}

void TXMLElement::ReadStrings(const std::string& name, StringList* strings) {
  if (strings == nullptr)
    return;
  strings->Clear();
  for (const TXMLElement* child : MatchingChildren(name))
    strings->Add(child->fElementData);
}

void TXMLElement::WriteEncodedStrings(const std::string& name, StringList* strings) {
  if (strings == nullptr)
    return;
  TXMLElement* wrapper = FindOrAddChild(name);
  // Starts from an empty wrapper, as WriteEncodedArray does, so a shorter list leaves no old
  // entries behind.
  wrapper->Clear();
  for (int i = 0; i < strings->Count(); ++i)
    wrapper->AddChild("item", strings->GetItems(i));
}

void TXMLElement::ReadEncodedStrings(const std::string& name, StringList* strings) {
  if (strings == nullptr)
    return;
  // Cleared before the lookup, so a missing wrapper gives an empty list and not the old contents.
  strings->Clear();
  const TXMLElement* wrapper = Children(name);
  if (wrapper == nullptr)
    return;
  for (const auto& item : wrapper->fChildren)
    strings->Add(item->fElementData);
}

void TXMLElement::ReadNames(StringList* names) {
  if (names == nullptr)
    return;
  names->Clear();
  // Names keep their prefixes, and repeated children give repeated entries.
  for (const auto& child : fChildren)
    names->Add(child->ElementName);
}

void TXMLElement::ReadNamesAndValues(StringList* names_and_values) {
  if (names_and_values == nullptr)
    return;
  names_and_values->Clear();
  for (const auto& child : fChildren) {
    // Only the child's own data is used, not that of its descendants: a child Id with the data 5
    // gives "Id=5".
    names_and_values->Add(child->ElementName + "=" + child->fElementData);
  }
}

}  // namespace qoro
