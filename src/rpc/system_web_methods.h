// The framework's own web methods and unit stubs.
//
// "_SystemWebMethod" publishes DummyWebMethod, an operation that does
// nothing but read its one record: callers use it to check that the
// library answers remote calls in both encodings. "_SystemLinqObjects" is
// the unit of the query objects; it publishes no operation.
//
// RegisterSystemWebMethods registers both stubs (in this order) and the
// JSON method "DummyWebMethod". The library's initialisation calls it
// before any other unit registers its stubs, since stubs are searched in
// registration order. A second call changes nothing.
#pragma once

#include <cstdint>
#include <string>

#include "rpc/serializable.h"
#include "rpc/unit_stub.h"
#include "rpc/web_method.h"

namespace qoro {

class TJSONObject;
class TJSONServer;

enum TDBObjectStatus : std::uint8_t {
  dbsModified = 0,
  dbsDeleted = 1,
  dbsNew = 2,
  dbsUnChanged = 3,
};

enum TDBObjectUpdateStatus : std::uint8_t {
  dusUnchanged = 0,
  dusModifiedByOthers = 1,
  dusDeletedByOthers = 2,
};

// The data layer's record base: a record with a change status.
//   XML:  <Status>dbsUnChanged</Status><UpdateStatus>dusDeletedByOthers</UpdateStatus>
//   JSON: {"Status":3,"UpdateStatus":2}  (ordinals; reading sets a field
//         only when it is present)
class TDBObject : public TSerializable {
  QORO_SERIALIZABLE(TDBObject, TSerializable)

  TDBObjectStatus Status = dbsUnChanged;
  TDBObjectUpdateStatus UpdateStatus = dusDeletedByOthers;

  // True while Status is below dbsUnChanged (modified, deleted or new).
  bool IsChanged() const { return Status < dbsUnChanged; }

  void Serialize(TSerializer& serializer) override;
  void DeSerialize(TSerializer& serializer) override;
  void SerializeJSON(TJSONObject& object) override;
  void DeSerializeJSON(const TJSONObject& object) override;
};

// The value names of the two enumerations, as WriteEnum and ReadEnum take them.
inline constexpr char cDBObjectStatusNames[] = "dbsModified|dbsDeleted|dbsNew|dbsUnChanged";
inline constexpr char cDBObjectUpdateStatusNames[] =
    "dusUnchanged|dusModifiedByOthers|dusDeletedByOthers";

// Does nothing beyond the context push and pop of DoExecute.
class DummyWebMethod : public WebMethod {
 public:
  using WebMethod::WebMethod;
  // The record the caller sent; not owned (the binding owns it).
  TDBObject* DBObject = nullptr;
};

// The stub "_SystemWebMethod": publishes DummyWebMethod_.
class SystemWebMethodStub : public TUnitStub {
 public:
  SystemWebMethodStub();
  // SOAP binding: reads "DBObject" from the request element, runs the
  // method, writes no results.
  void DummyWebMethod_(TCustomObjectServer& server);
};

// The stub "_SystemLinqObjects" of the query objects: no operations.
class SystemLinqObjectsStub : public TUnitStub {
 public:
  SystemLinqObjectsStub() : TUnitStub("_SystemLinqObjects") {}
};

// JSON binding of DummyWebMethod: fills the record from the request's
// "DBObject" field when present, runs the method, returns {}.
std::unique_ptr<TJSONObject> JSONDummyWebMethod(TJSONServer& server);

void RegisterSystemWebMethods();

}  // namespace qoro
