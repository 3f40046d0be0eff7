/*
 * Hands each record's fields to whatever visitor it is given, with overrides calling their base
 * first so that inherited fields lead. Records with children create them after the base's
 * initialisation and release them before its finalisation, in mirrored order.
 */
#include "service/settings_response.h"

#include "rpc/record_fields.h"
#include "rpc/serializable_registry.h"

namespace qoro {

void TBaseResponse::VisitFields(TFieldVisitor& v) {
  TSerializable::VisitFields(v);
  v.String({"ErrorMessage", "xsd:string"}, ErrorMessage);
  v.Boolean({"Success", "xsd:boolean"}, Success);
}

void TTag::VisitFields(TFieldVisitor& v) {
  TSerializable::VisitFields(v);
  v.String({"Name", "xsd:string"}, Name);
  v.String({"Value", "xsd:string"}, Value);
}

void TArrayOfTag::AutoInitialize() {
  TSerializable::AutoInitialize();
  Tag = New<TTagList>(&TTag::StaticClass(), true);
}

void TArrayOfTag::AutoFinalize() {
  Tag.reset();
  TSerializable::AutoFinalize();
}

void TArrayOfTag::VisitFields(TFieldVisitor& v) {
  TSerializable::VisitFields(v);
  // The visitor borrows the list through a plain pointer; ownership stays with Tag until
  // AutoFinalize resets it.
  v.List({"Tag", "Tag"}, Tag.get(), lfRepeated);
}

void TSettingsResponse::AutoInitialize() {
  TBaseResponse::AutoInitialize();
  Tags = New<TArrayOfTag>();
}

void TSettingsResponse::AutoFinalize() {
  Tags.reset();
  TBaseResponse::AutoFinalize();
}

void TSettingsResponse::VisitFields(TFieldVisitor& v) {
  // Yields the order ErrorMessage, Success, InstanceId, Tags; moving this call would reorder the
  // serialized members.
  TBaseResponse::VisitFields(v);
  v.String({"InstanceId", "xsd:string"}, InstanceId);
  v.Object({"Tags", "ArrayOfTag"}, Tags.get());
}

void RegisterSettingsResponse() {
  RegisterSerializable("SettingsResponse", TSettingsResponse::StaticClass());
}

}  // namespace qoro
