#pragma once
// Mail on the wire: mailboxes and the store's check of an address people type, the MIME
// writer (one text part, or text then HTML as alternatives), and sending one letter over SMTP.
//
// Invariants:
// 1. No header line written here carries a CR or LF that came from a name, an address or a
//    header value: mailboxes holding one are refused, a subject has them folded to spaces.
// 2. Every line of a written message ends with CRLF and holds at most 998 bytes.
// 3. The SMTP password goes to the transport only; nothing here logs or returns it.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "base/clock.h"
#include "base/error.h"
#include "config/effective.h"
#include "text/values.h"

namespace ostrel::mail {

namespace fs = std::filesystem;

// One mailbox: an optional display name and the address itself (local@domain).
struct Mailbox {
    std::string name;
    std::string address;
    bool operator==(const Mailbox&) const = default;
};

// Reads "Name <local@domain>", "\"Quoted, Name\" <local@domain>" or "local@domain".
[[nodiscard]] Worded<Mailbox> parse_mailbox(std::string_view text);

// The store's one test of an address people type: trimmed, holds "@", no white space, at
// most 200 bytes, and no reserved domain (local, localhost, test, example, invalid).
[[nodiscard]] Worded<void> check_mail_address(std::string_view text);

// What goes into one message.
struct Message {
    Mailbox from;
    Mailbox to;
    std::string subject;
    std::string text;
    std::optional<std::string> html;
    std::int64_t date = 0;  // seconds since 1970, written in UTC
    std::string unique;     // letters and digits: the Message-ID's left part and the boundary
    // Further headers, after the standard ones ("X-Ostrel-Account", ...).
    std::vector<std::pair<std::string, std::string>> extra_headers;
    // Keep UTF-8 text as it is (8bit) where every line fits, rather than encoding it.
    bool raw_utf8 = false;
};

// The whole message, CRLF line ends; refuses a header value with a line break in it.
[[nodiscard]] Worded<std::string> write_message(const Message& m);

// The "Date:" form of a moment: "Tue, 14 Nov 2023 22:13:20 +0000".
[[nodiscard]] std::string date_header_text(std::int64_t seconds_since_1970);

// The mail server's host and port as the settings write them.
struct ServerAddress {
    std::string host;  // as written, brackets of an IPv6 address kept
    std::uint16_t port = 0;
    bool operator==(const ServerAddress&) const = default;
};
[[nodiscard]] std::uint16_t default_port(text::MailSecurity s);
[[nodiscard]] ServerAddress split_server(std::string_view text, std::uint16_t default_port);

// What a caller may change about one sending; the store's own callers take the defaults.
struct SendOptions {
    std::optional<fs::path> ca_file;  // certificates to trust instead of the platform's
    std::chrono::seconds timeout{30};  // bounds each wait of the exchange
    const Clock* clock = nullptr;      // the Date header; the machine's clock when null
    std::function<std::string()> unique;  // the Message-ID token; random when empty
};

// Sends one letter to one recipient; blocks for the whole exchange, so it runs on a blocking
// thread. Fails with a sentence for a person.
[[nodiscard]] Worded<void> send_letter_smtp(const config::MailSettings& settings, std::string_view to,
                                          std::string_view subject, std::string_view text,
                                          std::optional<std::string_view> html,
                                          const SendOptions& options = {});

}  // namespace ostrel::mail
