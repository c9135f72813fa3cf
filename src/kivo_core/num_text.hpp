// The one number-to-text function of every text form: the shortest decimal
// that reads back to the same double, never in exponent notation.
#pragma once

#include <string>

namespace kivo_core {

// 2.0 -> "2", 0.5 -> "0.5", 1e-7 -> "0.0000001", 1e21 -> "1" and 21 zeros,
// -0.0 -> "-0", NaN -> "NaN", infinities -> "inf" and "-inf".
std::string number_text(double v);

// Appends number_text(v) to out without a temporary string.
void append_number_text(std::string& out, double v);

}  // namespace kivo_core
