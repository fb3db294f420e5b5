/*
 * Edits a TOML text by splicing bytes, so that whatever an edit does not touch stays as written.
 * Lookups and edits parse the text anew into a Parsed, which ties the parser's lines and columns
 * to byte offsets in the whole text. A change is worked out as a byte range and its replacement,
 * and splice() stores the result only if that parses too. Offsets hold only for the text they were
 * taken from, so a call makes at most one splice and then returns.
 */
#include "config/toml_edit.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <initializer_list>
#include <vector>

#include <toml++/toml.h>

#include "config/internal.h"
#include "config/toml_source.h"

namespace ostrel::config {

namespace {

TextPosition position_of(const toml::source_position& p) { return {p.line, p.column}; }

bool is_bare_key_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '_' || c == '-';
}

// The document parsed afresh, with byte offsets into the whole text (a BOM included).
struct Parsed {
    // Length of the BOM before the body. The parser and the map count from the body, so the
    // offsets handed out below add it.
    std::size_t bom = 0;
    std::string_view body;
    // Built from body, so it must stay declared after it: members are initialised in the order of
    // declaration.
    SourceMap map;
    toml::table root;

    // Keeps views into `text`, which must outlive this object and stay unchanged while offsets are
    // taken.
    explicit Parsed(std::string_view text)
        : bom(text.size() - without_bom(text).size()), body(without_bom(text)), map(body) {}

    [[nodiscard]] std::size_t offset(const toml::source_position& p) const {
        return bom + map.offset(position_of(p));
    }
    [[nodiscard]] std::size_t after_line(std::uint32_t line) const {
        return bom + map.line_end_with_break(line);
    }
    [[nodiscard]] std::size_t line_start(std::uint32_t line) const {
        return bom + map.offset({line, 1});
    }
};

Result<void> parse_into(Parsed& p) {
    try {
        p.root = toml::parse(p.body);
    } catch (const toml::parse_error& e) {
        auto b = position_of(e.source().begin);
        // The begin position serves as both ends of the span, which puts a single caret under the
        // place.
        return fail(p.map.error_at(b, b, e.description()));
    }
    return {};
}

// Every line on which a table header stands ("[x]", "[[x]]").
void header_lines(const Parsed& p, const toml::node& n, std::vector<std::uint32_t>& out) {
    if (const toml::table* t = n.as_table()) {
        if (t->is_inline()) return;
        std::size_t at = p.offset(t->source().begin);
        // A table made by dotted keys has no header of its own; only a '[' at its first byte
        // counts as one.
        if (at < p.bom + p.body.size() && p.body[at - p.bom] == '[') out.push_back(t->source().begin.line);
        for (const auto& [k, v] : *t) header_lines(p, v, out);
    } else if (const toml::array* a = n.as_array()) {
        if (!a->is_array_of_tables()) return;
        for (const auto& e : *a) header_lines(p, e, out);
    }
}

// The last line any entry of the table reaches, among the lines before `before`.
std::uint32_t last_entry_line(const toml::table& t, std::uint32_t after, std::uint32_t before) {
    // 0 stands for no entry found, as lines count from 1.
    std::uint32_t last = 0;
    for (const auto& [k, v] : t) {
        std::uint32_t line = k.source().begin.line;
        // The key's line decides, so an entry filed under a later header such as "[a.sub]" is left
        // out.
        if (line <= after || line >= before) continue;
        // The value's end, not the key's line: an array or a string can run over several lines.
        last = std::max(last, v.source().end.line);
        if (const toml::table* sub = v.as_table(); sub != nullptr && !sub->is_inline())
            last = std::max(last, last_entry_line(*sub, after, before));
    }
    return last;
}

// Joins texts; GCC 12 warns falsely on `"literal" + std::string` under -O3.
std::string cat(std::initializer_list<std::string_view> parts) {
    std::string out;
    for (std::string_view part : parts) out += part;
    return out;
}

std::string newline_of(std::string_view text) {
    // The first line break decides for the whole text; a text without one gets "\n".
    std::size_t nl = text.find('\n');
    return nl != std::string_view::npos && nl > 0 && text[nl - 1] == '\r' ? "\r\n" : "\n";
}

// Whether the header at `begin` names exactly this table: "[admin]", "[ \"admin\" ]".
bool header_names(std::string_view line, std::string_view table) {
    // "[ admin ]" is trimmed to "admin" before the comparison, while "[admin.sub]" leaves
    // "admin.sub", which is another table.
    std::size_t open = line.find('[');
    std::size_t close = line.find(']', open);
    if (open == std::string_view::npos || close == std::string_view::npos) return false;
    std::string_view inner = line.substr(open + 1, close - open - 1);
    if (inner.starts_with('[')) return false;  // an array of tables
    while (!inner.empty() && (inner.front() == ' ' || inner.front() == '\t')) inner.remove_prefix(1);
    while (!inner.empty() && (inner.back() == ' ' || inner.back() == '\t')) inner.remove_suffix(1);
    return inner == table || inner == cat({"\"", table, "\""}) || inner == cat({"'", table, "'"});
}

std::string dotted(std::string_view table, std::string_view key) {
    return cat({toml_key(table), ".", toml_key(key)});
}

}  // namespace

