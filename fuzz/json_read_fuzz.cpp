// The strict reader over the records it reads from outside: the run record, the credentials
// file, the pack index (whole text, one value) and every request record of the client API
// (first value). What reads must write and read again to the same record, and write the same
// bytes a second time; what does not read must say why, with a place inside the text.
//
// Input: one byte choosing the record, then the text.

#include <cmath>
#include <concepts>
#include <string>
#include <string_view>
#include <vector>

#include "accounts/file.h"
#include "api/bodies.h"
#include "fuzz.h"
#include "json/json.h"
#include "pack/pack.h"
#include "records/chore.h"
#include "records/snapshot.h"

namespace {

using ostrel::json::Mode;

template <class T>
constexpr bool is_vector_v = false;
template <class T>
constexpr bool is_vector_v<std::vector<T>> = true;

void check_refusal(const ostrel::json::ReadError& e, std::string_view text) {
    FUZZ_CHECK(!e.message.empty(), "a refusal says why");
    FUZZ_CHECK(e.line >= 1, "a refusal names a line");
    std::size_t lines = 1;
    for (char c : text) lines += c == '\n';
    FUZZ_CHECK(e.line <= lines, "a refusal's line is in the text");
}

// Whether two documents are the same, fractions within two steps of each other: the reader
// converts a fraction the way the clients' reader does (one multiplication or division by a
// power of ten), which may land a step away from the nearest double, so a fraction written
// and read again may move by a step. Whole numbers, texts and the shape compare exactly.
bool same(const ostrel::json::Value& a, const ostrel::json::Value& b) {
    using Kind = ostrel::json::Value::Kind;
    if (a.kind() != b.kind()) return false;
    switch (a.kind()) {
        case Kind::Number: {
            if (a.is_integer() || b.is_integer()) return a == b;
            double x = *a.as_f64(), y = *b.as_f64();
            if (x == y) return std::signbit(x) == std::signbit(y);
            for (int i = 0; i < 2; ++i) x = std::nextafter(x, y);
            return x == y;
        }
        case Kind::Array: {
            const auto &x = *a.as_array(), &y = *b.as_array();
            if (x.size() != y.size()) return false;
            for (std::size_t i = 0; i < x.size(); ++i)
                if (!same(x[i], y[i])) return false;
            return true;
        }
        case Kind::Object: {
            const auto &x = *a.as_object(), &y = *b.as_object();
            if (x.size() != y.size()) return false;
            for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j)
                if (i->first != j->first || !same(i->second, j->second)) return false;
            return true;
        }
        default: return a == b;
    }
}

// `exact`: the record holds no free JSON document, so it must read back equal to the letter.
template <class T, bool exact = true>
void round_trip(std::string_view text, Mode mode) {
    auto first = ostrel::json::read<T>(text, mode);
    if (!first) {
        check_refusal(first.error(), text);
        return;
    }
    const std::string written = ostrel::json::write(*first);
    auto again = ostrel::json::read<T>(written, Mode::whole);
    FUZZ_CHECK(again.has_value(), "what was read, written, reads again");
    const std::string rewritten = ostrel::json::write(*again);
    if constexpr (exact) {
        FUZZ_CHECK(rewritten == written, "what was read, written and read again, writes the same");
        // Records with == compare as records too (a vector says it compares whatever it holds).
        if constexpr (std::equality_comparable<T> && !is_vector_v<T>)
            FUZZ_CHECK(*again == *first, "what was read reads equal");
    } else {
        auto a = ostrel::json::read<ostrel::json::Value>(written), b = ostrel::json::read<ostrel::json::Value>(rewritten);
        FUZZ_CHECK(a && b && same(*a, *b), "what was read, written and read again, reads the same");
    }
    auto pretty = ostrel::json::read<T>(ostrel::json::write_pretty(*first), Mode::whole);
    FUZZ_CHECK(pretty.has_value(), "the indented form reads again");
    if constexpr (exact) FUZZ_CHECK(ostrel::json::write(*pretty) == written, "the indented form reads the same");
}

void read_as(std::uint8_t which, std::string_view text) {
    namespace api = ostrel::api;
    switch (which % 15) {
        case 0: {
            // The run record has its own reader, the one the upload of a run uses.
            auto run = ostrel::read_snapshot_header(text);
            if (!run) {
                check_refusal(run.error(), text);
                return;
            }
            auto again = ostrel::read_snapshot_header(ostrel::json::write(*run));
            FUZZ_CHECK(again.has_value() && *again == *run, "a run record reads equal after writing");
            return;
        }
        case 1: return round_trip<ostrel::accounts::AccountsFile, false>(text, Mode::whole);
        case 2: return round_trip<std::vector<ostrel::PackEntry>>(text, Mode::whole);
        case 3: return round_trip<api::AccountMailBody>(text, Mode::first_value);
        case 4: return round_trip<api::DeviceMailBody>(text, Mode::first_value);
        case 5: return round_trip<api::MissingRequest>(text, Mode::first_value);
        case 6: return round_trip<api::EnrollRequest>(text, Mode::first_value);
        case 7: return round_trip<api::LeaveRequest>(text, Mode::first_value);
        case 8: return round_trip<api::RequestReport>(text, Mode::first_value);
        case 9: return round_trip<api::RecordKey, false>(text, Mode::first_value);
        case 10: return round_trip<api::ProvisionRequest>(text, Mode::first_value);
        case 11: return round_trip<api::ProvisionChange>(text, Mode::first_value);
        case 12: return round_trip<api::UpdateReport>(text, Mode::first_value);
        case 13: return round_trip<api::AskOwnUpdate>(text, Mode::first_value);
        default: return round_trip<ostrel::json::Value, false>(text, Mode::whole);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ostrel::fuzz::Pieces in(data, size);
    const std::uint8_t which = in.byte();
    read_as(which, in.rest());
    return 0;
}
