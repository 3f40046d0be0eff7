#include "data/query_object.h"

#include "rpc/json_record.h"
#include "rpc/serializable_registry.h"
#include "rpc/serializer.h"

namespace qoro {

namespace {

const TJSONValue* Present(const TJSONObject& object, const char* name) {
  const TJSONValue* field = object.Field(name);
  return field == nullptr || field->IsNull() ? nullptr : field;
}

// The class an element of a polymorphic JSON list names, or nullptr when
// the element does not belong in `list`.
const TSerializableClass* ItemClass(const TJSONObject& element, const TSerializableList& list) {
  const TSerializableClass* cls = list.MemberClass;
  if (const TJSONValue* name = Present(element, cJSONClassNameMember))
    cls = FindRegisteredSerializable(name->AsText(), nullptr);
  if (cls == nullptr || !cls->CanCreate())
    return nullptr;
  if (list.MemberClass != nullptr && !cls->InheritsFrom(*list.MemberClass))
    return nullptr;
  return cls;
}

}  // namespace

std::unique_ptr<TJSONArray> CreatePolyJSONList(TSerializableList& list) {
  auto array = TJSONArray::Create();
  for (int i = 0; i < list.Count(); ++i) {
    TSerializable* item = list.GetItems(i);
    if (item == nullptr)
      continue;
    auto object = TJSONObject::Create();
    std::string name = FindRegisteredExternalName(item);
    object->Add(cJSONClassNameMember, name.empty() ? item->ClassName() : name);
    item->SerializeJSON(*object);
    array->Add(std::move(object));
  }
  return array;
}

void ReadPolyJSONList(const TJSONArray& array, TSerializableList& list) {
  list.FreeAll();
  for (int i = 0; i < array.Count(); ++i) {
    const TJSONObject& element = array.Child(i).AsObject();
    const TSerializableClass* cls = ItemClass(element, list);
    if (cls == nullptr)
      continue;
    TOwned<TSerializable> item = cls->Create();
    item->DeSerializeJSON(element);
    list.Add(std::move(item));
  }
}

void ReadJSONString(const TJSONObject& object, const char* name, std::string& value) {
  if (const TJSONValue* field = Present(object, name))
    value = JSONValueToString(field);
}

void ReadJSONInteger(const TJSONObject& object, const char* name, std::int32_t& value) {
  if (const TJSONValue* field = Present(object, name))
    value = JSONValueToInteger(field);
}

void AddJSONBoolean(TJSONObject& object, const char* name, bool value) {
  object.Add(name, static_cast<std::int32_t>(value ? 1 : 0));
}

void ReadJSONBoolean(const TJSONObject& object, const char* name, bool& value) {
  if (const TJSONValue* field = Present(object, name)) {
    const TBooleanByte b = JSONValueToBoolean(field);
    if (b != NilBoolean)
      value = b != 0;
  }
}

int ReadJSONOrdinal(const TJSONObject& object, const char* name, int count) {
  const TJSONValue* field = Present(object, name);
  if (field == nullptr)
    return -1;
  const std::int32_t ordinal = JSONValueToInteger(field);
  if (ordinal == NilInteger)
    return -1;
  return ordinal >= 0 && ordinal < count ? ordinal : 0;
}

void WriteXMLBoolean(TSerializer& serializer, const char* name, bool value) {
  serializer.WriteBoolean(name, value ? 1 : 0);
}

void ReadXMLBoolean(TSerializer& serializer, const char* name, bool& value) {
  TBooleanByte b = value ? 1 : 0;
  serializer.ReadBoolean(name, b);
  if (b != NilBoolean)
    value = b != 0;
}

}  // namespace qoro
