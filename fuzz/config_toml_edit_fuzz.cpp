// The layout-keeping TOML editor: a document parsed, then fuzzed names and values set and
// removed. After each edit the text still parses, holds exactly what was set (or no longer
// holds what was removed) and nothing else changed in meaning, and the bytes outside the edit
// are the bytes that were there: an edit in place changes only the value's own text, an
// addition only inserts, a removal only cuts.
//
// Input: the document, then edits of four pieces each: the kind, the table, the key, the value.

#include <sstream>
#include <string>
#include <string_view>

#include <toml++/toml.h>

#include "config/internal.h"
#include "config/toml_edit.h"
#include "fuzz.h"

namespace {

using ostrel::config::TomlDocument;
using ostrel::config::TomlValue;

// The meaning of a text, written out by the parser's own writer so that two meanings compare
// as texts (a "nan" equals itself there).
std::string meaning(const toml::table& t) {
    std::ostringstream out;
    out << t;
    return out.str();
}

toml::table parsed(const std::string& text) {
    // The editor reads past the byte-order marks the settings file's reader reads past; what
    // follows is what must be TOML.
    try {
        return toml::parse(ostrel::config::without_bom(text));
    } catch (const toml::parse_error& e) {
        std::fprintf(stderr, "%s\n", std::string(e.description()).c_str());
        FUZZ_CHECK(false, "an edited text parses as TOML");
    }
    return {};
}

// How the text changed: the bytes kept before and after, and what was cut from the old text.
struct Change {
    std::size_t prefix = 0;
    std::size_t suffix = 0;
};
Change change_between(std::string_view was, std::string_view now) {
    Change c;
    while (c.prefix < was.size() && c.prefix < now.size() && was[c.prefix] == now[c.prefix]) ++c.prefix;
    while (c.suffix < was.size() - c.prefix && c.suffix < now.size() - c.prefix &&
           was[was.size() - 1 - c.suffix] == now[now.size() - 1 - c.suffix])
        ++c.suffix;
    return c;
}

// Whether `now` is `was` with one place where `value` stood written as `with` instead.
bool replaced_in_place(const std::string& was, const std::string& now, std::string_view value,
                       std::string_view with) {
    if (now.size() + value.size() != was.size() + with.size()) return false;
    for (std::size_t at = was.find(value); at != std::string::npos; at = was.find(value, at + 1)) {
        if (now.compare(0, at, was, 0, at) == 0 && now.compare(at, with.size(), with) == 0 &&
            now.compare(at + with.size(), std::string::npos, was, at + value.size()) == 0)
            return true;
    }
    return false;
}

// The value to set, and the same value in the meaning the text should then have.
TomlValue value_from(std::uint8_t kind, std::string_view text, toml::table& meant_table, std::string_view key) {
    switch (kind % 3) {
        case 0: meant_table.insert_or_assign(key, std::string(text)); return TomlValue::string(text);
        case 1: {
            std::int64_t n = 0;
            for (char c : text) n = static_cast<std::int64_t>(static_cast<std::uint64_t>(n) * 31 + static_cast<unsigned char>(c));
            meant_table.insert_or_assign(key, n);
            return TomlValue::integer(n);
        }
        default: meant_table.insert_or_assign(key, !text.empty()); return TomlValue::boolean(!text.empty());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ostrel::fuzz::Pieces in(data, size);
    auto doc = TomlDocument::parse(std::string(in.piece()));
    if (!doc) {
        FUZZ_CHECK(!doc.error().message().empty(), "a refusal says why");
        return 0;
    }
    for (int edits = 0; !in.empty() && edits < 8; ++edits) {
        const std::uint8_t kind = in.byte();
        const std::string table(in.piece()), key(in.piece()), text(in.piece());
        const std::string was = doc->text();
        const toml::table before = parsed(was);
        const auto old_value = doc->value_text(table, key);
        const toml::node* existing = before[table][key].node();
        const bool sub_table = existing && ((existing->is_table() && !existing->as_table()->is_inline()) ||
                                            existing->is_array_of_tables());

        if (kind & 0x80) {
            auto removed = doc->remove(table, key);
            const std::string& now = doc->text();
            if (!removed || !*removed) {
                FUZZ_CHECK(now == was, "a refused removal, or one with nothing to remove, changes nothing");
                if (removed) FUZZ_CHECK(!existing, "nothing is removed only when nothing was there");
                else FUZZ_CHECK(sub_table, "only a table is refused removal");
                continue;
            }
            FUZZ_CHECK(old_value.has_value() && !sub_table, "what was removed was a value that was there");
            toml::table meant = before;
            meant[table].as_table()->erase(key);
            // A table made only by dotted keys ("a.b = 1") goes with its last key.
            const toml::table got = parsed(now);
            if (meant[table].as_table()->empty() && !got.contains(table)) meant.erase(table);
            FUZZ_CHECK(meaning(got) == meaning(meant), "a removal takes away that key alone");
            Change c = change_between(was, now);
            FUZZ_CHECK(c.prefix + c.suffix == now.size(), "a removal only cuts");
            continue;
        }

        toml::table meant = before;
        if (!meant[table].as_table()) {
            if (meant.contains(table)) {
                auto set = doc->set(table, key, TomlValue::string(text));
                FUZZ_CHECK(!set && doc->text() == was, "a table name taken by a value is refused");
                continue;
            }
            meant.insert(table, toml::table{});
        }
        TomlValue value = value_from(kind, text, *meant[table].as_table(), key);
        auto set = doc->set(table, key, value);
        const std::string& now = doc->text();
        if (!set) {
            FUZZ_CHECK(now == was, "a refused edit changes nothing");
            FUZZ_CHECK(!set.error().message().empty(), "a refusal says why");
            continue;
        }
        FUZZ_CHECK(!sub_table, "a table is never overwritten by a value");
        FUZZ_CHECK(meaning(parsed(now)) == meaning(meant), "the text holds what was set and nothing else changed");
        FUZZ_CHECK(doc->value_text(table, key) == value.text(), "the value is written as given");
        if (old_value) {
            FUZZ_CHECK(replaced_in_place(was, now, *old_value, value.text()),
                       "a change in place touches only the old value's text");
        } else {
            Change c = change_between(was, now);
            FUZZ_CHECK(c.prefix + c.suffix == was.size(), "an addition only inserts");
        }
    }
    return 0;
}
