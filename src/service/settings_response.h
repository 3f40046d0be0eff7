// The settings response records. They are registered with the serializer
// registry under the name "SettingsResponse"; no operation of the event
// service takes or returns them.
//
// Each field is written and read in the order below, each element carrying
// its XML schema type:
//   TBaseResponse      ErrorMessage  xsd:string   Success   xsd:boolean
//   TSettingsResponse  InstanceId    xsd:string   Tags      ArrayOfTag (owned)
//   TArrayOfTag        Tag           Tag          (a list of TTag, written as a list)
//   TTag               Name          xsd:string   Value     xsd:string
// Fresh string fields hold NilString. The JSON form has the same members in
// the same order.
//
// Not synchronized; a record belongs to one thread at a time.
#pragma once

#include <string>

#include "rpc/serializable.h"
#include "rpc/serializer.h"
#include "rpc/typed_list.h"

namespace qoro {

class TBaseResponse : public TSerializable {
  QORO_SERIALIZABLE(TBaseResponse, TSerializable)

  std::string ErrorMessage = NilString;
  TBooleanByte Success = 0;

  void VisitFields(TFieldVisitor& v) override;
};

class TTag : public TSerializable {
  QORO_SERIALIZABLE(TTag, TSerializable)

  std::string Name = NilString;
  std::string Value = NilString;

  void VisitFields(TFieldVisitor& v) override;
};

QORO_OBJECT_LIST(TTagList, TTag, "_TTagList");

class TArrayOfTag : public TSerializable {
  QORO_SERIALIZABLE(TArrayOfTag, TSerializable)

  // The tags, owned (made in AutoInitialize, freed with the record).
  TOwned<TTagList> Tag;

  void AutoInitialize() override;
  void AutoFinalize() override;
  void VisitFields(TFieldVisitor& v) override;
};

class TSettingsResponse : public TBaseResponse {
  QORO_SERIALIZABLE(TSettingsResponse, TBaseResponse)

  std::string InstanceId = NilString;
  // Owned (made in AutoInitialize, freed with the record).
  TOwned<TArrayOfTag> Tags;

  void AutoInitialize() override;
  void AutoFinalize() override;
  void VisitFields(TFieldVisitor& v) override;
};

// Registers TSettingsResponse under "SettingsResponse". Call once during
// library initialisation.
void RegisterSettingsResponse();

}  // namespace qoro
