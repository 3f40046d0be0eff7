#include "service/settings_response.h"

#include "rpc/json_record.h"
#include "rpc/json_value.h"
#include "rpc/serializable_registry.h"

namespace qoro {

namespace {

// A member that holds a nested object, or nullptr.
const TJSONObject* NestedObject(const TJSONObject& object, const char* name) {
  const TJSONValue* value = object.Field(name);
  return value == nullptr || value->IsNull() ? nullptr : &value->AsObject();
}

}  // namespace

// TBaseResponse

void TBaseResponse::Serialize(TSerializer& serializer) {
  TSerializable::Serialize(serializer);
  serializer.WriteString("ErrorMessage xsi:type=\"xsd:string\"", ErrorMessage);
  serializer.WriteBoolean("Success xsi:type=\"xsd:boolean\"", Success);
}

void TBaseResponse::DeSerialize(TSerializer& serializer) {
  TSerializable::DeSerialize(serializer);
  serializer.ReadString("ErrorMessage", ErrorMessage);
  serializer.ReadBoolean("Success", Success);
}

void TBaseResponse::SerializeJSON(TJSONObject& object) {
  TSerializable::SerializeJSON(object);
  object.Add("ErrorMessage", ErrorMessage);
  object.Add("Success", static_cast<std::int32_t>(Success));
}

void TBaseResponse::DeSerializeJSON(const TJSONObject& object) {
  TSerializable::DeSerializeJSON(object);
  ErrorMessage = JSONObjectToString(object.Field("ErrorMessage"));
  Success = JSONObjectToBoolean(object.Field("Success"));
}

// TTag

void TTag::Serialize(TSerializer& serializer) {
  TSerializable::Serialize(serializer);
  serializer.WriteString("Name xsi:type=\"xsd:string\"", Name);
  serializer.WriteString("Value xsi:type=\"xsd:string\"", Value);
}

void TTag::DeSerialize(TSerializer& serializer) {
  TSerializable::DeSerialize(serializer);
  serializer.ReadString("Name", Name);
  serializer.ReadString("Value", Value);
}

void TTag::SerializeJSON(TJSONObject& object) {
  TSerializable::SerializeJSON(object);
  object.Add("Name", Name);
  object.Add("Value", Value);
}

void TTag::DeSerializeJSON(const TJSONObject& object) {
  TSerializable::DeSerializeJSON(object);
  Name = JSONObjectToString(object.Field("Name"));
  Value = JSONObjectToString(object.Field("Value"));
}

// TArrayOfTag

void TArrayOfTag::AutoInitialize() {
  TSerializable::AutoInitialize();
  Tag = New<TTagList>(&TTag::StaticClass(), true);
}

void TArrayOfTag::AutoFinalize() {
  Tag.reset();
  TSerializable::AutoFinalize();
}

void TArrayOfTag::Serialize(TSerializer& serializer) {
  TSerializable::Serialize(serializer);
  serializer.WriteList("Tag xsi:type=\"Tag\"", Tag.get());
}

void TArrayOfTag::DeSerialize(TSerializer& serializer) {
  TSerializable::DeSerialize(serializer);
  serializer.ReadList("Tag", Tag.get());
}

void TArrayOfTag::SerializeJSON(TJSONObject& object) {
  TSerializable::SerializeJSON(object);
  object.Add("Tag", CreateJSONList(Tag.get()));
}

void TArrayOfTag::DeSerializeJSON(const TJSONObject& object) {
  TSerializable::DeSerializeJSON(object);
  const TJSONValue* tags = object.Field("Tag");
  if (tags != nullptr && !tags->IsNull())
    ReadJSONList(tags->AsArray(), Tag.get());
}

// TSettingsResponse

void TSettingsResponse::AutoInitialize() {
  TBaseResponse::AutoInitialize();
  Tags = New<TArrayOfTag>();
}

void TSettingsResponse::AutoFinalize() {
  Tags.reset();
  TBaseResponse::AutoFinalize();
}

void TSettingsResponse::Serialize(TSerializer& serializer) {
  TBaseResponse::Serialize(serializer);
  serializer.WriteString("InstanceId xsi:type=\"xsd:string\"", InstanceId);
  serializer.WriteObject("Tags xsi:type=\"ArrayOfTag\"", Tags.get());
}

void TSettingsResponse::DeSerialize(TSerializer& serializer) {
  TBaseResponse::DeSerialize(serializer);
  serializer.ReadString("InstanceId", InstanceId);
  serializer.ReadObject("Tags", Tags.get());
}

void TSettingsResponse::SerializeJSON(TJSONObject& object) {
  TBaseResponse::SerializeJSON(object);
  object.Add("InstanceId", InstanceId);
  object.Add("Tags", CreateJSONObject(Tags.get()));
}

void TSettingsResponse::DeSerializeJSON(const TJSONObject& object) {
  TBaseResponse::DeSerializeJSON(object);
  InstanceId = JSONObjectToString(object.Field("InstanceId"));
  if (const TJSONObject* tags = NestedObject(object, "Tags"))
    ReadJSONObject(*tags, Tags.get());
}

void RegisterSettingsResponse() {
  RegisterSerializable("SettingsResponse", TSettingsResponse::StaticClass());
}

}  // namespace qoro
