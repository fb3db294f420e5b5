/*
 * Turns urlencoded text into decoded pairs, then into a record's fields or a map, and words the
 * refusals when that fails. split_form cuts the raw text and then decodes each part;
 * FieldBinder::fill walks the pairs and writes through the pointers its slots hold, so the binding
 * calls must come before it. For a POST, read_form_body checks the content type and collects the
 * bytes within a limit before any of this runs. Failures come back as values, not exceptions.
 */
#include "admin/forms.h"

#include "text/unicode.h"

namespace ostrel::admin {

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Bytes to UTF-8, each ill-formed sequence (its longest valid start, or one byte) as one
// U+FFFD, as the URL Standard's decoder gives it: "%E2%82x" reads one U+FFFD and "x".
std::string well_formed(std::string_view bytes) {
    if (text::is_valid_utf8(bytes)) return std::string(bytes);
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    std::string out;
    std::size_t i = 0;
    while (i < bytes.size()) {
        auto b0 = static_cast<unsigned char>(bytes[i]);
        std::size_t need = 0;
        // This range holds for the second byte alone and goes back to 80..BF after it, which turns
        // away overlong forms, surrogates and values past U+10FFFF. ED A0 80 comes out as three
        // U+FFFD: A0 is above ED's upper 9F, and then A0 and 80 each stand where no sequence can
        // start.
        unsigned char lower = 0x80, upper = 0xBF;
        if (b0 < 0x80) {
            out += bytes[i++];
            continue;
        }
        if (b0 >= 0xC2 && b0 <= 0xDF) need = 1;
        else if (b0 >= 0xE0 && b0 <= 0xEF) need = 2, lower = b0 == 0xE0 ? 0xA0 : 0x80, upper = b0 == 0xED ? 0x9F : 0xBF;
        else if (b0 >= 0xF0 && b0 <= 0xF4) need = 3, lower = b0 == 0xF0 ? 0x90 : 0x80, upper = b0 == 0xF4 ? 0x8F : 0xBF;
        std::size_t end = i + 1;
        std::size_t got = 0;
        while (got < need && end < bytes.size()) {
            auto b = static_cast<unsigned char>(bytes[end]);
            if (b < lower || b > upper) break;
            lower = 0x80, upper = 0xBF;
            ++end, ++got;
        }
        if (need != 0 && got == need)
            out.append(bytes.substr(i, end - i));
        else
            out += kReplacement;  // the bytes taken so far; the one that broke the sequence is read afresh
        i = end;
    }
    return out;
}

// A "%" needs two hex digits after it, so "%4" at the end and "%zz" stay as they are, while "%2B"
// gives a real plus sign. UTF-8 is checked once the whole text is decoded, because one character
// may be spread over several %XX.
std::string decode(std::string_view s) {
    std::string bytes;
    bytes.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '+') {
            bytes += ' ';
        } else if (c == '%' && i + 2 < s.size() + 0 && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
            bytes += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
            i += 2;
        } else {
            bytes += c;
        }
    }
    return well_formed(bytes);
}

}  // namespace

// Splitting before decoding keeps an escaped %26 or %3D inside its value. Empty pieces are
// dropped: "a=1&&b" gives (a, 1) and (b, empty). After a closing "&" pos equals the size, which
// substr allows, and the last piece is empty.
FormPairs split_form(std::string_view input) {
    FormPairs out;
    std::size_t pos = 0;
    while (pos <= input.size()) {
        auto amp = input.find('&', pos);
        auto piece = input.substr(pos, amp == std::string_view::npos ? std::string_view::npos : amp - pos);
        if (!piece.empty()) {
            auto eq = piece.find('=');
            if (eq == std::string_view::npos)
                out.emplace_back(decode(piece), std::string{});
            else
                out.emplace_back(decode(piece.substr(0, eq)), decode(piece.substr(eq + 1)));
        }
        if (amp == std::string_view::npos) break;
        pos = amp + 1;
    }
    return out;
}

FormMap read_form_map(const FormPairs& pairs) {
    FormMap m;
    for (const auto& [k, v] : pairs) m[k] = v;
    return m;
}

