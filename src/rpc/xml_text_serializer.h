// The XML text serializers: the text side of the XML model.
//
// A text serializer has an output side (lines made with Put / PutLn, ended
// through PutLine, raw text through Write) and an input side (a tokenizer,
// xml_tokenizer.h, whose current token is GetToken and which Get advances).
// It is used in two ways:
//   - as the target and source of TXMLElement::Serialize / DeSerialize: the
//     element model writes itself as indented text and reads itself from
//     the token stream (xml_element.h);
//   - directly as the serializer of a record (the streaming form): each
//     WriteString becomes one line "<Name>text</Name>", each WriteObject a
//     nested block, and the readers take the elements in the order they
//     come (used for diagnostics dumps and the web documents' stream reader).
//
// Concrete classes:
//   TXMLStringSerializer  output appended to Buffer (each line + CR LF);
//                         input from a text given to SetBuffer.
//   TXMLTextStreamReader  input from a stream, read whole when created.
//   TXMLDebug             output lines go to the debug monitor (DebugOut).
//
// Parse errors raise ETNLException with the text
//   XML Parse error ( <message> ) in line : <n>, column : <c>
// where n and c are the line and column of the token at fault, both counted
// from 0 (xml_tokenizer.h). The message says what was expected and the kind
// of token found ("expecting \"</\" but found the end of input"); it never
// quotes the input (a one-line SOAP body is the whole body, passwords
// included, and the error goes on into logs and SOAP faults). The text also
// goes to the debug monitor. Reading stops at the first error.
//
// Bounds. A text read into the element model may make at most
// cXMLBaseNodes + (text size / cXMLBytesPerNode) nodes (elements,
// attributes, character-data and comment sections), and never more than
// cMaxXMLNodes: a node costs far more memory than the bytes that make it,
// so an input of nothing but tiny elements could otherwise turn one
// permitted body into gigabytes. Past the bound reading stops with the
// parse error "Document has more than <n> nodes for its <m> bytes".
//
// Not thread-safe: one serializer belongs to one thread.
#pragma once

#include <cstddef>
#include <istream>
#include <string>
#include <string_view>

#include "rpc/serializer.h"
#include "rpc/xml_tokenizer.h"

namespace qoro {

// Node budget of one text read into the element model (see above).
inline constexpr std::size_t cXMLBaseNodes = 4096;
inline constexpr std::size_t cXMLBytesPerNode = 16;
inline constexpr std::size_t cMaxXMLNodes = 2 * 1024 * 1024;

class TXMLTextSerializer : public TSerializer {
  QORO_SERIALIZABLE(TXMLTextSerializer, TSerializer)

  // The current output line, not yet ended.
  std::string OutBuf;

  // --- output ---
  // Appends to OutBuf.
  void Put(const std::string& text) override;
  // Writes OutBuf + text as one line through PutLine and empties OutBuf.
  void PutLn(const std::string& text) override;
  // Writes what remains in OutBuf through Write.
  void Flush() override;

  // --- input ---
  // The current token (empty before the input is set).
  std::string GetToken() override { return FToken; }
  // Advances to the next token and returns it. Raises ETNLException
  // "Strings cannot be nil" when no input was given.
  void Get(std::string& text) override;
  // The tokenizer's current token text.
  std::string Peek() override { return FParser.TokenString(); }
  // Raises the parse error described in the file comment. Never returns.
  [[noreturn]] void ParseError(const std::string& message) override;

  // Advances when the current token is `expected`; otherwise raises the
  // parse error: expecting "<expected>" but found <kind of token>. When
  // `expected` is not punctuation it is the name of the element being
  // closed, and the message says so without quoting it.
  void Expect(const std::string& expected);
  // The same as Expect.
  void CheckToken(const std::string& expected);
  // The kind of the current token as a parse error names it: the
  // punctuation itself ("\"</\""), or "a name", "text", "the end of
  // input", ... (never the token's text).
  std::string TokenKindName() const;
  // The blanks before the current token as content (line breaks as LF); a
  // control byte among them raises the parse error.
  std::string BlanksBeforeToken();
  // Advances one token (Get without the copy). A byte the tokenizer cannot
  // deliver raises the parse error.
  void Advance();
  // The current token unquoted (DeQuote); a character reference to a
  // character XML cannot carry raises the parse error.
  std::string DeQuotedToken();
  // Counts one node made from the input; past the input's node budget
  // raises the parse error.
  void CountNode();
  // The tokenizer, for readers that look at token kinds.
  const TXMLParser& Parser() const { return FParser; }

