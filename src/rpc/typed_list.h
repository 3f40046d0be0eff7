// Typed lists: the family of serializable list classes, one per item type,
// named "_" + item type + "List" (_TQueueMessageList, _IntegerList, ...).
//
// Each list is itself a serializable object, so a record declares a list
// field and writes or reads it with one serializer call (WriteList,
// WriteEncodedArray, CreateJSONList, ...); the list supplies the per-item
// step of that call through SerializeItem / DeSerializeItem /
// SerializeItemJSON / DeSerializeItemJSON.
//
// The family:
//   TAbstractList              abstract base ("TAbstractList")
//   TSerializableList          "_TSerializableList": a list of serializable
//                              objects; every object list derives from it, so
//                              code that only knows it holds some object list
//                              (the XML serializer, the identity caches) uses
//                              this generic view.
//   TObjectList<T>             the typed object list (template; not used
//                              directly, declare a list class with
//                              QORO_OBJECT_LIST).
//   IntegerList ("_IntegerList"), StringList ("_StringList"), PointerList
//   ("_PointerList"), TRectList ("_TRectList"): the lists of plain values.
// C++ reserves names with a leading underscore and a capital, so the classes
// drop the underscore in code; their shown names (ClassName(), index error
// messages, registered names) keep it.
//
// Declaring the list of a record class (at namespace scope, after TTag):
//
//   QORO_OBJECT_LIST(TTagList, TTag, "_TTagList");
//
// defines `class TTagList` (shown name "_TTagList", MemberTypeName "TTag")
// and the compare-function type `TTagListSortCompare`. A record that owns a
// list creates it in AutoInitialize with its item class and free-on-clear:
//
//   void TSettingsResponse::AutoInitialize() {
//     TSerializable::AutoInitialize();
//     Tags = New<TTagList>(&TTag::StaticClass(), true);   // TOwned<TTagList>
//   }
//   void TSettingsResponse::Serialize(TSerializer& s) {
//     TSerializable::Serialize(s);
//     s.WriteList("Tag xsi:type=\"Tag\"", Tags.get());
//   }
//
// Ownership: items of object lists are raw pointers. When FreeOnClear is set
// (and MemberClass is not nullptr) Clear, and therefore destroying the list,
// frees the items through TSerializableDeleter; Delete, SetItems, Remove and
// shrinking Count never free. Lists not created with free-on-clear never own
// their items.
//
// Errors: an index outside 0 .. Count-1 in GetItems, SetItems, AddressOf or
// Delete raises Exception "Index error: <list class>.<operation>(<index>)",
// for example "Index error: _IntegerList.SetItems(5)"; the list is unchanged.
//
// Lists are not synchronized; a list shared between threads is guarded by its
// owner.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "rpc/json_record.h"
#include "rpc/json_value.h"
#include "rpc/serializable.h"
#include "rpc/serializer.h"

namespace qoro {

// Raises Exception "Index error: <class_name>.<operation>(<index>)".
[[noreturn]] void RaiseListIndexError(const std::string& class_name, const char* operation,
                                      int index);

// The lists' quicksort: sorts items[left..right] in place around the middle
// element; `compare` answers < 0, 0 or > 0. Not stable.
template <class V, class Compare>
void QuickSortRange(std::vector<V>& items, int left, int right, const Compare& compare) {
  int i;
  do {
    i = left;
    int j = right;
    const V pivot = items[(left + right) >> 1];
    do {
      while (compare(items[i], pivot) < 0)
        ++i;
      while (compare(items[j], pivot) > 0)
        --j;
      if (i <= j) {
        std::swap(items[i], items[j]);
        ++i;
        --j;
      }
    } while (i <= j);
    if (left < j)
      QuickSortRange(items, left, j, compare);
    left = i;
  } while (i < right);
}

class TAbstractList : public TSerializable {
  QORO_SERIALIZABLE(TAbstractList, TSerializable)

  // MemberClass is the root class (TSerializable), MemberTypeName "TObject",
  // FreeOnClear false. Concrete lists then set their item class and name.
  TAbstractList();

  // Creates a list of class `list_class` (which must derive from
  // TAbstractList; EInvalidCast otherwise) by its default construction, then
  // sets MemberClass and FreeOnClear from the arguments.
  static TOwned<TAbstractList> CreateList(const TSerializableClass& list_class,
                                          const TSerializableClass* member_class,
                                          bool free_on_clear);

  // Class of the items, used to create new items and to decide whether
  // clearing frees them; nullptr for lists of plain values.
  const TSerializableClass* MemberClass;
  // Name of the item type ("TQueueMessage", "Integer", "String").
  std::string MemberTypeName;
  // When set, clearing (and destroying) the list frees the item objects.
  bool FreeOnClear = false;

