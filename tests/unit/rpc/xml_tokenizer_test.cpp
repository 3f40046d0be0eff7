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
  parser.Restart(SplitXMLLines(text));
  std::vector<std::string> tokens;
  do {
    tokens.push_back(parser.NextToken());
  } while (!parser.AtEOF());
  return tokens;
}

const std::string kEOF(1, cXMLEndOfInput);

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
        TTokenCase{"TextKeepsTrailingBlanksLosesLeading",
                   "<a>   some text  </a>",
                   {"<", "a", ">", "some text  ", "</", "a", ">"}},
        TTokenCase{"TextOverLinesJoinedWithCRLF",
                   "<a>one\ntwo\r\n  three</a>",
                   {"<", "a", ">", "one\r\ntwo\r\n  three", "</", "a", ">"}},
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
            "QuotedValueOverLines", "<a v=\"x\ny\"/>", {"<", "a", "v", "=", "\"x\r\ny\"", "/>"}},
        TTokenCase{"DoctypeIsOrdinaryTokens", "<!DOCTYPE r>", {"<", "!", "DOCTYPE", "r", ">"}},
        TTokenCase{"ControlBytesDroppedInText",
                   std::string("<a>x\x01y\tz</a>"),
                   {"<", "a", ">", "xy\tz", "</", "a", ">"}},
        TTokenCase{"UnterminatedCDataRunsToEnd",
                   "<a><![CDATA[abc\ndef",
                   {"<", "a", ">", "<![CDATA[abc\r\ndef"}},
        TTokenCase{"UnterminatedValueRunsToEnd", "<a b=\"xyz", {"<", "a", "b", "=", "\"xyz"}},
        TTokenCase{"TextAtEndOfInput", "<a>tail", {"<", "a", ">", "tail"}}),
    [](const ::testing::TestParamInfo<TTokenCase>& info) { return info.param.Name; });

TEST(XMLTokenizer, CDataContinuationLinesLoseTheSectionsIndent) {
  // The section starts in column 4: continuation lines indented by at least
  // four blanks lose four; a line with fewer keeps all of its blanks.
  const std::string text =
      "<a>\r\n"
      "    <![CDATA[\r\n"
      "    line one\r\n"
      "      line two\r\n"
      "  short\r\n"
      "    ]]>\r\n"
      "</a>";
  const std::vector<std::string> tokens = Tokens(text);
  ASSERT_GE(tokens.size(), 4u);
  EXPECT_EQ(tokens[3], "<![CDATA[\r\nline one\r\n  line two\r\n  short\r\n]]>");
}

TEST(XMLTokenizer, EmptyLinesInsideATokenAreKeptBetweenTokensSkipped) {
  EXPECT_EQ(Tokens("<a>\r\n\r\n<b/>x\r\n\r\ny</a>"),
            (std::vector<std::string>{"<", "a", ">", "<", "b", "/>", "x\r\n\r\ny", "</", "a", ">",
                                      kEOF}));
}

TEST(XMLTokenizer, TokenKindsAndLineNumbers) {
  TXMLParser parser;
  parser.Restart(SplitXMLLines("<a>\r\n\r\n  <![CDATA[x]]>\r\n</a>"));
  EXPECT_EQ(parser.NextToken(), "<");
  EXPECT_EQ(parser.TokenKind(), Kind::tkTagStart);
  EXPECT_EQ(parser.LineNumber(), 0);
  parser.NextToken();
  EXPECT_EQ(parser.TokenKind(), Kind::tkName);
  parser.NextToken();
  EXPECT_EQ(parser.TokenKind(), Kind::tkTagEnd);
  parser.NextToken();
  EXPECT_EQ(parser.TokenKind(), Kind::tkCData);
  EXPECT_EQ(parser.LineNumber(), 2);
  EXPECT_EQ(parser.CurrentLine(), "  <![CDATA[x]]>");
  parser.NextToken();
  EXPECT_EQ(parser.TokenKind(), Kind::tkEndTagStart);
  EXPECT_EQ(parser.LineNumber(), 3);
  parser.NextToken();
  parser.NextToken();
  parser.NextToken();
  EXPECT_TRUE(parser.AtEOF());
  EXPECT_EQ(parser.NextToken(), kEOF);  // end of input repeats
  EXPECT_EQ(parser.LineNumber(), 3);    // the last line once exhausted
}

TEST(XMLTokenizer, AskingWithoutInputRaises) {
  TXMLParser parser;
  try {
    parser.NextToken();
    FAIL() << "no exception";
  } catch (const ETNLException& e) {
    EXPECT_EQ(e.Message, "Strings cannot be nil");
  }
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
  EXPECT_EQ(Tokens(one_line).size(), 100000u * 7 + 7);
  EXPECT_EQ(Tokens(many_lines).size(), 100000u * 7 + 7);
}

TEST(XMLLines, SplitsAtEveryKindOfLineBreak) {
  EXPECT_EQ(SplitXMLLines("a\r\nb\nc\rd"), (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(SplitXMLLines("a\r\n"), (std::vector<std::string>{"a"}));
  EXPECT_EQ(SplitXMLLines("a\n\nb"), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_TRUE(SplitXMLLines("").empty());
}

TEST(XMLEntities, EnQuoteTouchesOnlyAmpersandAndAngles) {
  EXPECT_EQ(SystemXML_EnQuote("a<b>&c'\"d"), "a&lt;b&gt;&amp;c'\"d");
  EXPECT_EQ(SystemXML_EnQuote(""), "");
}

TEST(XMLEntities, DeQuoteReplacesTheFivePredefinedEntitiesOnce) {
  struct TCase {
    std::string In, Out;
  };
  const TCase cases[] = {
      {"&amp;&lt;&gt;&apos;&quot;", "&<>'\""},
      {"&amp;lt;", "&lt;"},  // a replaced text is not unquoted again
      {"&#60;&nbsp;&", "&#60;&nbsp;&"},
      {"x &amp y", "x &amp y"},
      {"&&amp;", "&&"},
      {"tail&", "tail&"},
  };
  for (const TCase& c : cases)
    EXPECT_EQ(DeQuote(c.In), c.Out) << c.In;
}

TEST(XMLEntities, RoundTripOfEveryCharacterThatNeedsQuoting) {
  const std::string text = "if a < b && c > d then 'x' \"y\"";
  EXPECT_EQ(DeQuote(SystemXML_EnQuote(text)), text);
}

TEST(XMLEntities, ByteOrderMarkLengths) {
  using namespace std::string_literals;
  EXPECT_EQ(GetUnicodeHeaderLength("\xEF\xBB\xBF<a/>"), 3u);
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
