/*
 * Reads single setting values and turns two of the enums back into words. The parsers trim first,
 * so white space around a value does not matter, and a refusal is returned as text for the person
 * who typed the value. check_store_address relies on host_of_address to find where the host ends,
 * then checks the host's characters and the port itself.
 */
#include "text/values.h"

#include <algorithm>
#include <optional>

#include "text/digits.h"
#include "text/unicode.h"

namespace ostrel::text {

namespace {

// Begins with a verb, so that it can follow both "it" and "which" in the refusals of
// check_store_address.
constexpr std::string_view kAddressSentence =
    "should be the address a computer types in Ostrel's sign-in screen - "
    "backup.example.com:8484 - with no https:// and no path";

bool is_host_char(char c, bool bracketed) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    if (c == '-' || c == '.') return true;
    return bracketed && (c == ':' || c == '[' || c == ']');
}

}  // namespace

std::string_view mail_security_name(MailSecurity s) {
    switch (s) {
        case MailSecurity::tls: return "tls";
        case MailSecurity::starttls: return "starttls";
        case MailSecurity::none: return "none";
    }
    // Reached only by a number outside the enumerators, which a cast can produce.
    return "starttls";
}

std::string_view update_policy_name(UpdatePolicy p) {
    switch (p) {
        case UpdatePolicy::notify: return "notify";
        case UpdatePolicy::fetch: return "fetch";
        case UpdatePolicy::apply: return "apply";
    }
    return "notify";
}

Worded<TimeOfDay> parse_hour(std::string_view text) {
    std::string_view t = trim(text);
    std::size_t colon = t.find(':');
    auto not_written = [&] {
        return tl::unexpected(std::string(text) + " is not a time written as HH:MM");
    };
    if (colon == std::string_view::npos) return not_written();
    auto hour = read_plus_u32(t.substr(0, colon));
    auto minute = read_plus_u32(t.substr(colon + 1));
    if (!hour || !minute) return not_written();
    // 24:00 has two readable numbers but lies outside the day, so it gets this reason and not the
    // one about the form.
    if (*hour > 23 || *minute > 59)
        return tl::unexpected(std::string(text) + " is not a time of day");
    return TimeOfDay{*hour, *minute};
}

std::string_view host_of_address(std::string_view text) {
    std::string_view t = trim(text);
    if (t.starts_with('[')) {
        std::size_t close = t.find(']');
        return close == std::string_view::npos ? t : t.substr(0, close + 1);
    }
    std::size_t colon = t.find(':');
    // A lone colon is cut off with the digits after it, or with nothing after it: "host:" gives
    // "host". Two or more colons mean an address without brackets, which is returned whole.
    if (colon != std::string_view::npos && t.find(':', colon + 1) == std::string_view::npos) {
        std::string_view after = t.substr(colon + 1);
        bool digits = true;
        for (char c : after) digits = digits && c >= '0' && c <= '9';
        if (digits) return t.substr(0, colon);
    }
    return t;
}

Worded<std::string> check_store_address(std::string_view text) {
    std::string_view t = trim(text);
    if (t.starts_with("https://")) t.remove_prefix(8);
    while (t.ends_with('/')) t.remove_suffix(1);
    if (t.empty()) return tl::unexpected("is empty; it " + std::string(kAddressSentence));

    auto refused = [&] {
        return tl::unexpected("is " + std::string(text) + ", which " +
                              std::string(kAddressSentence));
    };
    // These tests must come before host_of_address, which trims again: with no white space in t,
    // the host is an exact prefix of t, and its length tells where the rest begins.
    if (has_white_space(t) || has_control_character(t) || t.size() > 200 ||
        t.starts_with("http://") || t.find('/') != std::string_view::npos ||
        t.find('@') != std::string_view::npos)
        return refused();

    std::string_view host = host_of_address(t);
    // The size test also keeps front() and back() off an empty host, which ":8484" gives.
    bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
    if (host.empty()) return refused();
    // A colon still in a host without brackets, as in ::1 or host:abc, is refused here.
    for (char c : host) {
        if (!is_host_char(c, bracketed)) return refused();
    }
    std::string_view rest = t.substr(host.size());
    if (rest.starts_with(':')) {
        std::string_view port = rest.substr(1);
        bool ok = !port.empty();
        std::uint32_t value = 0;
        for (char c : port) {
            ok = ok && c >= '0' && c <= '9';
            // Capped, so that a long run of digits cannot wrap round to a small number.
            if (ok) value = std::min<std::uint32_t>(value * 10 + static_cast<std::uint32_t>(c - '0'), 70000);
        }
        // The cap stays above the limit, so 99999 is held at 70000 and refused. An empty port has
        // ok false from the start.
        if (!ok || value < 1 || value > 65535)
            return tl::unexpected("is " + std::string(text) + ", whose port " + std::string(port) +
                                  " is not one; it " + std::string(kAddressSentence));
    }
    return std::string(t);
}

Worded<MailSecurity> parse_mail_security(std::string_view text) {
    std::string v = ascii_lower(trim(text));
    if (v == "tls" || v == "ssl") return MailSecurity::tls;
    if (v == "starttls") return MailSecurity::starttls;
    if (v == "none" || v == "plain") return MailSecurity::none;
    // This reason names the setting itself, so it is a whole sentence with nothing put in front.
    return tl::unexpected("mail.security is " + v + "; it is starttls, tls or none");
}

Worded<UpdatePolicy> parse_update_policy(std::string_view text) {
    std::string v = ascii_lower(trim(text));
    if (v == "notify") return UpdatePolicy::notify;
    if (v == "fetch") return UpdatePolicy::fetch;
    if (v == "apply") return UpdatePolicy::apply;
    return tl::unexpected(v + " is not a policy: notify, fetch or apply");
}

}  // namespace ostrel::text