  // Property Count. Writing resizes: new elements are zero, empty or
  // nullptr; elements cut off are dropped, objects not freed.
  int Count() const { return GetProperty_Count(); }
  void SetCount(int count) { SetProperty_Count(count); }

  // Removes every item (freeing objects when FreeOnClear is set and
  // MemberClass is not nullptr).
  virtual void Clear() = 0;
  // Appends a new item and returns its index: for object lists an object of
  // MemberClass (or of the list's item class when MemberClass is nullptr)
  // made by its class factory (AutoInitialize runs); for value lists a zero
  // or empty value. Raises when the class cannot be created or is not of the
  // list's item class (EInvalidCast).
  virtual int AddNewItem() = 0;
  // Address of the element inside the list (TSerializable** for object
  // lists, std::int32_t*, std::string*, void**, TRect* for value lists),
  // valid until the next change of Count.
  virtual void* AddressOf(int index) = 0;
  // Moves every later item down one place; an object item is not freed.
  virtual void Delete(int index) = 0;
  // The per-item step of the serializers. Object items write / read
  // themselves (the name is unused); integers and strings are written and
  // read as one scalar under `name`; pointers and rectangles do nothing.
  virtual void SerializeItem(const std::string& name, int index, TSerializer& serializer) = 0;
  virtual void DeSerializeItem(const std::string& name, int index, TSerializer& serializer) = 0;
  // Appends the item's JSON form to `list` / fills the item from `value`
  // (nothing for object items when `value` is nullptr; integers and strings
  // go through JSONObjectToInteger / JSONObjectToString).
  virtual void SerializeItemJSON(int index, TJSONArray& list) = 0;
  virtual void DeSerializeItemJSON(int index, const TJSONValue* value) = 0;
  virtual int GetProperty_Count() const = 0;
  virtual void SetProperty_Count(int count) = 0;

  // Clears with freeing whatever FreeOnClear says; the flag is restored
  // afterwards, also when clearing raises.
  void FreeAll();

  // Destruction begins with clearing the list.
  void AutoFinalize() override;
};

// "_TSerializableList": a list of serializable objects, and the generic view
// of every object list.
class TSerializableList : public TAbstractList {
  QORO_SERIALIZABLE_NAMED(TSerializableList, TAbstractList, "_TSerializableList")

  using TSortCompare = std::function<int(TSerializable*, TSerializable*)>;

  // MemberClass TSerializable, MemberTypeName "TSerializable".
  TSerializableList();
  TSerializableList(const TSerializableClass* member_class, bool free_on_clear);
  ~TSerializableList() override;

  // The generic view (its index errors name "_TSerializableList").
  TSerializable* GetItems(int index) const;
  TSerializable* operator[](int index) const { return GetItems(index); }
  // Replaces the item; the old one is not freed.
  void SetItems(int index, TSerializable* item);
  // Appends `item` and returns its index (the old Count). Raises
  // EInvalidCast when the item is not of the list's item class.
  int Add(TSerializable* item);
  // Same, taking ownership from `item` (meant for lists with FreeOnClear).
  int Add(TOwned<TSerializable> item);
  // Index of the first element that is `item` (identity), or -1.
  int IndexOf(const TSerializable* item) const;
  // IndexOf, then Delete when found; returns the index it had, or -1.
  int Remove(const TSerializable* item);
  // Sorts in place with CustomQSort (lists of fewer than two items are left
  // alone); the order of items that compare equal is not kept.
  void Sort(const TSortCompare& compare);
  void CustomQSort(int left, int right, const TSortCompare& compare);

  void Clear() override;
  int AddNewItem() override;
  void* AddressOf(int index) override;
  void Delete(int index) override;
  void SerializeItem(const std::string& name, int index, TSerializer& serializer) override;
  void DeSerializeItem(const std::string& name, int index, TSerializer& serializer) override;
  void SerializeItemJSON(int index, TJSONArray& list) override;
  void DeSerializeItemJSON(int index, const TJSONValue* value) override;
  int GetProperty_Count() const override { return static_cast<int>(FList.size()); }
  void SetProperty_Count(int count) override;

 protected:
  // The class a typed list holds; items must be of it.
  virtual const TSerializableClass& ItemClass() const { return TSerializable::StaticClass(); }
  virtual bool AcceptsItem(const TSerializable& item) const;
  // Raises the index error under the given class name when out of range.
  void CheckIndex(int index, const std::string& class_name, const char* operation) const;

  // Exactly Count elements.
  std::vector<TSerializable*> FList;
};

// The typed list of T (a TSerializable). Declare concrete lists with
// QORO_OBJECT_LIST, which gives them their shown name.
template <class T>
class TObjectList : public TSerializableList {
 public:
  using TSortCompare = std::function<int(T*, T*)>;

