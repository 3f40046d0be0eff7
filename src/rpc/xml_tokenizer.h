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
// Bytes below "!" between tokens are skipped. The input is a list of lines;
// a token that runs over several lines (text, character data, comment,
// quoted value) is delivered as one token whose lines are joined with CR LF;
// inside such a token control bytes other than tab are dropped, and the
// continuation lines of a character-data section lose as many leading
// blanks as the column the section started at (so indented sections read
// back as they were written). Empty lines between tokens are skipped.
//
// There is no DTD and no entity processing here: "<!DOCTYPE" is delivered
// as "<" followed by ordinary tokens, and entities are left to DeQuote
// (xml_entities.h). Every token is produced in time proportional to its
// length, so a whole text is tokenized in time linear in its size.
//
// Not thread-safe; one tokenizer belongs to one reader.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace qoro {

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

  // Makes `lines` the input and positions before the first token (the
  // current token is empty and of kind tkNone until NextToken).
  void Restart(std::vector<std::string> lines);
  // Forgets the input; NextToken raises until Restart is called again.
  void Reset();
  bool HasInput() const { return FHasInput; }

  // Advances to the next token and returns its text. Raises an
  // ETNLException "Strings cannot be nil" when there is no input.
  const std::string& NextToken();

  const std::string& TokenString() const { return FToken; }
  TTokenKind TokenKind() const { return FKind; }
  bool AtEOF() const { return FKind == TTokenKind::tkEOF; }

  // The number (from 0) of the input line being read, and its text; the
  // last line once the input is exhausted, 0 and "" for no lines at all.
  int LineNumber() const;
  const std::string& CurrentLine() const;

 private:
  // Moves FLine/FCol to the next byte that is not below "!", crossing lines.
  // Returns false at the end of input.
  bool SkipBlanks();
  void SetToken(TTokenKind kind, std::size_t length);
  // Reads a token that may span lines, from the current position up to and
  // including `terminator` (or up to, not including, it when
  // `include_terminator` is false). `cdata_column` is the column whose
  // blanks continuation lines lose (npos: none).
  void ReadSpanning(TTokenKind kind, const std::string& terminator, bool include_terminator,
                    std::size_t skip_prefix, std::size_t cdata_column);
  void ReadTagToken();

  std::vector<std::string> FLines;
  bool FHasInput = false;
  std::size_t FLine = 0;  // current reading position
  std::size_t FCol = 0;
  bool FInTag = false;  // between "<" / "</" / "<?" and the end of that tag
  std::string FToken;
  TTokenKind FKind = TTokenKind::tkNone;
};

// Splits `text` into lines at CR LF, LF or a lone CR. A final line break
// does not add an empty last line.
std::vector<std::string> SplitXMLLines(const std::string& text);

}  // namespace qoro
