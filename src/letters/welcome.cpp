// The welcome letter to a person an account was made for.

#include <fmt/format.h>

#include "base/clock.h"
#include "letters/letters.h"
#include "notify/notify.h"
#include "text/unicode.h"

namespace ostrel::letters {

namespace {

// Shared by the check and the sending, so both give the same reason.
constexpr std::string_view kNoAddress =
    "the store's public address is not set - the address field under [store] on the settings page";

bool address_blank(const config::ServeSettings& serve) { return !serve.address || text::is_blank(*serve.address); }

// The letter's clock, which dates its Date header too.
std::uint64_t seconds_now(const mail::SendOptions& send) {
    auto t = (send.clock ? *send.clock : SystemClock::instance()).seconds_since_1970();
    // A time before 1970 becomes 0 instead of wrapping in the unsigned type.
    return t < 0 ? 0 : static_cast<std::uint64_t>(t);
}

}  // namespace

// Gives the first thing that stops a welcome letter, or nothing when it can go. An empty account
// skips the address test, so a caller can ask about the settings alone.
std::optional<std::string> address_problem_text(const config::ServeSettings& serve, bool mail_present,
                                                std::string_view account) {
    if (!mail_present) return "no mail server is set under [mail] on the settings page";
    if (address_blank(serve)) return std::string(kNoAddress);
    if (!account.empty()) {
        if (auto checked = mail::check_mail_address(account); !checked) return checked.error();
    }
    return std::nullopt;
}

WelcomeLetter welcome_letter_body(const config::ServeSettings& serve, const config::MailSettings& mail,
                                  std::string_view account, const Fingerprint& fingerprint) {
    const std::string store = serve.name ? *serve.name : notify::default_store_name();
    // An unset address becomes an empty string here; send_welcome_letter_job refuses a blank one
    // before it gets this far.
    const std::string address(serve.address ? text::trim(*serve.address) : std::string_view());
    const std::string operator_ = mail.operator_ ? *mail.operator_ : "whoever runs the store";
    std::string certificate;
    // The fingerprint is described only when the store serves its own certificate: not over plain
    // HTTP, and not with a certificate named in the settings. Without a callback or a result the
    // text stays empty and the letter goes without that paragraph.
    if (!serve.plain_http && !serve.cert && fingerprint) {
        if (auto print = fingerprint(config::own_certificate_paths(serve.root).first)) {
            certificate = fmt::format(
                "The first time, Ostrel asks whether to trust the store's certificate, and shows its fingerprint.  "
                "It should be\n  {}\nIf it is anything else, stop and ask.",
                *print);
        }
    }
    auto rendered = wording::render_wording(wording::MailKind::welcome, {{"store", store},
                                                                         {"address", address},
                                                                         {"account", account},
                                                                         {"certificate", certificate},
                                                                         {"operator", operator_}});
    std::string body = std::move(rendered.body);
    // An empty value can leave a gap in the wording, so runs of line breaks are cut to two. Each
    // pass removes one and searches from the start again, since the shortened run may still be too
    // long: four become three, then two.
    for (std::size_t at; (at = body.find("\n\n\n")) != std::string::npos;) body.replace(at, 3, "\n\n");
    WelcomeLetter letter{std::string(account), std::move(rendered.subject), body, ""};
    // Built from the tidied body, so the HTML and the plain text say the same.
    letter.html = summary::html_letter_document(body, "");
    return letter;
}

Worded<void> send_welcome_letter_job(const config::ServeSettings& serve,
                                   const config::MailSettings& mail, std::string_view account,
                                   const Fingerprint& fingerprint,
                                   const mail::SendOptions& send) {
    // Must come before anything else, because the address is dereferenced further down without
    // another test.
    if (address_blank(serve)) return tl::unexpected(std::string(kNoAddress));
    if (!account.empty()) {
        if (auto checked = mail::check_mail_address(account); !checked) return tl::unexpected(checked.error());
    }
    WelcomeLetter letter = welcome_letter_body(serve, mail, account, fingerprint);
    auto sent = mail::send_letter_smtp(mail, letter.to, letter.subject, letter.body, letter.html, send);
    // Delivery and the recent entry are both written before the error is returned, so a failed
    // letter leaves a trace too.
    notify::note_delivery(letter.to, sent.has_value());
    const std::string address(text::trim(*serve.address));
    notify::record_recent({notify::NotifyEvent::welcome, std::string(account),
                           fmt::format("The welcome letter, saying how to sign in to {}.", address), seconds_now(send),
                           sent ? fmt::format("sent to {}", account)
                                : fmt::format("could not send to {}: {}", account, sent.error())});
    if (!sent) return tl::unexpected(sent.error());
    return {};
}

}  // namespace ostrel::letters
