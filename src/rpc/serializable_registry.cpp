/*
 * Keeps one flat vector of name and class pairs, which both lookups scan from the front, by name
 * text in one direction and by class address in the other. The vector is a function-local static,
 * so it exists before the first registration whatever the initialisation order.
 */
#include "rpc/serializable_registry.h"

namespace qoro {

std::vector<TSerializableRegistration>& SerializableClasses() {
  static std::vector<TSerializableRegistration> registrations;
  return registrations;
}

void RegisterSerializable(const std::string& external_name, const TSerializableClass& cls) {
  // Stores only the address, so the class object must outlive its entry.
  SerializableClasses().push_back(TSerializableRegistration{external_name, &cls});
}

const TSerializableClass* FindRegisteredSerializable(const std::string& external_name,
                                                     const TSerializableClass* base_class) {
  for (const TSerializableRegistration& registration : SerializableClasses()) {
    if (registration.ExternalName == external_name)
      return registration._class;
  }
  return base_class;
}

std::string FindRegisteredExternalName(const TSerializable* object) {
  if (object == nullptr)
    return std::string();
  const TSerializableClass* cls = &object->ClassType();
  for (const TSerializableRegistration& registration : SerializableClasses()) {
    if (registration._class == cls)
      return registration.ExternalName;
  }
  return std::string();
}

void UnregisterSerializables() {
  SerializableClasses().clear();
  SerializableClasses().shrink_to_fit();
}

}  // namespace qoro
