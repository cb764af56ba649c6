// The one way hw_sim reads a number from its command line.
#pragma once

#include <string>

namespace hwsim {

// text as a decimal number with up to decimals places (0 to 18), scaled by
// 10^decimals to a whole number (decimals 3: "1.5" is 1500), which must lie
// in min..max (both scaled).  The grammar is strict: an optional sign, one
// or more digits, then optionally a dot and one to decimals digits; no
// blanks, no exponent, no base prefix, nothing after.  False, with scaled
// unchanged, for anything else.
bool parse_number(const char *text, int decimals, long long min, long long max, long long &scaled);

// A scaled number as parse_number reads it, without needless trailing zeros:
// (1500, 3) is "1.5", (-2000, 3) is "-2".
std::string format_number(long long scaled, int decimals);

} // namespace hwsim
