// Bindings of web methods: how one call reads its parameters, runs the web
// method and writes its results, in either encoding, written once per
// method.
//
// A web method class that uses these bindings describes its wire form with
// two members:
//
//   void ReadParameters(TParameterReader& in);   // in.String("ChannelName", ChannelName) ...
//   void WriteResults(TResultWriter& out);       // out.Object("UserAccount", UserAccount) ...
//
// SoapBinding<M> and JSONBinding<M> then follow the binding steps for every
// method alike: create the method with the per-request server, read the
// parameters (the SOAP body and header, or the JSON request object), call
// DoExecute, write the results (into the SOAP response message, or into the
// returned JSON object). Anything raised travels to the server, which
// answers it as a SOAP fault or a JSON error object; the method and the
// records it was given are freed on every path.
//
// Value rules follow the serializers: through SOAP an absent scalar leaves
// the field as it was (strings empty, integers 0); through JSON an absent key
// gives the unset marker (NilString, NilInteger, NilBoolean). Integers are
// read strictly in both encodings: a SOAP element that is present must hold
// a decimal 32-bit integer (or the unset marker), else the call fails with
// EConvertError "'<text>' is not a valid integer value for '<name>'"; a JSON
// member that is present and not null must be a number written as an
// integer within 32 bits (JSONIntegerParameter). String lists
// are read through SOAP as encoded arrays and through JSON as arrays of
// strings, only when present; a JSON list member that is not an array fails
// the call (EInvalidCast).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "rpc/json_record.h"
#include "rpc/json_server.h"
#include "rpc/json_value.h"
#include "rpc/serializer.h"
#include "rpc/typed_list.h"
#include "rpc/web_method.h"
#include "rpc/wsdl_description.h"

namespace qoro {

// Where a call's parameters come from.
class TParameterReader {
 public:
  virtual ~TParameterReader() = default;
  virtual void String(const std::string& name, std::string& value) = 0;
  // A text that an absent parameter leaves as it is in both encodings
  // (through JSON: the unset marker NilString), where String gives an
  // absent SOAP element as "". Here: String.
  virtual void OptionalString(const std::string& name, std::string& value) { String(name, value); }
  virtual void Integer(const std::string& name, std::int32_t& value) = 0;
  virtual void Boolean(const std::string& name, TBooleanByte& value) = 0;
  // Reads into the existing record (only when present).
  virtual void Object(const std::string& name, TSerializable* record) = 0;
  // Clears and fills the list (only when present).
  virtual void Strings(const std::string& name, StringList* list) = 0;
  // The caller's session id: the SOAP request header's "SessionID", or the
  // JSON request's "SessionID" key.
  virtual void Session(std::string& session_id) = 0;
};

// Where a call's results go.
class TResultWriter {
 public:
  virtual ~TResultWriter() = default;
  virtual void Object(const std::string& name, TSerializable* record) = 0;
  // A list of records: a SOAP encoded array, a JSON array.
  virtual void List(const std::string& name, TAbstractList* list) = 0;
  // An integer: a SOAP element, a JSON number.
  virtual void Integer(const std::string& name, std::int32_t value) = 0;
  // A text: a SOAP element, a JSON string.
  virtual void String(const std::string& name, const std::string& value) = 0;
};

// Reads from the SOAP body (and header for the session).
class TSoapParameterReader : public TParameterReader {
 public:
  explicit TSoapParameterReader(TCustomObjectServer& server);
  void String(const std::string& name, std::string& value) override;
  void OptionalString(const std::string& name, std::string& value) override;
  void Integer(const std::string& name, std::int32_t& value) override;
  void Boolean(const std::string& name, TBooleanByte& value) override;
  void Object(const std::string& name, TSerializable* record) override;
  void Strings(const std::string& name, StringList* list) override;
  void Session(std::string& session_id) override;

 private:
  TCustomObjectServer& FServer;
  std::unique_ptr<TSerializer> FBody;  // may be null (no body element)
};

// A JSON integer parameter: NilInteger when absent or null, the number
// when it was written as an integer literal within 32 bits. Anything else
// (1.5, 1e3, "5", true, an array) raises EConvertError "Parameter '<name>'
// must be an integer, not <kind>", or "... is outside the 32-bit integer
// range".
std::int32_t JSONIntegerParameter(const std::string& name, const TJSONValue* value);

// Reads from the JSON request object.
class TJSONParameterReader : public TParameterReader {
 public:
  explicit TJSONParameterReader(TJSONServer& server);
  void String(const std::string& name, std::string& value) override;
  void Integer(const std::string& name, std::int32_t& value) override;
  void Boolean(const std::string& name, TBooleanByte& value) override;
  void Object(const std::string& name, TSerializable* record) override;
  void Strings(const std::string& name, StringList* list) override;
  void Session(std::string& session_id) override;

 private:
  const TJSONValue* Field(const std::string& name) const;
  TJSONServer& FServer;
};

class TSoapResultWriter : public TResultWriter {
 public:
  explicit TSoapResultWriter(TCustomObjectServer& server);
  void Object(const std::string& name, TSerializable* record) override;
  void List(const std::string& name, TAbstractList* list) override;
  void Integer(const std::string& name, std::int32_t value) override;
  void String(const std::string& name, const std::string& value) override;

 private:
  std::unique_ptr<TSerializer> FBody;
};

class TJSONResultWriter : public TResultWriter {
 public:
  TJSONResultWriter() : FResult(TJSONObject::Create()) {}
  void Object(const std::string& name, TSerializable* record) override;
  void List(const std::string& name, TAbstractList* list) override;
  void Integer(const std::string& name, std::int32_t value) override;
  void String(const std::string& name, const std::string& value) override;
  std::unique_ptr<TJSONObject> TakeResult() { return std::move(FResult); }

 private:
  std::unique_ptr<TJSONObject> FResult;
};

// The wire form of M for the service description (rpc/wsdl_description.h):
// creates the method and lets it name its parameters and results, without
// running it.
template <class M>
void DescribeBinding(TCustomObjectServer& server, TParameterReader& in, TResultWriter& out) {
  M method(server);
  method.ReadParameters(in);
  method.WriteResults(out);
}

template <class M>
void SoapBinding(TCustomObjectServer& server);

// Registers DescribeBinding<M> for SoapBinding<M> when the library loads.
template <class M>
struct TBindingDescription {
  static inline const bool Registered =
      RegisterBindingDescription(&SoapBinding<M>, &DescribeBinding<M>);
};

// The SOAP binding of web method M (a published stub method).
template <class M>
void SoapBinding(TCustomObjectServer& server) {
  (void)TBindingDescription<M>::Registered;
  M method(server);
  TSoapParameterReader in(server);
  method.ReadParameters(in);
  method.DoExecute();
  TSoapResultWriter out(server);
  method.WriteResults(out);
}

// The JSON binding of web method M (a registered JSON function).
template <class M>
std::unique_ptr<TJSONObject> JSONBinding(TJSONServer& server) {
  M method(server);
  TJSONParameterReader in(server);
  method.ReadParameters(in);
  method.DoExecute();
  TJSONResultWriter out;
  method.WriteResults(out);
  return out.TakeResult();
}

}  // namespace qoro
