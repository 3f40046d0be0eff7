/*
 * Converts between typed field values and wire text, and gives the abstract serializer its default
 * behaviour. A scalar read fetches text through the virtual ReadString into an empty local string,
 * then handles empty text, the absent marker and parsing in that order; a scalar write formats the
 * value and passes it to WriteString. Dates, times and currency go through the local parsers,
 * which report failure as nullopt or 0, and the public functions turn what is left into 0. Text
 * output, records and lists are empty defaults for concrete serializers to replace.
 */
#include "rpc/serializer.h"

#include <cstdio>
#include <limits>
#include <optional>
#include <string_view>

#include "runtime/strings.h"

namespace qoro {
namespace {

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// A whole decimal number with an optional sign and nothing else.
std::optional<int> ParseWholeNumber(std::string_view text) {
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-'))
    negative = text[i++] == '-';
  // Rejects empty text and a lone sign, so a missing date or time part counts as a failure and not
  // as 0.
  if (i == text.size())
    return std::nullopt;
  long long value = 0;
  for (; i < text.size(); ++i) {
    if (!IsDigit(text[i]))
      return std::nullopt;
    value = value * 10 + (text[i] - '0');
    // Checking after each digit keeps the long long far from overflow however long the text is.
    // The limit applies to the magnitude, so the accepted range is symmetric and -2147483648 is
    // rejected.
    if (value > std::numeric_limits<int>::max())
      return std::nullopt;
  }
  return static_cast<int>(negative ? -value : value);
}

// Cuts `text` at the first `separator`: returns the part before it and
// leaves the part after it (empty when there is no separator).
std::string_view CutAt(std::string_view& text, char separator) {
  std::size_t pos = text.find(separator);
  // With no separator `pos` is npos and substr takes the whole text. The head must be taken before
  // `text` is overwritten.
  std::string_view head = text.substr(0, pos);
  text = pos == std::string_view::npos ? std::string_view() : text.substr(pos + 1);
  return head;
}

// The date parser: "yyyy-mm-dd" before the first "T". An empty date part or
// an invalid date gives the current local date and time; a part that is not
// a number is a failure (nullopt).
std::optional<TDateTime> ParseWireDate(std::string_view text) {
  std::string_view date = text.substr(0, text.find('T'));
  if (date.empty())
    return Now();
  // The three statements depend on their order, because each cut shortens `date`. "2024-03-15"
  // gives 2024 and leaves "03-15", then gives 3 and leaves "15" for the day. A fourth part would
  // stay in the day text and make it fail.
  std::optional<int> year = ParseWholeNumber(CutAt(date, '-'));
  std::optional<int> month = ParseWholeNumber(CutAt(date, '-'));
  std::optional<int> day = ParseWholeNumber(date);
  if (!year || !month || !day)
    return std::nullopt;
  TDateTime result = 0;
  if (!TryEncodeDate(*year, *month, *day, result))
    return Now();
  return result;
}

// The time parser: "hh:nn:ss" with an optional fraction of a second after
// "."; only the first three digits of the fraction count, anything after the
// digits is ignored. Empty text and invalid times give 0.
TDateTime ParseWireTime(std::string_view text) {
  if (text.empty())
    return 0;
  std::optional<int> hour = ParseWholeNumber(CutAt(text, ':'));
  std::optional<int> minute = ParseWholeNumber(CutAt(text, ':'));
  // The seconds end at "." or "Z", or at the end of the text when neither is present.
  std::size_t end = text.find_first_of(".Z");
  std::optional<int> second = ParseWholeNumber(text.substr(0, end));
  int msec = 0;
  if (end != std::string_view::npos && text[end] == '.') {
    std::string_view fraction = text.substr(end + 1);
    // Builds exactly three digits so that the result is in milliseconds: ".5" gives 5, 50, 500.
    // Emptying `fraction` at the first non-digit stops later digits from counting, so ".1x9" gives
    // 100 and not 109.
    for (int digit = 0; digit < 3; ++digit) {
      int value = 0;
      if (static_cast<std::size_t>(digit) < fraction.size() && IsDigit(fraction[digit])) {
        value = fraction[digit] - '0';
      } else {
        fraction = std::string_view();  // fewer digits: pad with zeros
      }
      msec = msec * 10 + value;
    }
  }
  TDateTime result = 0;
  if (!hour || !minute || !second || !TryEncodeTime(*hour, *minute, *second, msec, result)) {
    return 0;
  }
  return result;
}

// The date-time parser: a time when the part before the first "T" has no
// "-", a date when nothing follows the "T", else the date plus the time.
std::optional<TDateTime> ParseWireDateTime(std::string_view text) {
  std::size_t t = text.find('T');
  std::string_view before = text.substr(0, t);
  std::string_view after = t == std::string_view::npos ? std::string_view() : text.substr(t + 1);
  if (before.find('-') == std::string_view::npos)
    return ParseWireTime(before);
  // The whole text can be passed on because ParseWireDate itself stops at the "T".
  if (after.empty())
    return ParseWireDate(text);
  std::optional<TDateTime> date = ParseWireDate(before);
  if (!date)
    return std::nullopt;
  // A bad time adds 0 and leaves the date alone, whereas a date part that is not numeric has
  // already failed the whole value.
  return *date + ParseWireTime(after);
}

// Decimal fixed point with four decimals; excess decimals round half to even.
std::optional<std::int64_t> ParseCurrency(std::string_view text) {
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-'))
    negative = text[i++] == '-';
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  std::int64_t scaled = 0;
  // Appends one decimal digit; false on overflow.
  auto append = [&scaled](int digit) {
    // Tests before multiplying, since signed overflow is undefined. Passing the test guarantees
    // that scaled * 10 + digit is at most kMax.
    if (scaled > (kMax - digit) / 10)
      return false;
    scaled = scaled * 10 + digit;
    return true;
  };
  int digits = 0;
  for (; i < text.size() && IsDigit(text[i]); ++i, ++digits) {
    if (!append(text[i] - '0'))
      return std::nullopt;
  }
  int decimals = 0;
  bool round_up = false;
  if (i < text.size() && text[i] == '.') {
    ++i;
    // The value 0 means that no digit has been cut yet. A cut '0' is a different character and so
    // counts as the first one.
    char first_cut = 0;
    bool rest_nonzero = false;
    for (; i < text.size() && IsDigit(text[i]); ++i, ++digits) {
      if (decimals < 4) {
        if (!append(text[i] - '0'))
          return std::nullopt;
        ++decimals;
      } else if (first_cut == 0) {
        first_cut = text[i];
      } else if (text[i] != '0') {
        rest_nonzero = true;
      }
    }
    // Rounds on the cut digits, with `scaled` still holding the four kept decimals. "1.00005" is
    // an exact tie on even 10000 and stays; "1.00015" is a tie on odd 10001 and becomes 10002;
    // "1.000051" is above the tie and becomes 10001.
    round_up = first_cut > '5' || (first_cut == '5' && (rest_nonzero || scaled % 2 != 0));
  }
  // At least one digit is needed on either side of the point, so "5." and ".5" pass but "." and
  // "-" do not. Any trailing text, blanks included, is a failure.
  if (digits == 0 || i != text.size())
    return std::nullopt;
  // Pads to the fixed scale: "12.5" arrives as 125 with one decimal and leaves as 125000.
  for (; decimals < 4; ++decimals) {
    if (!append(0))
      return std::nullopt;
  }
  if (round_up) {
    if (scaled == kMax)
      return std::nullopt;
    ++scaled;
  }
  // The magnitude never exceeds kMax, so the negation cannot overflow.
  return negative ? -scaled : scaled;
}

std::string CurrencyToString(std::int64_t scaled) {
  const bool negative = scaled < 0;
  // Work on the magnitude as unsigned so that INT64_MIN is representable.
  std::uint64_t magnitude =
      negative ? 0 - static_cast<std::uint64_t>(scaled) : static_cast<std::uint64_t>(scaled);
  std::string text = std::to_string(magnitude / 10000);
  // Adding 10000 and dropping the leading "1" keeps the zeros after the point. For 10050 the
  // remainder 50 becomes "10050", then "0050", and the loop below trims it to "005", giving
  // "1.005".
  std::string fraction = std::to_string(10000 + magnitude % 10000).substr(1);
  while (!fraction.empty() && fraction.back() == '0')
    fraction.pop_back();
  if (!fraction.empty())
    text += "." + fraction;
  return negative ? "-" + text : text;
}

}  // namespace

std::string DateTimeToWireString(int format, TDateTime value) {
  // Must come before decoding, because 0 is the absent marker for all three formats.
  if (value == 0)
    return NilString;
  int year, month, day, hour, minute, second, msec;
  DecodeDateTime(value, year, month, day, hour, minute, second, msec);
  char buffer[64];
  switch (format) {
    case dfDate:
      // The closing "T" lets ParseWireDateTime recognise the text as a date with no time, while
      // ParseWireDate simply cuts it off.
      std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT", year, month, day);
      break;
    case dfTime:
      std::snprintf(buffer, sizeof buffer, "%02d:%02d:%02d.%03dZ", hour, minute, second, msec);
      break;
    default:
      std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", year, month, day,
                    hour, minute, second, msec);
      break;
  }
  return buffer;
}

