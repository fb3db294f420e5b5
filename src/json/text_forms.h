#pragma once
// Small text forms the reader and writer share; not part of the public interface.
#include <string>
#include <string_view>

namespace ostrel::json {

// Whether the bytes are UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF.
bool valid_utf8(std::string_view s);

// A number as the clients' messages show one: the shortest digits that read back the same,
// never with an exponent and without a fraction when whole ("1", "-0", "18446744073709552000").
std::string display_float(double d);

// A number as the writer writes it: the shortest digits that read back the same, with ".0" on
// whole numbers and an exponent outside 1e-5 .. 1e16 ("1.0", "0.0001", "1e16", "1.5e-7").
std::string write_float(double d);

// A text between double quotes with quotes, backslashes and control characters escaped, as
// the clients' messages show a text: "invalid type: string \"off\", expected ...".
std::string debug_string(std::string_view s);

}  // namespace ostrel::json
