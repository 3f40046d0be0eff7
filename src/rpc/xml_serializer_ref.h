// TSerializerRef: a serializer that forwards every operation to another
// serializer it does not own.
//
// The per-request servers hand their bindings serializers the caller owns
// (TCustomObjectServer::GetRequestSerializer and its siblings). The SOAP
// server's serializers are parts of its documents, which the server owns;
// it hands out a TSerializerRef to such a part, so that freeing what the
// binding got never frees the document's element.
//
// The target must outlive the reference. Not thread-safe (as its target).
#pragma once

#include "rpc/serializer.h"

namespace qoro {

class TSerializerRef : public TSerializer {
  QORO_SERIALIZABLE(TSerializerRef, TSerializer)

  // A reference to nothing: every operation does what the base serializer
  // does (reads leave their values, writes are dropped).
  TSerializerRef() = default;
  // `target` is not owned.
  explicit TSerializerRef(TSerializer* target) : FTarget(target) {}

  // The serializer every operation goes to; nullptr for none.
  TSerializer* Target() const { return FTarget; }

  void Serialize(TSerializer& serializer) override;
  void DeSerialize(TSerializer& serializer) override;

  std::string GetToken() override;
  void Put(const std::string& text) override;
  void PutLn(const std::string& text) override;
  void Get(std::string& text) override;
  void GetLn(std::string& text) override;
  std::string Peek() override;
  bool GetLine(std::string& text) override;
  bool PutLine(const std::string& text) override;
  bool Write(const std::string& text) override;
  void ParseError(const std::string& message) override;
  void Flush() override;
  std::string DTtoStr(int format, TDateTime value) override;
  TDateTime StrtoDT(const std::string& text, int format) override;
  bool ChildExist(const std::string& name) override;
  void ReadString(const std::string& name, std::string& value) override;
  void WriteString(const std::string& name, const std::string& value) override;
  void ReadInteger(const std::string& name, std::int32_t& value) override;
  void WriteInteger(const std::string& name, std::int32_t value) override;
  void ReadBoolean(const std::string& name, TBooleanByte& value) override;
  void WriteBoolean(const std::string& name, TBooleanByte value) override;
  void ReadFloat(const std::string& name, float& value) override;
  void WriteFloat(const std::string& name, float value) override;
  void ReadDouble(const std::string& name, double& value) override;
  void WriteDouble(const std::string& name, double value) override;
  void ReadDateTime(const std::string& name, TDateTime& value) override;
  void WriteDateTime(const std::string& name, TDateTime value) override;
  void ReadDate(const std::string& name, TDateTime& value) override;
  void WriteDate(const std::string& name, TDateTime value) override;
  void ReadTime(const std::string& name, TDateTime& value) override;
  void WriteTime(const std::string& name, TDateTime value) override;
  void ReadEnum(const std::string& name, std::uint8_t& value, const std::string& names) override;
  void WriteEnum(const std::string& name, std::uint8_t value, const std::string& names) override;
  void ReadInt64(const std::string& name, std::int64_t& value) override;
  void WriteInt64(const std::string& name, std::int64_t value) override;
  void ReadCurrency(const std::string& name, TCurrency& value) override;
  void WriteCurrency(const std::string& name, TCurrency value) override;
  void ReadObject(const std::string& name, TSerializable* record) override;
  void WriteObject(const std::string& name, TSerializable* record) override;
  TOwned<TSerializable> ReadPolyObject(const std::string& name,
                                       const TSerializableClass* base_class) override;
  void WritePolyObject(const std::string& name, TSerializable* record) override;
  void WriteEncodedArray(const std::string& name, TAbstractList* list) override;
  void ReadEncodedArray(const std::string& name, TAbstractList* list) override;
  void ReadList(const std::string& name, TAbstractList* list) override;
  void WriteList(const std::string& name, TAbstractList* list) override;
  void ReadPolyList(const std::string& name, TAbstractList* list) override;
  void WritePolyList(const std::string& name, TAbstractList* list) override;
  void ReadStrings(const std::string& name, StringList* strings) override;
  void WriteStrings(const std::string& name, StringList* strings) override;
  void WriteEncodedStrings(const std::string& name, StringList* strings) override;
  void ReadEncodedStrings(const std::string& name, StringList* strings) override;
  void ReadNames(StringList* names) override;
  void ReadNamesAndValues(StringList* names_and_values) override;

 private:
  TSerializer* FTarget = nullptr;  // not owned
};

}  // namespace qoro
