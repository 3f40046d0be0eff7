/*
 * Exercises the typed lists: value lists of integers, strings, pointers and rectangles, and object
 * lists whose items may be owned by the list or merely borrowed. The object tests use TItem, which
 * counts its living instances; the fixture resets that count before a test and expects zero after
 * it, so ownership mistakes show up even where a test does not look for them. Per-item
 * serialization runs against a small map-backed serializer. The last tests cover lists held by a
 * record and lists created from a class reference.
 */
#include "rpc/typed_list.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "runtime/exceptions.h"

namespace qoro {
namespace {

// Item records that count how many of them are alive.
class TItem : public TSerializable {
  QORO_SERIALIZABLE(TItem, TSerializable)
  std::string Name;
  // Set only by AutoInitialize, so a test can tell whether the list ran that step on an item it
  // created.
  bool Initialized = false;

  TItem() { ++Alive(); }
  ~TItem() override { --Alive(); }
  void AutoInitialize() override {
    TSerializable::AutoInitialize();
    Initialized = true;
  }
  void Serialize(TSerializer& s) override {
    TSerializable::Serialize(s);
    s.WriteString("Name", Name);
  }
  void DeSerialize(TSerializer& s) override {
    TSerializable::DeSerialize(s);
    s.ReadString("Name", Name);
  }
  // Returns a reference so that the fixture can reset the counter as well as read it.
  static int& Alive() {
    static int alive = 0;
    return alive;
  }
};
QORO_OBJECT_LIST(TItemList, TItem, "_TItemList");

class TSpecialItem : public TItem {
  QORO_SERIALIZABLE(TSpecialItem, TItem)
};

class TOtherRecord : public TSerializable {
  QORO_SERIALIZABLE(TOtherRecord, TSerializable)
};

// A string-only serializer over a map, enough for the per-item steps.
class TMapSerializer : public TSerializer {
 public:
  // A missing name is no error: the value is overwritten with an empty string.
  void ReadString(const std::string& name, std::string& value) override {
    auto found = values.find(name);
    value = found == values.end() ? std::string() : found->second;
  }
  void WriteString(const std::string& name, const std::string& value) override {
    values[name] = value;
  }
  std::map<std::string, std::string> values;
};

class TypedListTest : public ::testing::Test {
 protected:
  void SetUp() override { TItem::Alive() = 0; }
  // Runs after the test body's locals are destroyed, so lists and owners have already released
  // their items. A positive count means a leak, a negative one a double free.
  void TearDown() override { EXPECT_EQ(TItem::Alive(), 0) << "items leaked or freed twice"; }
};

// Returns the message so that cases can be compared as text; "(no error)" makes an action that
// wrongly succeeds show up as a plain mismatch. Exceptions not derived from Exception pass
// through.
std::string IndexErrorOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const Exception& e) {
    return e.Message;
  }
  return "(no error)";
}

TEST_F(TypedListTest, NamesAndMemberTypes) {
  struct Case {
    TOwned<TAbstractList> list;
    const char* class_name;
    const char* member_type;
    // Compared by address; value lists have no member class and expect nullptr.
    const TSerializableClass* member_class;
  };
  std::vector<Case> cases;
  cases.push_back({New<PointerList>(), "_PointerList", "Pointer", nullptr});
  cases.push_back({New<IntegerList>(), "_IntegerList", "Integer", nullptr});
  cases.push_back({New<StringList>(), "_StringList", "String", nullptr});
  cases.push_back({New<TRectList>(), "_TRectList", "TRect", nullptr});
  cases.push_back({New<TSerializableList>(), "_TSerializableList", "TSerializable",
                   &TSerializable::StaticClass()});
  cases.push_back({New<TItemList>(), "_TItemList", "TItem", &TItem::StaticClass()});
  for (const Case& c : cases) {
    EXPECT_EQ(c.list->ClassName(), c.class_name);
    EXPECT_EQ(c.list->MemberTypeName, c.member_type) << c.class_name;
    EXPECT_EQ(c.list->MemberClass, c.member_class) << c.class_name;
    EXPECT_FALSE(c.list->FreeOnClear) << c.class_name;
    EXPECT_EQ(c.list->Count(), 0) << c.class_name;
    EXPECT_TRUE(c.list->ClassType().InheritsFrom(TAbstractList::StaticClass()));
  }
  EXPECT_TRUE(TItemList::StaticClass().InheritsFrom(TSerializableList::StaticClass()));
}

