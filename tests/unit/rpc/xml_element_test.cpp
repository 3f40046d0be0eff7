/*
 * Checks an XML element tree in its three uses: writing itself as text through Value, reading text
 * through SetValue, and acting as the serializer that records and lists write to and read from.
 * Many tests go round in a circle, from tree to text and back through Parse, so a change to the
 * writer's layout or quoting usually needs a matching look at the reader. Parse failures arrive as
 * exceptions whose complete message, with line and column counted from 0, is part of what is
 * checked. The tests that watch the debug monitor bind the receiver before they start the child
 * that sends to it.
 */
#include "rpc/xml_element.h"

#include <gtest/gtest.h>

#include <string>

#include "../runtime/debug_monitor_receiver.h"
#include "rpc/serializable_registry.h"
#include "rpc/typed_list.h"
#include "rpc/xml_document.h"
#include "rpc/xml_text_serializer.h"
#include "runtime/exceptions.h"

namespace qoro {

// A small record of the shape every wire record has.
class TTestTag : public TSerializable {
  QORO_SERIALIZABLE(TTestTag, TSerializable)

  std::string Name;
  // The nil value marks a field as not set: the element writer leaves such a field out, and
  // reading a record without it keeps the value already there.
  std::int32_t Weight = NilInteger;

  // The base class goes first, then the fields in the order in which they appear in the text.
  // DeSerialize has to use the same names, or a value written here is not found again.
  void Serialize(TSerializer& s) override {
    TSerializable::Serialize(s);
    s.WriteString("Name", Name);
    s.WriteInteger("Weight", Weight);
  }
  void DeSerialize(TSerializer& s) override {
    TSerializable::DeSerialize(s);
    s.ReadString("Name", Name);
    s.ReadInteger("Weight", Weight);
  }
};

// A subclass that travels with its registered type name.
class TTestHeavyTag : public TTestTag {
  // Adds no fields, so the class of the object is the one thing that tells it from a TTestTag
  // after a round trip.
  QORO_SERIALIZABLE(TTestHeavyTag, TTestTag)
};

QORO_OBJECT_LIST(TTestTagList, TTestTag, "_TTestTagList");

namespace {

// Each call starts from a new element, because SetValue adds children to those already present. A
// parse error leaves as an exception, and the owner then releases the half-built tree.
TOwned<TXMLElement> Parse(const std::string& text) {
  TOwned<TXMLElement> e = New<TXMLElement>();
  e->SetValue(text);
  return e;
}

// Pass NilInteger as the weight for a record that writes no Weight element.
TOwned<TTestTag> MakeTag(const std::string& name, std::int32_t weight) {
  TOwned<TTestTag> tag = New<TTestTag>();
  tag->Name = name;
  tag->Weight = weight;
  return tag;
}

// The message of the parse error raised by reading `text`, or "" when the
// text reads without error.
std::string ParseErrorOf(const std::string& text) {
  // Just the framework's parse exception is turned into a text; an exception of another kind
  // passes through and fails the calling test.
  try {
    Parse(text);
  } catch (const ETNLException& e) {
    return e.Message;
  }
  return "";
}

// The end-of-input token as a parse error quotes it.
const std::string kEOF = "\\x1A";
const std::string k40(40, 'x');  // an attribute of 1 + 40 + 4 = 45 characters

// --- writing ---------------------------------------------------------------------

TEST(XMLElementWrite, NestedElementsAreIndentedFourBlanksPerLevelWithCRLF) {
  // The last argument is the element's own data. An element with neither data nor children is
  // written in the short form, as Empty is below.
  TOwned<TXMLElement> root = New<TXMLElement>("Root", nullptr, "");
  TXMLElement* child = root->AddChild("Child", "");
  child->AddChild("Leaf", "v");
  child->AddChild("Empty", "");
  EXPECT_EQ(root->Value(),
            "<Root>\r\n"
            "    <Child>\r\n"
            "        <Leaf>v</Leaf>\r\n"
            "        <Empty />\r\n"
            "    </Child>\r\n"
            "</Root>\r\n");
}

TEST(XMLElementWrite, AttributesUpToEightyCharactersStayOnTheTagLine) {
  // 45 + 35 = 80: not more than 80, so one line.
  TOwned<TXMLElement> e = New<TXMLElement>("r", nullptr, "");
  e->SetAttribute("a", k40);
  // This attribute counts 1 + 30 + 4 = 35 characters: name, value, and the blank, equals sign and
  // two quotes around them.
  e->SetAttribute("b", std::string(30, 'y'));
  EXPECT_EQ(e->Value(), "<r a=\"" + k40 + "\" b=\"" + std::string(30, 'y') + "\" />\r\n");
}

TEST(XMLElementWrite, AttributesOverEightyCharactersGoOneToALineAfterTheFirst) {
  TOwned<TXMLElement> root = New<TXMLElement>("Root", nullptr, "");
  TXMLElement* e = root->AddChild("r", "data");
  // The attributes add up to 45 + 45 + 6 = 96 characters, which is over 80. Continuation lines are
  // indented four blanks deeper than the tag, and the data follows the last attribute directly,
  // since a line break there would become part of it.
  e->SetAttribute("a", k40);
  e->SetAttribute("b", k40);
  e->SetAttribute("c", "z");
  EXPECT_EQ(root->Value(),
            "<Root>\r\n"
            "    <r a=\"" +
                k40 +
                "\"\r\n"
                "        b=\"" +
                k40 +
                "\"\r\n"
                "        c=\"z\">data</r>\r\n"
                "</Root>\r\n");
}

TEST(XMLElementWrite, OneLongAttributeStaysOnTheTagLine) {
  TOwned<TXMLElement> e = New<TXMLElement>("r", nullptr, "");
  // At 1 + 200 + 4 = 205 characters the limit is far exceeded, but the first attribute stays
  // beside the tag name and there is no second one to move.
  e->SetAttribute("a", std::string(200, 'x'));
  EXPECT_EQ(e->Value(), "<r a=\"" + std::string(200, 'x') + "\" />\r\n");
}

TEST(XMLElementWrite, UnwrittenXsiTypeInFirstPlaceSendsEveryAttributeToItsOwnLine) {
  // The type takes the first place among the attributes although it is not written here. The place
  // beside the tag name belongs to that first attribute, so both visible attributes move to lines
  // of their own.
  TOwned<TXMLElement> e = New<TXMLElement>("r xsi:type=\"T\"", nullptr, "");
  e->SetAttribute("a", k40);
  e->SetAttribute("b", k40);
  EXPECT_EQ(e->Value(),
            "<r\r\n"
            "    a=\"" +
                k40 +
                "\"\r\n"
                "    b=\"" +
                k40 + "\" />\r\n");
}

TEST(XMLElementWrite, DocumentRootWithThreeNamespacesSplitsOverThreeLines) {
  // A document created with a name brings the XML declaration and the xsd and xsi namespaces with
  // it. Those two alone count 45 + 54 = 99 characters, so the attributes are split.
  TOwned<TXMLDocument> doc = New<TXMLDocument>("Root");
  doc->SetAttribute("xmlns:tns", "urn:example");
  EXPECT_EQ(doc->Value(),
            "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n"
            "<Root xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\"\r\n"
            "    xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"\r\n"
            "    xmlns:tns=\"urn:example\" />\r\n");
}

TEST(XMLElementWrite, XsiTypeShowsOnlyOnEncodedOrPolymorphicElements) {
  struct TCase {
    bool Encoded, Polymorphic;
    std::string Expected;
  };
  // The type stays stored as an attribute in all three cases; the two flags decide only whether it
  // is written, and either one is enough.
  const TCase cases[] = {
      {false, false, "<InstanceId>5</InstanceId>\r\n"},
      {true, false, "<InstanceId xsi:type=\"xsd:string\">5</InstanceId>\r\n"},
      {false, true, "<InstanceId xsi:type=\"xsd:string\">5</InstanceId>\r\n"},
  };
  for (const TCase& c : cases) {
    // Text after the first blank of the name is taken apart into attributes, so the element is
    // called InstanceId and carries xsi:type.
    TOwned<TXMLElement> e = New<TXMLElement>("InstanceId xsi:type=\"xsd:string\"", nullptr, "5");
    e->Encoded = c.Encoded;
    e->IsPolymorphic = c.Polymorphic;
    EXPECT_EQ(e->Value(), c.Expected);
  }
}

TEST(XMLElementWrite, ChildrenInheritEncodedAndShowTheirTypes) {
  TOwned<TXMLElement> e = New<TXMLElement>("Settings", nullptr, "");
  // Set on the parent before the child is written. The child is not marked by the test and shows
  // its type because of its parent.
  e->Encoded = true;
  e->WriteString("InstanceId xsi:type=\"xsd:string\"", "5");
  EXPECT_EQ(e->Value(),
            "<Settings>\r\n"
            "    <InstanceId xsi:type=\"xsd:string\">5</InstanceId>\r\n"
            "</Settings>\r\n");
}

TEST(XMLElementWrite, ShortXMLTagLeavesTheAttributesOut) {
  TOwned<TXMLElement> e = New<TXMLElement>("r a=\"1\"", nullptr, "x");
  // Changes the output only: the attribute was set from the name text, and the tag is still
  // written without it.
  e->ShortXMLTag = true;
  EXPECT_EQ(e->Value(), "<r>x</r>\r\n");
}

TEST(XMLElementWrite, CharacterDataAndCommentLayout) {
  TOwned<TXMLElement> root = New<TXMLElement>("Root", nullptr, "");
  // The comment markers stand on lines of their own, and the comment text is indented like them,
  // so its own leading blank comes on top of the four of the level.
  root->AddCommentSection(" note ");
  // Here just the opening marker is indented. The inner lines are written as they are, because
  // added blanks would become part of the data.
  root->AddCDataSection("line one\r\n\r\n  line three");
  EXPECT_EQ(root->Value(),
            "<Root>\r\n"
            "    <!--\r\n"
            "     note \r\n"
            "    -->\r\n"
            "    <![CDATA[line one\r\n"
            "\r\n"
            "  line three]]>\r\n"
            "</Root>\r\n");
}

TEST(XMLElementWrite, CharacterDataWithSerializeContentWritesTheDataOnly) {
  TOwned<TXMLElement> root = New<TXMLElement>("Root", nullptr, "");
  // The data goes out without markers, quoting or indentation, and no line break is added after
  // it, so the closing tag of Root follows directly.
  root->AddCDataSection("<p>\r\nraw</p>")->SerializeContent = true;
  EXPECT_EQ(root->Value(), "<Root>\r\n<p>\r\nraw</p></Root>\r\n");
}

// --- entities ----------------------------------------------------------------------

TEST(XMLElementEntities, ElementDataIsQuotedAndReadBackUnchanged) {
  // Holds every character with a predefined entity. In element data the ampersand and the two
  // angle brackets are replaced, while both kinds of quotes stay as they are.
  const std::string data = "a < b && c > d 'q' \"dq\"";
  TOwned<TXMLElement> e = New<TXMLElement>("v", nullptr, data);
  const std::string text = e->Value();
  EXPECT_EQ(text, "<v>a &lt; b &amp;&amp; c &gt; d 'q' \"dq\"</v>\r\n");
  EXPECT_EQ(Parse(text)->ElementData(), data);
}

TEST(XMLElementEntities, AllFivePredefinedEntitiesAreReadInText) {
  EXPECT_EQ(Parse("<v>&amp;&lt;&gt;&apos;&quot;</v>")->ElementData(), "&<>'\"");
  // The ampersand entity followed by "lt;" gives the four characters "&lt;".
  EXPECT_EQ(Parse("<v>&amp;lt;</v>")->ElementData(), "&lt;");
}

TEST(XMLElementEntities, AttributeTextIsKeptAsWrittenBothWays) {
  // Attribute data is stored as it stands in the text and written as
  // stored, so entities in attributes survive a read and a write unchanged.
  const std::string text = "<v a=\"&amp;&lt;&gt;&apos;&quot;\" b='x' />\r\n";
  TOwned<TXMLElement> e = Parse(text);
  EXPECT_EQ(e->Attribute("a"), "&amp;&lt;&gt;&apos;&quot;");
  EXPECT_EQ(e->Attribute("b"), "x");
  // The one thing that changes is the quoting style: the value of b was read in single quotes and
  // is written in double quotes.
  EXPECT_EQ(e->Value(), "<v a=\"&amp;&lt;&gt;&apos;&quot;\" b=\"x\" />\r\n");
}

// --- reading -----------------------------------------------------------------------

TEST(XMLElementRead, ElementsAttributesAndText) {
  // The reader is lenient here: the prefix ns is not declared, and the value of c has no quotes.
  TOwned<TXMLElement> e = Parse(
      "<?xml version=\"1.0\"?>\r\n"
      "<ns:Root a=\"1\" b='two' c=3>\r\n"
      "  <Item>one</Item>\r\n"
      "  <Item/>\r\n"
      "  <Other x=\"y\">   padded  </Other>\r\n"
      "</ns:Root>");
  EXPECT_EQ(e->ElementName, "ns:Root");
  EXPECT_EQ(e->ShortName(), "Root");
  EXPECT_EQ(e->AttributesCount(), 3);
  EXPECT_EQ(e->Attribute("b"), "two");
  EXPECT_EQ(e->Attribute("c"), "3");
  // The line breaks and blanks between the children make no nodes, so three elements give three
  // children.
  ASSERT_EQ(e->ChildCount(), 3);
  EXPECT_EQ(e->ChildCountByName("Item"), 2);
  EXPECT_EQ(e->ChildIndexed("Item", 1)->ElementData(), "");
  // Positions count from 0 among the children of that name. There are two Items, so position 2
  // gives a null pointer and no error.
  EXPECT_EQ(e->ChildIndexed("Item", 2), nullptr);
  // Text keeps its blanks.
  EXPECT_EQ(e->ChildData("Other"), "   padded  ");
  EXPECT_EQ(e->Children("Other")->Attribute("x"), "y");
  EXPECT_EQ(e->Children("Item")->Parent, e.get());
}

TEST(XMLElementRead, ByteOrderMarkIsSkipped) {
  // The three bytes EF BB BF before the first tag must not count as text before the root, which
  // would be a parse error.
  TOwned<TXMLElement> e = Parse("\xEF\xBB\xBF<a>x</a>");
  EXPECT_EQ(e->ElementName, "a");
  EXPECT_EQ(e->ElementData(), "x");
}

TEST(XMLElementRead, CharacterDataIsPartOfTheDataInDocumentOrder) {
  TOwned<TXMLElement> e = Parse("<r><v>a&amp;<![CDATA[<b>&amp;</b>]]>c</v></r>");
  TXMLElement* v = e->Children("v");
  ASSERT_NE(v, nullptr);
  // Text is unquoted, character data taken literally.
  EXPECT_EQ(v->ElementData(), "a&<b>&amp;</b>c");
  // The section has been merged into the data and leaves no child behind.
  EXPECT_EQ(v->ChildCount(), 0);
  std::string value;
  e->ReadString("v", value);
  EXPECT_EQ(value, "a&<b>&amp;</b>c");
}

TEST(XMLElementRead, CharacterDataAndCommentsSurviveAWriteAndARead) {
  TOwned<TXMLElement> root = New<TXMLElement>("Root", nullptr, "");
  TXMLElement* inner = root->AddChild("Inner", "");
  inner->AddCDataSection("first\n  second <&>");
  inner->AddCommentSection("remark");
  // Reading does not restore the shape of the tree: the character data section becomes data of
  // Inner, so of its two children just the comment comes back.
  TOwned<TXMLElement> back = Parse(root->Value());
  TXMLElement* read_inner = back->Children("Inner");
  ASSERT_NE(read_inner, nullptr);
  EXPECT_EQ(read_inner->ElementData(), "first\n  second <&>");
  ASSERT_EQ(read_inner->ChildCount(), 1);
  EXPECT_NE(dynamic_cast<TXmlCommentSection*>(read_inner->ChildrenByIndex(0)), nullptr);
  // Comments keep the indentation they were written with.
  EXPECT_EQ(read_inner->ChildrenByIndex(0)->ElementData(), "        remark\n        ");
}

TEST(XMLElementRead, DataSurvivesAWriteAndARead) {
  // Every kind of line break, references and characters that need quoting.
  const std::string data = "a\r\nb\rc\nd <&> \xC3\xA9 \t'\"";
  TOwned<TXMLElement> root = New<TXMLElement>("Root", nullptr, "");
  root->AddChild("V", data);
  // This works because the writer puts out a carriage return as a reference. Written literally, it
  // would come back as a line feed or merge with the one after it.
  TOwned<TXMLElement> back = Parse(root->Value());
  EXPECT_EQ(back->ChildData("V"), data);
}

TEST(XMLElementRead, LiteralLineBreaksReadAsLFAndReferencesAsTheirCharacters) {
  // The literal CR LF and the single CR each become one LF. The three references, two for CR and
  // one for LF, are exempt from this and keep their characters.
  TOwned<TXMLElement> e = Parse("<r><v>a\r\nb\rc&#13;&#xD;&#10;d</v></r>");
  EXPECT_EQ(e->ChildData("v"), "a\nb\nc\r\r\nd");
}

TEST(XMLElementRead, ReferencesToCharactersXMLCannotCarryAreParseErrors) {
  // The reported column 6 is where the text x begins, not the reference itself, which starts at
  // column 7.
  EXPECT_EQ(ParseErrorOf("<r><v>x&#1;y</v></r>"),
            "XML Parse error ( A character reference names U+0001, which XML cannot carry ) "
            "in line : 0, column : 6");
  EXPECT_EQ(ParseErrorOf(std::string("<r><v>x\x02y</v></r>")),
            "XML Parse error ( Control character 0x02 is not allowed in XML ) in line : 0, "
            "column : 7");
}

TEST(XMLElementRead, NodesAreBoundedByTheSizeOfTheText) {
  // Elements, attributes and comments each count; a text may make at most
  // cXMLBaseNodes plus one node per cXMLBytesPerNode bytes.
  const auto document = [](std::size_t nodes, const std::string& node) {
    std::string text = "<r>";
    for (std::size_t i = 0; i < nodes; ++i)
      text += node;
    return text + "</r>";
  };
  for (const std::string& node : {std::string("<a/>"), std::string("<!---->")}) {
    // Just inside: the root plus n nodes in a text of 7 + n * size bytes.
    const std::size_t size = node.size();
    // Solves 1 + n = cXMLBaseNodes + n * size / cXMLBytesPerNode for n. The 7 bytes of the root
    // tags and the rounding are left out, and the margin of two nodes on either side absorbs them.
    // The bytes per node must stay above the node size of up to 7, or the divisor becomes zero or
    // wraps around.
    const std::size_t fits = (cXMLBaseNodes - 1) * cXMLBytesPerNode / (cXMLBytesPerNode - size);
    EXPECT_NO_THROW(Parse(document(fits - 2, node))) << node;
    const std::string too_many = document(fits + 2, node);
    const std::string error = ParseErrorOf(too_many);
    EXPECT_EQ(error.rfind("XML Parse error ( Document has more than ", 0), 0u) << error;
    // The message names the size of the whole text, from which the limit was worked out.
    EXPECT_NE(error.find("nodes for its " + std::to_string(too_many.size()) + " bytes"),
              std::string::npos)
        << error;
  }
  // Attributes count as nodes too.
  std::string attributes = "<r";
  // Twice the base number, so that the few bytes each attribute adds to the text do not raise the
  // limit enough to admit them.
  for (std::size_t i = 0; i < 2 * cXMLBaseNodes; ++i)
    attributes += " a=\"\"";
  EXPECT_NE(ParseErrorOf(attributes + "/>").find("Document has more than"), std::string::npos);
  // Text carries no nodes: a long text is fine.
  EXPECT_NO_THROW(Parse("<r>" + std::string(1 << 20, 'x') + "</r>"));
}

TEST(XMLElementRead, ReadingAppendsAfterExistingChildren) {
  TOwned<TXMLElement> e = New<TXMLElement>("r", nullptr, "");
  e->AddChild("first", "1");
  // SetValue does not clear the element. Reading twice into the same element therefore collects
  // the children of both texts.
  e->SetValue("<r><second>2</second></r>");
  ASSERT_EQ(e->ChildCount(), 2);
  EXPECT_EQ(e->ChildrenByIndex(0)->ElementName, "first");
  EXPECT_EQ(e->ChildrenByIndex(1)->ElementName, "second");
}

TEST(XMLElementRead, DocumentKeepsCharsetAndLeadingComments) {
  TOwned<TXMLDocument> doc = New<TXMLDocument>();
  // The comments before the root are kept in a list of their own and not among the children. The
  // charset is read from single quotes as well as double ones.
  doc->SetValue(
      "<?xml version=\"1.0\" encoding='ISO-8859-1'?>\r\n"
      "<!--\r\nfirst\r\n-->\r\n"
      "<!-- second -->\r\n"
      "<Root><A>1</A></Root>");
  EXPECT_EQ(doc->Charset(), "ISO-8859-1");
  ASSERT_EQ(doc->Comments().size(), 2u);
  // The line breaks next to the comment markers are dropped, while blanks, as in the second
  // comment, belong to the text.
  EXPECT_EQ(doc->Comments()[0]->ElementData(), "first");
  EXPECT_EQ(doc->Comments()[1]->ElementData(), " second ");
  EXPECT_EQ(doc->ElementName, "Root");
  EXPECT_EQ(doc->ChildData("A"), "1");
  // Each comment gets its three-line form, whatever it looked like before. The charset read goes
  // back into the declaration, and no xsd or xsi namespaces appear, because this document was
  // created without a name.
  EXPECT_EQ(doc->Value(),
            "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\r\n"
            "<!--\r\n"
            "first\r\n"
            "-->\r\n"
            "<!--\r\n"
            " second \r\n"
            "-->\r\n"
            "<Root>\r\n"
            "    <A>1</A>\r\n"
            "</Root>\r\n");
}

struct TErrorCase {
  // Becomes the last part of the test's name, so it has to be unique within the list and made of
  // letters, digits and underscores.
  const char* Name;
  std::string Text;
  std::string Expected;  // the whole exception message
};

class XMLParseErrors : public ::testing::TestWithParam<TErrorCase> {};

// Compares the complete message, so a change of wording or position in the parser shows up here.
// An input that parses without error gives an empty string and fails as well.
TEST_P(XMLParseErrors, RaiseTheExactText) {
  EXPECT_EQ(ParseErrorOf(GetParam().Text), GetParam().Expected);
}

// Positions count from 0 and name the place where the expected item is missing. In MissingEquals,
// the characters before the quote fill columns 0 to 4, so the error is at 5. In
// EndTagOfAnotherKind the text is 8 characters long and ends without closing the root, which gives
// column 8. A document type declaration is not skipped but fails at the character after the
// opening bracket.
INSTANTIATE_TEST_SUITE_P(
    Cases, XMLParseErrors,
    ::testing::Values(
        TErrorCase{"ElementNameNotAnIdentifier", "<1a/>",
                   "XML Parse error ( Identifier expected. ) in line : 0, column : 1"},
        TErrorCase{"AttributeNameNotAnIdentifier", "<a\r\n 1=\"x\"/>",
                   "XML Parse error ( identifier expected. ) in line : 1, column : 1"},
        TErrorCase{"MissingEquals", "<a b \"x\"/>",
                   "XML Parse error ( expected \"=\" ) in line : 0, column : 5"},
        TErrorCase{"WrongEndTag", "<a>\r\n<b>\r\n</c>\r\n</a>",
                   "XML Parse error ( expecting the name of the element being closed but found "
                   "another name ) in line : 2, column : 2"},
        TErrorCase{"EmptyText", "",
                   "XML Parse error ( expecting \"<\" but found the end of input ) in line : 0, "
                   "column : 0"},
        TErrorCase{"TextBeforeRoot", "hello <a/>",
                   "XML Parse error ( expecting \"<\" but found text ) in line : 0, column : 0"},
        TErrorCase{"UnclosedElement", "<a>\r\ntext",
                   "XML Parse error ( expecting \"</\" but found the end of input ) in line : 1, "
                   "column : 4"},
        TErrorCase{"Doctype", "<!DOCTYPE a><a/>",
                   "XML Parse error ( Identifier expected. ) in line : 0, column : 1"},
        TErrorCase{"EndTagOfAnotherKind", "<a>x<b/>",
                   "XML Parse error ( expecting \"</\" but found the end of input ) in line : 0, "
                   "column : 8"}),
    [](const ::testing::TestParamInfo<TErrorCase>& info) { return info.param.Name; });

TEST(XMLElementRead, ParseErrorsNeverQuoteTheInput) {
  // A one-line body is the whole body: an error that quoted the bytes
  // around it would carry the password into the log and the answer.
  const struct {
    std::string Text;
    std::string Expected;
  } cases[] = {
      {"<L><Password>Hunter2Secret</Passwrd></L>",
       "XML Parse error ( expecting the name of the element being closed but found another "
       "name ) in line : 0, column : 28"},
      {"<L><Password>Hunter2Secret</ Hunter2Secret></L>",
       "XML Parse error ( expecting the name of the element being closed but found another "
       "name ) in line : 0, column : 29"},
      {"<L><Password>Hunter2Secret</>Hunter2Secret</L>",
       "XML Parse error ( expecting the name of the element being closed but found \">\" ) in "
       "line : 0, column : 28"},
      {"<L><Password \"Hunter2Secret\">x</Password></L>",
       "XML Parse error ( identifier expected. ) in line : 0, column : 13"},
      {"<L><Password>x</Password>\n  <Pin>Hunter2Secret</L>",
       "XML Parse error ( expecting the name of the element being closed but found another "
       "name ) in line : 1, column : 22"},
  };
  for (const auto& c : cases) {
    const std::string error = ParseErrorOf(c.Text);
    EXPECT_EQ(error, c.Expected) << c.Text;
    // Implied by the exact comparison above, but these two checks keep the rule in force if the
    // expected texts are ever rewritten.
    EXPECT_EQ(error.find("Hunter2"), std::string::npos) << error;
    EXPECT_EQ(error.find("Passw"), std::string::npos) << error;
  }
}

TEST(XMLElementRead, ContentKeepsItsBlanksAndCharacterDataIsLiteral) {
  // The rows cover blanks before text, an element of blanks alone, line breaks turned into LF,
  // blanks on both sides of a character data section, and a blank given as a reference. In each of
  // them the blanks belong to v, which has no child elements.
  const struct {
    std::string Text;
    std::string Data;
  } cases[] = {
      {"<r><v>   three</v></r>", "   three"},
      {"<r><v>   </v></r>", "   "},
      {"<r><v>\r\n  x \r\n</v></r>", "\n  x \n"},
      {"<r><v>  <![CDATA[\n  a ]]>  b</v></r>", "  \n  a   b"},
      {"<r>\r\n  <v><![CDATA[\r\n    indented\r\n]]></v>\r\n</r>", "\n    indented\n"},
      {"<r><v> &#32;x</v></r>", "  x"},
  };
  for (const auto& c : cases) {
    TOwned<TXMLElement> e = Parse(c.Text);
    EXPECT_EQ(e->ChildData("v"), c.Data) << c.Text;
    // The blanks that only indent child elements are not data.
    EXPECT_EQ(e->ElementData(), "") << c.Text;
    // And what is written reads back the same.
    EXPECT_EQ(Parse(e->Value())->ChildData("v"), c.Data) << c.Text;
  }
  EXPECT_EQ(ParseErrorOf(std::string("<r><v> \x01</v></r>")),
            "XML Parse error ( Control character 0x01 is not allowed in XML ) in line : 0, "
            "column : 8");
}

TEST(XMLElementRead, ParseErrorGoesToTheDebugMonitor) {
  testing::TDebugMonitorReceiver monitor;
  ASSERT_TRUE(monitor.Bound());
  // The message is sent when the error is raised, although ParseErrorOf catches the exception. The
  // column is 5 because the opening tag takes three characters and the start of the closing tag
  // two.
  ASSERT_EQ(testing::RunInChild([] { ParseErrorOf("<a></b>"); }), 0);
  EXPECT_EQ(monitor.Receive(),
            std::vector<std::string>{"XML Parse error ( expecting the name of the element being "
                                     "closed but found another name ) in line : 0, column : 5" +
                                     std::string(1, '\0')});
}

TEST(XMLElementWrite, DebugSerializerSendsEveryLineToTheMonitor) {
  testing::TDebugMonitorReceiver monitor;
  ASSERT_TRUE(monitor.Bound());
  ASSERT_EQ(testing::RunInChild([] {
              TOwned<TXMLElement> e = New<TXMLElement>("r", nullptr, "");
              e->AddChild("c", "1");
              TXMLDebug output;
              // The monitor gets one record per line, with the indentation kept, the line break
              // removed and a zero byte at the end.
              e->Serialize(output);
              output.Flush();
            }),
            0);
  const std::string nul(1, '\0');
  EXPECT_EQ(monitor.Receive(),
            (std::vector<std::string>{"<r>" + nul, "    <c>1</c>" + nul, "</r>" + nul}));
}

TEST(XMLVariantSchema, RegisteredFragmentTravelsInsideAnElement) {
  RegisterXMLSerializables();
  RegisterXMLSerializables();  // a second call adds nothing
  // The registry hands out the class object itself, so the addresses are compared. The loop below
  // then counts the entries named schema, since a lookup alone would not notice a duplicate.
  EXPECT_EQ(FindRegisteredSerializable("schema", nullptr), &TXMLVariantSchema::StaticClass());
  int registrations = 0;
  for (const TSerializableRegistration& r : SerializableClasses()) {
    if (r.ExternalName == "schema")
      ++registrations;
  }
  EXPECT_EQ(registrations, 1);

  TOwned<TXMLVariantSchema> schema = New<TXMLVariantSchema>();
  // Setting the string parses it into an element tree, which the next checks read.
  schema->SetXMLString("<xs:element name=\"a\"><xs:b/></xs:element>");
  EXPECT_EQ(schema->XMLElement()->ElementName, "xs:element");
  EXPECT_EQ(schema->XMLElement()->Attribute("name"), "a");
  TOwned<TXMLElement> holder = New<TXMLElement>("Holder", nullptr, "");
  // The element named here wraps the fragment: the parsed root becomes a child of Schema and is
  // indented with the rest of the tree.
  holder->WriteObject("Schema", schema.get());
  EXPECT_EQ(holder->Value(),
            "<Holder>\r\n"
            "    <Schema>\r\n"
            "        <xs:element name=\"a\">\r\n"
            "            <xs:b />\r\n"
            "        </xs:element>\r\n"
            "    </Schema>\r\n"
            "</Holder>\r\n");
  TOwned<TXMLVariantSchema> back = New<TXMLVariantSchema>();
  holder->ReadObject("Schema", back.get());
  // The text is written from the tree and is not the string set at first: the fragment starts at
  // level zero again and has the writer's line breaks and short form.
  EXPECT_EQ(back->XMLString(),
            "<xs:element name=\"a\">\r\n"
            "    <xs:b />\r\n"
            "</xs:element>\r\n");
}

TEST(XMLElementRead, NamedElementTakesTheTextsNameUnchecked) {
  TOwned<TXMLElement> e = New<TXMLElement>("x", nullptr, "");
  // The name given at creation is replaced by the one in the text. A caller that expects a certain
  // root has to compare the name itself after reading.
  e->SetValue("<y/>");
  EXPECT_EQ(e->ElementName, "y");
}

// --- nesting and size ---------------------------------------------------------------

std::string Nested(int depth) {
  std::string text;
  text.reserve(static_cast<std::size_t>(depth) * 7);
  for (int i = 0; i < depth; ++i)
    text += "<a>";
  for (int i = 0; i < depth; ++i)
    text += "</a>";
  return text;
}

TEST(XMLElementLimits, FiveHundredTwelveLevelsAreRead) {
  TOwned<TXMLElement> e = Parse(Nested(cMaxXMLNesting));
  // The root counts as the first level, so the count starts at 1 before the walk down the single
  // chain of children.
  int depth = 1;
  for (TXMLElement* p = e.get(); p->ChildCount() > 0; p = p->ChildrenByIndex(0))
    ++depth;
  EXPECT_EQ(depth, cMaxXMLNesting);
}

TEST(XMLElementLimits, DeeperNestingIsRefusedWithAClearError) {
  const std::string expected_start =
      "XML Parse error ( Elements nested deeper than 512 levels ) in line : 0, column : ";
  // The first depth is just one level over the limit. The second is far beyond it and has to end
  // with the same message, not with an exhausted stack. The final column is left out of the
  // comparison.
  for (int depth : {cMaxXMLNesting + 1, 10000}) {
    const std::string message = ParseErrorOf(Nested(depth));
    EXPECT_EQ(message.substr(0, expected_start.size()), expected_start) << depth;
  }
}

TEST(XMLElementLimits, OneMegabyteFlatDocumentParses) {
  std::string text = "<r>\r\n";
  int items = 0;
  while (text.size() < (1u << 20)) {
    // Every item makes two nodes, the element and its attribute, from at least 40 characters, so
    // the document stays within the limit on nodes, which grows with the size of the text.
    text += "  <item id=\"" + std::to_string(items) + "\">value &amp; more</item>\r\n";
    ++items;
  }
  text += "</r>";
  TOwned<TXMLElement> e = Parse(text);
  ASSERT_EQ(e->ChildCount(), items);
  EXPECT_EQ(e->ChildrenByIndex(items - 1)->Attribute("id"), std::to_string(items - 1));
  EXPECT_EQ(e->ChildrenByIndex(items - 1)->ElementData(), "value & more");
}

TEST(XMLElementLimits, OneMegabyteTextInOneElementParses) {
  // The counterpart to the document with many items: all the size is in a single piece of text.
  const std::string data(1u << 20, 'x');
  EXPECT_EQ(Parse("<r>" + data + "</r>")->ElementData().size(), data.size());
}

// --- lookups -------------------------------------------------------------------------

TEST(XMLElementLookup, LocalNamesMatchAnyPrefixFullNamesMatchExactly) {
  TOwned<TXMLElement> e = Parse("<Envelope><soap:Header/><soap:Body>b</soap:Body></Envelope>");
  struct TCase {
    std::string Name;
    bool Found;
  };
  // A name without prefix matches the local part of a child's name, so Body finds soap:Body. A
  // name with a prefix must match completely, including case. Attribute text after the name is
  // ignored in the search.
  const TCase cases[] = {
      {"Body", true},       {"soap:Body", true},   {"Body xsi:type=\"T\"", true},
      {"SOAP:Body", false}, {"x:Body", false},     {"body", false},
      {"Header", true},     {"soap:Header", true}, {"Missing", false},
  };
  for (const TCase& c : cases) {
    EXPECT_EQ(e->Children(c.Name) != nullptr, c.Found) << c.Name;
    EXPECT_EQ(e->ChildExist(c.Name), c.Found) << c.Name;
  }
  EXPECT_EQ(e->ChildData("Body"), "b");
  // A missing child and an empty one both give an empty string; ChildExist tells them apart.
  EXPECT_EQ(e->ChildData("Missing"), "");
}

TEST(XMLElementLookup, SetChildDataUpdatesOrAppendsWithTheNamesAttributes) {
  TOwned<TXMLElement> e = New<TXMLElement>("r", nullptr, "");
  // No such child exists yet, so it is appended with the attribute from the name text. The second
  // call finds it by its bare name, replaces the data and leaves the attribute alone.
  e->SetChildData("Records xsi:type=\"IDS_Tool\"", "1");
  e->SetChildData("Records", "2");
  ASSERT_EQ(e->ChildCount(), 1);
  EXPECT_EQ(e->ChildrenByIndex(0)->ElementName, "Records");
  EXPECT_EQ(e->ChildrenByIndex(0)->Attribute("xsi:type"), "IDS_Tool");
  EXPECT_EQ(e->ChildData("Records"), "2");
}

TEST(XMLElementLookup, AttributeTextParsing) {
  // Covers uneven blanks, a value without quotes, a name without a value and an empty value. The
  // last one has an opening quote that is not closed, and the quote is then kept as the value.
  TOwned<TXMLElement> e = New<TXMLElement>("r  a=\"1\"   b=x c  d=\"\" e=\"", nullptr, "");
  ASSERT_EQ(e->AttributesCount(), 5);
  EXPECT_EQ(e->AttributeByIndex(0)->AttributeName, "a");
  EXPECT_EQ(e->Attribute("a"), "1");
  EXPECT_EQ(e->Attribute("b"), "x");
  EXPECT_EQ(e->AttributeByName("c")->AttributeData, "");
  EXPECT_EQ(e->Attribute("d"), "");
  EXPECT_EQ(e->Attribute("e"), "\"");
  // An existing name gets the new value in place, so only the new name f raises the count from 5
  // to 6.
  e->SetAttribute("a", "2");
  e->SetAttribute("f", "3");
  EXPECT_EQ(e->Attribute("a"), "2");
  EXPECT_EQ(e->AttributesCount(), 6);
  e->SetAttributes("");  // nothing for an empty text
  EXPECT_EQ(e->AttributesCount(), 6);
  // A text that is not empty replaces the whole set, so the six earlier attributes are gone.
  e->SetAttributes("z=1");
  EXPECT_EQ(e->AttributesCount(), 1);
}

// --- the element as a serializer --------------------------------------------------

TEST(XMLElementSerializer, RecordRoundTripAndNilFieldsLeftOut) {
  TOwned<TXMLElement> e = New<TXMLElement>("Message", nullptr, "");
  TOwned<TTestTag> tag = MakeTag("a<b", NilInteger);
  e->WriteObject("Tag", tag.get());
  // A nil string writes no element at all, just like the nil weight of the record above. An empty
  // string, by contrast, would not be nil in meaning for a reader of the text.
  e->WriteString("Absent", NilString);
  EXPECT_EQ(e->Value(),
            "<Message>\r\n"
            "    <Tag>\r\n"
            "        <Name>a&lt;b</Name>\r\n"
            "    </Tag>\r\n"
            "</Message>\r\n");
  // The weight starts at 7 to make visible that reading does not reset a field whose element is
  // missing.
  TOwned<TTestTag> back = MakeTag("", 7);
  Parse(e->Value())->ReadObject("Tag", back.get());
  EXPECT_EQ(back->Name, "a<b");
  EXPECT_EQ(back->Weight, 7);  // absent: left as it was
}

TEST(XMLElementSerializer, ListItemNameAddressesTheOwnText) {
  TOwned<TXMLElement> e = New<TXMLElement>("item", nullptr, "");
  // This reserved name refers to the element itself, which lets a list item of a simple type be
  // written with the same calls as a named field. No child is created.
  e->WriteString(cListItemName, "own");
  EXPECT_EQ(e->ChildCount(), 0);
  EXPECT_EQ(e->ElementData(), "own");
  std::string value;
  e->ReadString(cListItemName, value);
  EXPECT_EQ(value, "own");
  // Replaces the earlier text and is not added to it.
  e->WriteInteger(cListItemName, 42);
  EXPECT_EQ(e->Value(), "<item>42</item>\r\n");
}

TEST(XMLElementSerializer, EncodedArraysOfValuesAndOfRecords) {
  TOwned<TXMLElement> e = New<TXMLElement>("Response", nullptr, "");
  TOwned<IntegerList> numbers = New<IntegerList>();
  numbers->Add(1);
  numbers->Add(-2);
  // An encoded array has one wrapper element with the given name, and each entry below it is
  // called item, for plain values and records alike.
  e->WriteEncodedArray("Numbers", numbers.get());
  TOwned<TTestTagList> tags = New<TTestTagList>(&TTestTag::StaticClass(), true);
  tags->Add(MakeTag("x", 1));
  e->WriteEncodedArray("Messages", tags.get());
  EXPECT_EQ(e->Value(),
            "<Response>\r\n"
            "    <Numbers>\r\n"
            "        <item>1</item>\r\n"
            "        <item>-2</item>\r\n"
            "    </Numbers>\r\n"
            "    <Messages>\r\n"
            "        <item>\r\n"
            "            <Name>x</Name>\r\n"
            "            <Weight>1</Weight>\r\n"
            "        </item>\r\n"
            "    </Messages>\r\n"
            "</Response>\r\n");

  // Reading takes every child of the wrapper, whatever its name.
  TOwned<TXMLElement> in = Parse(
      "<R><Numbers><item>5</item><int>6</int></Numbers><Messages><m><Name>y</Name>"
      "</m><m><Weight>3</Weight></m></Messages></R>");
  TOwned<IntegerList> read_numbers = New<IntegerList>();
  // An old entry to show that reading empties the list first: the count is 2 afterwards, not 3.
  read_numbers->Add(99);
  in->ReadEncodedArray("Numbers", read_numbers.get());
  ASSERT_EQ(read_numbers->Count(), 2);
  EXPECT_EQ(read_numbers->GetItems(0), 5);
  EXPECT_EQ(read_numbers->GetItems(1), 6);
  TOwned<TTestTagList> read_tags = New<TTestTagList>(&TTestTag::StaticClass(), true);
  in->ReadEncodedArray("Messages", read_tags.get());
  ASSERT_EQ(read_tags->Count(), 2);
  EXPECT_EQ(read_tags->GetItems(0)->Name, "y");
  EXPECT_EQ(read_tags->GetItems(1)->Weight, 3);
}

TEST(XMLElementSerializer, ListsOfRecordsAndStringsAsRepeatedChildren) {
  TOwned<TXMLElement> e = New<TXMLElement>("r", nullptr, "");
  TOwned<TTestTagList> tags = New<TTestTagList>(&TTestTag::StaticClass(), true);
  tags->Add(MakeTag("a", 1));
  tags->Add(MakeTag("b", 2));
  // Without a wrapper: each entry becomes a child of r itself, named by the first argument, and
  // reading collects the children of that name.
  e->WriteList("Tag", tags.get());
  TOwned<StringList> strings = New<StringList>();
  strings->Add("s1");
  strings->Add("s2");
  e->WriteList("S", strings.get());
  EXPECT_EQ(e->ChildCountByName("Tag"), 2);
  EXPECT_EQ(e->ChildIndexed("S", 1)->ElementData(), "s2");

  TOwned<TXMLElement> in = Parse(e->Value());
  TOwned<TTestTagList> read_tags = New<TTestTagList>(&TTestTag::StaticClass(), true);
  in->ReadList("Tag", read_tags.get());
  ASSERT_EQ(read_tags->Count(), 2);
  EXPECT_EQ(read_tags->GetItems(1)->Name, "b");
  EXPECT_EQ(read_tags->GetItems(1)->Weight, 2);
  TOwned<StringList> read_strings = New<StringList>();
  // Must be gone after the read, which replaces the contents of the list.
  read_strings->Add("old");
  in->ReadList("S", read_strings.get());
  ASSERT_EQ(read_strings->Count(), 2);
  EXPECT_EQ(read_strings->GetItems(0), "s1");

  // Writing again reuses the existing children instead of appending.
  strings->SetItems(0, "changed");
  // The entries are matched to the existing children of that name by position, so the first one
  // gets the changed text and the count stays at 2.
  e->WriteList("S", strings.get());
  EXPECT_EQ(e->ChildCountByName("S"), 2);
  EXPECT_EQ(e->ChildData("S"), "changed");
}

TEST(XMLElementSerializer, StringsEncodedStringsAndNames) {
  TOwned<TXMLElement> e = New<TXMLElement>("r", nullptr, "");
  TOwned<StringList> strings = New<StringList>();
  strings->Add("a");
  strings->Add("b");
  e->WriteStrings("S", strings.get());
  // The same two strings in both layouts: repeated children for WriteStrings, a wrapper with item
  // children for WriteEncodedStrings.
  e->WriteEncodedStrings("W", strings.get());
  EXPECT_EQ(e->Value(),
            "<r>\r\n"
            "    <S>a</S>\r\n"
            "    <S>b</S>\r\n"
            "    <W>\r\n"
            "        <item>a</item>\r\n"
            "        <item>b</item>\r\n"
            "    </W>\r\n"
            "</r>\r\n");
  TOwned<StringList> read = New<StringList>();
  // The same list is used for all four reads, and the counts of 2, 2 and 3 hold because each read
  // replaces what the previous one left.
  e->ReadStrings("S", read.get());
  EXPECT_EQ(read->Count(), 2);
  e->ReadEncodedStrings("W", read.get());
  ASSERT_EQ(read->Count(), 2);
  EXPECT_EQ(read->GetItems(1), "b");
  // Gives one name per child, repeated names included: S, S and W.
  e->ReadNames(read.get());
  ASSERT_EQ(read->Count(), 3);
  EXPECT_EQ(read->GetItems(2), "W");
  e->ReadNamesAndValues(read.get());
  EXPECT_EQ(read->GetItems(0), "S=a");
}

TEST(XMLElementSerializer, PolymorphicRecordsCarryTheirRegisteredType) {
  // A static local is set up once per process, so the type is not registered again when the test
  // is repeated.
  static const bool registered = [] {
    RegisterSerializable("HeavyTag", TTestHeavyTag::StaticClass());
    return true;
  }();
  (void)registered;
  TOwned<TXMLElement> e = New<TXMLElement>("r", nullptr, "");
  TOwned<TTestHeavyTag> heavy = New<TTestHeavyTag>();
  heavy->Name = "h";
  // The registered name of the object's class is written as its type. The weight is nil and
  // therefore missing from the output.
  e->WritePolyObject("Record", heavy.get());
  TOwned<TTestTag> plain = MakeTag("p", 1);  // unregistered: no type
  e->WritePolyObject("Plain", plain.get());
  EXPECT_EQ(e->Value(),
            "<r>\r\n"
            "    <Record xsi:type=\"HeavyTag\">\r\n"
            "        <Name>h</Name>\r\n"
            "    </Record>\r\n"
            "    <Plain>\r\n"
            "        <Name>p</Name>\r\n"
            "        <Weight>1</Weight>\r\n"
            "    </Plain>\r\n"
            "</r>\r\n");

  // The type is read with any prefix; an unknown type gives the base class.
  TOwned<TXMLElement> in = Parse(
      "<r><Record xsi:type=\"ns:HeavyTag\"><Name>h2</Name></Record>"
      "<Other xsi:type=\"Unknown\"><Name>o</Name></Other></r>");
  // The prefix ns is cut from the type before the lookup. The class passed in is used when the
  // type is unknown, as for Other below.
  TOwned<TSerializable> record = in->ReadPolyObject("Record", &TTestTag::StaticClass());
  ASSERT_NE(dynamic_cast<TTestHeavyTag*>(record.get()), nullptr);
  EXPECT_EQ(static_cast<TTestHeavyTag*>(record.get())->Name, "h2");
  TOwned<TSerializable> other = in->ReadPolyObject("Other", &TTestTag::StaticClass());
  ASSERT_NE(other, nullptr);
  // Comparing the class objects proves the exact class; a cast would also accept a subclass.
  EXPECT_EQ(&other->ClassType(), &TTestTag::StaticClass());
  // A missing element gives a null pointer, not an empty object of the base class.
  EXPECT_EQ(in->ReadPolyObject("Missing", &TTestTag::StaticClass()), nullptr);
  // Read from text without the polymorphic mark, the type does not show.
  EXPECT_EQ(in->Children("Other")->Value(),
            "<Other>\r\n"
            "    <Name>o</Name>\r\n"
            "</Other>\r\n");

  TOwned<TTestTagList> list = New<TTestTagList>(&TTestTag::StaticClass(), true);
  list->Add(MakeTag("a", 1));
  // Releases the object from its own owner and hands it to one of the base type, which the list
  // takes. The object remains a TTestHeavyTag.
  list->Add(TOwned<TTestTag>(New<TTestHeavyTag>().release()));
  TOwned<TXMLElement> out = New<TXMLElement>("l", nullptr, "");
  out->WritePolyList("I", list.get());
  TOwned<TTestTagList> back = New<TTestTagList>(&TTestTag::StaticClass(), true);
  // The first item has no registered type and comes back through the list's item class, the second
  // through its type name. Going through text proves that the type is carried by what was written.
  Parse(out->Value())->ReadPolyList("I", back.get());
  ASSERT_EQ(back->Count(), 2);
  EXPECT_EQ(&back->GetItems(0)->ClassType(), &TTestTag::StaticClass());
  EXPECT_EQ(&back->GetItems(1)->ClassType(), &TTestHeavyTag::StaticClass());
}

TEST(XMLElementSerializer, ScalarsThroughTheElement) {
  TOwned<TXMLElement> e = New<TXMLElement>("r", nullptr, "");
  e->WriteBoolean("B", 1);
  // The number counts days, so 0.5 is noon of day zero.
  e->WriteDateTime("D", 0.5);
  // The number is a position, counted from 0, in the names separated by bars: 1 selects
  // osDescending, and the name is what gets written.
  e->WriteEnum("E", 1, "osAscending|osDescending");
  EXPECT_EQ(e->ChildData("B"), "true");
  EXPECT_EQ(e->ChildData("D"), "1899-12-30T12:00:00.000Z");
  EXPECT_EQ(e->ChildData("E"), "osDescending");
  // Starts at another value than the expected 1, so a read that did nothing would be noticed.
  std::uint8_t ordinal = 0;
  e->ReadEnum("E", ordinal, "osAscending|osDescending");
  EXPECT_EQ(ordinal, 1);
}

}  // namespace
}  // namespace qoro