TDateTime WireStringToDateTime(const std::string& text, int format) {
  if (text == NilString)
    return 0;
  try {
    std::optional<TDateTime> result;
    switch (format) {
      case dfDate:
        result = ParseWireDate(text);
        break;
      case dfTime:
        result = ParseWireTime(text);
        break;
      default:
        result = ParseWireDateTime(text);
        break;
    }
    // A nullopt from the date parsers becomes 0 here, the same value as an absent date.
    return result.value_or(0);
  } catch (...) {
    return 0;  // conversions of wire texts never raise
  }
}

std::string Head(const std::string& text) {
  return HeadCh(text, ' ');
}

std::string HeadCh(const std::string& text, char separator) {
  return text.substr(0, text.find(separator));
}

std::string Parse(std::string& text) {
  std::size_t pos = text.find(' ');
  std::string head = text.substr(0, pos);
  // Only one blank is removed. "a  b" leaves " b", so the next call returns an empty head.
  text = pos == std::string::npos ? std::string() : text.substr(pos + 1);
  return head;
}

std::string GetShortName(const std::string& name) {
  // Taking the head first keeps a colon inside the attributes from being mistaken for a prefix:
  // `Id xsi:type="x"` gives "Id".
  std::string head = Head(name);
  std::size_t colon = head.find(':');
  return colon == std::string::npos ? head : head.substr(colon + 1);
}

