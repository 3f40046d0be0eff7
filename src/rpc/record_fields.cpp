#include "rpc/record_fields.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "rpc/json_record.h"
#include "rpc/json_value.h"
#include "rpc/typed_list.h"

namespace qoro {

std::string TFieldName::XMLName() const {
  if (XMLType == nullptr)
    return Name;
  return std::string(Name) + " xsi:type=\"" + XMLType + "\"";
}

namespace {

class TXMLFieldWriter : public TFieldVisitor {
 public:
  explicit TXMLFieldWriter(TSerializer& s) : S(s) {}
  bool DescribesEveryField() const override { return S.DescribesEveryField(); }
  void String(const TFieldName& n, std::string& v) override { S.WriteString(n.XMLName(), v); }
  void Integer(const TFieldName& n, std::int32_t& v) override { S.WriteInteger(n.XMLName(), v); }
  void Boolean(const TFieldName& n, TBooleanByte& v) override { S.WriteBoolean(n.XMLName(), v); }
  void Flag(const TFieldName& n, bool& v) override { S.WriteBoolean(n.XMLName(), v ? 1 : 0); }
  void DateTime(const TFieldName& n, TDateTime& v) override { S.WriteDateTime(n.XMLName(), v); }
  void EnumOrdinal(const TFieldName& n, std::uint8_t& v, const char* names) override {
    S.WriteEnum(n.XMLName(), v, names);
  }
  void Text(const TFieldName& n, const TTextField& field) override {
    if (std::optional<std::string> text = field.Get())
      S.WriteString(n.XMLName(), *text);
  }
  void Object(const TFieldName& n, TSerializable* r) override { S.WriteObject(n.XMLName(), r); }
  void List(const TFieldName& n, TAbstractList* list, TListForm form) override {
    if (form == lfRepeated)
      S.WriteList(n.XMLName(), list);
    else if (form == lfPolymorphic)
      S.WritePolyList(n.XMLName(), list);
    else
      S.WriteEncodedArray(n.XMLName(), list);
  }
  void Strings(const TFieldName& n, StringList* strings) override {
    S.WriteEncodedStrings(n.XMLName(), strings);
  }

 private:
  TSerializer& S;
};

class TXMLFieldReader : public TFieldVisitor {
 public:
  explicit TXMLFieldReader(TSerializer& s) : S(s) {}
  void String(const TFieldName& n, std::string& v) override { S.ReadString(n.Name, v); }
  void Integer(const TFieldName& n, std::int32_t& v) override { S.ReadInteger(n.Name, v); }
  void Boolean(const TFieldName& n, TBooleanByte& v) override { S.ReadBoolean(n.Name, v); }
  void Flag(const TFieldName& n, bool& v) override {
    // Seeded with the current value, so a read that leaves b untouched changes nothing. A read
    // that yields NilBoolean is filtered out below: a true flag stays true, while a read 0 makes
    // it false.
    TBooleanByte b = v ? 1 : 0;
    S.ReadBoolean(n.Name, b);
    if (b != NilBoolean)
      v = b != 0;
  }
  void DateTime(const TFieldName& n, TDateTime& v) override { S.ReadDateTime(n.Name, v); }
  void EnumOrdinal(const TFieldName& n, std::uint8_t& v, const char* names) override {
    S.ReadEnum(n.Name, v, names);
  }
  void Text(const TFieldName& n, const TTextField& field) override {
    // The local text starts empty, so without this test a missing element could reach Set as an
    // empty text instead of leaving the field as it was.
    if (!S.ChildExist(n.Name))
      return;
    std::string text;
    S.ReadString(n.Name, text);
    field.Set(std::move(text));
  }
  void Object(const TFieldName& n, TSerializable* r) override { S.ReadObject(n.Name, r); }
  void List(const TFieldName& n, TAbstractList* list, TListForm form) override {
    if (form == lfRepeated)
      S.ReadList(n.Name, list);
    else if (form == lfPolymorphic)
      S.ReadPolyList(n.Name, list);
    else
      S.ReadEncodedArray(n.Name, list);
  }
  void Strings(const TFieldName& n, StringList* strings) override {
    S.ReadEncodedStrings(n.Name, strings);
  }
  bool FillsRecord() const override { return true; }

