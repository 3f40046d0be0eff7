// A value or a name in a query expression: a string literal, a number, a
// date-time, or an identifier (a column, or a function with parameters).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "data/db_value.h"
#include "data/query_object.h"

namespace qoro {

enum TQueryReferenceKind : std::uint8_t {
  rkStringLiteral = 0,
  rkInteger,
  rkDouble,
  rkDateTime,
  rkIdentifier,
};
inline constexpr int cQueryReferenceKindCount = 5;
inline constexpr char cQueryReferenceKindNames[] =
    "rkStringLiteral|rkInteger|rkDouble|rkDateTime|rkIdentifier";

// Wire: Qualifier (string), Kind (enumeration), Parameters (polymorphic
// list of TSQLObject), then Value as text when it is not empty (NULL): an
// integer or a number in its shortest exact form, a date-time as
// "yyyy-mm-dd hh:nn:ss.zzz", anything else as it is. Reading turns
// the text back into the type that Kind says (a text that does not fit
// keeps the text).
class TQueryReference : public TSQLObject {
  QORO_SERIALIZABLE(TQueryReference, TSQLObject)

  std::string Qualifier;  // travels on the wire; not rendered
  TQueryReferenceKind Kind = rkStringLiteral;
  TOwned<TSQLObjectList> Parameters;  // owned, with its items
  TDBValue Value;

  // By Kind:
  //   rkStringLiteral  the value as text between single quotes, every "'"
  //                    and "\" doubled ('O''Brien');
  //   rkInteger, rkDouble  the value as a number, written from the value
  //                    read as an integer or a double, never copied from
  //                    its text: text that is no such number ("0 OR 1=1"),
  //                    and a double that is infinite or not a number, raise
  //                    EConvertError; NULL writes nothing;
  //   rkDateTime       STR_TO_DATE('dd.mm.yyyy hh:nn:ss', '%d.%m.%Y %H:%i:%s');
  //   rkIdentifier     the value as text, followed, when there are
  //                    Parameters, by "(" + for each one "," (not before
  //                    the first) + " " + its SQL + ")": "COUNT( *)".
  // Any other kind raises Exception "Unknown reference kind: %d". A value
  // that does not convert raises EConvertError.
  std::string ToSQL() const override;

  void AutoInitialize() override;
  void VisitFields(TFieldVisitor& v) override;

 private:
  // The wire text of Value; nothing when it is NULL.
  std::optional<std::string> ValueText() const;
  // Value from its wire text, typed as Kind says; nothing: NULL.
  void SetValueText(std::optional<std::string> text);
};

}  // namespace qoro
