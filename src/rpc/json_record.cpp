/*
 * Converts records, lists and single values to and from a JSON tree. Writing builds a new tree
 * through the SerializeJSON of the records. Reading goes through their DeSerializeJSON, which
 * takes its fields from the conversion functions at the end, where an absent field gives the same
 * result as a JSON null. The polymorphic list pair also carries a class name in each element, from
 * which the reader chooses the class to create.
 */
#include "rpc/json_record.h"

#include <cmath>
#include <limits>

#include "rpc/serializable_registry.h"
#include "rpc/typed_list.h"
#include "runtime/exceptions.h"
#include "runtime/strings.h"

namespace qoro {
namespace {

bool IsNullValue(const TJSONValue* value) {
  return value == nullptr || value->IsNull();
}

bool IsEmptyText(const TJSONValue& value) {
  return value.IsString() && value.StringValue().empty();
}

std::int32_t RoundToInt32(double number, const std::string& shown) {
  const double rounded = std::nearbyint(number);  // halves to even
  // Written as a negated range test so that NaN, which fails both comparisons, raises too. It must
  // precede the cast, which is undefined for a value out of range. The rounded number is what
  // counts: 2147483647.4 passes, 2147483647.5 rounds up to 2147483648 and raises.
  if (!(rounded >= std::numeric_limits<std::int32_t>::min() &&
        rounded <= std::numeric_limits<std::int32_t>::max())) {
    throw EConvertError("'" + shown + "' is not a valid integer value");
  }
  return static_cast<std::int32_t>(rounded);
}

std::int32_t TextToInt32(const std::string& text) {
  // Whole numbers in the runtime's integer syntax first, then decimals.
  const std::int64_t first = StrToInt64Def(text, 0);
  // Two different defaults tell a failed parse from a real 0: "0" gives 0 twice, while "2.5" gives
  // 0 and then 1, falls through to the decimal parser and ends as 2.
  if (first == StrToInt64Def(text, 1))
    return RoundToInt32(static_cast<double>(first), text);
  double number = 0;
  if (TryStrToFloat(text, number))
    return RoundToInt32(number, text);
  throw EConvertError("'" + text + "' is not a valid integer value");
}

// The class an element of a polymorphic JSON list names, or nullptr when
// the element does not belong in `list`.
const TSerializableClass* PolyItemClass(const TJSONObject& element, const TSerializableList& list) {
  const TSerializableClass* cls = list.MemberClass;
  const TJSONValue* name = element.Field(cJSONClassNameMember);
  // A name in the element replaces the list's item class. An unregistered name leaves nullptr, so
  // the element is skipped and not read as the item class.
  if (!IsNullValue(name))
    cls = FindRegisteredSerializable(name->AsText(), nullptr);
  if (cls == nullptr || !cls->CanCreate())
    return nullptr;
  // A list without an item class takes any registered class that can be created, but then an
  // element without a name has no class and is skipped.
  if (list.MemberClass != nullptr && !cls->InheritsFrom(*list.MemberClass))
    return nullptr;
  return cls;
}

}  // namespace

std::unique_ptr<TJSONObject> CreateJSONObject(TSerializable* record) {
  auto object = std::make_unique<TJSONObject>();
  if (record != nullptr)
    record->SerializeJSON(*object);
  return object;
}

std::unique_ptr<TJSONArray> CreateJSONList(TAbstractList* list) {
  auto array = std::make_unique<TJSONArray>();
  if (list != nullptr) {
    for (int i = 0; i < list->Count(); ++i)
      list->SerializeItemJSON(i, *array);
  }
  return array;
}

void ReadJSONObject(const TJSONObject& object, TSerializable* record) {
  if (record != nullptr)
    record->DeSerializeJSON(object);
}

void ReadJSONList(const TJSONArray& array, TAbstractList* list) {
  if (list == nullptr)
    return;
  list->Clear();
  for (int i = 0; i < array.Count(); ++i) {
    // The cast comes before AddNewItem, so an element that is not an object adds no blank item.
    const TJSONObject& element = array.Child(i).AsObject();  // EInvalidCast otherwise
    const int index = list->AddNewItem();
    list->DeSerializeItemJSON(index, &element);
  }
}

std::unique_ptr<TJSONArray> CreatePolyJSONList(TAbstractList* list) {
  auto array = std::make_unique<TJSONArray>();
  auto* items = dynamic_cast<TSerializableList*>(list);
  for (int i = 0; items != nullptr && i < items->Count(); ++i) {
    TSerializable* item = items->GetItems(i);
    if (item == nullptr)
      continue;
    auto object = std::make_unique<TJSONObject>();
    const std::string name = FindRegisteredExternalName(item);
    // Added before the item's own members so that the class name comes first in the object.
    object->Add(cJSONClassNameMember, name.empty() ? item->ClassName() : name);
    item->SerializeJSON(*object);
    array->Add(std::move(object));
  }
  return array;
}

void ReadPolyJSONList(const TJSONArray& array, TAbstractList* list) {
  auto* items = dynamic_cast<TSerializableList*>(list);
  if (items == nullptr)
    return;
  items->FreeAll();
  for (int i = 0; i < array.Count(); ++i) {
    const TJSONObject& element = array.Child(i).AsObject();  // EInvalidCast otherwise
    if (const TSerializableClass* cls = PolyItemClass(element, *items)) {
      TOwned<TSerializable> item = cls->Create();
      item->DeSerializeJSON(element);
      // The item joins the list only once it is read, so when DeSerializeJSON raises, the list
      // holds just the items completed before it.
      items->Add(std::move(item));
    }
  }
}

void ReadJSONStrings(const TJSONArray& array, StringList* strings) {
  if (strings == nullptr)
    return;
  strings->Clear();
  for (int i = 0; i < array.Count(); ++i)
    strings->Add(array.ChildText(i));
}

std::string DateTimeToJSONString(TDateTime value) {
  // The value 0 stands for no date and is written as an empty text, which JSONStringToDateTime
  // turns back into 0.
  return value == 0 ? std::string() : DateTimeToWireString(dfDateTime, value);
}

TDateTime JSONStringToDateTime(const TJSONValue* value) {
  if (IsNullValue(value))
    return 0;
  const std::string text = value->AsText();
  return text.empty() ? 0 : WireStringToDateTime(text, dfDateTime);
}

std::string JSONValueToString(const TJSONValue* value) {
  return IsNullValue(value) ? NilString : value->AsText();
}

std::int32_t JSONValueToInteger(const TJSONValue* value) {
  // The null test must stay first, because IsEmptyText dereferences the pointer.
  if (IsNullValue(value) || IsEmptyText(*value))
    return NilInteger;
  switch (value->Kind()) {
    case TJSONKind::jkNumber:
      return RoundToInt32(value->NumberValue(), value->AsText());
    case TJSONKind::jkBoolean:
      return value->BooleanValue() ? 1 : 0;
    case TJSONKind::jkString:
      return TextToInt32(value->StringValue());
    default:
      value->AsText();  // raises EInvalidCast for a container
      return NilInteger;
  }
}

TBooleanByte JSONValueToBoolean(const TJSONValue* value) {
  if (IsNullValue(value) || IsEmptyText(*value))
    return NilBoolean;
  switch (value->Kind()) {
    case TJSONKind::jkString: {
      const std::string& text = value->StringValue();
      // Text and numbers follow different rules: the text "2" gives 0, but the number 2 gives 1.
      return (text == "1" || SameText(text, "True")) ? 1 : 0;
    }
    case TJSONKind::jkNumber:
      return value->NumberValue() != 0 ? 1 : 0;
    case TJSONKind::jkBoolean:
      return value->BooleanValue() ? 1 : 0;
    default:
      value->AsText();  // raises EInvalidCast for a container
      return NilBoolean;
  }
}

std::string JSONObjectToString(const TJSONValue* field) {
  return field == nullptr ? NilString : JSONValueToString(field);
}

std::int32_t JSONObjectToInteger(const TJSONValue* field) {
  return field == nullptr ? NilInteger : JSONValueToInteger(field);
}

TBooleanByte JSONObjectToBoolean(const TJSONValue* field) {
  return field == nullptr ? NilBoolean : JSONValueToBoolean(field);
}

TDateTime JSONObjectToDateTime(const TJSONValue* field) {
  return field == nullptr ? 0 : JSONStringToDateTime(field);
}

}  // namespace qoro
