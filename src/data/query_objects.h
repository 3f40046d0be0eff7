// The unit of the query objects: every class of query_object.h, and their
// registration with the serializer registry.
#pragma once

#include "data/query_data_row.h"
#include "data/query_expression.h"
#include "data/query_field.h"
#include "data/query_object.h"
#include "data/query_operator.h"
#include "data/query_reference.h"
#include "data/query_select.h"
#include "data/query_table.h"

namespace qoro {

// Registers the query object classes with the serializer registry under
// their class names: "TLINQDataRow", "TQueryOrderBy", "TQueryField",
// "TSQLObject", "TQueryOperator", "TQueryReference", "TQueryExpression",
// "TQueryTable", "TQueryJoin", "TQuerySelect". Called during library
// initialisation, before requests; a second call changes nothing. (The
// unit's stub "_SystemLinqObjects", without operations, is registered with
// the framework's own stubs: rpc/system_web_methods.h.)
void RegisterQueryObjects();

}  // namespace qoro