std::string Blanks(int n) {
  // A negative count cast to size_t would ask for an enormous string, hence the test.
  return n > 0 ? std::string(static_cast<std::size_t>(n), ' ') : std::string();
}

bool NameMatches(const std::string& lookup_name, const std::string& element_name) {
  std::string head = Head(lookup_name);
  // The prefix in the lookup decides how strict the match is: "soap:Body" does not find a plain
  // "Body", but "Body" finds both.
  if (head.find(':') != std::string::npos)
    return head == Head(element_name);
  return head == GetShortName(element_name);
}

std::string TSerializer::StartTag(const std::string& name) const {
  return ShortXMLTag ? Head(name) : name;
}

void TSerializer::Put(const std::string&) {}
void TSerializer::PutLn(const std::string&) {}
void TSerializer::Get(std::string&) {}
void TSerializer::GetLn(std::string&) {}
bool TSerializer::GetLine(std::string&) {
  return true;
}
bool TSerializer::PutLine(const std::string&) {
  return false;
}
bool TSerializer::Write(const std::string&) {
  return false;
}
void TSerializer::ParseError(const std::string&) {}
void TSerializer::Flush() {}

std::string TSerializer::DTtoStr(int format, TDateTime value) {
  return DateTimeToWireString(format, value);
}

TDateTime TSerializer::StrtoDT(const std::string& text, int format) {
  return WireStringToDateTime(text, format);
}

