/*
 * Makes a data row's cell list and enters the query classes in the serializer registry, by whose
 * names the items of polymorphic lists are created.
 */
#include "data/query_objects.h"

#include "rpc/serializable_registry.h"

namespace qoro {

void TLINQDataRow::AutoInitialize() {
  TLINQSerializable::AutoInitialize();
  FCells = New<StringList>();
}

void RegisterQueryObjects() {
  // TQuerySelect is registered last, so its presence stands for the whole list; a class added
  // below it would not be covered by this test.
  if (FindRegisteredSerializable("TQuerySelect", nullptr) != nullptr)
    return;
  RegisterSerializable("TLINQDataRow", TLINQDataRow::StaticClass());
  RegisterSerializable("TQueryOrderBy", TQueryOrderBy::StaticClass());
  RegisterSerializable("TQueryField", TQueryField::StaticClass());
  RegisterSerializable("TSQLObject", TSQLObject::StaticClass());
  RegisterSerializable("TQueryOperator", TQueryOperator::StaticClass());
  RegisterSerializable("TQueryReference", TQueryReference::StaticClass());
  RegisterSerializable("TQueryExpression", TQueryExpression::StaticClass());
  RegisterSerializable("TQueryTable", TQueryTable::StaticClass());
  RegisterSerializable("TQueryJoin", TQueryJoin::StaticClass());
  RegisterSerializable("TQuerySelect", TQuerySelect::StaticClass());
}

}  // namespace qoro