  // --- the streaming form of a record ---
  // One line: indent, "<" + StartTag(name) + ">" + quoted text + "</" +
  // EndTag(name) + ">"; an empty text gives "<" + StartTag(name) + " />".
  // NilString is written like any other text.
  void WriteString(const std::string& name, const std::string& value) override;
  // Takes the elements that follow one by one: one of another name holding
  // only text is passed over; the first one of `name` gives its unquoted
  // text (empty for an empty element). An element of another name with
  // child elements raises "Expected : </"; the end of input raises
  // "Reached EOF - Unable to find string tag name \"<name>\"".
  void ReadString(const std::string& name, std::string& value) override;
  // Nothing for nullptr; otherwise the opening tag, the record's fields one
  // level deeper, and the closing tag (written also when the record raises).
  void WriteObject(const std::string& name, TSerializable* record) override;
  // Scans forward through start tags at any depth for the next one of
  // `name`, lets the record read what follows, then expects "</", the name
  // and ">". The end of input raises "Reached EOF - Unable to find object tag
  // name \"<name>\"". An empty-element tag leaves the record as it is.
  void ReadObject(const std::string& name, TSerializable* record) override;
  // An opening tag of `name`, each item as WriteObject under `name`, the
  // closing tag. Value items are written with SerializeItem.
  void WriteList(const std::string& name, TAbstractList* list) override;
  // One WriteString per string.
  void WriteStrings(const std::string& name, StringList* strings) override;

 protected:
  // Makes `text` the input (not copied: it must outlive the reading), sets
  // the node budget from its size and reads the first token.
  void StartInput(std::string_view text);

 private:
  // Skips "<?" ... "?>" declarations and comments before a tag.
  void SkipDeclarationsAndComments();
  void SkipDeclaration();

  TXMLParser FParser;
  std::string FToken;
  std::size_t FNodeBudget = 0;
  std::size_t FNodes = 0;
  std::size_t FInputSize = 0;
};

// Output to, and input from, a string.
class TXMLStringSerializer : public TXMLTextSerializer {
  QORO_SERIALIZABLE(TXMLStringSerializer, TXMLTextSerializer)

  // The complete output text (after Flush), or the input text.
  const std::string& Buffer() const { return FBuffer; }
  // Makes a copy of `text` the input (and the Buffer) and restarts the
  // tokenizer at its first token.
  void SetBuffer(const std::string& text);
  // Makes `text` itself the input, without a copy: the caller keeps it
  // alive and unchanged while reading. Buffer is left as it is.
  void SetInput(std::string_view text);

  // Appends the line and CR LF to Buffer; returns true.
  bool PutLine(const std::string& text) override;
  // Appends the text to Buffer; returns true.
  bool Write(const std::string& text) override;

 private:
  std::string FBuffer;
};

// Input from a stream, read whole when created.
class TXMLTextStreamReader : public TXMLTextSerializer {
  QORO_SERIALIZABLE(TXMLTextStreamReader, TXMLTextSerializer)

  // An empty input (end of input at once).
  TXMLTextStreamReader();
  // Reads `stream` to its end now; the stream is not kept.
  explicit TXMLTextStreamReader(std::istream& stream);

  // The input text.
  const std::string& Text() const { return FText; }

 private:
  std::string FText;
};

// Output to the debug monitor: every line (and every raw text) is sent
// with DebugOut.
class TXMLDebug : public TXMLTextSerializer {
  QORO_SERIALIZABLE(TXMLDebug, TXMLTextSerializer)

  bool PutLine(const std::string& text) override;
  bool Write(const std::string& text) override;
};

// The record written in the streaming form by a TXMLStringSerializer
// (diagnostics).
std::string DumpXML(const std::string& name, TSerializable* record);

}  // namespace qoro
