/*
 * Stands in for another serializer: each call goes to FTarget when one is set and to the
 * TSerializer implementation otherwise. The base calls are qualified, so they run on this object
 * without virtual dispatch, and virtual calls made inside them arrive back at this class. FTarget
 * is tested anew on each call, and no method here sets or releases it, so it must stay alive while
 * calls pass through. Arguments, results and exceptions pass unchanged. A virtual method added to
 * TSerializer needs the same forwarding here, or calls to it would stop at the base instead of
 * reaching the target.
 */
#include "rpc/xml_serializer_ref.h"

namespace qoro {

// `serializer` is the destination and FTarget the thing being written; the two roles must not be
// swapped. With a target set, this object adds nothing of its own to the output.
void TSerializerRef::Serialize(TSerializer& serializer) {
  if (FTarget == nullptr) {
    TSerializer::Serialize(serializer);
    // The base call returns normally, so without this return the null FTarget would be
    // dereferenced below. The other void methods need theirs for the same reason.
    return;
  }
  FTarget->Serialize(serializer);
}

// The target gets the caller's serializer itself, not this object. That matters for a TXMLElement
// target, which reads from a TXMLTextSerializer and does nothing with other kinds.
void TSerializerRef::DeSerialize(TSerializer& serializer) {
  if (FTarget == nullptr) {
    TSerializer::DeSerialize(serializer);
    return;
  }
  FTarget->DeSerialize(serializer);
}

// This class keeps no read position or look-ahead of its own, so calls made here and calls made
// directly on the target can be mixed.
std::string TSerializerRef::GetToken() {
  if (FTarget == nullptr)
    return TSerializer::GetToken();
  return FTarget->GetToken();
}

void TSerializerRef::Put(const std::string& text) {
  if (FTarget == nullptr) {
    TSerializer::Put(text);
    return;
  }
  FTarget->Put(text);
}

void TSerializerRef::PutLn(const std::string& text) {
  if (FTarget == nullptr) {
    TSerializer::PutLn(text);
    return;
  }
  FTarget->PutLn(text);
}

// The target fills the caller's variable directly; what `text` holds when nothing is left to read
// is up to the target.
void TSerializerRef::Get(std::string& text) {
  if (FTarget == nullptr) {
    TSerializer::Get(text);
    return;
  }
  FTarget->Get(text);
}

void TSerializerRef::GetLn(std::string& text) {
  if (FTarget == nullptr) {
    TSerializer::GetLn(text);
    return;
  }
  FTarget->GetLn(text);
}

std::string TSerializerRef::Peek() {
  if (FTarget == nullptr)
    return TSerializer::Peek();
  return FTarget->Peek();
}

bool TSerializerRef::GetLine(std::string& text) {
  if (FTarget == nullptr)
    return TSerializer::GetLine(text);
  return FTarget->GetLine(text);
}

bool TSerializerRef::PutLine(const std::string& text) {
  if (FTarget == nullptr)
    return TSerializer::PutLine(text);
  return FTarget->PutLine(text);
}

bool TSerializerRef::Write(const std::string& text) {
  if (FTarget == nullptr)
    return TSerializer::Write(text);
  return FTarget->Write(text);
}

// Nothing here catches, so an exception the target raises reaches the caller as it was thrown.
void TSerializerRef::ParseError(const std::string& message) {
  if (FTarget == nullptr) {
    TSerializer::ParseError(message);
    return;
  }
  FTarget->ParseError(message);
}

// No text is buffered in this class, so with a target set there is nothing to write out before
// forwarding.
void TSerializerRef::Flush() {
  if (FTarget == nullptr) {
    TSerializer::Flush();
    return;
  }
  FTarget->Flush();
}

// Forwarded like the reads and writes, so that a caller converting a date by hand gets the
// target's text form and not the base's.
std::string TSerializerRef::DTtoStr(int format, TDateTime value) {
  if (FTarget == nullptr)
    return TSerializer::DTtoStr(format, value);
  return FTarget->DTtoStr(format, value);
}

// Takes the text first and the format second, the reverse of DTtoStr.
TDateTime TSerializerRef::StrtoDT(const std::string& text, int format) {
  if (FTarget == nullptr)
    return TSerializer::StrtoDT(text, format);
  return FTarget->StrtoDT(text, format);
}

// Name matching is the target's business: a TXMLElement finds "soap:Body" for "Body", and the name
// arrives there with any attributes after its blank still attached.
bool TSerializerRef::ChildExist(const std::string& name) {
  if (FTarget == nullptr)
    return TSerializer::ChildExist(name);
  return FTarget->ChildExist(name);
}

void TSerializerRef::ReadString(const std::string& name, std::string& value) {
  if (FTarget == nullptr) {
    TSerializer::ReadString(name, value);
    return;
  }
  FTarget->ReadString(name, value);
}

// The value is handed on by reference, uncopied and unexamined, so a special value such as
// NilString, which TXMLElement skips, is still recognised by the target.
void TSerializerRef::WriteString(const std::string& name, const std::string& value) {
  if (FTarget == nullptr) {
    TSerializer::WriteString(name, value);
    return;
  }
  FTarget->WriteString(name, value);
}

// Typed calls stay typed and are not reduced to ReadString here, because a target may override the
// method of one type alone.
void TSerializerRef::ReadInteger(const std::string& name, std::int32_t& value) {
  if (FTarget == nullptr) {
    TSerializer::ReadInteger(name, value);
    return;
  }
  FTarget->ReadInteger(name, value);
}

void TSerializerRef::WriteInteger(const std::string& name, std::int32_t value) {
  if (FTarget == nullptr) {
    TSerializer::WriteInteger(name, value);
    return;
  }
  FTarget->WriteInteger(name, value);
}

void TSerializerRef::ReadBoolean(const std::string& name, TBooleanByte& value) {
  if (FTarget == nullptr) {
    TSerializer::ReadBoolean(name, value);
    return;
  }
  FTarget->ReadBoolean(name, value);
}

void TSerializerRef::WriteBoolean(const std::string& name, TBooleanByte value) {
  if (FTarget == nullptr) {
    TSerializer::WriteBoolean(name, value);
    return;
  }
  FTarget->WriteBoolean(name, value);
}

void TSerializerRef::ReadFloat(const std::string& name, float& value) {
  if (FTarget == nullptr) {
    TSerializer::ReadFloat(name, value);
    return;
  }
  FTarget->ReadFloat(name, value);
}

// Kept apart from WriteDouble: widening 0.1f to double gives about 0.10000000149, which could
// change the text that is written.
void TSerializerRef::WriteFloat(const std::string& name, float value) {
  if (FTarget == nullptr) {
    TSerializer::WriteFloat(name, value);
    return;
  }
  FTarget->WriteFloat(name, value);
}

void TSerializerRef::ReadDouble(const std::string& name, double& value) {
  if (FTarget == nullptr) {
    TSerializer::ReadDouble(name, value);
    return;
  }
  FTarget->ReadDouble(name, value);
}

void TSerializerRef::WriteDouble(const std::string& name, double value) {
  if (FTarget == nullptr) {
    TSerializer::WriteDouble(name, value);
    return;
  }
  FTarget->WriteDouble(name, value);
}

void TSerializerRef::ReadDateTime(const std::string& name, TDateTime& value) {
  if (FTarget == nullptr) {
    TSerializer::ReadDateTime(name, value);
    return;
  }
  FTarget->ReadDateTime(name, value);
}

void TSerializerRef::WriteDateTime(const std::string& name, TDateTime value) {
  if (FTarget == nullptr) {
    TSerializer::WriteDateTime(name, value);
    return;
  }
  FTarget->WriteDateTime(name, value);
}

// Date, time and date-time share the type TDateTime, so the method chosen is what tells the target
// which is meant. Forwarding to the wrong one of the three would still compile.
void TSerializerRef::ReadDate(const std::string& name, TDateTime& value) {
  if (FTarget == nullptr) {
    TSerializer::ReadDate(name, value);
    return;
  }
  FTarget->ReadDate(name, value);
}

void TSerializerRef::WriteDate(const std::string& name, TDateTime value) {
  if (FTarget == nullptr) {
    TSerializer::WriteDate(name, value);
    return;
  }
  FTarget->WriteDate(name, value);
}

void TSerializerRef::ReadTime(const std::string& name, TDateTime& value) {
  if (FTarget == nullptr) {
    TSerializer::ReadTime(name, value);
    return;
  }
  FTarget->ReadTime(name, value);
}

void TSerializerRef::WriteTime(const std::string& name, TDateTime value) {
  if (FTarget == nullptr) {
    TSerializer::WriteTime(name, value);
    return;
  }
  FTarget->WriteTime(name, value);
}

// `names` is passed on uninterpreted, and the byte is not checked against it here.
void TSerializerRef::ReadEnum(const std::string& name, std::uint8_t& value,
                              const std::string& names) {
  if (FTarget == nullptr) {
    TSerializer::ReadEnum(name, value, names);
    return;
  }
  FTarget->ReadEnum(name, value, names);
}

void TSerializerRef::WriteEnum(const std::string& name, std::uint8_t value,
                               const std::string& names) {
  if (FTarget == nullptr) {
    TSerializer::WriteEnum(name, value, names);
    return;
  }
  FTarget->WriteEnum(name, value, names);
}

// Must not be routed through ReadInteger, whose 32 bits end at 2147483647.
void TSerializerRef::ReadInt64(const std::string& name, std::int64_t& value) {
  if (FTarget == nullptr) {
    TSerializer::ReadInt64(name, value);
    return;
  }
  FTarget->ReadInt64(name, value);
}

void TSerializerRef::WriteInt64(const std::string& name, std::int64_t value) {
  if (FTarget == nullptr) {
    TSerializer::WriteInt64(name, value);
    return;
  }
  FTarget->WriteInt64(name, value);
}

void TSerializerRef::ReadCurrency(const std::string& name, TCurrency& value) {
  if (FTarget == nullptr) {
    TSerializer::ReadCurrency(name, value);
    return;
  }
  FTarget->ReadCurrency(name, value);
}

void TSerializerRef::WriteCurrency(const std::string& name, TCurrency value) {
  if (FTarget == nullptr) {
    TSerializer::WriteCurrency(name, value);
    return;
  }
  FTarget->WriteCurrency(name, value);
}

// A TXMLElement target lets the record read itself from the child element, so the record's own
// field reads go to that child and do not pass through this object again.
void TSerializerRef::ReadObject(const std::string& name, TSerializable* record) {
  if (FTarget == nullptr) {
    TSerializer::ReadObject(name, record);
    return;
  }
  FTarget->ReadObject(name, record);
}

void TSerializerRef::WriteObject(const std::string& name, TSerializable* record) {
  if (FTarget == nullptr) {
    TSerializer::WriteObject(name, record);
    return;
  }
  FTarget->WriteObject(name, record);
}

// Ownership of the new object moves through to the caller. The result can be nullptr, for instance
// when a TXMLElement target has no such child.
TOwned<TSerializable> TSerializerRef::ReadPolyObject(const std::string& name,
                                                     const TSerializableClass* base_class) {
  if (FTarget == nullptr)
    return TSerializer::ReadPolyObject(name, base_class);
  return FTarget->ReadPolyObject(name, base_class);
}

void TSerializerRef::WritePolyObject(const std::string& name, TSerializable* record) {
  if (FTarget == nullptr) {
    TSerializer::WritePolyObject(name, record);
    return;
  }
  FTarget->WritePolyObject(name, record);
}

// Not interchangeable with WriteList. For three items under "Tag", a TXMLElement target makes one
// "Tag" child holding three "item" children here, but three "Tag" children in WriteList.
void TSerializerRef::WriteEncodedArray(const std::string& name, TAbstractList* list) {
  if (FTarget == nullptr) {
    TSerializer::WriteEncodedArray(name, list);
    return;
  }
  FTarget->WriteEncodedArray(name, list);
}

// The list is not cleared here. A TXMLElement target does that itself, even when the child is
// absent, so old contents do not survive a read that finds nothing.
void TSerializerRef::ReadEncodedArray(const std::string& name, TAbstractList* list) {
  if (FTarget == nullptr) {
    TSerializer::ReadEncodedArray(name, list);
    return;
  }
  FTarget->ReadEncodedArray(name, list);
}

// With a TXMLElement target the items already in a list of objects are freed before the new ones
// are read, so pointers to them must not be kept across this call.
void TSerializerRef::ReadList(const std::string& name, TAbstractList* list) {
  if (FTarget == nullptr) {
    TSerializer::ReadList(name, list);
    return;
  }
  FTarget->ReadList(name, list);
}

void TSerializerRef::WriteList(const std::string& name, TAbstractList* list) {
  if (FTarget == nullptr) {
    TSerializer::WriteList(name, list);
    return;
  }
  FTarget->WriteList(name, list);
}

// The list can end up shorter than the number of matching children, since a TXMLElement target
// skips those whose class is unknown or does not fit the list.
void TSerializerRef::ReadPolyList(const std::string& name, TAbstractList* list) {
  if (FTarget == nullptr) {
    TSerializer::ReadPolyList(name, list);
    return;
  }
  FTarget->ReadPolyList(name, list);
}

void TSerializerRef::WritePolyList(const std::string& name, TAbstractList* list) {
  if (FTarget == nullptr) {
    TSerializer::WritePolyList(name, list);
    return;
  }
  FTarget->WritePolyList(name, list);
}

void TSerializerRef::ReadStrings(const std::string& name, StringList* strings) {
  if (FTarget == nullptr) {
    TSerializer::ReadStrings(name, strings);
    return;
  }
  FTarget->ReadStrings(name, strings);
}

void TSerializerRef::WriteStrings(const std::string& name, StringList* strings) {
  if (FTarget == nullptr) {
    TSerializer::WriteStrings(name, strings);
    return;
  }
  FTarget->WriteStrings(name, strings);
}

// Pairs with ReadEncodedStrings. On a TXMLElement target, ReadStrings would see the single wrapper
// child and not the strings inside it.
void TSerializerRef::WriteEncodedStrings(const std::string& name, StringList* strings) {
  if (FTarget == nullptr) {
    TSerializer::WriteEncodedStrings(name, strings);
    return;
  }
  FTarget->WriteEncodedStrings(name, strings);
}

void TSerializerRef::ReadEncodedStrings(const std::string& name, StringList* strings) {
  if (FTarget == nullptr) {
    TSerializer::ReadEncodedStrings(name, strings);
    return;
  }
  FTarget->ReadEncodedStrings(name, strings);
}

// Takes no name because it concerns the target's whole set of children. A TXMLElement target
// replaces what `names` held before.
void TSerializerRef::ReadNames(StringList* names) {
  if (FTarget == nullptr) {
    TSerializer::ReadNames(names);
    return;
  }
  FTarget->ReadNames(names);
}

void TSerializerRef::ReadNamesAndValues(StringList* names_and_values) {
  if (FTarget == nullptr) {
    TSerializer::ReadNamesAndValues(names_and_values);
    return;
  }
  FTarget->ReadNamesAndValues(names_and_values);
}

}  // namespace qoro
