#include "rpc/xml_text_serializer.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "rpc/typed_list.h"
#include "rpc/xml_element.h"
#include "runtime/exceptions.h"

namespace qoro {

class TStreamTag : public TSerializable {
  QORO_SERIALIZABLE(TStreamTag, TSerializable)

  std::string Name;
  std::int32_t Weight = 0;
  std::string Note;

  // Fields must be written here in the order in which DeSerialize asks for them, because the
  // reader moves forward through the stream and does not go back for an earlier field.
  void Serialize(TSerializer& s) override {
    TSerializable::Serialize(s);
    s.WriteString("Name", Name);
    s.WriteInteger("Weight", Weight);
    s.WriteString("Note", Note);
  }
  void DeSerialize(TSerializer& s) override {
    TSerializable::DeSerialize(s);
    s.ReadString("Name", Name);
    s.ReadInteger("Weight", Weight);
    s.ReadString("Note", Note);
  }
};

// Reads only the last field, so that the reader has to pass over others.
class TLastFieldOnly : public TSerializable {
  QORO_SERIALIZABLE(TLastFieldOnly, TSerializable)
  std::string Note = "unset";
  // The base DeSerialize is not called, so the request for Note is the first one the reader gets
  // inside the object.
  void DeSerialize(TSerializer& s) override { s.ReadString("Note", Note); }
};

QORO_OBJECT_LIST(TStreamTagList, TStreamTag, "_TStreamTagList");

namespace {

// The error message of reading `text` into `record` under `name`.
std::string ReadError(const std::string& text, const std::string& name, TSerializable* record) {
  TXMLStringSerializer input;
  input.SetBuffer(text);
  // A read that succeeds gives an empty message, so callers compare with "" to assert success.
  // Exceptions of types not derived from ETNLException pass through and fail the test.
  try {
    input.ReadObject(name, record);
  } catch (const ETNLException& e) {
    return e.Message;
  }
  return "";
}

TEST(XMLStreaming, RecordIsWrittenAsNestedLines) {
  TOwned<TStreamTag> tag = New<TStreamTag>();
  tag->Name = "a&b";
  tag->Weight = 3;
  // The text after the first word of the name is written as attributes of the start tag, and the
  // end tag repeats just "Tag". The empty Note becomes a self-closing element instead of being
  // left out.
  EXPECT_EQ(DumpXML("Tag xsi:type=\"T\"", tag.get()),
            "<Tag xsi:type=\"T\">\r\n"
            "    <Name>a&amp;b</Name>\r\n"
            "    <Weight>3</Weight>\r\n"
            "    <Note />\r\n"
            "</Tag>\r\n");
  // A null object writes nothing at all, not even an empty element.
  EXPECT_EQ(DumpXML("Tag", nullptr), "");
}

TEST(XMLStreaming, NilStringIsWrittenLikeAnyText) {
  TXMLStringSerializer output;
  output.WriteString("A", NilString);
  output.Flush();
  EXPECT_EQ(output.Buffer(), "<A>" + NilString + "</A>\r\n");
}

TEST(XMLStreaming, ListIsAWrapperOfItemBlocks) {
  TOwned<TStreamTagList> list = New<TStreamTagList>(&TStreamTag::StaticClass(), true);
  list->AddNew()->Name = "x";
  TXMLStringSerializer output;
  // The one name serves twice, for the wrapper and for each item block inside it. The item stands
  // one level deeper, so its fields are indented by eight blanks.
  output.WriteList("Tag", list.get());
  TOwned<StringList> strings = New<StringList>();
  strings->Add("s");
  output.WriteStrings("S", strings.get());
  output.Flush();
  EXPECT_EQ(output.Buffer(),
            "<Tag>\r\n"
            "    <Tag>\r\n"
            "        <Name>x</Name>\r\n"
            "        <Weight>0</Weight>\r\n"
            "        <Note />\r\n"
            "    </Tag>\r\n"
            "</Tag>\r\n"
            "<S>s</S>\r\n");
}

TEST(XMLStreaming, WrittenRecordReadsBack) {
  TOwned<TStreamTag> tag = New<TStreamTag>();
  tag->Name = "<n>";
  tag->Weight = -5;
  tag->Note = "";
  const std::string text =
      "<?xml version=\"1.0\"?>\r\n<!-- dump -->\r\n" + DumpXML("Tag", tag.get());
  TOwned<TStreamTag> back = New<TStreamTag>();
  // Starting from "old" proves that reading the empty element overwrites the field instead of
  // leaving it alone.
  back->Note = "old";
  TXMLStringSerializer input;
  input.SetBuffer(text);
  input.ReadObject("Tag", back.get());
  EXPECT_EQ(back->Name, "<n>");
  EXPECT_EQ(back->Weight, -5);
  EXPECT_EQ(back->Note, "");  // an empty element gives an empty text
}

TEST(XMLStreaming, ReaderFindsTheObjectAtAnyDepthAndPassesOverTextElements) {
  TOwned<TLastFieldOnly> record = New<TLastFieldOnly>();
  // Two kinds of passing over are needed: the search for the object enters Outer and Skip until it
  // meets Tag, and the search for Note then steps over Name and the empty Weight.
  EXPECT_EQ(ReadError("<Outer><Skip><Tag><Name>n</Name><Weight/><Note>found</Note></Tag></Skip>"
                      "</Outer>",
                      "Tag", record.get()),
            "");
  EXPECT_EQ(record->Note, "found");
}

TEST(XMLStreaming, ReadErrors) {
  TOwned<TLastFieldOnly> record = New<TLastFieldOnly>();
  EXPECT_EQ(ReadError("<Other>\r\n<A/>\r\n</Other>", "Tag", record.get()),
            "XML Parse error ( Reached EOF - Unable to find object tag name \"Tag\" ) in line : "
            "2, column : 8");
  EXPECT_EQ(ReadError("<Tag><Name>n</Name>", "Tag", record.get()),
            "XML Parse error ( Reached EOF - Unable to find string tag name \"Note\" ) in line : "
            "0, column : 19");
  EXPECT_EQ(ReadError("<Tag><Inner><X>1</X></Inner><Note>n</Note></Tag>", "Tag", record.get()),
            "XML Parse error ( expecting \"</\" but found \"<\" ) in line : 0, column : 12");
  // Fields are read in order: one missing before the record's end tag is
  // an error of the stream, not an absent value.
  EXPECT_EQ(ReadError("<Tag><Name>n</Name></Tag>", "Tag", record.get()),
            "XML Parse error ( expecting \"<\" but found \"</\" ) in line : 0, column : 19");
  EXPECT_EQ(ReadError("<Tag><Note>n</Note><Extra/></Tag>", "Tag", record.get()),
            "XML Parse error ( expecting \"</\" but found \"<\" ) in line : 0, column : 19");
  // The input is never quoted, however long its line.
  EXPECT_EQ(ReadError("<Tag><Name>" + std::string(100, 's') + "</" + std::string(100, 'N') + ">",
                      "Tag", record.get()),
            "XML Parse error ( expecting the name of the element being closed but found another "
            "name ) in line : 0, column : 113");
}

TEST(XMLStreaming, CheckTokenAndGet) {
  TXMLStringSerializer input;
  std::string token;
  try {
    input.Get(token);
    FAIL() << "reading without input must raise";
  } catch (const ETNLException& e) {
    EXPECT_EQ(e.Message, "Strings cannot be nil");
  }
  input.SetBuffer("<a>");
  EXPECT_EQ(input.GetToken(), "<");
  input.CheckToken("<");
  EXPECT_EQ(input.Peek(), "a");
  input.Get(token);
  EXPECT_EQ(token, ">");
  try {
    input.CheckToken("/>");
    FAIL() << "CheckToken must raise";
  } catch (const ETNLException& e) {
    EXPECT_EQ(e.Message,
              "XML Parse error ( expecting \"/>\" but found \">\" ) in line : 0, column : 2");
  }
}

TEST(XMLStreaming, StreamReaderReadsFromAStream) {
  std::istringstream stream(
      "<Tag>\n  <Name>from stream</Name>\n  <Weight>9</Weight>\n  <Note/>\n</Tag>\n");
  TXMLTextStreamReader reader(stream);
  // The whole stream is already in Text before any token is asked for: 6 + 27 + 21 + 10 + 7 bytes
  // for the five lines, line feeds included.
  EXPECT_EQ(reader.Text().size(), 71u);
  TOwned<TStreamTag> tag = New<TStreamTag>();
  reader.ReadObject("Tag", tag.get());
  EXPECT_EQ(tag->Name, "from stream");
  EXPECT_EQ(tag->Weight, 9);
}

TEST(XMLStreaming, StreamReaderAlsoReadsTheElementModel) {
  std::istringstream stream("\r\n<r a=\"1\">\r\n  <c>x</c>\r\n</r>");
  TXMLTextStreamReader reader(stream);
  TOwned<TXMLElement> e = New<TXMLElement>();
  // The element takes its name from the stream itself, so no tag name is passed, and the blank
  // line ahead of the root is skipped.
  e->DeSerialize(reader);
  EXPECT_EQ(e->ElementName, "r");
  EXPECT_EQ(e->ChildData("c"), "x");
}

}  // namespace
}  // namespace qoro
