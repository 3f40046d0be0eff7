#include "rpc/method_binding.h"

#include "runtime/exceptions.h"

namespace qoro {

// SOAP

TSoapParameterReader::TSoapParameterReader(TCustomObjectServer& server)
    : FServer(server), FBody(server.GetRequestSerializer()) {}

void TSoapParameterReader::String(const std::string& name, std::string& value) {
  if (FBody)
    FBody->ReadString(name, value);
}

void TSoapParameterReader::Integer(const std::string& name, std::int32_t& value) {
  if (FBody)
    FBody->ReadInteger(name, value);
}

void TSoapParameterReader::Boolean(const std::string& name, TBooleanByte& value) {
  if (FBody)
    FBody->ReadBoolean(name, value);
}

void TSoapParameterReader::Object(const std::string& name, TSerializable* record) {
  if (FBody)
    FBody->ReadObject(name, record);
}

void TSoapParameterReader::Strings(const std::string& name, StringList* list) {
  if (FBody)
    FBody->ReadEncodedArray(name, list);
}

void TSoapParameterReader::Session(std::string& session_id) {
  if (std::unique_ptr<TSerializer> header = FServer.GetRequestHeaderSerializer())
    header->ReadString("SessionID", session_id);
}

TSoapResultWriter::TSoapResultWriter(TCustomObjectServer& server)
    : FBody(server.GetResponseSerializer()) {}

void TSoapResultWriter::Object(const std::string& name, TSerializable* record) {
  if (FBody)
    FBody->WriteObject(name, record);
}

void TSoapResultWriter::List(const std::string& name, TAbstractList* list) {
  if (FBody)
    FBody->WriteEncodedArray(name, list);
}

// JSON

TJSONParameterReader::TJSONParameterReader(TJSONServer& server) : FServer(server) {}

const TJSONValue* TJSONParameterReader::Field(const std::string& name) const {
  return FServer.JSONRequest ? FServer.JSONRequest->Field(name) : nullptr;
}

void TJSONParameterReader::String(const std::string& name, std::string& value) {
  value = JSONObjectToString(Field(name));
}

void TJSONParameterReader::Integer(const std::string& name, std::int32_t& value) {
  value = JSONObjectToInteger(Field(name));
}

void TJSONParameterReader::Boolean(const std::string& name, TBooleanByte& value) {
  value = JSONObjectToBoolean(Field(name));
}

void TJSONParameterReader::Object(const std::string& name, TSerializable* record) {
  if (const TJSONValue* field = Field(name))
    ReadJSONObject(field->AsObject(), record);
}

void TJSONParameterReader::Strings(const std::string& name, StringList* list) {
  if (const TJSONValue* field = Field(name))
    ReadJSONStrings(field->AsArray(), list);
}

void TJSONParameterReader::Session(std::string& session_id) {
  session_id = JSONObjectToString(Field("SessionID"));
}

void TJSONResultWriter::Object(const std::string& name, TSerializable* record) {
  FResult->Add(name, CreateJSONObject(record));
}

void TJSONResultWriter::List(const std::string& name, TAbstractList* list) {
  FResult->Add(name, CreateJSONList(list));
}

}  // namespace qoro
