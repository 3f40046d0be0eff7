/*
 * Writes records as indented XML lines and reads them back from a token stream. On output, text
 * gathers in OutBuf; PutLn hands finished lines to the virtual PutLine and Flush hands an
 * unfinished rest to Write, so the concrete classes at the end only decide where the text goes. On
 * input, StartInput must run first: it loads the first token, and from then on FToken is a
 * one-token lookahead that Advance replaces. The readers test that token, consume it, and leave
 * through ParseError, which throws, on a mismatch.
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

void TXMLTextSerializer::Flush() {
  // The rest goes out without a line end, and nothing is sent when the last PutLn left OutBuf
  // empty.
  if (!OutBuf.empty())
    Write(OutBuf);
  OutBuf.clear();
}

// --- input -------------------------------------------------------------------

namespace {

// A token as a parse error quotes it: at most cXMLErrorExcerptLength bytes,
// a control byte (the end-of-input token 0x1A) written as "\x1A". The
// message travels on in SOAP faults, which cannot carry control bytes.
std::string QuotedToken(const std::string& token) {
  static constexpr char cHex[] = "0123456789ABCDEF";
  // The cut is made before escaping, so the result can exceed the limit: each escaped byte grows
  // to four characters, and "..." is added.
  const bool cut = token.size() > cXMLErrorExcerptLength;
  std::string quoted;
  for (const char c : cut ? token.substr(0, cXMLErrorExcerptLength) : token) {
    const auto u = static_cast<unsigned char>(c);
    if (u < ' ' && c != '\t' && c != '\n') {
      quoted += "\\x";
      // High half first, then low half: 0x1A gives '1' and 'A'.
      quoted += cHex[u >> 4];
      quoted += cHex[u & 0x0F];
    } else {
      quoted += c;
    }
  }
  return cut ? quoted + "..." : quoted;
}

}  // namespace

void TXMLTextSerializer::StartInput(std::string_view text) {
  FInputSize = text.size();
  FNodes = 0;
  // A text of 1600 bytes may make 4096 + 100 = 4196 nodes. The cMaxXMLNodes cap takes over from
  // about 33 million bytes.
  FNodeBudget = std::min(cMaxXMLNodes, cXMLBaseNodes + text.size() / cXMLBytesPerNode);
  FParser.Restart(text);
  Advance();
}

void TXMLTextSerializer::Advance() {
  try {
    // When NextToken throws, FToken keeps the previous token, while the tokenizer already stands
    // at the refused byte, so the line number and excerpt point there.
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
    ParseError(e.Message);
  }
  return text;
}

void TXMLTextSerializer::CountNode() {
  // Counting comes before the test, so exactly FNodeBudget nodes pass and the next one raises.
  if (++FNodes <= FNodeBudget)
    return;
  ParseError("Document has more than " + std::to_string(FNodeBudget) + " nodes for its " +
             std::to_string(FInputSize) + " bytes");
}

void TXMLTextSerializer::Get(std::string& text) {
  Advance();
  text = FToken;
}

void TXMLTextSerializer::ParseError(const std::string& message) {
  // The tokenizer stands just behind the current token, so the excerpt normally ends with the
  // token that was refused.
  const std::string text = "XML Parse error ( " + message +
                           " ) in line : " + std::to_string(FParser.LineNumber()) + ":\r\n<<" +
                           FParser.ErrorExcerpt() + ">>";
  DebugOut(text);
  RaiseError(text, 0, llError);
}

void TXMLTextSerializer::CheckToken(const std::string& expected) {
  if (FToken != expected)
    ParseError("Expected : " + QuotedToken(expected));
  Advance();
}

void TXMLTextSerializer::Expect(const std::string& expected) {
  if (FToken != expected) {
    ParseError("expecting \"" + QuotedToken(expected) + "\" but found \"" + QuotedToken(FToken) +
               "\"");
  }
  Advance();
}

void TXMLTextSerializer::SkipDeclaration() {
  // The end-of-input test is needed because the tokenizer repeats that token on each call, so an
  // unclosed declaration would loop forever.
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
  // ReadString turns this short form back into an empty value through its empty-tag branch.
  if (value.empty()) {
    PutLn(GetIndent() + "<" + StartTag(name) + " />");
    return;
  }
  PutLn(GetIndent() + "<" + StartTag(name) + ">" + SystemXML_EnQuote(value) + "</" + EndTag(name) +
        ">");
}

// Elements passed over are consumed, so fields must be read in document order. If the enclosing
// element closes before `name` turns up, its "</" fails the check for "<" and raises.
void TXMLTextSerializer::ReadString(const std::string& name, std::string& value) {
  for (;;) {
    SkipDeclarationsAndComments();
    if (FParser.AtEOF()) {
      ParseError("Reached EOF - Unable to find string tag name \"" + name + "\"");
    }
    CheckToken("<");
    // Copied because Advance overwrites FToken. The closing tag is compared with this spelling,
    // not with `name`, which NameMatches only has to accept.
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
    // Stays empty for "<A>  </A>", since the tokenizer skips blanks before a token; "<A> x </A>"
    // gives the token "x ". The text is held here until the closing tag has been checked, so a
    // malformed element leaves `value` unchanged.
    std::string text;
    if (FParser.TokenKind() == TTokenKind::tkText) {
      text = DeQuotedToken();
      Advance();
    }
    CheckToken("</");
    CheckToken(tag);
    CheckToken(">");
    if (wanted) {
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
    // Restores the level and closes the element before rethrowing, so output from enclosing
    // objects stays properly nested.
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
    // The refused token is not consumed here; the next pass looks at it again and moves on.
    // Elements of other names are therefore entered rather than skipped, and a match may lie
    // deeper.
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
    // The record must consume its child elements completely: one left unread after its last field
    // makes the check for "</" raise.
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
    // Null when the list holds plain values, which then write themselves through SerializeItem. A
    // null object in an object list leaves no trace, as WriteObject ignores it.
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

void TXMLTextSerializer::WriteStrings(const std::string& name, StringList* strings) {
  if (strings == nullptr)
    return;
  // Unlike WriteList there is no enclosing element, so an empty list writes nothing.
  for (int i = 0; i < strings->Count(); ++i)
    WriteString(name, strings->GetItems(i));
}

// --- TXMLStringSerializer ----------------------------------------------------

void TXMLStringSerializer::SetBuffer(const std::string& text) {
  // The copy comes first because the tokenizer keeps a view of FBuffer. PutLine and Write append
  // to the same string, so do not write while reading from it.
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
  // Even an empty input has to be started; otherwise the first Get would raise instead of giving
  // the end-of-input token.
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
  // Picks up text the record added with Put without ending the line. A null record gives an empty
  // string.
  serializer.Flush();
  return serializer.Buffer();
}

}  // namespace qoro