  TObjectList() {
    MemberClass = &T::StaticClass();
    MemberTypeName = T::StaticClass().ClassName();
  }
  TObjectList(const TSerializableClass* member_class, bool free_on_clear) : TObjectList() {
    MemberClass = member_class;
    FreeOnClear = free_on_clear;
  }

  T* GetItems(int index) const {
    CheckIndex(index, ClassName(), "GetItems");
    return static_cast<T*>(FList[index]);
  }
  T* operator[](int index) const { return GetItems(index); }
  void SetItems(int index, T* item) {
    CheckIndex(index, ClassName(), "SetItems");
    FList[index] = item;
  }
  int Add(T* item) { return TSerializableList::Add(item); }
  int Add(TOwned<T> item) { return TSerializableList::Add(TOwned<TSerializable>(std::move(item))); }
  // AddNewItem, returning the new item.
  T* AddNew() { return GetItems(AddNewItem()); }
  int IndexOf(const T* item) const { return TSerializableList::IndexOf(item); }
  int Remove(const T* item) { return TSerializableList::Remove(item); }
  void Sort(const TSortCompare& compare) {
    if (Count() > 1)
      CustomQSort(0, Count() - 1, compare);
  }
  void CustomQSort(int left, int right, const TSortCompare& compare) {
    TSerializableList::CustomQSort(left, right, [&compare](TSerializable* a, TSerializable* b) {
      return compare(static_cast<T*>(a), static_cast<T*>(b));
    });
  }

 protected:
  const TSerializableClass& ItemClass() const override { return T::StaticClass(); }
  bool AcceptsItem(const TSerializable& item) const override {
    return dynamic_cast<const T*>(&item) != nullptr;
  }
};

// A rectangle record of four 32-bit integers (items of _TRectList).
struct TRect {
  std::int32_t Left = 0;
  std::int32_t Top = 0;
  std::int32_t Right = 0;
  std::int32_t Bottom = 0;
  friend bool operator==(const TRect&, const TRect&) = default;
};

// How each kind of plain value crosses the wire.
template <class V>
struct TValueItemTraits;

template <>
struct TValueItemTraits<std::int32_t> {
  static void Write(TSerializer& s, const std::string& name, std::int32_t v) {
    s.WriteInteger(name, v);
  }
  static void Read(TSerializer& s, const std::string& name, std::int32_t& v) {
    s.ReadInteger(name, v);
  }
  static void WriteJSON(TJSONArray& list, std::int32_t v) { list.Add(v); }
  static void ReadJSON(const TJSONValue* value, std::int32_t& v) { v = JSONObjectToInteger(value); }
};

template <>
struct TValueItemTraits<std::string> {
  static void Write(TSerializer& s, const std::string& name, const std::string& v) {
    s.WriteString(name, v);
  }
  static void Read(TSerializer& s, const std::string& name, std::string& v) {
    s.ReadString(name, v);
  }
  static void WriteJSON(TJSONArray& list, const std::string& v) { list.Add(v); }
  static void ReadJSON(const TJSONValue* value, std::string& v) { v = JSONObjectToString(value); }
};

// Pointers and rectangles are not serialized.
template <class V>
struct TNotSerializedItemTraits {
  static void Write(TSerializer&, const std::string&, const V&) {}
  static void Read(TSerializer&, const std::string&, V&) {}
  static void WriteJSON(TJSONArray&, const V&) {}
  static void ReadJSON(const TJSONValue*, V&) {}
};
template <>
struct TValueItemTraits<void*> : TNotSerializedItemTraits<void*> {};
template <>
struct TValueItemTraits<TRect> : TNotSerializedItemTraits<TRect> {};

// A list of plain values (the item type V is held by value).
template <class V>
class TValueList : public TAbstractList {
 public:
  using TItem = V;
  using TSortCompare = std::function<int(const V&, const V&)>;

  TValueList() { MemberClass = nullptr; }
  TValueList(const TSerializableClass* member_class, bool free_on_clear) : TValueList() {
    MemberClass = member_class;
    FreeOnClear = free_on_clear;
  }

