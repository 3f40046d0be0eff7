// One row of data of a query result, as the query objects' unit carries
// it. Its cells are not part of its wire form.
#pragma once

#include "data/query_object.h"
#include "rpc/typed_list.h"

namespace qoro {

class TLINQDataRow : public TLINQSerializable {
  QORO_SERIALIZABLE(TLINQDataRow, TLINQSerializable)

  // The row's cells as texts (property Cells); made with the row.
  TOwned<StringList> FCells;
  StringList& Cells() { return *FCells; }

  void AutoInitialize() override;
};

}  // namespace qoro
