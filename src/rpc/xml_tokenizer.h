// The XML tokenizer: cuts XML text into the tokens the XML readers work on.
//
// The readers (the element reader and the streaming text serializer) never
// look at characters; they look at tokens, each delivered as the text it
// was read from:
//
//   "<"  "</"  "<?"  "?>"  ">"  "/>"  "="      tag punctuation
//   name                                        letter or "_", then letters,
//                                               digits, "-", ".", ":", "_"
//   "'value'" or "\"value\""                    quoted value, quotes kept
//   bare name or number                         unquoted attribute value
//   text                                        content between tags, up to
//                                               (not including) "<", with
//                                               its leading blanks
//   "<![CDATA[...]]>"                           a whole character-data section
//   "<!--...-->"                                a whole comment
//   "\x1A"                                      end of input (repeats)
//
// Bytes below "!" between tokens are skipped, except that outside a tag
// the blanks before text belong to the text: content reads back byte for
// byte. Blanks that run up to a "<" (the indentation between elements)
// make no token; BlanksBefore gives them to a reader that wants them (the
// content of an element that holds nothing else). A token that runs over
// several lines (text, character data, comment, quoted value) has each of
// its line breaks (CR LF, LF or a lone CR) delivered as one LF, as XML
// reads them (a carriage return that is part of the data travels as the
// character reference &#13;, which DeQuote decodes). Character data is
// delivered as written, its continuation lines included. A control byte
// other than tab, CR and LF inside such a token cannot be carried by XML:
// NextToken raises EXMLTokenError for it, naming the byte.
//
// Positions. Every token knows where it starts (TokenLine, TokenColumn);
// a parse error reports that place and the kind of the token, never its
// text: a request's text (a password, a session id) must not reach a log
// or an answer through an error.
//
// There is no DTD and no entity processing here: "<!DOCTYPE" is delivered
// as "<" followed by ordinary tokens, and entities are left to DeQuote
// (xml_entities.h). The tokenizer reads the text in place (no copy, no list
// of lines): it costs a few words besides the token being read, and every
// token is produced in time proportional to its length, so a whole text is
// tokenized in time linear in its size.
//
// Not thread-safe; one tokenizer belongs to one reader.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/exceptions.h"

namespace qoro {

// A byte the tokenizer cannot deliver (a control byte inside a token). The
// text serializers turn it into their parse error.
class EXMLTokenError : public Exception {
 public:
  using Exception::Exception;
  std::string ClassName() const override { return "EXMLTokenError"; }
};

// The end-of-input token.
inline constexpr char cXMLEndOfInput = '\x1A';

class TXMLParser {
 public:
  enum class TTokenKind {
    tkNone,         // no token read yet
    tkTagStart,     // "<"
    tkEndTagStart,  // "</"
    tkDeclStart,    // "<?"
    tkDeclEnd,      // "?>"
    tkTagEnd,       // ">"
    tkEmptyTagEnd,  // "/>"
    tkEquals,       // "="
    tkName,         // a name
    tkValue,        // a quoted value, or a bare number
    tkText,         // text between tags
    tkCData,        // a character-data section with its markers
    tkComment,      // a comment with its markers
    tkSymbol,       // any other single byte inside a tag
    tkEOF,          // end of input
  };

  TXMLParser() = default;
  TXMLParser(const TXMLParser&) = delete;
  TXMLParser& operator=(const TXMLParser&) = delete;

  // Makes `text` the input and positions before the first token (the
  // current token is empty and of kind tkNone until NextToken). The text is
  // not copied: it must stay alive and unchanged while tokens are read.
  void Restart(std::string_view text);
  // Forgets the input; NextToken raises until Restart is called again.
  void Reset();
  bool HasInput() const { return FHasInput; }

  // Advances to the next token and returns its text. Raises an
  // ETNLException "Strings cannot be nil" when there is no input, and
  // EXMLTokenError for a control byte inside a token.
  const std::string& NextToken();

  const std::string& TokenString() const { return FToken; }
  TTokenKind TokenKind() const { return FKind; }
  bool AtEOF() const { return FKind == TTokenKind::tkEOF; }

  // Where the current token starts (for a refused control byte: where that
  // byte is): the line, counted from 0 (CR LF, LF and a lone CR each end
  // one), and the column, the bytes before it on its line counted from 0.
  // The end-of-input token stands after the last byte. Each call counts the
  // line breaks before the token, so they are meant for error reports.
  int TokenLine() const;
  int TokenColumn() const;
  // The bytes skipped between the previous token and the current one, raw
  // (line breaks and control bytes as they are); empty for text, which
  // holds its own leading blanks.
  std::string_view BlanksBefore() const;
  // `blanks` (as BlanksBefore gives them) as content: line breaks as LF,
  // as in any other token. Raises EXMLTokenError for a control byte other
  // than tab, CR and LF.
  static std::string BlanksAsContent(std::string_view blanks);

 private:
  // Moves FPos to the next byte that is not below "!". Returns false at the
  // end of input.
  bool SkipBlanks();
  void SetToken(TTokenKind kind, std::size_t length);
  // Reads a token that may span lines, from the current position up to and
  // including `terminator` (or up to, not including, it when
  // `include_terminator` is false); the terminator is looked for from
  // `skip_prefix` bytes on.
  void ReadSpanning(TTokenKind kind, std::string_view terminator, bool include_terminator,
                    std::size_t skip_prefix);
  void ReadTagToken();

  std::string_view FText;
  bool FHasInput = false;
  std::size_t FPos = 0;         // current reading position in FText
  std::size_t FTokenStart = 0;  // where the current token (or a refused byte) starts
  std::size_t FBlankStart = 0;  // where the blanks before the current token start
  bool FInTag = false;          // between "<" / "</" / "<?" and the end of that tag
  std::string FToken;
  TTokenKind FKind = TTokenKind::tkNone;
};

// Splits `text` into lines at CR LF, LF or a lone CR. A final line break
// does not add an empty last line.
std::vector<std::string> SplitXMLLines(const std::string& text);

}  // namespace qoro