 private:
  TSerializer& S;
};

class TJSONFieldWriter : public TFieldVisitor {
 public:
  explicit TJSONFieldWriter(TJSONObject& o) : O(o) {}
  void String(const TFieldName& n, std::string& v) override { O.Add(n.Name, v); }
  void Integer(const TFieldName& n, std::int32_t& v) override { O.Add(n.Name, v); }
  void Boolean(const TFieldName& n, TBooleanByte& v) override {
    // Written as a number, so the unset marker stays distinct from 0 and 1 in the output.
    O.Add(n.Name, static_cast<std::int32_t>(v));
  }
  void Flag(const TFieldName& n, bool& v) override { O.Add(n.Name, std::int32_t{v ? 1 : 0}); }
  void DateTime(const TFieldName& n, TDateTime& v) override {
    O.Add(n.Name, DateTimeToJSONString(v));
  }
  void EnumOrdinal(const TFieldName& n, std::uint8_t& v, const char*) override {
    O.Add(n.Name, static_cast<std::int32_t>(v));
  }
  void Text(const TFieldName& n, const TTextField& field) override {
    if (std::optional<std::string> text = field.Get())
      O.Add(n.Name, *text);
  }
  void Object(const TFieldName& n, TSerializable* r) override {
    O.Add(n.Name, CreateJSONObject(r));
  }
  // The encoded and repeated forms differ in XML alone; here both become the same array, so a
  // field can move between the two without changing its JSON.
  void List(const TFieldName& n, TAbstractList* list, TListForm form) override {
    if (form == lfPolymorphic)
      O.Add(n.Name, CreatePolyJSONList(list));
    else
      O.Add(n.Name, CreateJSONList(list));
  }
  void Strings(const TFieldName& n, StringList* strings) override {
    auto array = std::make_unique<TJSONArray>();
    // A null list still produces a member holding an empty array, unlike an unset Text, which
    // produces no member.
    if (strings != nullptr) {
      for (int i = 0; i < strings->Count(); ++i)
        array->Add(strings->GetItems(i));
    }
    O.Add(n.Name, std::move(array));
  }