  // A copy of the item.
  V GetItems(int index) const {
    CheckIndex(index, "GetItems");
    return FList[index];
  }
  V operator[](int index) const { return GetItems(index); }
  void SetItems(int index, V item) {
    CheckIndex(index, "SetItems");
    FList[index] = std::move(item);
  }
  int Add(V item) {
    FList.push_back(std::move(item));
    return Count() - 1;
  }
  // Index of the first element equal to `item`, or -1.
  int IndexOf(const V& item) const {
    for (std::size_t i = 0; i < FList.size(); ++i) {
      if (FList[i] == item)
        return static_cast<int>(i);
    }
    return -1;
  }
  int Remove(const V& item) {
    int index = IndexOf(item);
    if (index >= 0)
      Delete(index);
    return index;
  }
  void Sort(const TSortCompare& compare) {
    if (Count() > 1)
      CustomQSort(0, Count() - 1, compare);
  }
  // Quicksort of left..right around the middle element.
  void CustomQSort(int left, int right, const TSortCompare& compare) {
    QuickSortRange(FList, left, right, compare);
  }

  void Clear() override { FList.clear(); }
  int AddNewItem() override { return Add(V{}); }
  void* AddressOf(int index) override {
    CheckIndex(index, "AddressOf");
    return &FList[index];
  }
  void Delete(int index) override {
    CheckIndex(index, "Delete");
    FList.erase(FList.begin() + index);
  }
  void SerializeItem(const std::string& name, int index, TSerializer& serializer) override {
    TValueItemTraits<V>::Write(serializer, name, GetItems(index));
  }
  void DeSerializeItem(const std::string& name, int index, TSerializer& serializer) override {
    CheckIndex(index, "DeSerializeItem");
    TValueItemTraits<V>::Read(serializer, name, FList[index]);
  }
  void SerializeItemJSON(int index, TJSONArray& list) override {
    TValueItemTraits<V>::WriteJSON(list, GetItems(index));
  }
  void DeSerializeItemJSON(int index, const TJSONValue* value) override {
    CheckIndex(index, "DeSerializeItemJSON");
    TValueItemTraits<V>::ReadJSON(value, FList[index]);
  }
  int GetProperty_Count() const override { return static_cast<int>(FList.size()); }
  void SetProperty_Count(int count) override {
    FList.resize(count < 0 ? 0 : static_cast<std::size_t>(count));
    FList.shrink_to_fit();
  }

 protected:
  void CheckIndex(int index, const char* operation) const {
    if (index < 0 || index >= Count())
      RaiseListIndexError(ClassName(), operation, index);
  }

  // Exactly Count elements.
  std::vector<V> FList;
};

class PointerList : public TValueList<void*> {
  QORO_SERIALIZABLE_NAMED(PointerList, TValueList<void*>, "_PointerList")
  PointerList() { MemberTypeName = "Pointer"; }
  PointerList(const TSerializableClass* member_class, bool free_on_clear) : PointerList() {
    MemberClass = member_class;
    FreeOnClear = free_on_clear;
  }
};
using PointerListSortCompare = PointerList::TSortCompare;

class IntegerList : public TValueList<std::int32_t> {
  QORO_SERIALIZABLE_NAMED(IntegerList, TValueList<std::int32_t>, "_IntegerList")
  IntegerList() { MemberTypeName = "Integer"; }
  IntegerList(const TSerializableClass* member_class, bool free_on_clear) : IntegerList() {
    MemberClass = member_class;
    FreeOnClear = free_on_clear;
  }
};
using IntegerListSortCompare = IntegerList::TSortCompare;

class StringList : public TValueList<std::string> {
  QORO_SERIALIZABLE_NAMED(StringList, TValueList<std::string>, "_StringList")
  StringList() { MemberTypeName = "String"; }
  StringList(const TSerializableClass* member_class, bool free_on_clear) : StringList() {
    MemberClass = member_class;
    FreeOnClear = free_on_clear;
  }
};
using StringListSortCompare = StringList::TSortCompare;

class TRectList : public TValueList<TRect> {
  QORO_SERIALIZABLE_NAMED(TRectList, TValueList<TRect>, "_TRectList")
  TRectList() { MemberTypeName = "TRect"; }
  TRectList(const TSerializableClass* member_class, bool free_on_clear) : TRectList() {
    MemberClass = member_class;
    FreeOnClear = free_on_clear;
  }
};
using TRectListSortCompare = TRectList::TSortCompare;

}  // namespace qoro

// Declares the typed list class `ListClass` of `ItemClass` (a serializable
// class declared with QORO_SERIALIZABLE) with the shown name `ShownName`
// ("_" + item type + "List"), and `ListClass##SortCompare`. Use at namespace
// scope, after the item class is complete.
#define QORO_OBJECT_LIST(ListClass, ItemClass, ShownName)                         \
  class ListClass : public ::qoro::TObjectList<ItemClass> {                       \
    QORO_SERIALIZABLE_NAMED(ListClass, ::qoro::TObjectList<ItemClass>, ShownName) \
    using ::qoro::TObjectList<ItemClass>::TObjectList;                            \
  };                                                                              \
  using ListClass##SortCompare = ::qoro::TObjectList<ItemClass>::TSortCompare
