/*
 * Turns records into indented XML text and reads them back from a token stream in which one token
 * is always held as current. Output collects in OutBuf until PutLn or Flush passes it to the
 * virtual PutLine or Write, which the concrete classes direct to a string or to the debug monitor.
 * StartInput has to run before any reading, since it loads the first token. Each reader then
 * leaves the token after its element as the current one. Tokenizer and character-reference
 * exceptions become a ParseError carrying a line and column.
 */
#include "rpc/xml_text_serializer.h"

#include <algorithm>
#include <iterator>

#include "rpc/typed_list.h"
#include "rpc/xml_entities.h"
#include "runtime/debug_out.h"
#include "runtime/exceptions.h"

namespace qoro {

using TTokenKind = TXMLParser::TTokenKind;

// --- output ------------------------------------------------------------------

void TXMLTextSerializer::Put(const std::string& text) {
  OutBuf += text;
}

void TXMLTextSerializer::PutLn(const std::string& text) {
  OutBuf += text;
  PutLine(OutBuf);
  OutBuf.clear();
}

// PutLn leaves OutBuf empty, so only text given to Put with no PutLn after it is written here, and
// without a line end.
void TXMLTextSerializer::Flush() {
  if (!OutBuf.empty())
    Write(OutBuf);
  OutBuf.clear();
}

// --- input -------------------------------------------------------------------

namespace {

// The tokens a reader expects that are the markup's own punctuation: a
// parse error may name them. Anything else a reader expects is a name from
// the input (the element being closed), which an error never quotes.
bool IsPunctuation(const std::string& token) {
  // Punctuation passed to Expect has to be listed here, otherwise its error would speak of an
  // element name.
  static constexpr const char* cPunctuation[] = {"<", "</", "<?", "?>", ">", "/>", "="};
  for (const char* p : cPunctuation) {
    if (token == p)
      return true;
  }
  return false;
}

std::string Expected(const std::string& token) {
  return IsPunctuation(token) ? "\"" + token + "\"" : "the name of the element being closed";
}

}  // namespace

void TXMLTextSerializer::StartInput(std::string_view text) {
  FInputSize = text.size();
  FNodes = 0;
  // A text of 160000 bytes gets 4096 + 10000 = 14096 nodes. The cap of 2097152 takes over from
  // 33488896 bytes on.
  FNodeBudget = std::min(cMaxXMLNodes, cXMLBaseNodes + text.size() / cXMLBytesPerNode);
  FParser.Restart(text);
  Advance();
}

void TXMLTextSerializer::Advance() {
  try {
    // When the tokenizer meets a forbidden byte it first moves its token start there, so the
    // reported position is that of the byte and not of the token around it.
    FToken = FParser.NextToken();
  } catch (const EXMLTokenError& e) {
    ParseError(e.Message);
  }
}

std::string TXMLTextSerializer::DeQuotedToken() {
  std::string text;
  try {
    text = DeQuote(FToken);
  } catch (const EXMLReferenceError& e) {
    // The tokenizer has not moved, so the position given is the start of the whole token, not that
    // of the reference inside it.
    ParseError(e.Message);
  }
  return text;
}

void TXMLTextSerializer::CountNode() {
  // Counting comes before the comparison, so exactly FNodeBudget nodes pass and the next one
  // raises. ReadString and ReadObject do not count.
  if (++FNodes <= FNodeBudget)
    return;
  ParseError("Document has more than " + std::to_string(FNodeBudget) + " nodes for its " +
             std::to_string(FInputSize) + " bytes");
}

void TXMLTextSerializer::Get(std::string& text) {
  Advance();
  text = FToken;
}

// Only kinds with a fixed spelling are quoted. A symbol is a byte taken from the input, so it is
// merely named.
std::string TXMLTextSerializer::TokenKindName() const {
  switch (FParser.TokenKind()) {
    case TTokenKind::tkNone:
      return "nothing";
    case TTokenKind::tkTagStart:
    case TTokenKind::tkEndTagStart:
    case TTokenKind::tkDeclStart:
    case TTokenKind::tkDeclEnd:
    case TTokenKind::tkTagEnd:
    case TTokenKind::tkEmptyTagEnd:
    case TTokenKind::tkEquals:
      return "\"" + FParser.TokenString() + "\"";
    case TTokenKind::tkName:
      return "a name";
    case TTokenKind::tkValue:
      return "a value";
    case TTokenKind::tkText:
      return "text";
    case TTokenKind::tkCData:
      return "a character-data section";
    case TTokenKind::tkComment:
      return "a comment";
    case TTokenKind::tkSymbol:
      return "a symbol";
    case TTokenKind::tkEOF:
      return "the end of input";
  }
  return "a token";
}

void TXMLTextSerializer::ParseError(const std::string& message) {
  const std::string text = "XML Parse error ( " + message +
                           " ) in line : " + std::to_string(FParser.TokenLine()) +
                           ", column : " + std::to_string(FParser.TokenColumn());
  DebugOut(text);
  RaiseError(text, 0, llError);
}

void TXMLTextSerializer::CheckToken(const std::string& expected) {
  Expect(expected);
}

void TXMLTextSerializer::Expect(const std::string& expected) {
  if (FToken != expected) {
    // Distinguishes a mismatched closing tag: "<a>x</b>" reports "another name" where the name of
    // the element being closed was expected.
    const bool other_name = !IsPunctuation(expected) && FParser.TokenKind() == TTokenKind::tkName;
    ParseError("expecting " + Expected(expected) + " but found " +
               (other_name ? std::string("another name") : TokenKindName()));
  }
  Advance();
}

std::string TXMLTextSerializer::BlanksBeforeToken() {
  std::string content;
  try {
    content = TXMLParser::BlanksAsContent(FParser.BlanksBefore());
  } catch (const EXMLTokenError& e) {
    // BlanksAsContent knows no position, so the error points at the token after the blanks.
    ParseError(e.Message);
  }
  return content;
}

void TXMLTextSerializer::SkipDeclaration() {
  // At the end of input the tokenizer returns the same token again and again, so without the AtEOF
  // test an unterminated declaration would loop forever.
  while (!FParser.AtEOF() && FParser.TokenKind() != TTokenKind::tkDeclEnd)
    Advance();
  if (!FParser.AtEOF())
    Advance();
}

void TXMLTextSerializer::SkipDeclarationsAndComments() {
  for (;;) {
    if (FParser.TokenKind() == TTokenKind::tkDeclStart) {
      SkipDeclaration();
    } else if (FParser.TokenKind() == TTokenKind::tkComment) {
      Advance();
    } else {
      return;
    }
  }
}

// --- the streaming form --------------------------------------------------------

void TXMLTextSerializer::WriteString(const std::string& name, const std::string& value) {
  if (value.empty()) {
    PutLn(GetIndent() + "<" + StartTag(name) + " />");
    return;
  }
  PutLn(GetIndent() + "<" + StartTag(name) + ">" + SystemXML_EnQuote(value) + "</" + EndTag(name) +
        ">");
}

// Elements passed over are consumed, so fields must be read in the order in which they stand. With
// "<a>1</a><b>2</b>", asking for b first drops a, and a later request for a runs into the end of
// input.
void TXMLTextSerializer::ReadString(const std::string& name, std::string& value) {
  for (;;) {
    SkipDeclarationsAndComments();
    if (FParser.AtEOF()) {
      ParseError("Reached EOF - Unable to find string tag name \"" + name + "\"");
    }
    CheckToken("<");
    // The closing tag is checked against the name as the input spells it. NameMatches alone
    // decides whether the element is the wanted one.
    const std::string tag = FToken;
    const bool wanted = NameMatches(name, tag);
    Advance();
    while (!FParser.AtEOF() && FParser.TokenKind() != TTokenKind::tkTagEnd &&
           FParser.TokenKind() != TTokenKind::tkEmptyTagEnd) {
      Advance();  // attributes are not looked at
    }
    if (FParser.TokenKind() == TTokenKind::tkEmptyTagEnd) {
      Advance();
      if (wanted) {
        value.clear();
        return;
      }
      continue;
    }
    CheckToken(">");
    std::string text;
    if (FParser.TokenKind() == TTokenKind::tkText) {
      // Unquoting works on the current token and so has to happen before Advance replaces it.
      text = DeQuotedToken();
      Advance();
    } else if (FParser.TokenKind() == TTokenKind::tkEndTagStart) {
      // The tokenizer makes no text token out of blanks alone, so for "<a>  </a>" the two spaces
      // are fetched from in front of "</". "<a></a>" gives an empty text.
      text = BlanksBeforeToken();  // content of nothing but blanks
    }
    // Just one text token is taken as content, so a comment or character-data section inside the
    // element raises here, even in an element that is not wanted.
    CheckToken("</");
    CheckToken(tag);
    CheckToken(">");
    if (wanted) {
      // Assigned only after the closing tag has matched, so a malformed element leaves the
      // caller's value unchanged.
      value = std::move(text);
      return;
    }
  }
}

void TXMLTextSerializer::WriteObject(const std::string& name, TSerializable* record) {
  if (record == nullptr)
    return;
  // Taken before Indent grows, so that the opening and closing tags line up.
  const std::string indent = GetIndent();
  PutLn(indent + "<" + StartTag(name) + ">");
  ++Indent;
  try {
    record->Serialize(*this);
  } catch (...) {
    // Restores the level before the exception goes on, so that later output from this serializer
    // is indented correctly.
    --Indent;
    PutLn(indent + "</" + EndTag(name) + ">");
    throw;
  }
  --Indent;
  PutLn(indent + "</" + EndTag(name) + ">");
}

void TXMLTextSerializer::ReadObject(const std::string& name, TSerializable* record) {
  if (record == nullptr)
    return;
  for (;;) {
    if (FParser.AtEOF()) {
      ParseError("Reached EOF - Unable to find object tag name \"" + name + "\"");
    }
    if (FParser.TokenKind() != TTokenKind::tkTagStart) {
      Advance();
      continue;
    }
    Advance();
    // The token is not consumed on a mismatch, so it may itself be the next tag start. The content
    // of a tag that does not match is scanned too, which is how nested elements are found.
    if (FParser.TokenKind() != TTokenKind::tkName || !NameMatches(name, FToken))
      continue;
    const std::string tag = FToken;
    Advance();
    while (!FParser.AtEOF() && FParser.TokenKind() != TTokenKind::tkTagEnd &&
           FParser.TokenKind() != TTokenKind::tkEmptyTagEnd) {
      Advance();
    }
    if (FParser.TokenKind() == TTokenKind::tkEmptyTagEnd) {
      Advance();
      return;
    }
    CheckToken(">");
    // The record has to read all its child elements: one left unread is found in place of "</" and
    // raises.
    record->DeSerialize(*this);
    SkipDeclarationsAndComments();
    CheckToken("</");
    CheckToken(tag);
    CheckToken(">");
    return;
  }
}

void TXMLTextSerializer::WriteList(const std::string& name, TAbstractList* list) {
  if (list == nullptr)
    return;
  const std::string indent = GetIndent();
  PutLn(indent + "<" + StartTag(name) + ">");
  ++Indent;
  try {
    // Object items go through WriteObject, so a null item writes nothing. The surrounding element
    // and its items bear the same name.
    auto* objects = dynamic_cast<TSerializableList*>(list);
    for (int i = 0; i < list->Count(); ++i) {
      if (objects != nullptr) {
        WriteObject(name, objects->GetItems(i));
      } else {
        list->SerializeItem(name, i, *this);
      }
    }
  } catch (...) {
    --Indent;
    PutLn(indent + "</" + EndTag(name) + ">");
    throw;
  }
  --Indent;
  PutLn(indent + "</" + EndTag(name) + ">");
}

// There is no surrounding element, so an empty list leaves no trace in the output, just like a
// null one.
void TXMLTextSerializer::WriteStrings(const std::string& name, StringList* strings) {
  if (strings == nullptr)
    return;
  for (int i = 0; i < strings->Count(); ++i)
    WriteString(name, strings->GetItems(i));
}

// --- TXMLStringSerializer ----------------------------------------------------

void TXMLStringSerializer::SetBuffer(const std::string& text) {
  // The copy comes first because the tokenizer keeps a view of FBuffer. PutLine and Write append
  // to the same string, so nothing may be written until reading is finished.
  FBuffer = text;
  StartInput(FBuffer);
}

void TXMLStringSerializer::SetInput(std::string_view text) {
  StartInput(text);
}

bool TXMLStringSerializer::PutLine(const std::string& text) {
  FBuffer += text;
  FBuffer += "\r\n";
  return true;
}

bool TXMLStringSerializer::Write(const std::string& text) {
  FBuffer += text;
  return true;
}

// --- TXMLTextStreamReader ----------------------------------------------------

TXMLTextStreamReader::TXMLTextStreamReader() {
  // Registers the empty text as input, so that reading meets the end of input instead of raising
  // "Strings cannot be nil".
  StartInput(FText);
}

TXMLTextStreamReader::TXMLTextStreamReader(std::istream& stream)
    : FText((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>()) {
  StartInput(FText);
}

// --- TXMLDebug ---------------------------------------------------------------

bool TXMLDebug::PutLine(const std::string& text) {
  DebugOut(text);
  return true;
}

bool TXMLDebug::Write(const std::string& text) {
  DebugOut(text);
  return true;
}

// --- DumpXML -----------------------------------------------------------------

std::string DumpXML(const std::string& name, TSerializable* record) {
  TXMLStringSerializer serializer;
  serializer.WriteObject(name, record);
  serializer.Flush();
  return serializer.Buffer();
}

}  // namespace qoro