 private:
  TJSONObject& O;
};

// The number of values of an enumeration named "a|b|c".
int EnumCount(const char* names) {
  // Counts the separators and adds one: "tkPlain|tkBold" has one bar, so it gives 2 and the valid
  // ordinals are 0 and 1.
  return 1 + static_cast<int>(std::count(names, names + std::strlen(names), '|'));
}

// Scalars follow one pattern: a usable member is converted and stored, otherwise the field is
// reset when Clears() holds and left as it is when not. Object, List and Strings do not consult
// the rule, so a missing member leaves their present contents in place.
class TJSONFieldReader : public TFieldVisitor {
 public:
  TJSONFieldReader(const TJSONObject& o, TJSONReadRule rule) : O(o), FRule(rule) {}
  void String(const TFieldName& n, std::string& v) override {
    if (const TJSONValue* f = Member(n))
      v = JSONObjectToString(f);
    else if (Clears())
      v = NilString;
  }
  void Integer(const TFieldName& n, std::int32_t& v) override {
    if (const TJSONValue* f = Member(n))
      v = JSONObjectToInteger(f);
    else if (Clears())
      v = NilInteger;
  }
  void Boolean(const TFieldName& n, TBooleanByte& v) override {
    if (const TJSONValue* f = Member(n))
      v = JSONObjectToBoolean(f);
    else if (Clears())
      v = NilBoolean;
  }
  void Flag(const TFieldName& n, bool& v) override {
    const TJSONValue* f = Member(n);
    // An absent member and one that converts to nothing both end up as NilBoolean, so the two
    // cases share the rule below.
    const TBooleanByte b = f != nullptr ? JSONObjectToBoolean(f) : NilBoolean;
    if (b != NilBoolean)
      v = b != 0;
    else if (Clears())
      v = false;
  }
  void DateTime(const TFieldName& n, TDateTime& v) override {
    if (const TJSONValue* f = Member(n))
      v = JSONObjectToDateTime(f);
    else if (Clears())
      v = 0;
  }
  void EnumOrdinal(const TFieldName& n, std::uint8_t& v, const char* names) override {
    const TJSONValue* f = Member(n);
    const std::int32_t ordinal = f != nullptr ? JSONObjectToInteger(f) : NilInteger;
    // The range is tested on the full integer before it is narrowed to a byte. With names "a|b|c",
    // 2 is kept and 3 becomes 0; narrowing first would turn 258 into 2 and let it pass.
    if (ordinal != NilInteger)
      v = ordinal >= 0 && ordinal < EnumCount(names) ? static_cast<std::uint8_t>(ordinal) : 0;
    else if (Clears())
      v = 0;
  }
  // Under jrMissingKeeps a missing member means Set is not called at all, so the record's own
  // conversion does not run.
  void Text(const TFieldName& n, const TTextField& field) override {
    if (const TJSONValue* f = Member(n))
      field.Set(JSONObjectToString(f));
    else if (Clears())
      field.Set(std::nullopt);
  }
  void Object(const TFieldName& n, TSerializable* r) override {
    if (const TJSONValue* value = Member(n))
      ReadJSONObject(value->AsObject(), r);
  }
  void List(const TFieldName& n, TAbstractList* list, TListForm form) override {
    const TJSONValue* value = Member(n);
    if (value == nullptr)
      return;
    if (form == lfPolymorphic)
      ReadPolyJSONList(value->AsArray(), list);
    else
      ReadJSONList(value->AsArray(), list);
  }
  void Strings(const TFieldName& n, StringList* strings) override {
    if (const TJSONValue* value = Member(n))
      ReadJSONStrings(value->AsArray(), strings);
  }
  bool FillsRecord() const override { return true; }

 private:
  // The field's member, or nullptr when it is absent or null.
  const TJSONValue* Member(const TFieldName& n) const {
    const TJSONValue* value = O.Field(n.Name);
    return value == nullptr || value->IsNull() ? nullptr : value;
  }
  bool Clears() const { return FRule == jrMissingClears; }

  const TJSONObject& O;
  TJSONReadRule FRule;
};

// One field of the source of a copy, as the collector met it.
struct TFieldSlot {
  enum TKind {
    fkString,
    fkInteger,
    fkBoolean,
    fkFlag,
    fkDateTime,
    fkEnum,
    fkText,
    fkObject,
    fkList,
    fkStrings
  };
  // The one trace of the type behind Value. The copier casts Value back only after NextSlot has
  // matched the kind, so a new kind needs its own enumerator here.
  TKind Kind;
  // Borrowed from the TFieldName, not copied: the text must outlive the target's walk, as a string
  // literal does.
  const char* Name;
  // Points into the source record, which must stay alive and unmoved until the copy ends. It is
  // null for fkText and for a sub-record or list the source does not have.
  void* Value;                      // the member (the sub-record or list itself for those)
  std::optional<std::string> Text;  // fkText: what the source's Get gave
};

// Flattens the source's walk into Slots, in call order. It inherits FillsRecord as false, so the
// source does not refresh its derived state while being copied from.
class TFieldCollector : public TFieldVisitor {
 public:
  std::vector<TFieldSlot> Slots;
  void String(const TFieldName& n, std::string& v) override { Add(TFieldSlot::fkString, n, &v); }
  void Integer(const TFieldName& n, std::int32_t& v) override { Add(TFieldSlot::fkInteger, n, &v); }
  void Boolean(const TFieldName& n, TBooleanByte& v) override { Add(TFieldSlot::fkBoolean, n, &v); }
  void Flag(const TFieldName& n, bool& v) override { Add(TFieldSlot::fkFlag, n, &v); }
  void DateTime(const TFieldName& n, TDateTime& v) override { Add(TFieldSlot::fkDateTime, n, &v); }
  void EnumOrdinal(const TFieldName& n, std::uint8_t& v, const char*) override {
    Add(TFieldSlot::fkEnum, n, &v);
  }
  void Text(const TFieldName& n, const TTextField& field) override {
    // The accessor lives for this call only: the text is taken now.
    Add(TFieldSlot::fkText, n, nullptr);
    // Add has just pushed this field's slot, so back() is that slot; Get must come after it.
    Slots.back().Text = field.Get();
  }
  // The pointer is stored exactly as a TSerializable* and cast back to that same type in the
  // copier. Storing a derived pointer in the void* could give a wrong address after the cast.
  void Object(const TFieldName& n, TSerializable* r) override { Add(TFieldSlot::fkObject, n, r); }
  void List(const TFieldName& n, TAbstractList* list, TListForm) override {
    Add(TFieldSlot::fkList, n, list);
  }
  void Strings(const TFieldName& n, StringList* strings) override {
    Add(TFieldSlot::fkStrings, n, strings);
  }

