// TRecordCollection: the base of a record whose one field is an owned list
// of records (a parameter set, the tools of a space, a page of users, ...).
//
// The derived class names the list's wire name (nullptr: the collection is
// never sent and has no wire fields), and may name the class the list
// creates items of (ItemClass; the list's item class by default). It exposes
// the list under its public member name with a reference to Items:
//
//   class TISTools : public TRecordCollection<TISToolList> {
//     QORO_SERIALIZABLE(TISTools, TSerializable)
//     TISTools() : TRecordCollection("Tools") {}   // nullptr: no wire fields
//     TOwned<TISToolList>& Tools = Items;
//   };
//
// The list is made (free-on-clear) in AutoInitialize and freed in
// AutoFinalize; it owns its items. Its wire form is the encoded array of
// rpc/record_fields.h. Not synchronized.
#pragma once

#include <type_traits>
#include <utility>

#include "rpc/record_fields.h"
#include "rpc/serializable.h"
#include "rpc/typed_list.h"

namespace qoro {

template <class List>
class TRecordCollection : public TSerializable {
 public:
  using TItem = std::remove_pointer_t<decltype(std::declval<const List&>().GetItems(0))>;

  // Appends and takes ownership.
  void Add(TOwned<TItem> item) { Items->Add(std::move(item)); }
  // Empties the list, freeing the items when `free_objects` is true
  // (whatever FreeOnClear says).
  void Clear(bool free_objects) {
    if (free_objects)
      Items->FreeAll();
    else
      Items->SetCount(0);
  }

  void AutoInitialize() override {
    TSerializable::AutoInitialize();
    Items = New<List>(ItemClass(), true);
  }
  void AutoFinalize() override {
    Items.reset();
    TSerializable::AutoFinalize();
  }
  void VisitFields(TFieldVisitor& v) override {
    TSerializable::VisitFields(v);
    if (FWireName.Name != nullptr)
      v.List(FWireName, Items.get());
  }

 protected:
  explicit TRecordCollection(const char* wire_name, const char* xml_type = nullptr)
      : FWireName(wire_name, xml_type) {}

  // The class of the items AddNewItem (and so every reader) creates.
  virtual const TSerializableClass* ItemClass() const { return &TItem::StaticClass(); }

  // Frees the target's items and appends a clone (TItem::Clone) of each
  // item, in order.
  void CopyItemsTo(TRecordCollection& target) const {
    target.Items->FreeAll();
    for (int i = 0; i < Items->Count(); ++i)
      target.Items->Add(Items->GetItems(i)->Clone());
  }

  // A new collection made by `fresh` and filled by the derived CopyTo.
  template <class Self>
  TOwned<Self> CloneInto(TOwned<Self> fresh) const {
    static_cast<const Self&>(*this).CopyTo(*fresh);
    return fresh;
  }

  TOwned<List> Items;

 private:
  TFieldName FWireName;
};

}  // namespace qoro
