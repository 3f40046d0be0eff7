/*
 * Implements the shared list base and the object list, which keeps raw item pointers in one
 * vector. Typed lists reuse this code and change its behaviour through ItemClass and AcceptsItem.
 * Additions pass through Add, which tests the item's class, while indexed access passes through
 * CheckIndex first. FreeOnClear and MemberClass together decide whether Clear frees the items or
 * just forgets them.
 */
#include "rpc/typed_list.h"

#include "runtime/exceptions.h"

namespace qoro {

void RaiseListIndexError(const std::string& class_name, const char* operation, int index) {
  throw Exception("Index error: " + class_name + "." + operation + "(" + std::to_string(index) +
                  ")");
}

// ---- TAbstractList ----

TAbstractList::TAbstractList()
    : MemberClass(&TSerializable::StaticClass()), MemberTypeName("TObject") {}

TOwned<TAbstractList> TAbstractList::CreateList(const TSerializableClass& list_class,
                                                const TSerializableClass* member_class,
                                                bool free_on_clear) {
  TOwned<TAbstractList> list = OwnedCast<TAbstractList>(list_class.Create());
  // Set after construction, so the arguments replace what the list's own constructor chose;
  // MemberTypeName keeps the constructor's value.
  list->MemberClass = member_class;
  list->FreeOnClear = free_on_clear;
  return list;
}

void TAbstractList::FreeAll() {
  // The destructor puts the old flag back on every way out, including an exception from Clear.
  struct TRestoreFlag {
    bool& flag;
    bool saved;
    ~TRestoreFlag() { flag = saved; }
  } restore{FreeOnClear, FreeOnClear};
  FreeOnClear = true;
  Clear();
}

void TAbstractList::AutoFinalize() {
  // Must come before the base step, while the object is still complete and the virtual call
  // reaches the concrete list's Clear.
  Clear();
  TSerializable::AutoFinalize();
}

// ---- TSerializableList ----

TSerializableList::TSerializableList() {
  MemberClass = &TSerializable::StaticClass();
  MemberTypeName = "TSerializable";
}

TSerializableList::TSerializableList(const TSerializableClass* member_class, bool free_on_clear)
    : TSerializableList() {
  MemberClass = member_class;
  FreeOnClear = free_on_clear;
}

// If AutoFinalize has already cleared the list, this second Clear finds no items and frees
// nothing.
TSerializableList::~TSerializableList() {
  // Clear is virtual, but from here only this class's own version can run,
  // which is the one every object list uses.
  TSerializableList::Clear();
}

void TSerializableList::CheckIndex(int index, const std::string& class_name,
                                   const char* operation) const {
  if (index < 0 || index >= Count())
    RaiseListIndexError(class_name, operation, index);
}

TSerializable* TSerializableList::GetItems(int index) const {
  // The name is fixed instead of taken from ClassName(), so a typed list reached through this view
  // reports its errors as "_TSerializableList".
  static const std::string generic_name = "_TSerializableList";
  CheckIndex(index, generic_name, "GetItems");
  return FList[index];
}

void TSerializableList::SetItems(int index, TSerializable* item) {
  static const std::string generic_name = "_TSerializableList";
  CheckIndex(index, generic_name, "SetItems");
  FList[index] = item;
}

bool TSerializableList::AcceptsItem(const TSerializable&) const {
  return true;
}

int TSerializableList::Add(TSerializable* item) {
  // nullptr skips the class test and is stored as an empty slot, which the item methods below have
  // to allow for.
  if (item != nullptr && !AcceptsItem(*item)) {
    throw EInvalidCast("Invalid class typecast: " + item->ClassName() + " is not an item of " +
                       ClassName());
  }
  FList.push_back(item);
  return Count() - 1;
}

int TSerializableList::Add(TOwned<TSerializable> item) {
  const int index = Add(item.get());  // leaves ownership with `item` when it raises
  item.release();
  return index;
}

int TSerializableList::IndexOf(const TSerializable* item) const {
  // Compares pointers, so nullptr finds the first empty slot, and an object added twice is found
  // at its lower index.
  for (std::size_t i = 0; i < FList.size(); ++i) {
    if (FList[i] == item)
      return static_cast<int>(i);
  }
  return -1;
}

int TSerializableList::Remove(const TSerializable* item) {
  const int index = IndexOf(item);
  if (index >= 0)
    Delete(index);
  return index;
}

void TSerializableList::Sort(const TSortCompare& compare) {
  // An empty list would pass the range 0 to -1, and QuickSortRange reads its pivot at (0 + -1) >>
  // 1, which is index -1, before any bounds test.
  if (Count() > 1)
    CustomQSort(0, Count() - 1, compare);
}

void TSerializableList::CustomQSort(int left, int right, const TSortCompare& compare) {
  // For 3, 1, 2 the pivot is 1: the first pass swaps 3 and 1, and the next pass sorts the
  // remaining 3, 2 to give 1, 2, 3.
  QuickSortRange(FList, left, right, compare);
}

void TSerializableList::Clear() {
  if (FreeOnClear && MemberClass != nullptr) {
    // Detach first, so that a notification that looks at the list sees it
    // empty and nothing is freed twice.
    std::vector<TSerializable*> items;
    items.swap(FList);
    for (TSerializable* item : items)
      TSerializableDeleter()(item);
  }
  FList.clear();
  FList.shrink_to_fit();
}

int TSerializableList::AddNewItem() {
  // A MemberClass outside a typed list's item class is caught by the AcceptsItem test in Add, so
  // the list does not grow.
  const TSerializableClass& cls = MemberClass != nullptr ? *MemberClass : ItemClass();
  return Add(cls.Create());
}

void* TSerializableList::AddressOf(int index) {
  CheckIndex(index, ClassName(), "AddressOf");
  return &FList[index];
}

void TSerializableList::Delete(int index) {
  CheckIndex(index, ClassName(), "Delete");
  FList.erase(FList.begin() + index);
}

void TSerializableList::SerializeItem(const std::string&, int index, TSerializer& serializer) {
  CheckIndex(index, ClassName(), "SerializeItem");
  // An empty slot writes nothing, so it leaves no trace in the output.
  if (FList[index] != nullptr)
    FList[index]->Serialize(serializer);
}

void TSerializableList::DeSerializeItem(const std::string&, int index, TSerializer& serializer) {
  CheckIndex(index, ClassName(), "DeSerializeItem");
  // Reading fills an object already in the slot and creates none; an empty slot is skipped.
  if (FList[index] != nullptr)
    FList[index]->DeSerialize(serializer);
}

void TSerializableList::SerializeItemJSON(int index, TJSONArray& list) {
  CheckIndex(index, ClassName(), "SerializeItemJSON");
  list.Add(CreateJSONObject(FList[index]));
}

void TSerializableList::DeSerializeItemJSON(int index, const TJSONValue* value) {
  CheckIndex(index, ClassName(), "DeSerializeItemJSON");
  if (value != nullptr)
    ReadJSONObject(value->AsObject(), FList[index]);
}

void TSerializableList::SetProperty_Count(int count) {
  // A negative count is treated as 0. Going from 3 items to 5 leaves slots 3 and 4 as nullptr.
  FList.resize(count < 0 ? 0 : static_cast<std::size_t>(count), nullptr);
  FList.shrink_to_fit();
}

}  // namespace qoro
