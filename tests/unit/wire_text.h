// The wire texts of a record, as the golden tests of the record families
// compare them.
#pragma once

#include <string>

#include "rpc/json_value.h"
#include "rpc/serializable.h"
#include "rpc/xml_element.h"

namespace qoro::test {

// The record's XML form under a root element `root`, plain or encoded.
inline std::string XMLOf(TSerializable& record, bool encoded, const char* root = "Record") {
  TOwned<TXMLElement> element = New<TXMLElement>(root, nullptr, "");
  element->Encoded = encoded;
  record.Serialize(*element);
  return element->Value();
}

inline std::string JSONOf(TSerializable& record) {
  auto object = TJSONObject::Create();
  record.SerializeJSON(*object);
  return object->Generate();
}

// Captured XML texts are kept with plain line ends; the writer ends every
// line with CR LF.
inline std::string WithCRLF(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n')
      out += '\r';
    out += c;
  }
  return out;
}

}  // namespace qoro::test
