// The runtime's fixed-form number texts, shared by Format and FloatToStr.
// Rounding is decimal and half away from zero on the value's shortest
// faithful (17 significant digit) decimal form, so 0.125 with two decimals
// is "0.13". Decimal separator ".", thousands separator ",".
// Infinity and NaN are written "INF", "-INF" and "NAN". Thread-safe.
#pragma once

#include <string>

namespace qoro {

// "-ddd.ddd" with exactly `decimals` digits after the point (none and no
// point when 0); with `thousands`, groups of three digits are separated
// by ",".
std::string FloatToFixed(double v, int decimals, bool thousands);

// "-d.ddd...E+ddd": `digits` significant digits in all, an exponent of at
// least three digits, always signed.
std::string FloatToExponent(double v, int digits);

// The shorter form with up to `digits` significant digits: fixed when the
// value has no more than `digits` digits before the point and is at least
// 0.0001 in size, otherwise "d.dddE<exponent>" with the exponent in as few
// digits as it needs and signed only when negative ("1E20", "1.5E-10").
// Trailing zeros are dropped.
std::string FloatToGeneral(double v, int digits);

}  // namespace qoro
