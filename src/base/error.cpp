#include "base/error.h"

#include <cstdio>

namespace ostrel {

namespace {

// Appends `text` with every line after its first indented by `indent`.
void append_indented(std::string& out, const std::string& text, std::string_view indent) {
    for (char c : text) {
        out += c;
        if (c == '\n') out += indent;
    }
}

}  // namespace

std::string Error::joined() const {
    std::string out;
    for (const auto& m : chain_) {
        if (m.empty()) continue;
        if (!out.empty()) out += ": ";
        out += m;
    }
    return out;
}

std::string Error::display() const {
    std::string out = chain_.front();
    if (chain_.size() == 2) {
        out += "\n\nCaused by:\n    ";
        append_indented(out, chain_[1], "    ");
    } else if (chain_.size() > 2) {
        // Several causes are numbered from 0, the numbers right-aligned in five columns.
        out += "\n\nCaused by:";
        for (size_t i = 1; i < chain_.size(); ++i) {
            char number[32];
            std::snprintf(number, sizeof number, "\n%5zu: ", i - 1);
            out += number;
            append_indented(out, chain_[i], "       ");
        }
    }
    return out;
}

}  // namespace ostrel
