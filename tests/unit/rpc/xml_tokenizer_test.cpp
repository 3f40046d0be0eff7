/*
 * Checks how TXMLParser cuts XML into tokens, and the helpers that split lines, quote and unquote
 * text, find characters XML cannot carry and measure byte order marks. The table and bulk tests
 * drain a fresh parser through Tokens(). Tests of kinds, positions and errors drive the parser by
 * hand, because each NextToken() replaces what TokenKind(), TokenLine(), TokenColumn() and
 * BlanksBefore() report. Restart() has to come before the first NextToken().
 */
#include "rpc/xml_tokenizer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rpc/xml_entities.h"
#include "runtime/exceptions.h"

namespace qoro {
namespace {

using Kind = TXMLParser::TTokenKind;

// All tokens of `text`, the end-of-input token included.
std::vector<std::string> Tokens(const std::string& text) {
  TXMLParser parser;
  parser.Restart(text);
  std::vector<std::string> tokens;
  // AtEOF() turns true only once NextToken() has delivered the end token, so testing after the
  // push lets that token in too.
  do {
    tokens.push_back(parser.NextToken());
  } while (!parser.AtEOF());
  return tokens;
}

const std::string kEOF(1, cXMLEndOfInput);

// One input and its tokens; Expected leaves out the end-of-input token, which the test body
// appends. Name becomes part of the test's name, so it has to be unique and hold only letters,
// digits or underscores.
struct TTokenCase {
  const char* Name;
  std::string Input;
  std::vector<std::string> Expected;
};

class XMLTokenizerTable : public ::testing::TestWithParam<TTokenCase> {};

TEST_P(XMLTokenizerTable, DeliversTokenStream) {
  const TTokenCase& c = GetParam();
  std::vector<std::string> expected = c.Expected;
  expected.push_back(kEOF);
  EXPECT_EQ(Tokens(c.Input), expected);
}

// Whitespace alone between two tags makes no token, but beside other characters it belongs to the
// text. Quotes stay on attribute values and the markers stay on comments and CDATA. An unclosed
// CDATA section or value raises nothing: it runs to the end of input as one token.
INSTANTIATE_TEST_SUITE_P(
    Cases, XMLTokenizerTable,
    ::testing::Values(
        TTokenCase{"EmptyInput", "", {}}, TTokenCase{"BlanksOnly", " \t\r\n  \r\n", {}},
        TTokenCase{"Declaration",
                   "<?xml version=\"1.0\" encoding='utf-8'?>",
                   {"<?", "xml", "version", "=", "\"1.0\"", "encoding", "=", "'utf-8'", "?>"}},
        TTokenCase{"ElementWithText",
                   "<a:b x=\"1\">hello</a:b>",
                   {"<", "a:b", "x", "=", "\"1\"", ">", "hello", "</", "a:b", ">"}},
        TTokenCase{"EmptyElement", "<a_1 n-a.b=5/>", {"<", "a_1", "n-a.b", "=", "5", "/>"}},
        TTokenCase{"BareNameValue", "<a b=c >", {"<", "a", "b", "=", "c", ">"}},
        TTokenCase{"TextKeepsItsBlanks",
                   "<a>   some text  </a>",
                   {"<", "a", ">", "   some text  ", "</", "a", ">"}},
        // Every kind of line break reads as one LF, as XML reads it.
        TTokenCase{"TextOverLinesJoinedWithLF",
                   "<a>one\ntwo\r\n  three\rfour</a>",
                   {"<", "a", ">", "one\ntwo\n  three\nfour", "</", "a", ">"}},
        TTokenCase{"TextStartingWithALineBreak",
                   "<a>\r\n  x</a>",
                   {"<", "a", ">", "\n  x", "</", "a", ">"}},
        TTokenCase{"WhitespaceBetweenTagsIsNoText",
                   "<a>\r\n    <b/>\r\n</a>",
                   {"<", "a", ">", "<", "b", "/>", "</", "a", ">"}},
        TTokenCase{
            "GreaterThanInTextIsText", "<a>x > y</a>", {"<", "a", ">", "x > y", "</", "a", ">"}},
        TTokenCase{"CData",
                   "<a><![CDATA[<b>&amp;</b>]]></a>",
                   {"<", "a", ">", "<![CDATA[<b>&amp;</b>]]>", "</", "a", ">"}},
        TTokenCase{"Comment", "<!-- a -- b --><r/>", {"<!-- a -- b -->", "<", "r", "/>"}},
        TTokenCase{"CommentDoesNotCloseOnItsOpener", "<!-->-->", {"<!-->-->"}},
        TTokenCase{
            "QuotedValueOverLines", "<a v=\"x\r\ny\"/>", {"<", "a", "v", "=", "\"x\ny\"", "/>"}},
        TTokenCase{"DoctypeIsOrdinaryTokens", "<!DOCTYPE r>", {"<", "!", "DOCTYPE", "r", ">"}},
        TTokenCase{"UnterminatedCDataRunsToEnd",
                   "<a><![CDATA[abc\ndef",
                   {"<", "a", ">", "<![CDATA[abc\ndef"}},
        TTokenCase{"UnterminatedValueRunsToEnd", "<a b=\"xyz", {"<", "a", "b", "=", "\"xyz"}},
        TTokenCase{"TextAtEndOfInput", "<a>tail", {"<", "a", ">", "tail"}}),
    [](const ::testing::TestParamInfo<TTokenCase>& info) { return info.param.Name; });

TEST(XMLTokenizer, CDataIsDeliveredAsWritten) {
  // Indented continuation lines keep every blank: character data is literal.
  const std::string text =
      "<a>\r\n"
      "    <![CDATA[\r\n"
      "    line one\r\n"
      "      line two\r\n"
      "  short\r\n"
      "    ]]>\r\n"
      "</a>";
  const std::vector<std::string> tokens = Tokens(text);
  // The break and indent before the section make no token, so the section follows "<", "a" and ">"
  // as number 3. The size check guards that index.
  ASSERT_GE(tokens.size(), 4u);
  EXPECT_EQ(tokens[3], "<![CDATA[\n    line one\n      line two\n  short\n    ]]>");
}

TEST(XMLTokenizer, EmptyLinesInsideATokenAreKeptBetweenTokensSkipped) {
  EXPECT_EQ(
      Tokens("<a>\r\n\r\n<b/>x\r\n\r\ny</a>"),
      (std::vector<std::string>{"<", "a", ">", "<", "b", "/>", "x\n\ny", "</", "a", ">", kEOF}));
}

TEST(XMLTokenizer, TokenKindsAndPositions) {
  TXMLParser parser;
  const std::string text = "<a>\r\n\r\n  <![CDATA[x]]>\r\n</a>\rz\n";
  parser.Restart(text);
  EXPECT_EQ(parser.NextToken(), "<");
  EXPECT_EQ(parser.TokenKind(), Kind::tkTagStart);
  EXPECT_EQ(parser.TokenLine(), 0);
  EXPECT_EQ(parser.TokenColumn(), 0);
  parser.NextToken();
  EXPECT_EQ(parser.TokenKind(), Kind::tkName);
  EXPECT_EQ(parser.TokenColumn(), 1);
  parser.NextToken();
  EXPECT_EQ(parser.TokenKind(), Kind::tkTagEnd);
  parser.NextToken();
  EXPECT_EQ(parser.TokenKind(), Kind::tkCData);
  EXPECT_EQ(parser.TokenLine(), 2);
  EXPECT_EQ(parser.TokenColumn(), 2);
  // BlanksBefore() hands back the skipped blanks as written, CRs included; BlanksAsContent() gives
  // them the line breaks that text would have.
  EXPECT_EQ(parser.BlanksBefore(), "\r\n\r\n  ");
  EXPECT_EQ(TXMLParser::BlanksAsContent(parser.BlanksBefore()), "\n\n  ");
  parser.NextToken();
  EXPECT_EQ(parser.TokenKind(), Kind::tkEndTagStart);
  EXPECT_EQ(parser.TokenLine(), 3);
  EXPECT_EQ(parser.TokenColumn(), 0);
  parser.NextToken();
  parser.NextToken();
  EXPECT_EQ(parser.NextToken(), "\nz\n");  // text keeps its blanks, a lone CR as LF
  EXPECT_EQ(parser.TokenKind(), Kind::tkText);
  EXPECT_EQ(parser.TokenLine(), 3);
  EXPECT_EQ(parser.TokenColumn(), 4);
  parser.NextToken();
  EXPECT_TRUE(parser.AtEOF());
  EXPECT_EQ(parser.NextToken(), kEOF);  // end of input repeats
  EXPECT_EQ(parser.TokenLine(), 5);     // after the last byte
  EXPECT_EQ(parser.TokenColumn(), 0);
}

TEST(XMLTokenizer, ControlBytesInsideTokensAreRefusedByName) {
  // XML cannot carry them; dropping them would change the data silently.
  const struct {
    // The case with a zero byte passes a length, because a string built from a bare literal would
    // end at that byte.
    std::string Input;
    const char* Message;
  } cases[] = {
      {std::string("<a>x\x01y</a>"), "Control character 0x01 is not allowed in XML"},
      {std::string("<a>x\0y</a>", 9), "Control character 0x00 is not allowed in XML"},
      {std::string("<a v=\"\x1F\"/>"), "Control character 0x1F is not allowed in XML"},
      {std::string("<a><![CDATA[\x08]]></a>"), "Control character 0x08 is not allowed in XML"},
  };
  for (const auto& c : cases) {
    try {
      Tokens(c.Input);
      ADD_FAILURE() << "accepted: " << c.Input;
    } catch (const EXMLTokenError& e) {
      EXPECT_EQ(e.Message, c.Message);
    }
  }
  // Tab, CR and LF are carried; between tags control bytes are blanks, at
  // the start of text they are text.
  EXPECT_THROW(Tokens(std::string("<a>\x01x</a>")), EXMLTokenError);
  // The 0x01 after </a> has no text beside it and is skipped like a blank, whereas before x it
  // became part of the text and was refused.
  EXPECT_EQ(Tokens(std::string("<a>x\ty</a>\x01")),
            (std::vector<std::string>{"<", "a", ">", "x\ty", "</", "a", ">", kEOF}));
}

TEST(XMLTokenizer, ARefusedControlByteIsWhereTheErrorIs) {
  TXMLParser parser;
  const std::string text = std::string("<r>\n  <v>ab\x02</v></r>");
  parser.Restart(text);
  try {
    while (!parser.AtEOF())
      parser.NextToken();
    FAIL() << "no exception";
  } catch (const EXMLTokenError&) {
  }
  EXPECT_EQ(parser.TokenLine(), 1);
  EXPECT_EQ(parser.TokenColumn(), 7);
  // Blanks as content refuse what a token refuses.
  EXPECT_THROW(TXMLParser::BlanksAsContent(std::string(" \x01 ")), EXMLTokenError);
}

// Without Restart() the parser has no input at all, which raises, while empty input gives the end
// token.
TEST(XMLTokenizer, AskingWithoutInputRaises) {
  TXMLParser parser;
  try {
    parser.NextToken();
    FAIL() << "no exception";
  } catch (const ETNLException& e) {
    EXPECT_EQ(e.Message, "Strings cannot be nil");
  }
}

TEST(XMLTokenizer, ManyCDataSectionsOnOneLineTakeLinearTime) {
  // The indent of a section is known without walking back along its line.
  std::string text = "<a>";
  for (int i = 0; i < 200000; ++i)
    text += "<![CDATA[x]]>";
  text += "</a>";
  // The 7 are three tokens each for <a> and </a> and the end token. No time is measured: quadratic
  // work on this line of 2.6 million characters would show as a very slow run.
  EXPECT_EQ(Tokens(text).size(), 200000u + 7);
}

TEST(XMLTokenizer, LongFlatInputTokenizesCompletely) {
  // 100000 elements on one line and then one per line: every token found.
  std::string one_line = "<r>";
  std::string many_lines = "<r>\r\n";
  for (int i = 0; i < 100000; ++i) {
    one_line += "<i>v</i>";
    many_lines += "<i>v</i>\r\n";
  }
  one_line += "</r>";
  many_lines += "</r>";
  // Each <i>v</i> is 7 tokens: <, i, >, v, </, i, >. The outer element adds 6 and the end of input
  // 1; the line breaks in many_lines add none.
  EXPECT_EQ(Tokens(one_line).size(), 100000u * 7 + 7);
  EXPECT_EQ(Tokens(many_lines).size(), 100000u * 7 + 7);
}

// A CRLF counts as one break. A break at the very end opens no further line, but an empty line
// between two breaks is kept.
TEST(XMLLines, SplitsAtEveryKindOfLineBreak) {
  EXPECT_EQ(SplitXMLLines("a\r\nb\nc\rd"), (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(SplitXMLLines("a\r\n"), (std::vector<std::string>{"a"}));
  EXPECT_EQ(SplitXMLLines("a\n\nb"), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_TRUE(SplitXMLLines("").empty());
}

TEST(XMLEntities, EnQuoteTouchesOnlyAmpersandAnglesAndCarriageReturn) {
  EXPECT_EQ(SystemXML_EnQuote("a<b>&c'\"d"), "a&lt;b&gt;&amp;c'\"d");
  EXPECT_EQ(SystemXML_EnQuote(""), "");
  // A literal CR would reach an XML reader as LF; the reference keeps it.
  EXPECT_EQ(SystemXML_EnQuote("a\r\nb\rc\n"), "a&#13;\nb&#13;c\n");
}

TEST(XMLEntities, DeQuoteReplacesTheFivePredefinedEntitiesOnce) {
  struct TCase {
    std::string In, Out;
  };
  // A reference needs its semicolon. An ampersand that starts none stays, and the scan goes on
  // behind it, so in "&&amp;" the second one is still read.
  const TCase cases[] = {
      {"&amp;&lt;&gt;&apos;&quot;", "&<>'\""},
      {"&amp;lt;", "&lt;"},  // a replaced text is not unquoted again
      {"&#60;&nbsp;&", "<&nbsp;&"},
      {"x &amp y", "x &amp y"},
      {"&&amp;", "&&"},
      {"tail&", "tail&"},
  };
  for (const TCase& c : cases)
    EXPECT_EQ(DeQuote(c.In), c.Out) << c.In;
}

TEST(XMLEntities, DeQuoteDecodesCharacterReferences) {
  struct TCase {
    std::string In, Out;
  };
  const TCase cases[] = {
      {"&#60;&#x3C;&#X3c;", "<<<"},
      {"a&#13;&#10;b&#9;", "a\r\nb\t"},
      {"&#233;&#x20AC;&#x1F600;", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"&#38;lt;", "&lt;"},  // a replaced text is not unquoted again
      // Not references: left as they are.
      {"&#;&#x;&#12a;&#60", "&#;&#x;&#12a;&#60"},
      {"&#123456789;", "&#123456789;"},  // too many digits to be a character
  };
  for (const TCase& c : cases)
    EXPECT_EQ(DeQuote(c.In), c.Out) << c.In;
}

// Well-formed references to control characters, surrogates, U+FFFE, U+FFFF or numbers past
// U+10FFFF raise, whereas malformed ones, and one with too many digits, stay as text.
TEST(XMLEntities, DeQuoteRefusesReferencesToCharactersXMLCannotCarry) {
  for (const char* text :
       {"&#0;", "&#1;", "&#x1F;", "&#xD800;", "&#xDFFF;", "&#xFFFE;", "&#xFFFF;", "&#x110000;"}) {
    EXPECT_THROW(DeQuote(text), EXMLReferenceError) << text;
  }
  try {
    DeQuote("x&#1;");
    FAIL() << "no exception";
  } catch (const EXMLReferenceError& e) {
    EXPECT_EQ(e.Message, "A character reference names U+0001, which XML cannot carry");
  }
}

TEST(XMLEntities, RoundTripOfEveryCharacterThatNeedsQuoting) {
  const std::string text = "if a < b && c > d then 'x' \"y\"\r\n";
  EXPECT_EQ(DeQuote(SystemXML_EnQuote(text)), text);
}

// An empty result means the text can be carried. Byte positions count from 0 and name the start of
// the bad sequence, so the FF behind "ab" is at 2.
TEST(XMLEntities, TextProblemsOfWhatBothEncodingsCannotCarry) {
  struct TCase {
    std::string Text;
    std::string Problem;
  };
  const TCase cases[] = {
      {"plain \t\r\n text", ""},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBD", ""},  // U+FFFD is a character
      {"", ""},
      {std::string("a\0b", 3), "holds U+0000, which XML cannot carry"},
      {"a\x01", "holds U+0001, which XML cannot carry"},
      {"\xEF\xBF\xBE", "holds U+FFFE, which XML cannot carry"},
      {"\xEF\xBF\xBF", "holds U+FFFF, which XML cannot carry"},
      {"ab\xFF", "is not valid UTF-8 (at byte 2)"},
      {"\xC3", "is not valid UTF-8 (at byte 0)"},              // cut short
      {"\xC0\xAF", "is not valid UTF-8 (at byte 0)"},          // overlong
      {"\xE0\x80\xAF", "is not valid UTF-8 (at byte 0)"},      // overlong
      {"\xED\xA0\x80", "is not valid UTF-8 (at byte 0)"},      // lone surrogate
      {"\xF4\x90\x80\x80", "is not valid UTF-8 (at byte 0)"},  // beyond U+10FFFF
      {"x\xA9", "is not valid UTF-8 (at byte 1)"},             // continuation alone
  };
  for (const TCase& c : cases)
    EXPECT_EQ(XMLTextProblem(c.Text), c.Problem) << c.Text;
}

TEST(XMLEntities, ByteOrderMarkLengths) {
  using namespace std::string_literals;
  EXPECT_EQ(GetUnicodeHeaderLength("\xEF\xBB\xBF<a/>"), 3u);
  // A UTF-32 little-endian mark begins with the two bytes of the UTF-16 one, so the longer form
  // has to win or 2 would come back. The s suffix keeps the zero bytes in the string.
  EXPECT_EQ(GetUnicodeHeaderLength("\xFF\xFE\x00\x00x"s), 4u);
  EXPECT_EQ(GetUnicodeHeaderLength("\x00\x00\xFE\xFFx"s), 4u);
  EXPECT_EQ(GetUnicodeHeaderLength("\xFF\xFEx"), 2u);
  EXPECT_EQ(GetUnicodeHeaderLength("\xFE\xFFx"), 2u);
  EXPECT_EQ(GetUnicodeHeaderLength("\xEF\xBB"), 0u);
  EXPECT_EQ(GetUnicodeHeaderLength("<a/>"), 0u);
  EXPECT_EQ(GetUnicodeHeaderLength(""), 0u);
}

}  // namespace
}  // namespace qoro
