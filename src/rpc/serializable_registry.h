// The registry of serializable classes: external (wire) type names mapped to
// class references. The XML serializer writes a registered name as the
// xsi:type of a polymorphic record and creates the registered class when it
// reads one back.
//
// Thread-safety: registrations are made during library initialisation and
// only read afterwards, without locks. Do not register while other threads
// look names up.
#pragma once

#include <string>
#include <vector>

#include "rpc/serializable.h"

namespace qoro {

struct TSerializableRegistration {
  std::string ExternalName;
  const TSerializableClass* _class = nullptr;
};

// The process-wide list of registrations in registration order, created on
// first use.
std::vector<TSerializableRegistration>& SerializableClasses();

// Appends a registration. A name registered twice keeps both entries;
// lookups find the first.
void RegisterSerializable(const std::string& external_name, const TSerializableClass& cls);

// The class of the first registration whose external name equals
// `external_name` exactly (case-sensitive); `base_class` when there is none.
const TSerializableClass* FindRegisteredSerializable(const std::string& external_name,
                                                     const TSerializableClass* base_class);

// The external name of the first registration whose class is exactly the
// object's class (subclasses do not match); empty for nullptr or an
// unregistered class.
std::string FindRegisteredExternalName(const TSerializable* object);

// Frees every registration (library unload).
void UnregisterSerializables();

}  // namespace qoro
