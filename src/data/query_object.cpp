/*
 * Hands JSON reading and copying to helpers that walk an object's field list.
 */
#include "data/query_object.h"

namespace qoro {

void TLINQSerializable::DeSerializeJSON(const TJSONObject& object) {
  ReadJSONFields(*this, object, jrMissingKeeps);
}

void TLINQSerializable::CopyTo(TLINQSerializable& target) const {
  CopyFields(*this, target);
}

}  // namespace qoro