bool TSerializer::ChildExist(const std::string&) {
  return true;
}

// Leaves the output untouched. The scalar reads pass in a fresh string, so they see this as empty
// text.
void TSerializer::ReadString(const std::string&, std::string&) {}
void TSerializer::WriteString(const std::string&, const std::string&) {}

void TSerializer::ReadInteger(const std::string& name, std::int32_t& value) {
  std::string text;
  ReadString(name, text);
  if (text.empty())
    return;
  value = text == NilString ? NilInteger : StrToIntDef(text, 0);
}

void TSerializer::WriteInteger(const std::string& name, std::int32_t value) {
  // The marker is INT32_MIN, so that number cannot be sent as an ordinary value.
  WriteString(name, value == NilInteger ? NilString : IntToStr(value));
}

void TSerializer::ReadBoolean(const std::string& name, TBooleanByte& value) {
  std::string text;
  ReadString(name, text);
  if (text.empty())
    return;
  // The marker has to be tested first, or it would be read as false.
  if (text == NilString) {
    value = NilBoolean;
  } else {
    value = (text == "true" || text == "1") ? 1 : 0;
  }
}

void TSerializer::WriteBoolean(const std::string& name, TBooleanByte value) {
  // The marker is nonzero, so without this test it would be written as "true".
  if (value == NilBoolean) {
    WriteString(name, NilString);
  } else {
    WriteString(name, value != 0 ? "true" : "false");
  }
}

void TSerializer::ReadFloat(const std::string& name, float& value) {
  std::string text;
  ReadString(name, text);
  if (text.empty())
    return;
  if (text == NilString) {
    value = NilRealSingle;
    return;
  }
  double parsed = 0;
  value = TryStrToFloat(text, parsed) ? static_cast<float>(parsed) : 0.0f;
}

void TSerializer::WriteFloat(const std::string& name, float value) {
  // Exact comparison works because the marker is itself a float constant and is assigned unchanged
  // by ReadFloat.
  WriteString(name, value == NilRealSingle ? NilString : FloatToStr(value));
}

void TSerializer::ReadDouble(const std::string& name, double& value) {
  std::string text;
  ReadString(name, text);
  if (text.empty())
    return;
  if (text == NilString) {
    value = NilReal;
    return;
  }
  double parsed = 0;
  value = TryStrToFloat(text, parsed) ? parsed : 0.0;
}

void TSerializer::WriteDouble(const std::string& name, double value) {
  static const std::string nil_text = FloatToStr(NilReal);
  std::string text = FloatToStr(value);
  // Compares formatted texts and not the doubles, so a value that prints the same as NilReal is
  // also written as absent.
  WriteString(name, text == nil_text ? NilString : text);
}

void TSerializer::ReadDateTime(const std::string& name, TDateTime& value) {
  std::string text;
  ReadString(name, text);
  // Unlike the numeric reads, empty text overwrites the old value with 0. Parsing goes through the
  // virtual StrtoDT, so one override changes ReadDateTime, ReadDate and ReadTime together.
  value = text.empty() ? 0 : StrtoDT(text, dfDateTime);
}

void TSerializer::WriteDateTime(const std::string& name, TDateTime value) {
  WriteString(name, DTtoStr(dfDateTime, value));
}