// An empty key, or one with a space, a dot or a non-ASCII byte, is quoted: a.b in quotes is one
// key, not a path of two.
std::string toml_key(std::string_view key) {
    bool bare = !key.empty() && std::all_of(key.begin(), key.end(), is_bare_key_char);
    return bare ? std::string(key) : TomlValue::string(key).text();
}

TomlValue TomlValue::string(std::string_view s) {
    std::string out = "\"";
    for (char ch : s) {
        // Unsigned, so that the bytes of a UTF-8 character (0x80 and up) are not negative and do
        // not pass for control characters below; they are copied as they are.
        auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04X", c);
                    out += buf;
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
    return TomlValue(std::move(out));
}

TomlValue TomlValue::integer(std::int64_t n) { return TomlValue(std::to_string(n)); }
TomlValue TomlValue::boolean(bool b) { return TomlValue(b ? "true" : "false"); }

Result<TomlDocument> TomlDocument::parse(std::string text) {
    Parsed p(text);
    if (auto r = parse_into(p); !r) return tl::unexpected(r.error());
    // p only views `text`, so the move must come after the check.
    return TomlDocument(std::move(text));
}

bool TomlDocument::has_entry(std::string_view name) const {
    Parsed p(text_);
    return parse_into(p) && p.root.contains(name);
}

bool TomlDocument::has_table(std::string_view name) const {
    Parsed p(text_);
    return parse_into(p) && p.root.get_as<toml::table>(name) != nullptr;
}

std::optional<std::string> TomlDocument::value_text(std::string_view table,
                                                    std::string_view key) const {
    Parsed p(text_);
    if (!parse_into(p)) return std::nullopt;
    const toml::table* t = p.root.get_as<toml::table>(table);
    const toml::node* v = t != nullptr ? t->get(key) : nullptr;
    if (v == nullptr) return std::nullopt;
    // The end position is just past the value, so the bytes between are the value as spelt, quotes
    // included.
    std::size_t from = p.offset(v->source().begin);
    std::size_t to = p.offset(v->source().end);
    return text_.substr(from, to - from);
}

// Needs from <= to <= text_.size(). Equal offsets insert, and an empty `with` deletes. The edited
// copy is parsed first, so a failure leaves text_ as it was.
Result<void> TomlDocument::splice(std::size_t from, std::size_t to, std::string_view with) {
    std::string edited = text_.substr(0, from) + std::string(with) + text_.substr(to);
    Parsed p(edited);
    if (auto r = parse_into(p); !r)
        return fail("the edit would not leave a TOML document: " + r.error().message());
    text_ = std::move(edited);
    return {};
}

// Goes through the forms a table can take: absent, not a table, holding the key already, inline,
// under its own header, made by dotted keys, or known only by a sub-table's header. Each ends in
// one splice or an error.
Result<void> TomlDocument::set(std::string_view table, std::string_view key,
                               const TomlValue& value) {
    Parsed p(text_);
    if (auto r = parse_into(p); !r) return r;
    const std::string nl = newline_of(text_);
    const std::string entry = toml_key(key) + " = " + value.text();

    auto append_table = [&]() -> Result<void> {
        std::string add;
        if (!p.body.empty()) {
            // Ends an unfinished last line, or the header would join it. After "a = 1" this adds
            // one break and the next test another, as text_ itself has not changed.
            if (!text_.ends_with('\n')) add += nl;
            // A blank line before the new table, unless one is there already.
            if (!text_.ends_with("\n\n") && !text_.ends_with("\n\r\n")) add += nl;
        }
        add += cat({"[", toml_key(table), "]", nl, entry, nl});
        return splice(text_.size(), text_.size(), add);
    };

    const toml::node* node = p.root.get(table);
    if (node == nullptr) return append_table();
    const toml::table* t = node->as_table();
    if (t == nullptr) {
        return fail(std::string(table) + " is not a table in this file, so " +
                    dotted(table, key) + " cannot be set in it");
    }

    if (const toml::node* v = t->get(key)) {
        // An inline table is a value and may be replaced whole; a table with lines of its own is
        // not.
        bool sub_table = (v->is_table() && !v->as_table()->is_inline()) || v->is_array_of_tables();
        if (sub_table) {
            return fail(dotted(table, key) + " is a table in this file, not a value, so it "
                        "cannot be set");
        }
        // Only the value's bytes change, so a comment after it on the line stays.
        return splice(p.offset(v->source().begin), p.offset(v->source().end), value.text());
    }

    if (t->is_inline()) {
        if (t->empty()) {
            // Inserted after the brace and the space after it, if any: the space inside the
            // braces ("{    }") is the file's own, and stays.
            std::size_t at = p.offset(t->source().begin) + 1;
            if (at < text_.size() && (text_[at] == ' ' || text_[at] == '\t'))
                return splice(at + 1, at + 1, cat({entry, " "}));
            // Both "{}" and "{ }" end up as "{ port = 4 }".
            return splice(at, at, cat({" ", entry, " "}));
        }
        // The table iterates in key order, not in the order of the text, so the value that ends
        // furthest on is looked for: in "{ b = 1, a = 2 }" that is a's.
        std::size_t after = 0;
        for (const auto& [k, v] : *t) after = std::max(after, p.offset(v.source().end));
        return splice(after, after, cat({", ", entry}));
    }

    std::uint32_t begin_line = t->source().begin.line;
    std::size_t begin = p.offset(t->source().begin);
    bool is_header = begin < text_.size() && text_[begin] == '[';
    // A '[' alone does not prove that the header is the table's own, since it may be that of
    // "[admin.sub]"; hence the check of the name.
    if (is_header && header_names(p.map.line_text(begin_line), table)) {
        std::vector<std::uint32_t> headers;
        header_lines(p, p.root, headers);
        std::uint32_t next = UINT32_MAX;
        for (std::uint32_t h : headers) {
            if (h > begin_line) next = std::min(next, h);
        }
        std::uint32_t last = last_entry_line(*t, begin_line, next);
        std::size_t at = p.after_line(last == 0 ? begin_line : last);
        std::string add = entry + nl;
        // A last line without a break needs one first, or the entry would share that line.
        if (at == text_.size() && !text_.ends_with('\n')) add = nl + add;
        return splice(at, at, add);
    }
    if (!is_header) {
        // A table made by dotted keys at the top: one more dotted key after its last. Its
        // dotted keys all stand before the first table header; entries below one belong to a
        // sub-table's header ("[a.sub]") and placing the key after them would file it there.
        std::vector<std::uint32_t> headers;
        header_lines(p, p.root, headers);
        std::uint32_t first_header = UINT32_MAX;
        for (std::uint32_t h : headers) first_header = std::min(first_header, h);
        std::uint32_t last = last_entry_line(*t, 0, first_header);
        std::size_t at = p.after_line(last);
        std::string add = dotted(table, key) + " = " + value.text() + nl;
        if (at == text_.size() && !text_.ends_with('\n')) add = nl + add;
        return splice(at, at, add);
    }
    // A table known only through a header below it ("[admin.sub]"): its own header goes at
    // the end.
    return append_table();
}

// A missing table or key answers false, not an error, and the text stays as it is. A header whose
// last entry goes is kept.
Result<bool> TomlDocument::remove(std::string_view table, std::string_view key) {
    Parsed p(text_);
    if (auto r = parse_into(p); !r) return tl::unexpected(r.error());
    const toml::table* t = p.root.get_as<toml::table>(table);
    if (t == nullptr) return false;
    const toml::node* v = t->get(key);
    if (v == nullptr) return false;
    const toml::key* k = nullptr;
    // get() gives only the value, but the key's position is needed too, so the entry is found by
    // the value's address.
    for (const auto& [kk, vv] : *t) {
        if (&vv == v) k = &kk;
    }
    if ((v->is_table() && !v->as_table()->is_inline()) || v->is_array_of_tables() || k == nullptr)
        return fail(dotted(table, key) + " is a table in this file, not a value, so it cannot be "
                    "removed");

    std::size_t key_at = p.offset(k->source().begin);
    std::size_t value_end = p.offset(v->source().end);
    if (t->is_inline()) {
        // "a = 1, b = 2": the entry goes with the comma after it, or else the one before it.
        std::size_t from = key_at;
        std::size_t to = value_end;
        std::size_t look = to;
        while (look < text_.size() && (text_[look] == ' ' || text_[look] == '\t')) ++look;
        if (look < text_.size() && text_[look] == ',') {
            // Removing a from "{ a = 1, b = 2 }" takes "a = 1, " and leaves "{ b = 2 }".
            to = look + 1;
            while (to < text_.size() && (text_[to] == ' ' || text_[to] == '\t')) ++to;
        } else {
            // Removing b from the same table takes ", b = 2" and leaves "{ a = 1 }". A lone entry
            // has no comma, and the spaces around it stay.
            std::size_t back = from;
            while (back > 0 && (text_[back - 1] == ' ' || text_[back - 1] == '\t')) --back;
            if (back > 0 && text_[back - 1] == ',') from = back - 1;
        }
        if (auto r = splice(from, to, ""); !r) return tl::unexpected(r.error());
        return true;
    }
    // The entry's whole lines, from the start of the key's line (a key/value pair outside an
    // inline table stands on a line of its own) to the break after its value.
    std::size_t from = p.line_start(k->source().begin.line);
    std::size_t to = p.after_line(v->source().end.line);
    if (auto r = splice(from, to, ""); !r) return tl::unexpected(r.error());
    return true;
}

}  // namespace ostrel::config