 private:
  void Add(TFieldSlot::TKind kind, const TFieldName& n, void* value) {
    Slots.push_back({kind, n.Name, value, std::nullopt});
  }
};

// A fresh object of the item's own class holding a copy of its fields.
TOwned<TSerializable> CopyOf(const TSerializable& item) {
  // Created from the item's actual class, so a derived item in a list of its base keeps its class
  // and its extra fields. Create raises when that class has no factory; CopyList has by then freed
  // the target's old items.
  TOwned<TSerializable> copy = item.ClassType().Create();
  CopyFields(item, *copy);
  return copy;
}

void CopyList(const TAbstractList& source, TAbstractList& target) {
  auto* from = dynamic_cast<const TSerializableList*>(&source);
  auto* to = dynamic_cast<TSerializableList*>(&target);
  // Both lists must be TSerializableList; otherwise the target keeps its contents.
  if (from == nullptr || to == nullptr)
    return;
  // Runs before the source is read, so the two must be different lists.
  to->FreeAll();
  for (int i = 0; i < from->Count(); ++i) {
    // Null entries are skipped, not copied: a source of A, null, B gives a target of two items.
    if (const TSerializable* item = from->GetItems(i))
      to->Add(CopyOf(*item));
  }
}

// Walks the target's fields and copies each from the source's field at the
// same place, as long as names and kinds agree.
class TFieldCopier : public TFieldVisitor {
 public:
  explicit TFieldCopier(std::vector<TFieldSlot> source) : FSource(std::move(source)) {}
  void String(const TFieldName& n, std::string& v) override {
    if (const void* s = Next(TFieldSlot::fkString, n))
      v = *static_cast<const std::string*>(s);
  }
  void Integer(const TFieldName& n, std::int32_t& v) override {
    if (const void* s = Next(TFieldSlot::fkInteger, n))
      v = *static_cast<const std::int32_t*>(s);
  }
  void Boolean(const TFieldName& n, TBooleanByte& v) override {
    if (const void* s = Next(TFieldSlot::fkBoolean, n))
      v = *static_cast<const TBooleanByte*>(s);
  }
  void Flag(const TFieldName& n, bool& v) override {
    if (const void* s = Next(TFieldSlot::fkFlag, n))
      v = *static_cast<const bool*>(s);
  }
  void DateTime(const TFieldName& n, TDateTime& v) override {
    if (const void* s = Next(TFieldSlot::fkDateTime, n))
      v = *static_cast<const TDateTime*>(s);
  }
  void EnumOrdinal(const TFieldName& n, std::uint8_t& v, const char*) override {
    if (const void* s = Next(TFieldSlot::fkEnum, n))
      v = *static_cast<const std::uint8_t*>(s);
  }
  void Text(const TFieldName& n, const TTextField& field) override {
    // Goes through NextSlot because a text slot's Value is null and Next would make it look like
    // no match. An unset source text arrives as nothing and unsets the target's.
    if (const TFieldSlot* slot = NextSlot(TFieldSlot::fkText, n))
      field.Set(slot->Text);
  }
  void Object(const TFieldName& n, TSerializable* r) override {
    // Takes the slot before testing r. Returning early on a null r would leave the slot unconsumed
    // and put the following fields out of step. If either side is null, the target's sub-record
    // stays as it is.
    const void* s = Next(TFieldSlot::fkObject, n);
    if (s != nullptr && r != nullptr)
      CopyFields(*static_cast<const TSerializable*>(s), *r);
  }
  void List(const TFieldName& n, TAbstractList* list, TListForm) override {
    const void* s = Next(TFieldSlot::fkList, n);
    if (s != nullptr && list != nullptr)
      CopyList(*static_cast<const TAbstractList*>(s), *list);
  }
  void Strings(const TFieldName& n, StringList* strings) override {
    const void* s = Next(TFieldSlot::fkStrings, n);
    if (s == nullptr || strings == nullptr)
      return;
    const auto& from = *static_cast<const StringList*>(s);
    strings->Clear();
    for (int i = 0; i < from.Count(); ++i)
      strings->Add(from.GetItems(i));
  }
  bool FillsRecord() const override { return true; }

