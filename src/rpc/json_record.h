// The JSON form of records and the JSON conversion functions.
//
// A record's SerializeJSON adds its fields to the given object in the order
// and under the names of its Serialize: strings as JSON strings, 32-bit
// integers and booleans (0, 1 or 255) as numbers, date-times as texts made by
// DateTimeToJSONString, owned sub-records as nested objects
// (CreateJSONObject), lists as arrays (CreateJSONList). Its DeSerializeJSON
// reads each field with the conversion function of the field's type applied
// to object.Field(name) (names compare exactly, with case); a sub-record or
// list is read only when its field is present:
//
//   void TQueueMessage::SerializeJSON(TJSONObject& o) {
//     TSerializable::SerializeJSON(o);
//     o.Add("ID", ID);
//     o.Add("SentTime", DateTimeToJSONString(SentTime));
//     o.Add("DelayTime", DelayTime);
//   }
//   void TQueueMessage::DeSerializeJSON(const TJSONObject& o) {
//     TSerializable::DeSerializeJSON(o);
//     ID = JSONObjectToString(o.Field("ID"));
//     SentTime = JSONObjectToDateTime(o.Field("SentTime"));
//     DelayTime = JSONObjectToInteger(o.Field("DelayTime"));
//   }
//
// The absent-value markers are those of rpc/serializer.h. All functions are
// thread-safe (they touch only their arguments).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "rpc/json_value.h"
#include "rpc/serializable.h"
#include "rpc/serializer.h"
#include "runtime/date_time.h"

namespace qoro {

class TAbstractList;
class StringList;

// A new JSON object filled by the record's SerializeJSON; an empty object
// for nullptr. The caller owns the result.
std::unique_ptr<TJSONObject> CreateJSONObject(TSerializable* record);
// A new JSON array with one element per item, each added by the list's
// SerializeItemJSON; an empty array for nullptr.
std::unique_ptr<TJSONArray> CreateJSONList(TAbstractList* list);
// Fills the record from the object through its DeSerializeJSON; nothing for
// nullptr.
void ReadJSONObject(const TJSONObject& object, TSerializable* record);
// Nothing when `list` is nullptr; otherwise clears the list, then for each
// element adds a new item (AddNewItem) and fills it with DeSerializeItemJSON.
// An element that is not a JSON object raises EInvalidCast (the items read
// so far stay in the list).
void ReadJSONList(const TJSONArray& array, TAbstractList* list);

// Polymorphic lists: each item object names its class first, in the member
// "ClassName".
inline constexpr char cJSONClassNameMember[] = "ClassName";
// A JSON array with one object per item of `list` (a TSerializableList; an
// empty array for nullptr or any other list), each starting with
// "ClassName" (the registered name of the item's class, else its class
// name) followed by the item's own members. Empty items are left out.
std::unique_ptr<TJSONArray> CreatePolyJSONList(TAbstractList* list);
// Nothing when `list` is nullptr or not a TSerializableList; otherwise frees
// its items, then adds one item per element of `array`, created from the
// class its "ClassName" names (the list's item class when the member is
// absent or null) and read from the element. Elements of an unknown class,
// of one that cannot be created or of one that is not of the list's item
// class are skipped. An element that is not an object raises EInvalidCast.
void ReadPolyJSONList(const TJSONArray& array, TAbstractList* list);

// Nothing when `strings` is nullptr; otherwise clears it and appends each
// element's value as text (AsText; EInvalidCast for a nested container).
void ReadJSONStrings(const TJSONArray& array, StringList* strings);

// The wire date-time text "yyyy-mm-ddThh:nn:ss.zzzZ", but "" for 0.
std::string DateTimeToJSONString(TDateTime value);
// 0 for nullptr, null or an empty text; else the wire date-time parser
// (StrtoDT with dfDateTime) applied to the value as text.
TDateTime JSONStringToDateTime(const TJSONValue* value);

// The conversion functions. "value" may be nullptr, which the JSONValueTo*
// forms treat as JSON null.
// NilString for null, else the value as text (AsText).
std::string JSONValueToString(const TJSONValue* value);
// NilInteger for null or an empty text; a number rounded to the nearest
// integer (halves to even); a text holding a decimal number likewise, any
// other text raises EConvertError; true / false give 1 / 0. A number beyond
// 32 bits raises EConvertError; an object or array EInvalidCast.
std::int32_t JSONValueToInteger(const TJSONValue* value);
// NilBoolean (255) for null or an empty text; a text gives 1 exactly when it
// is "1" or "True" (without case), else 0; a number gives 1 when non-zero;
// JSON true / false give 1 / 0. EInvalidCast for an object or array.
TBooleanByte JSONValueToBoolean(const TJSONValue* value);

// The same for a field looked up with TJSONObject::Field: an absent field
// (nullptr) gives NilString / NilInteger / NilBoolean / 0.
std::string JSONObjectToString(const TJSONValue* field);
std::int32_t JSONObjectToInteger(const TJSONValue* field);
TBooleanByte JSONObjectToBoolean(const TJSONValue* field);
TDateTime JSONObjectToDateTime(const TJSONValue* field);

}  // namespace qoro
