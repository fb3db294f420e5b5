// The settings page's query and form readers. Any input gives its record or one of the
// readers' refusals, nothing else: the refusal names a field the record has (twice given, or
// required and missing) or is the number reader's own; a record holds, in each field, the one
// value its name was given, as well-formed UTF-8.
//
// Input: one byte choosing the record, then the query or body.

#include <optional>
#include <string>
#include <string_view>

#include "admin/forms.h"
#include "fuzz.h"
#include "text/unicode.h"

namespace {

using namespace ostrel::admin;

// The value a name was given, when it was given once.
std::optional<std::string> given(const FormPairs& pairs, std::string_view name) {
    std::optional<std::string> v;
    // The loop does not stop at the first match: for a=1&a=2 it gives 2, which the map check in
    // the entry function relies on.
    for (const auto& [k, value] : pairs)
        if (k == name) v = value;
    return v;
}
std::size_t times(const FormPairs& pairs, std::string_view name) {
    std::size_t n = 0;
    // Pairs are counted whatever they hold, so a=1&a=1 counts as two.
    for (const auto& [k, value] : pairs) n += k == name;
    return n;
}

void check_refusal(const std::string& reason, const FormPairs& pairs) {
    // The number reader's messages name no field, so there is nothing to hold against the pairs
    // and they are accepted by their text alone.
    if (reason == "cannot parse integer from empty string" || reason == "invalid digit found in string" ||
        reason == "number too large to fit in target type")
        return;
    for (std::string_view lead : {"duplicate field `", "missing field `"}) {
        // Both leads end in a backtick, so a reason that is just the lead would pass the first two
        // tests; the size test stops the length below from wrapping around. For "missing field
        // `id`", 18 characters with a lead of 15, the name is 18 - 15 - 1 = 2 characters long.
        if (reason.starts_with(lead) && reason.ends_with('`') && reason.size() > lead.size()) {
            std::string name = reason.substr(lead.size(), reason.size() - lead.size() - 1);
            if (lead.starts_with("duplicate")) FUZZ_CHECK(times(pairs, name) >= 2, "a duplicate was given twice");
            else FUZZ_CHECK(times(pairs, name) == 0, "a missing field was not given");
            return;
        }
    }
    // Printed first because FUZZ_CHECK aborts with a fixed text that would not show the reason.
    std::fprintf(stderr, "reason: %s\n", reason.c_str());
    FUZZ_CHECK(false, "a refusal is one of the readers' own");
}

// A name that was not given must read as empty text, the same as one given with an empty value.
void text_field(const FormPairs& pairs, std::string_view name, const std::string& got) {
    FUZZ_CHECK(got == given(pairs, name).value_or(""), "a text field holds what its name was given");
}
// Here the two cases stay apart: a name given with an empty value must read as an empty string,
// not as none.
void optional_field(const FormPairs& pairs, std::string_view name, const std::optional<std::string>& got) {
    FUZZ_CHECK(got == given(pairs, name), "an optional field holds what its name was given, or none");
}
void number_field(const FormPairs& pairs, std::string_view name, const std::optional<std::uint8_t>& got) {
    auto v = given(pairs, name);
    // A number that was given but cannot be read must refuse the whole record; it may not turn
    // into none here. Passing this check also means *v below holds a value whenever got does.
    FUZZ_CHECK(got.has_value() == v.has_value(), "a number is there when it was given");
    if (got) FUZZ_CHECK(parse_small_number(*v) == *got, "a number reads as its digits");
}
// The value plays no part: token=off sets the tick just as token=on does.
void tick_field(const FormPairs& pairs, std::string_view name, bool got) {
    FUZZ_CHECK(got == given(pairs, name).has_value(), "a tick is set when its name was given");
}

// Reads the input as R; on success, `fields` checks the record against the pairs.
template <class R, class F>
void read_as(std::string_view input, const FormPairs& pairs, F fields) {
    // The reader gets the raw input, not the pairs, so the pairs stay a separate account of what
    // was given to check it against.
    auto r = read_record<R>(input);
    if (!r) {
        check_refusal(r.error(), pairs);
        return;
    }
    fields(*r);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ostrel::fuzz::Pieces in(data, size);
    // An empty input gives 0 here, so it reads an empty query as the first record. The rest is
    // taken whole, zero bytes included.
    const std::uint8_t which = in.byte();
    const std::string_view input = in.rest();

    const FormPairs pairs = split_form(input);
    std::size_t pieces = 0;
    // Counts the pieces without split_form, as a second opinion on it. In a=1&&b the ampersands
    // are at 3 and 4: 3 > 0 counts, 4 > 4 does not, and the last piece, 6 > 5, does, which makes
    // 2.
    for (std::size_t from = 0;;) {
        std::size_t amp = input.find('&', from);
        pieces += (amp == std::string_view::npos ? input.size() : amp) > from;
        if (amp == std::string_view::npos) break;
        from = amp + 1;
    }
    FUZZ_CHECK(pairs.size() == pieces, "every non-empty piece between & is one pair");
    for (const auto& [k, v] : pairs)
        FUZZ_CHECK(ostrel::text::is_valid_utf8(k) && ostrel::text::is_valid_utf8(v), "names and values are UTF-8");
    const FormMap map = read_form_map(pairs);
    // The map has no refusal for a repeated name: a=1&a=2 must leave a as 2.
    for (const auto& [k, v] : map) FUZZ_CHECK(given(pairs, k) == v, "the map keeps a name's last value");

    const auto& p = pairs;
    // Saved inputs pick their record by this number, so renumbering the cases would send them to
    // other readers.
    switch (which % 8) {
        case 0:
            // read_as returns nothing; the comma then makes 0 the result, for a refused record as
            // well as a good one.
            return read_as<SettingsQuery>(input, p, [&](const SettingsQuery& r) {
                number_field(p, "saved", r.saved);
                number_field(p, "restart", r.restart);
                optional_field(p, "error", r.error);
                optional_field(p, "ok", r.ok);
            }), 0;
        case 1:
            return read_as<AccountQuery>(input, p, [&](const AccountQuery& r) {
                text_field(p, "id", r.id);
                optional_field(p, "computer", r.computer);
                optional_field(p, "ok", r.ok);
                optional_field(p, "error", r.error);
            }), 0;
        case 2:
            return read_as<AddAccountForm>(input, p, [&](const AddAccountForm& r) {
                text_field(p, "name", r.name);
                text_field(p, "password", r.password);
                // Held only against its own pair: a second password that differs from the first is
                // still a good record at this level.
                text_field(p, "again", r.again);
                tick_field(p, "token", r.token);
                text_field(p, "note", r.note);
                // Checked as text, so quota=abc is a value like any other here.
                text_field(p, "quota", r.quota);
                tick_field(p, "welcome", r.welcome);
            }), 0;
        case 3:
            return read_as<UpdateAccountForm>(input, p, [&](const UpdateAccountForm& r) {
                text_field(p, "id", r.id);
                text_field(p, "password", r.password);
                text_field(p, "quota", r.quota);
                text_field(p, "note", r.note);
            }), 0;
        case 4:
            return read_as<ComputerGroupForm>(input, p, [&](const ComputerGroupForm& r) {
                text_field(p, "device", r.device);
                text_field(p, "group", r.group);
                optional_field(p, "support", r.support);
            }), 0;
        case 5:
            return read_as<ArchiveForm>(input, p, [&](const ArchiveForm& r) {
                text_field(p, "account", r.account);
                text_field(p, "set", r.set);
            }), 0;
        case 6:
            return read_as<SetupForm>(input, p, [&](const SetupForm& r) {
                text_field(p, "code", r.code);
                text_field(p, "user", r.user);
                text_field(p, "password", r.password);
                text_field(p, "again", r.again);
            }), 0;
        // Only a remainder of 7 comes here, so the eight records get equal shares of the 256 byte
        // values.
        default:
            return read_as<PageQuery>(input, p, [&](const PageQuery& r) {
                optional_field(p, "ok", r.ok);
                optional_field(p, "error", r.error);
                optional_field(p, "wording", r.wording);
            }), 0;
    }
}
