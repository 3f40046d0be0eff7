/*
 * Reads and writes a whole XML document by handling what stands before the root and leaving the
 * root to TXMLElement. DeSerialize follows the token stream in a fixed order: declarations,
 * leading comments, then ReadElement for the root. TXMLVariantSchema keeps a fragment as text,
 * parses it on demand and copies it into or out of an element tree.
 */
#include "rpc/xml_document.h"

#include "rpc/serializable_registry.h"
#include "rpc/xml_text_serializer.h"

namespace qoro {

using TTokenKind = TXMLParser::TTokenKind;

// The base constructor splits root_name first, so attributes given there precede the two
// namespaces; one already present under the same name is replaced in place.
TXMLDocument::TXMLDocument(const std::string& root_name) : TXMLElement(root_name, nullptr, "") {
  SetAttribute("xmlns:xsd", cXMLSchemaNamespaceURI);
  SetAttribute("xmlns:xsi", cXMLSchemaInstanceNamespaceURI);
}

TXmlCommentSection* TXMLDocument::AddLeadingComment(const std::string& data) {
  FComments.push_back(New<TXmlCommentSection>(nullptr, data));
  return FComments.back().get();
}

void TXMLDocument::Serialize(TSerializer& output) {
  output.PutLn(output.GetIndent() + "<?xml version=\"1.0\" encoding=\"" + FCharset + "\"?>");
  for (const auto& comment : FComments)
    comment->Serialize(output);
  TXMLElement::Serialize(output);
}

void TXMLDocument::DeSerialize(TSerializer& serializer) {
  auto* input = dynamic_cast<TXMLTextSerializer*>(&serializer);
  if (input == nullptr)
    return;
  // A reference to the live parser: its TokenKind changes with each input->Advance().
  const TXMLParser& parser = input->Parser();
  // 1. Declarations; "encoding" "=" value names the charset.
  while (parser.TokenKind() == TTokenKind::tkDeclStart) {
    input->Advance();
    while (!parser.AtEOF() && parser.TokenKind() != TTokenKind::tkDeclEnd) {
      if (parser.TokenKind() == TTokenKind::tkName && input->GetToken() == "encoding") {
        input->Advance();
        // Continues without advancing, so the loop tests this same token again and a tkDeclEnd
        // here still ends the declaration.
        if (parser.TokenKind() != TTokenKind::tkEquals)
          continue;
        input->Advance();
        if (parser.TokenKind() != TTokenKind::tkValue && parser.TokenKind() != TTokenKind::tkName) {
          continue;
        }
        std::string value = input->GetToken();
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
            value.back() == value.front()) {
          value = value.substr(1, value.size() - 2);
        }
        // The name is only recorded here; no text is converted because of it.
        FCharset = value;
      }
      input->Advance();
    }
    if (!parser.AtEOF())
      input->Advance();
  }
  // 2. Comments before the root.
  while (parser.TokenKind() == TTokenKind::tkComment) {
    AddLeadingComment(StripCommentMarkers(input->GetToken()));
    input->Advance();
  }
  // 3. The root element.
  ReadElement(*input, 1);
}

// --- TXMLVariantSchema ----------------------------------------------------------

void TXMLVariantSchema::SetXMLString(const std::string& text) {
  FXMLString = text;
  // The old tree belongs to the old text. Pointers obtained earlier from XMLElement() are invalid
  // after this.
  FXMLElement.reset();
}

TXMLElement* TXMLVariantSchema::XMLElement() {
  if (!FXMLElement) {
    // Parsed into a local first: when SetValue raises, FXMLElement stays empty and the next call
    // parses again.
    TOwned<TXMLElement> element = New<TXMLElement>();
    element->SetValue(FXMLString);
    FXMLElement = std::move(element);
  }
  return FXMLElement.get();
}

void TXMLVariantSchema::Serialize(TSerializer& serializer) {
  TSerializable::Serialize(serializer);
  auto* target = dynamic_cast<TXMLElement*>(&serializer);
  if (target == nullptr || FXMLString.empty())
    return;
  // Parsed again into a fresh child, so the document owns its own copy.
  TXMLElement* child = target->AddChild("", "");
  // The child was added without a name, so it takes the name found in the fragment.
  child->SetValue(FXMLString);
}

void TXMLVariantSchema::DeSerialize(TSerializer& serializer) {
  TSerializable::DeSerialize(serializer);
  auto* source = dynamic_cast<TXMLElement*>(&serializer);
  if (source == nullptr)
    return;
  for (int i = 0; i < source->ChildCount(); ++i) {
    TXMLElement* child = source->ChildrenByIndex(i);
    if (!child->ElementName.empty()) {
      SetXMLString(child->Value());
      return;
    }
  }
}

void RegisterXMLSerializables() {
  if (FindRegisteredSerializable("schema", nullptr) == nullptr) {
    RegisterSerializable("schema", TXMLVariantSchema::StaticClass());
  }
}

}  // namespace qoro