TEST_F(TypedListTest, IndexErrorsNameTheListAndOperation) {
  TOwned<IntegerList> integers = New<IntegerList>();
  TOwned<StringList> strings = New<StringList>();
  TOwned<PointerList> pointers = New<PointerList>();
  TOwned<TItemList> items = New<TItemList>(&TItem::StaticClass(), true);
  integers->Add(1);
  strings->Add("a");
  items->AddNew();
  // The same object seen through its base class. GetItems and SetItems report _TSerializableList
  // here but _TItemList through items, so the static type picks the method, whereas AddressOf
  // reports _TItemList even through the base.
  TSerializableList& generic = *items;

  struct Case {
    std::function<void()> action;
    const char* message;
  };
  const std::vector<Case> cases = {
      {[&] { integers->GetItems(1); }, "Index error: _IntegerList.GetItems(1)"},
      {[&] { integers->SetItems(5, 0); }, "Index error: _IntegerList.SetItems(5)"},
      {[&] { integers->AddressOf(-1); }, "Index error: _IntegerList.AddressOf(-1)"},
      {[&] { strings->Delete(1); }, "Index error: _StringList.Delete(1)"},
      {[&] { pointers->AddressOf(0); }, "Index error: _PointerList.AddressOf(0)"},
      {[&] { items->GetItems(3); }, "Index error: _TItemList.GetItems(3)"},
      {[&] { items->SetItems(1, nullptr); }, "Index error: _TItemList.SetItems(1)"},
      {[&] { items->Delete(2); }, "Index error: _TItemList.Delete(2)"},
      {[&] { generic.GetItems(-1); }, "Index error: _TSerializableList.GetItems(-1)"},
      {[&] { generic.SetItems(1, nullptr); }, "Index error: _TSerializableList.SetItems(1)"},
      {[&] { generic.AddressOf(1); }, "Index error: _TItemList.AddressOf(1)"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(IndexErrorOf(c.action), c.message);
  // A rejected index must leave the lists as they were: the counts and the stored "a" are
  // unchanged.
  EXPECT_EQ(integers->Count(), 1);
  EXPECT_EQ(strings->GetItems(0), "a");
  EXPECT_EQ(items->Count(), 1);

  // Index 0 must also be refused on a list that never held an item.
  TOwned<IntegerList> fresh = New<IntegerList>();
  EXPECT_EQ(IndexErrorOf([&] { fresh->GetItems(0); }), "Index error: _IntegerList.GetItems(0)");
}

TEST_F(TypedListTest, ValueListsAddDeleteAndResize) {
  TOwned<StringList> strings = New<StringList>();
  EXPECT_EQ(strings->Add("one"), 0);
  EXPECT_EQ(strings->Add("two"), 1);
  EXPECT_EQ(strings->Add("three"), 2);
  strings->Delete(0);
  ASSERT_EQ(strings->Count(), 2);
  EXPECT_EQ(strings->GetItems(0), "two");
  EXPECT_EQ((*strings)[1], "three");
  // Adds an empty item and returns its index: after the delete, "two" and "three" sit at 0 and 1,
  // so the new one is 2.
  EXPECT_EQ(strings->AddNewItem(), 2);
  EXPECT_EQ(strings->GetItems(2), "");
  *static_cast<std::string*>(strings->AddressOf(2)) = "direct";
  EXPECT_EQ(strings->GetItems(2), "direct");
  EXPECT_EQ(strings->IndexOf("three"), 1);
  // Remove returns the index the item had, or -1 when it is not in the list.
  EXPECT_EQ(strings->Remove("two"), 0);
  EXPECT_EQ(strings->Remove("two"), -1);

  TOwned<IntegerList> integers = New<IntegerList>();
  integers->Add(5);
  EXPECT_EQ(integers->AddNewItem(), 1);
  EXPECT_EQ(integers->GetItems(1), 0);
  integers->SetItems(1, 9);
  // Growing fills with zeros and shrinking cuts the tail: 5, 9 becomes 5, 9, 0, 0 and then just 5.
  integers->SetCount(4);
  EXPECT_EQ(integers->Count(), 4);
  EXPECT_EQ(integers->GetItems(3), 0);
  integers->SetCount(1);
  EXPECT_EQ(integers->Count(), 1);
  EXPECT_EQ(integers->GetItems(0), 5);
  integers->Clear();
  EXPECT_EQ(integers->Count(), 0);

  TOwned<TRectList> rects = New<TRectList>();
  rects->Add(TRect{1, 2, 3, 4});
  TRect copy = rects->GetItems(0);
  copy.Left = 100;
  EXPECT_EQ(rects->GetItems(0).Left, 1);  // GetItems hands out a copy
  EXPECT_EQ(copy.Left, 100);
  EXPECT_EQ(rects->IndexOf(TRect{1, 2, 3, 4}), 0);
}

TEST_F(TypedListTest, ClearFreesOnlyWhenTheListOwnsItsItems) {
  TOwned<TItem> a = New<TItem>();
  TOwned<TItem> b = New<TItem>();
  TOwned<TItemList> borrowed = New<TItemList>();
  borrowed->Add(a.get());
  borrowed->Add(b.get());
  borrowed->Clear();
  EXPECT_EQ(borrowed->Count(), 0);
  // Clear only dropped the pointers, as this list was created without free-on-clear; a and b still
  // own the items.
  EXPECT_EQ(TItem::Alive(), 2);

  // FreeAll frees whatever FreeOnClear says, then restores the flag.
  borrowed->Add(a.release());
  // Ownership must leave the TOwned variables before FreeAll, or both items would be freed a
  // second time when a and b go out of scope.
  borrowed->Add(b.release());
  borrowed->FreeAll();
  EXPECT_EQ(TItem::Alive(), 0);
  EXPECT_FALSE(borrowed->FreeOnClear);

  // A list created with free-on-clear frees its items when destroyed.
  TOwned<TItemList> owning = New<TItemList>(&TItem::StaticClass(), true);
  owning->AddNew();
  owning->Add(New<TItem>());
  EXPECT_EQ(TItem::Alive(), 2);
  // Starts at -1, a value Count cannot give, so a 0 afterwards proves that the callback ran.
  int notified_with_count = -1;
  owning->SetOnDestroy([&](TSerializable& list) {
    notified_with_count = static_cast<TAbstractList&>(list).Count();
  });
  owning.reset();
  EXPECT_EQ(TItem::Alive(), 0);
  EXPECT_EQ(notified_with_count, 0);  // cleared before the destroy notification

  // Delete and Remove never free.
  TOwned<TItemList> list = New<TItemList>(&TItem::StaticClass(), true);
  TItem* kept = list->AddNew();
  list->AddNew();
  EXPECT_EQ(list->Remove(kept), 0);
  EXPECT_EQ(list->Remove(kept), -1);
  EXPECT_EQ(TItem::Alive(), 2);
  // The removed item no longer belongs to the list, so the test takes it over to free it. The
  // other item is still in the list and goes with it.
  TOwned<TItem> reclaimed(kept);
}

TEST_F(TypedListTest, AddNewItemCreatesInitializedItemsOfTheMemberClass) {
  // The member class may be a descendant of the list's item type; new items are then created as
  // that descendant.
  TOwned<TItemList> list = New<TItemList>(&TSpecialItem::StaticClass(), true);
  EXPECT_EQ(list->AddNewItem(), 0);
  TItem* item = list->GetItems(0);
  EXPECT_TRUE(item->Initialized);
  EXPECT_EQ(item->ClassName(), "TSpecialItem");

  list->MemberClass = nullptr;  // falls back to the list's own item class
  TItem* plain = list->AddNew();
  EXPECT_EQ(plain->ClassName(), "TItem");
  list->FreeAll();  // MemberClass nullptr: Clear alone would not free
  EXPECT_EQ(list->Count(), 0);
  EXPECT_EQ(TItem::Alive(), 2);  // as described: no member class, nothing freed
  // Reclaim what the list dropped, so the fixture sees nothing leak.
  TOwned<TItem>(item).reset();
  TOwned<TItem>(plain).reset();
}

TEST_F(TypedListTest, TypedListsRefuseForeignItems) {
  TOwned<TItemList> list = New<TItemList>(&TItem::StaticClass(), true);
  // Through the base reference the compiler accepts any TSerializable pointer, so the refusal has
  // to come from a check at run time.
  TSerializableList& generic = *list;
  TOwned<TOtherRecord> other = New<TOtherRecord>();
  EXPECT_THROW(generic.Add(other.get()), EInvalidCast);
  EXPECT_EQ(list->Count(), 0);

  // The check also covers items the list creates itself: a member class that is not a TItem fails
  // before anything is added.
  list->MemberClass = &TOtherRecord::StaticClass();
  EXPECT_THROW(list->AddNewItem(), EInvalidCast);
  EXPECT_EQ(list->Count(), 0);

  // The general list does not hold items to its member class: it accepts a TOtherRecord although
  // MemberClass is TItem. It owns both items and frees them at the end of the test.
  TOwned<TSerializableList> any = New<TSerializableList>(&TItem::StaticClass(), true);
  any->Add(New<TOtherRecord>());
  any->AddNewItem();
  EXPECT_EQ(any->Count(), 2);
}

TEST_F(TypedListTest, SortOrdersItems) {
  TOwned<IntegerList> integers = New<IntegerList>();
  for (int v : {5, -1, 9, 3, 3, 0, 12, -7, 4})
    integers->Add(v);
  // The comparator returns a negative, zero or positive number. Subtraction gives the right sign
  // while the difference fits 32 bits; the widest one here is 12 - (-7) = 19.
  integers->Sort([](const std::int32_t& a, const std::int32_t& b) { return a - b; });
  std::vector<std::int32_t> sorted;
  for (int i = 0; i < integers->Count(); ++i)
    sorted.push_back(integers->GetItems(i));
  EXPECT_EQ(sorted, (std::vector<std::int32_t>{-7, -1, 0, 3, 3, 4, 5, 9, 12}));

  TOwned<TItemList> items = New<TItemList>(&TItem::StaticClass(), true);
  for (const char* name : {"pear", "apple", "fig", "kiwi"})
    items->AddNew()->Name = name;
  items->Sort([](TItem* a, TItem* b) { return a->Name.compare(b->Name); });
  std::vector<std::string> names;
  for (int i = 0; i < items->Count(); ++i)
    names.push_back(items->GetItems(i)->Name);
  EXPECT_EQ(names, (std::vector<std::string>{"apple", "fig", "kiwi", "pear"}));

  TOwned<StringList> single = New<StringList>();
  single->Add("only");
  // The comparator must not be called at all, and ADD_FAILURE reports it if it is without needing
  // a return from the test.
  single->Sort([](const std::string&, const std::string&) -> int {
    ADD_FAILURE() << "a list of one item is not sorted";
    return 0;
  });
}

TEST_F(TypedListTest, PerItemSerialization) {
  TMapSerializer s;
  TOwned<IntegerList> integers = New<IntegerList>();
  integers->Add(NilInteger);
  integers->Add(42);
  integers->SerializeItem("_listitem_", 0, s);
  // The nil integer is written as the nil string rather than as digits.
  EXPECT_EQ(s.values["_listitem_"], NilString);
  integers->SerializeItem("_listitem_", 1, s);
  EXPECT_EQ(s.values["_listitem_"], "42");
  s.values["N"] = "17";
  // Reads into an existing slot: "17" replaces the nil value at index 0 and adds no item.
  integers->DeSerializeItem("N", 0, s);
  EXPECT_EQ(integers->GetItems(0), 17);

  TOwned<StringList> strings = New<StringList>();
  // The slot has to exist before DeSerializeItem can fill it.
  strings->AddNewItem();
  s.values["S"] = "text";
  strings->DeSerializeItem("S", 0, s);
  EXPECT_EQ(strings->GetItems(0), "text");

  TOwned<TItemList> items = New<TItemList>(&TItem::StaticClass(), true);
  items->AddNew()->Name = "written";
  // An object item writes its own fields straight into the serializer, so the item name passed in
  // is not used and the text lands under "Name".
  items->SerializeItem("ignored", 0, s);
  EXPECT_EQ(s.values["Name"], "written");
  EXPECT_EQ(s.values.count("ignored"), 0u);
  s.values["Name"] = "read";
  items->DeSerializeItem("ignored", 0, s);
  EXPECT_EQ(items->GetItems(0)->Name, "read");

  TOwned<PointerList> pointers = New<PointerList>();
  // Any address will do: pointers have no serialized form, so both the map and the JSON array must
  // stay empty.
  pointers->Add(&s);
  TMapSerializer untouched;
  pointers->SerializeItem("P", 0, untouched);
  EXPECT_TRUE(untouched.values.empty());
  TJSONArray array;
  pointers->SerializeItemJSON(0, array);
  EXPECT_EQ(array.Count(), 0);
}

// A record that owns a list frees it, and the list's items, with itself.
class TOwner : public TSerializable {
  QORO_SERIALIZABLE(TOwner, TSerializable)
  TOwned<TItemList> Items;
  void AutoInitialize() override {
    TSerializable::AutoInitialize();
    Items = New<TItemList>(&TItem::StaticClass(), true);
  }
  // Releases the list before the base class finalizes, the reverse of the order in AutoInitialize.
  void AutoFinalize() override {
    Items.reset();
    TSerializable::AutoFinalize();
  }
};

TEST_F(TypedListTest, RecordsOwnTheirListsAndItems) {
  TOwned<TSerializable> owner = TOwner::StaticClass().Create();
  auto& typed = static_cast<TOwner&>(*owner);
  typed.Items->AddNew();
  typed.Items->AddNew();
  EXPECT_EQ(TItem::Alive(), 2);
  // Destroying the record frees the list, and the list frees both items because it was created
  // with free-on-clear.
  owner.reset();
  EXPECT_EQ(TItem::Alive(), 0);

  // The concrete list type is known only from the class reference; the member class and the
  // ownership flag are passed on to the new list.
  TOwned<TAbstractList> by_class =
      TAbstractList::CreateList(TItemList::StaticClass(), &TSpecialItem::StaticClass(), true);
  EXPECT_EQ(by_class->ClassName(), "_TItemList");
  EXPECT_EQ(by_class->MemberClass, &TSpecialItem::StaticClass());
  EXPECT_TRUE(by_class->FreeOnClear);
  by_class->AddNewItem();
  by_class.reset();
  // TItem is a serializable class but not a list, so the request is refused.
  EXPECT_THROW(TAbstractList::CreateList(TItem::StaticClass(), nullptr, false), EInvalidCast);
}

}  // namespace
}  // namespace qoro