void TSerializer::ReadDate(const std::string& name, TDateTime& value) {
  std::string text;
  ReadString(name, text);
  value = text.empty() ? 0 : StrtoDT(text, dfDate);
}

void TSerializer::WriteDate(const std::string& name, TDateTime value) {
  WriteString(name, DTtoStr(dfDate, value));
}

void TSerializer::ReadTime(const std::string& name, TDateTime& value) {
  std::string text;
  ReadString(name, text);
  value = text.empty() ? 0 : StrtoDT(text, dfTime);
}

void TSerializer::WriteTime(const std::string& name, TDateTime value) {
  WriteString(name, DTtoStr(dfTime, value));
}

void TSerializer::ReadEnum(const std::string& name, std::uint8_t& value, const std::string& names) {
  std::string text;
  ReadString(name, text);
  if (text.empty())
    return;
  std::vector<std::string> values = SplitString(names, '|');
  // Set before the search so that an unknown name ends as ordinal 0. With
  // "osAscending|osDescending", the text "osDescending" gives 1. The bound of 255 keeps the index
  // within the byte.
  value = 0;
  for (std::size_t i = 0; i < values.size() && i <= 255; ++i) {
    if (values[i] == text) {
      value = static_cast<std::uint8_t>(i);
      return;
    }
  }
}

void TSerializer::WriteEnum(const std::string& name, std::uint8_t value, const std::string& names) {
  std::vector<std::string> values = SplitString(names, '|');
  // `names` must yield at least one entry, because back() needs a non-empty vector. With two
  // names, ordinal 7 writes the second.
  WriteString(name, value < values.size() ? values[value] : values.back());
}

void TSerializer::ReadInt64(const std::string& name, std::int64_t& value) {
  std::string text;
  ReadString(name, text);
  if (text.empty())
    return;
  value = StrToInt64Def(text, 0);
}

// This type has no absent marker, so every value is written as a number.
void TSerializer::WriteInt64(const std::string& name, std::int64_t value) {
  WriteString(name, IntToStr(value));
}

void TSerializer::ReadCurrency(const std::string& name, TCurrency& value) {
  std::string text;
  ReadString(name, text);
  if (text.empty())
    return;
  // The parser accepts no blanks, so they are trimmed first. NilString contains no valid amount
  // and therefore reads as 0.
  value = TCurrency::FromScaled(ParseCurrency(Trim(text)).value_or(0));
}

void TSerializer::WriteCurrency(const std::string& name, TCurrency value) {
  WriteString(name, CurrencyToString(value.Scaled));
}

// The structured operations have no fallback through ReadString and WriteString, so a serializer
// that carries records or lists must override them.
void TSerializer::ReadObject(const std::string&, TSerializable*) {}
void TSerializer::WriteObject(const std::string&, TSerializable*) {}
TOwned<TSerializable> TSerializer::ReadPolyObject(const std::string&, const TSerializableClass*) {
  return nullptr;
}
void TSerializer::WritePolyObject(const std::string&, TSerializable*) {}
void TSerializer::WriteEncodedArray(const std::string&, TAbstractList*) {}
void TSerializer::ReadEncodedArray(const std::string&, TAbstractList*) {}
void TSerializer::ReadList(const std::string&, TAbstractList*) {}
void TSerializer::WriteList(const std::string&, TAbstractList*) {}
void TSerializer::ReadPolyList(const std::string&, TAbstractList*) {}
void TSerializer::WritePolyList(const std::string&, TAbstractList*) {}
void TSerializer::ReadStrings(const std::string&, StringList*) {}
void TSerializer::WriteStrings(const std::string&, StringList*) {}
void TSerializer::WriteEncodedStrings(const std::string&, StringList*) {}
void TSerializer::ReadEncodedStrings(const std::string&, StringList*) {}
void TSerializer::ReadNames(StringList*) {}
void TSerializer::ReadNamesAndValues(StringList*) {}

}  // namespace qoro