Worded<std::uint8_t> parse_small_number(std::string_view value) {
    if (value.empty()) return tl::unexpected(std::string("cannot parse integer from empty string"));
    std::string_view digits = value;
    if (digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return tl::unexpected(std::string("invalid digit found in string"));
    unsigned n = 0;
    bool big = false;
    // The loop goes on after the value has passed 255, so "999x" is refused for its letter and
    // "999" for its size. Once big is set n stops growing, at 2559 or less, so it cannot overflow.
    for (char c : digits) {
        if (c < '0' || c > '9') return tl::unexpected(std::string("invalid digit found in string"));
        if (!big) {
            n = n * 10 + static_cast<unsigned>(c - '0');
            if (n > 255) big = true;
        }
    }
    if (big) return tl::unexpected(std::string("number too large to fit in target type"));
    return static_cast<std::uint8_t>(n);
}

// Each binding call keeps a bare pointer with the Kind that tells fill what to cast it back to, so
// the two must match and the bound variable must stay in place until fill is done.
FieldBinder& FieldBinder::text(std::string_view name, std::string& to) {
    slots_.push_back({name, Kind::Text, &to});
    return *this;
}
FieldBinder& FieldBinder::optional_text(std::string_view name, std::optional<std::string>& to) {
    slots_.push_back({name, Kind::OptionalText, &to});
    return *this;
}
FieldBinder& FieldBinder::tick(std::string_view name, bool& to) {
    slots_.push_back({name, Kind::Tick, &to});
    return *this;
}
FieldBinder& FieldBinder::required(std::string_view name, std::string& to) {
    slots_.push_back({name, Kind::Required, &to});
    return *this;
}
FieldBinder& FieldBinder::small_number(std::string_view name, std::optional<std::uint8_t>& to) {
    slots_.push_back({name, Kind::SmallNumber, &to});
    return *this;
}

Worded<void> FieldBinder::fill(const FormPairs& pairs) {
    for (const auto& [name, value] : pairs) {
        Slot* slot = nullptr;
        for (auto& s : slots_)
            if (s.name == name) slot = &s;
        if (!slot) continue;  // a foreign name: neither kept nor converted
        // A second value is refused even when it equals the first; read_form_map keeps the later
        // one instead.
        if (slot->filled) return tl::unexpected("duplicate field `" + name + "`");
        slot->filled = true;
        switch (slot->kind) {
            case Kind::Text:
            case Kind::Required: *static_cast<std::string*>(slot->to) = value; break;
            case Kind::OptionalText: *static_cast<std::optional<std::string>*>(slot->to) = value; break;
            // Being present is what counts: "token=0" ticks the box too, and an absent name leaves
            // the bool as it was.
            case Kind::Tick: *static_cast<bool*>(slot->to) = true; break;
            case Kind::SmallNumber: {
                auto n = parse_small_number(value);
                if (!n) return tl::unexpected(n.error());
                *static_cast<std::optional<std::uint8_t>*>(slot->to) = *n;
                break;
            }
        }
    }
    // This has to wait until the pairs are used up. An empty value counts as filled, so "id="
    // passes and a caller that needs text must look for itself.
    for (const auto& s : slots_)
        if (!s.filled && s.kind == Kind::Required) return tl::unexpected("missing field `" + std::string(s.name) + "`");
    return {};
}

http::Response query_refusal(const std::string& reason) {
    return http::Response::text(400, "Failed to deserialize query string: " + reason);
}

http::Response form_refusal(const std::string& reason) {
    return http::Response::text(422, "Failed to deserialize form body: " + reason);
}

http::Task<Read<std::string>> read_form_body(http::Request& req) {
    auto type = req.header("content-type");
    if (!type || !type->starts_with("application/x-www-form-urlencoded"))
        co_return tl::unexpected(http::Response::text(
            415, "Form requests must have `Content-Type: application/x-www-form-urlencoded`"));
    std::uint64_t limit = req.body_limit < kFormBodyLimit ? req.body_limit : kFormBodyLimit;
    // Starts as a successful empty body, so a request without one reads as an empty form and not
    // as a failure.
    http::BodyResult body = std::string{};
    if (auto source = req.body) {
        // A named awaiter with its lambda made outside the co_await: g++ 12 destroys such
        // temporaries twice when they are made inside the co_await expression. It goes on on
        // the pool, where the router put the form's action.
        http::Callback<http::BodyResult> reading(
            [source, limit](std::function<void(http::BodyResult)> done) { source->read_all(limit, std::move(done)); },
            http::ResumeOn::Awaiter);
        body = co_await reading;
    }
    if (!body) {
        if (body.error() == http::BodyFailure::TooLarge)
            co_return tl::unexpected(
                http::Response::text(413, "Failed to buffer the request body: length limit exceeded"));
        co_return tl::unexpected(http::Response::text(
            400, "Failed to buffer the request body: the connection ended before the whole body came"));
    }
    co_return std::move(*body);
}

http::Task<Read<FormMap>> read_form_map(http::Request& req) {
    auto body = co_await read_form_body(req);
    if (!body) co_return tl::unexpected(std::move(body.error()));
    co_return read_form_map(split_form(*body));
}

}  // namespace ostrel::admin
