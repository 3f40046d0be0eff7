/*
 * Moves a record's two status values between memory and the wire, and binds one operation to SOAP
 * and JSON. Both bindings follow the same path: create a record, fill it if the request carries
 * one, lend it to a method object and call DoExecute. The record belongs to the binding and is
 * released when the binding returns. Registration then makes the stubs and the JSON function
 * reachable by name.
 */
#include "rpc/system_web_methods.h"

#include "rpc/json_methods.h"
#include "rpc/json_record.h"
#include "rpc/json_server.h"
#include "rpc/serializer.h"

namespace qoro {

void TDBObject::Serialize(TSerializer& serializer) {
  TSerializable::Serialize(serializer);
  serializer.WriteEnum("Status", Status, cDBObjectStatusNames);
  serializer.WriteEnum("UpdateStatus", UpdateStatus, cDBObjectUpdateStatusNames);
}

void TDBObject::DeSerialize(TSerializer& serializer) {
  TSerializable::DeSerialize(serializer);
  // ReadEnum fills std::uint8_t variables, so the values pass through locals. They start from the
  // current fields, so a value that ReadEnum leaves alone is written back unchanged.
  std::uint8_t status = Status;
  std::uint8_t update_status = UpdateStatus;
  serializer.ReadEnum("Status", status, cDBObjectStatusNames);
  serializer.ReadEnum("UpdateStatus", update_status, cDBObjectUpdateStatusNames);
  Status = static_cast<TDBObjectStatus>(status);
  UpdateStatus = static_cast<TDBObjectUpdateStatus>(update_status);
}

void TDBObject::SerializeJSON(TJSONObject& object) {
  TSerializable::SerializeJSON(object);
  object.Add("Status", static_cast<std::int32_t>(Status));
  object.Add("UpdateStatus", static_cast<std::int32_t>(UpdateStatus));
}

void TDBObject::DeSerializeJSON(const TJSONObject& object) {
  TSerializable::DeSerializeJSON(object);
  if (const TJSONValue* field = object.Field("Status")) {
    Status = static_cast<TDBObjectStatus>(JSONValueToInteger(field));
  }
  if (const TJSONValue* field = object.Field("UpdateStatus")) {
    UpdateStatus = static_cast<TDBObjectUpdateStatus>(JSONValueToInteger(field));
  }
}

SystemWebMethodStub::SystemWebMethodStub() : TUnitStub("_SystemWebMethod") {
  Publish("DummyWebMethod_", &SystemWebMethodStub::DummyWebMethod_);
}

void SystemWebMethodStub::DummyWebMethod_(TCustomObjectServer& server) {
  // Declared before the method object, so it is destroyed after it and the raw DBObject pointer
  // stays valid throughout DoExecute. Without a request serializer the record keeps its defaults,
  // dbsUnChanged and dusDeletedByOthers.
  TOwned<TDBObject> record = New<TDBObject>();
  if (std::unique_ptr<TSerializer> request = server.GetRequestSerializer()) {
    request->ReadObject("DBObject", record.get());
  }
  DummyWebMethod method(server);
  method.DBObject = record.get();
  method.DoExecute();
}

std::unique_ptr<TJSONObject> JSONDummyWebMethod(TJSONServer& server) {
  TOwned<TDBObject> record = New<TDBObject>();
  if (server.JSONRequest) {
    if (const TJSONValue* field = server.JSONRequest->Field("DBObject")) {
      ReadJSONObject(field->AsObject(), record.get());
    }
  }
  DummyWebMethod method(server);
  method.DBObject = record.get();
  method.DoExecute();
  return TJSONObject::Create();
}

void RegisterSystemWebMethods() {
  TUnitStubManager& stubs = StubManager();
  // The name must match the one the stub's constructor passes to TUnitStub, or this check would
  // not find a stub registered earlier.
  if (stubs.FindStub("_SystemWebMethod") == nullptr) {
    stubs.RegisterUnitStub(std::make_unique<SystemWebMethodStub>());
  }
  if (stubs.FindStub("_SystemLinqObjects") == nullptr) {
    stubs.RegisterUnitStub(std::make_unique<SystemLinqObjectsStub>());
  }
  JSONMethods().RegisterJSONWebMethod("DummyWebMethod", &JSONDummyWebMethod);
}

}  // namespace qoro
