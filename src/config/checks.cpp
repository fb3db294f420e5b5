// The checks a settings file must pass beyond its types, in their fixed order.

#include <string>

#include "config/effective.h"
#include "config/internal.h"
#include "config/neighbours.h"
#include "crypto/crypto.h"
#include "text/unicode.h"
#include "text/values.h"

namespace ostrel::config {

namespace {

// A value a check looks at: present and not blank.
const std::string* given(const std::optional<std::string>& v) {
    // Absent and blank both come back as null, so a key left blank passes its check just as a
    // missing one does. Otherwise the pointer leads into the caller's Config, with the text
    // untrimmed: it is good only while that Config lives, and a check that minds outer spaces
    // trims for itself.
    return v && !text::is_blank(*v) ? &*v : nullptr;
}

}  // namespace

// Stops at the first failure, so a file with several mistakes reports one at a time, and moving a
// check changes which message comes first. The Config is only read; values parsed here are dropped
// once they prove readable.
Result<void> check_settings(const Config& c) {
    // The two helpers here and below answer the other way round from the Result checks further
    // down: a value means a problem, and it holds the reason.
    if (const auto* phc = given(c.admin.password_phc)) {
        if (auto why = password_hash_problem(*phc)) return fail("admin.password_phc " + *why);
    }
    if (const auto* tz = given(c.admin.time_zone)) {
        if (auto why = time_zone_problem(*tz)) return fail("admin.time_zone: " + *why);
    }
    if (const auto* mode = given(c.store.mode)) {
        // Trimmed before comparing, so " own " passes; case counts, so "Own" is refused.
        std::string_view m = text::trim(*mode);
        if (m != "own" && m != "hosted")
            return fail("store.mode is " + std::string(m) + "; it is own or hosted");
    }
    if (auto n = parse_notify_section(c.notify); !n) return fail("notify: " + n.error());
    // Handed over without the blank test, and its error goes back as it is, with no key name put
    // in front.
    if (auto limits = check_pack_limits(c.store.writers, c.store.max_pack_mb); !limits) return limits;
    if (const auto* feed = given(c.update.feed)) {
        std::string_view f = text::trim(*feed);
        if (!f.starts_with("https://") && !f.starts_with("http://"))
            return fail("update.feed is " + std::string(f) +
                        " is not an address beginning https:// or http://; blank means never look");
    }
    if (const auto* store = given(c.update.store)) {
        if (auto p = text::parse_update_policy(*store); !p) return fail("update.store is " + p.error());
    }
    if (const auto* clients = given(c.update.clients)) {
        // The parsed policy is kept here, unlike for update.store, because apply parses well and
        // must still be refused for clients.
        auto p = text::parse_update_policy(*clients);
        if (!p) return fail("update.clients is " + p.error());
        if (*p == text::UpdatePolicy::apply)
            return fail(
                "update.clients is apply, and the computers are rolled out from the Computers "
                "page, never by themselves: notify or fetch");
    }
    if (const auto* at = given(c.update.at)) {
        if (auto h = text::parse_hour(*at); !h) return fail("update.at is " + h.error());
    }
    if (const auto* at = given(c.summarize.at)) {
        if (auto h = text::parse_hour(*at); !h) return fail("summarize.at: " + h.error());
    }
    if (const auto* days = given(c.summarize.days)) {
        if (auto d = read_days(*days); !d) return fail("summarize.days " + d.error());
    }
    if (const auto* name = given(c.store.name)) {
        std::string_view n = text::trim(*name);
        // Counted after trimming, so spaces around the name are free: 60 characters pass, 61 fail.
        if (text::char_count(n) > 60)
            return fail("store.name is longer than 60 characters; it is a name, not a sentence");
        if (text::has_control_character(n)) return fail("store.name has a control character in it");
    }
    if (const auto* address = given(c.store.address)) {
        if (auto a = text::check_store_address(*address); !a)
            return fail("store.address " + a.error());
    }
    if (const auto* key = given(c.admin.provisioning_key_sha256)) {
        // Only the form can be checked: 64 hex digits pass whatever they were made from.
        if (!crypto::is_hex64(text::trim(*key)))
            return fail(
                "admin.provisioning_key_sha256 is not the SHA-256 of a key, as 64 hex "
                "characters.  \"config provisioning-key\" makes a key and writes it.");
    }
    if (const auto* security = given(c.mail.security)) {
        if (auto s = text::parse_mail_security(*security); !s) return fail(s.error());
    }
    if (const auto* smtp = given(c.mail.smtp)) {
        if (text::has_white_space(text::trim(*smtp)) || smtp->find("://") != std::string::npos)
            return fail("mail.smtp is " + *smtp +
                        "; it is a server's name, with its port if it is not the usual one - "
                        "smtp.example.com:587");
    }
    if (const auto* from = given(c.mail.from)) {
        if (from->find('@') == std::string::npos)
            return fail("mail.from is " + *from + ", which is not an email address");
    }
    if (const auto* op = given(c.mail.operator_)) {
        if (op->find('@') == std::string::npos)
            return fail("mail.operator is " + *op + ", which is not an email address");
    }
    // Already a parsed address rather than text, so it is tested directly; when unset there is
    // nothing to refuse.
    if (c.admin.listen && !c.admin.listen->is_loopback()) {
        return fail("admin.listen is " + c.admin.listen->text() +
                    ", which is not this machine's own address.  The settings page is served on "
                    "loopback only; reach it from elsewhere through an SSH tunnel or a reverse "
                    "proxy that speaks TLS.");
    }
    return {};
}

}  // namespace ostrel::config
