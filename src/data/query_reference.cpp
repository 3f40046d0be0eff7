#include "data/query_reference.h"

#include <cmath>

#include "runtime/exceptions.h"
#include "runtime/float_text.h"
#include "runtime/format.h"

namespace qoro {

namespace {

// Doubles every character of `special` in `text`.
std::string Doubled(const std::string& text, const std::string& special) {
  std::string out;
  out.reserve(text.size() + 2);
  for (char c : text) {
    out += c;
    if (special.find(c) != std::string::npos)
      out += c;
  }
  return out;
}

// A number of the SQL text, rendered from its value and never copied from
// text: a string that does not read as a number (as an integer unless
// ADouble), or a number that SQL cannot write (infinite, not a number),
// raises EConvertError. NULL renders as nothing.
std::string NumberText(const TDBValue& AValue, bool ADouble) {
  if (DBValueIsNull(AValue))
    return "";
  if (!ADouble)
    return std::to_string(DBValueToInt64(AValue));
  const double number = DBValueToDouble(AValue);
  if (!std::isfinite(number))
    throw EConvertError(
        FormatV("'%s' is not a valid floating point value", DBValueToString(AValue)));
  return DBValueToString(number);
}

// The MySQL format that reads the layout "dd.mm.yyyy hh:nn:ss".
const char* const cMySqlDateTimeFormat = "%d.%m.%Y %H:%i:%s";

}  // namespace

void TQueryReference::AutoInitialize() {
  TSQLObject::AutoInitialize();
  Parameters = New<TSQLObjectList>(&TSQLObject::StaticClass(), true);
}

std::string TQueryReference::ToSQL() const {
  switch (Kind) {
    case rkStringLiteral:
      // MySQL reads a backslash in a literal as an escape: doubled too, so
      // that no value can end the literal early.
      return "'" + Doubled(DBValueToString(Value), "'\\") + "'";
    case rkInteger:
      return NumberText(Value, false);
    case rkDouble:
      return NumberText(Value, true);
    case rkDateTime: {
      const std::string text = FormatDateTime("dd.mm.yyyy hh:nn:ss", DBValueToDateTime(Value));
      return "STR_TO_DATE('" + text + "', '" + cMySqlDateTimeFormat + "')";
    }
    case rkIdentifier: {
      const std::string name = DBValueToString(Value);
      if (Parameters->Count() == 0)
        return name;
      std::string list;
      for (int i = 0; i < Parameters->Count(); ++i) {
        const TSQLObject* parameter = Parameters->GetItems(i);
        list += (i == 0 ? " " : ", ") + (parameter ? parameter->ToSQL() : std::string());
      }
      return name + "(" + list + ")";
    }
  }
  throw Exception(FormatV("Unknown reference kind: %d", static_cast<std::int64_t>(Kind)));
}

std::optional<std::string> TQueryReference::ValueText() const {
  if (DBValueIsNull(Value))
    return std::nullopt;
  if (const auto* d = std::get_if<double>(&Value))
    return FloatToGeneral(*d, 17);  // exact, unlike the 15 digits of the SQL text
  return DBValueToString(Value);
}

void TQueryReference::SetValueText(std::optional<std::string> text) {
  if (!text) {
    Value = std::monostate{};
    return;
  }
  Value = *text;
  try {
    switch (Kind) {
      case rkInteger:
        Value = DBValueToInt64(*text);
        break;
      case rkDouble:
        Value = DBValueToDouble(*text);
        break;
      case rkDateTime:
        Value = TDBDateTime{DBValueToDateTime(*text)};
        break;
      default:
        break;
    }
  } catch (const EConvertError&) {
    // Kept as the text: rendering reports what does not fit.
  }
}

void TQueryReference::VisitFields(TFieldVisitor& v) {
  TSQLObject::VisitFields(v);
  v.String("Qualifier", Qualifier);
  v.Enumeration("Kind", Kind, cQueryReferenceKindNames);
  v.List("Parameters", Parameters.get(), lfPolymorphic);
  v.Text("Value", {[this] { return ValueText(); }, [this](auto text) { SetValueText(text); }});
}

}  // namespace qoro
