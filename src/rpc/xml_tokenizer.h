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
//   text                                        content between tags, from
//                                               the first non-blank byte up
//                                               to (not including) "<"
//   "<![CDATA[...]]>"                           a whole character-data section
//   "<!--...-->"                                a whole comment
//   "\x1A"                                      end of input (repeats)
//
// Bytes below "!" between tokens are skipped. A token that runs over
// several lines (text, character data, comment, quoted value) has each of
// its line breaks (CR LF, LF or a lone CR) delivered as one LF, as XML
// reads them (a carriage return that is part of the data travels as the
// character reference &#13;, which DeQuote decodes). The continuation lines
// of a character-data section lose as many leading blanks as the column the
// section started at (so indented sections read back as they were written).
// A control byte other than tab, CR and LF inside such a token cannot be
// carried by XML: NextToken raises EXMLTokenError for it, naming the byte.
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

// The most bytes of the input that ErrorExcerpt quotes.
inline constexpr std::size_t cXMLErrorExcerptLength = 40;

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

  // The number (from 0) of the input line being read; the last line once
  // the input is exhausted, 0 for an empty input. Counts the line breaks
  // before the reading position, so it is meant for error reports.
  int LineNumber() const;
  // For error reports: at most cXMLErrorExcerptLength bytes of the current
  // line, those that end at the reading position. A parse error must not
  // copy whole lines of a request (a one-line body is the whole body,
  // passwords included) into logs and answers.
  std::string ErrorExcerpt() const;

 private:
  // Moves FPos to the next byte that is not below "!". Returns false at the
  // end of input.
  bool SkipBlanks();
  void SetToken(TTokenKind kind, std::size_t length);
  // Reads a token that may span lines, from the current position up to and
  // including `terminator` (or up to, not including, it when
  // `include_terminator` is false); the terminator is looked for from
  // `skip_prefix` bytes on. A character-data section (`cdata`) strips the
  // indent of its continuation lines.
  void ReadSpanning(TTokenKind kind, std::string_view terminator, bool include_terminator,
                    std::size_t skip_prefix, bool cdata);
  void ReadTagToken();
  // The offset at which the line holding `pos` begins.
  std::size_t LineStart(std::size_t pos) const;

  std::string_view FText;
  bool FHasInput = false;
  std::size_t FPos = 0;        // current reading position in FText
  std::size_t FLineStart = 0;  // where the line holding FPos begins
  bool FInTag = false;         // between "<" / "</" / "<?" and the end of that tag
  std::string FToken;
  TTokenKind FKind = TTokenKind::tkNone;
};

// Splits `text` into lines at CR LF, LF or a lone CR. A final line break
// does not add an empty last line.
std::vector<std::string> SplitXMLLines(const std::string& text);

}  // namespace qoro
