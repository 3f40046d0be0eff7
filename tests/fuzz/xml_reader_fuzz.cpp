// Feeds arbitrary bytes to the XML reader: as an element, as a document and
// through the streaming reader. Parse errors are expected; crashes, hangs
// and unbounded recursion are not, nor an error that quotes the input: its
// text is printable ASCII (a quoted byte of random input seldom is). What parses is written again
// and read back (which may fail: attribute data is written as stored, so a value that held a quote
// character no longer reads).
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include "rpc/xml_document.h"
#include "rpc/xml_text_serializer.h"

namespace {

void CheckErrorText(const std::exception& e) {
  for (const char c : std::string(e.what())) {
    const auto u = static_cast<unsigned char>(c);
    if (u < ' ' || u > '~')
      __builtin_trap();
  }
}

class TFuzzRecord : public qoro::TSerializable {
  QORO_SERIALIZABLE(TFuzzRecord, qoro::TSerializable)
  std::string Name;
  std::int32_t Count = 0;
  void DeSerialize(qoro::TSerializer& s) override {
    s.ReadString("Name", Name);
    s.ReadInteger("Count", Count);
  }
};

void ReadElement(const std::string& text) {
  qoro::TOwned<qoro::TXMLElement> element = qoro::New<qoro::TXMLElement>();
  try {
    element->SetValue(text);
  } catch (const std::exception& e) {
    CheckErrorText(e);
    return;
  }
  const std::string written = element->Value();
  qoro::TOwned<qoro::TXMLElement> again = qoro::New<qoro::TXMLElement>();
  try {
    again->SetValue(written);
  } catch (const std::exception&) {
    return;
  }
  std::string value;
  again->ReadString("a", value);
}

void ReadDocument(const std::string& text) {
  qoro::TOwned<qoro::TXMLDocument> document = qoro::New<qoro::TXMLDocument>();
  try {
    document->SetValue(text);
  } catch (const std::exception& e) {
    CheckErrorText(e);
    return;
  }
  (void)document->Value();
}

void ReadStreaming(const std::string& text) {
  qoro::TXMLStringSerializer input;
  qoro::TOwned<TFuzzRecord> record = qoro::New<TFuzzRecord>();
  try {
    input.SetBuffer(text);
    input.ReadObject("Record", record.get());
  } catch (const std::exception& e) {
    CheckErrorText(e);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  ReadElement(text);
  ReadDocument(text);
  ReadStreaming(text);
  return 0;
}
