/*
 * Carries out the life cycle and class lookup of serializable objects and links their four read
 * and write operations to the field walkers. Those operations pass the object to a walker, which
 * calls back into its VisitFields, so a derived class changes its wire form by overriding that one
 * method.
 */
#include "rpc/serializable.h"

#include "rpc/record_fields.h"
#include "runtime/exceptions.h"

namespace qoro {

void TSerializableDeleter::operator()(TSerializable* object) const noexcept {
  if (object == nullptr)
    return;
  // Runs while the object is still whole, so the derived override is reached. This operator is
  // noexcept: an exception from here or from the handler ends the program.
  object->AutoFinalize();
  if (object->FOnDestroy && *object->FOnDestroy)
    (*object->FOnDestroy)(*object);
  delete object;
}

bool TSerializableClass::InheritsFrom(const TSerializableClass& base) const {
  // Compares addresses, not names, starting with the class itself, so a class inherits from
  // itself.
  for (const TSerializableClass* cls = this; cls != nullptr; cls = cls->parent_) {
    if (cls == &base)
      return true;
  }
  return false;
}

TOwned<TSerializable> TSerializableClass::Create() const {
  if (factory_ == nullptr)
    throw Exception("Cannot create an instance of " + name_);
  return factory_();
}

const TSerializableClass& TSerializable::StaticClass() {
  static const TSerializableClass cls("TSerializable", nullptr,
                                      serializable_detail::FactoryOf<TSerializable>());
  return cls;
}

const TSerializable::TDestroyNotify& TSerializable::OnDestroy() const {
  static const TDestroyNotify kNone;
  return FOnDestroy ? *FOnDestroy : kNone;
}

void TSerializable::SetOnDestroy(TDestroyNotify notify) {
  // An empty function releases the slot, so a held one is callable.
  if (notify) {
    FOnDestroy = std::make_unique<TDestroyNotify>(std::move(notify));
  } else {
    FOnDestroy.reset();
  }
}

void TSerializable::VisitFields(TFieldVisitor&) {}

void TSerializable::Serialize(TSerializer& serializer) {
  WriteXMLFields(*this, serializer);
}
void TSerializable::DeSerialize(TSerializer& serializer) {
  ReadXMLFields(*this, serializer);
}
void TSerializable::SerializeJSON(TJSONObject& object) {
  WriteJSONFields(*this, object);
}
void TSerializable::DeSerializeJSON(const TJSONObject& object) {
  ReadJSONFields(*this, object);
}

void RaiseInvalidOwnedCast(const TSerializable& object, const TSerializableClass& target) {
  throw EInvalidCast("Invalid class typecast: " + object.ClassName() + " is not " +
                     target.ClassName());
}

}  // namespace qoro
