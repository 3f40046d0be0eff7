#include "data/query_operator.h"

#include <array>

#include "rpc/serializer.h"

namespace qoro {

namespace {

constexpr std::array<const char*, cQueryOperatorCount> cOperatorSQL = {
    "=",  ">",   "<", "<=", ">=",  "<>", "In",  "Is",  "As",  "+",  "-",
    "Or", "Xor", "*", "/",  "DIV", "/",  "MOD", "and", "SHL", "SHR"};

}  // namespace

std::string TQueryOperator::ToSQL() const {
  const auto ordinal = static_cast<std::size_t>(Symbol);
  return ordinal < cOperatorSQL.size() ? cOperatorSQL[ordinal] : "unknown";
}

void TQueryOperator::Serialize(TSerializer& serializer) {
  TSQLObject::Serialize(serializer);
  serializer.WriteEnum("Symbol", Symbol, cQueryOperatorNames);
}

void TQueryOperator::DeSerialize(TSerializer& serializer) {
  TSQLObject::DeSerialize(serializer);
  ReadXMLEnum(serializer, "Symbol", Symbol, cQueryOperatorNames);
}

void TQueryOperator::SerializeJSON(TJSONObject& object) {
  TSQLObject::SerializeJSON(object);
  object.Add("Symbol", static_cast<std::int32_t>(Symbol));
}

void TQueryOperator::DeSerializeJSON(const TJSONObject& object) {
  TSQLObject::DeSerializeJSON(object);
  ReadJSONEnum(object, "Symbol", Symbol, cQueryOperatorCount);
}

}  // namespace qoro