 private:
  // The source's slot for the next target field, or nullptr once the two
  // lists part (and for every later field).
  const TFieldSlot* NextSlot(TFieldSlot::TKind kind, const TFieldName& n) {
    // Example: a source with String Name, Integer Weight, Flag Hidden and a target with String
    // Name, Flag Hidden. Name matches slot 0; Hidden meets slot 1, Weight, so the lists part and
    // Hidden is not copied, although the source has it further on.
    if (FParted || FNext >= FSource.size())
      return nullptr;
    const TFieldSlot& slot = FSource[FNext++];
    // Compares the text of the names, since equal names may sit at different addresses.
    FParted = slot.Kind != kind || std::strcmp(slot.Name, n.Name) != 0;
    return FParted ? nullptr : &slot;
  }
  // The source's member for the next target field (see NextSlot).
  const void* Next(TFieldSlot::TKind kind, const TFieldName& n) {
    const TFieldSlot* slot = NextSlot(kind, n);
    return slot != nullptr ? slot->Value : nullptr;
  }

  std::vector<TFieldSlot> FSource;
  std::size_t FNext = 0;
  // Not reset once set, and FNext only moves forward, so a copier serves a single walk.
  bool FParted = false;
};

}  // namespace

void WriteXMLFields(TSerializable& record, TSerializer& serializer) {
  TXMLFieldWriter writer(serializer);
  record.VisitFields(writer);
}

void ReadXMLFields(TSerializable& record, TSerializer& serializer) {
  TXMLFieldReader reader(serializer);
  record.VisitFields(reader);
}

void WriteJSONFields(TSerializable& record, TJSONObject& object) {
  TJSONFieldWriter writer(object);
  record.VisitFields(writer);
}

// The rule governs this record's own fields; it is not passed on to nested records or list items.
void ReadJSONFields(TSerializable& record, const TJSONObject& object, TJSONReadRule rule) {
  TJSONFieldReader reader(object, rule);
  record.VisitFields(reader);
}

void CopyFields(const TSerializable& source, TSerializable& target) {
  // Without this test a self-copy would free a list's items in CopyList before reading them.
  if (&source == &target)
    return;
  // The source's walk must finish first: VisitFields drives the visitor, so two records cannot be
  // stepped through side by side.
  TFieldCollector collector;
  // The collector only takes the members' addresses; the copier only reads
  // through them.
  const_cast<TSerializable&>(source).VisitFields(collector);
  TFieldCopier copier(std::move(collector.Slots));
  // This walk reports FillsRecord as true, so a target that keeps derived state can refresh it
  // once its fields are filled.
  target.VisitFields(copier);
}

}  // namespace qoro
