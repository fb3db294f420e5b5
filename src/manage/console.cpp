// The questions the accounts commands ask on the terminal.
#include <cerrno>
#include <cstring>
#include <istream>
#include <ostream>
#include <string>

#include "manage/manage.h"

namespace ostrel::manage {

Result<std::string> confirm_typed(Console console, std::string_view prompt) {
    console.err << prompt << std::flush;
    std::string line;
    // Cleared first, so a nonzero value after a bad read comes from the reading and not from an
    // earlier call.
    errno = 0;
    std::getline(console.in, line);
    // End of input is not bad(): it leaves the line empty and passes as an empty answer.
    if (console.in.bad()) {
        return fail(errno != 0 ? std::strerror(errno) : "standard input could not be read");
    }
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    return line;
}

Result<std::string> prompt_password(Console console) {
    auto typed = confirm_typed(console, "Password (shown as typed): ");
    if (!typed) return typed;
    // Input that ends at once also lands here.
    if (typed->empty()) return fail("no password was given");
    return typed;
}

bool is_none_word(std::string_view text) {
    if (text.size() != 4) return false;
    constexpr std::string_view none = "none";
    for (std::size_t i = 0; i < 4; ++i) {
        char c = text[i];
        // Lowers ASCII capitals only, whatever the locale, so "NoNe" matches.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != none[i]) return false;
    }
    return true;
}

}  // namespace ostrel::manage
