// The account page's Letters section, and the letters from the admin site: an account's
// letter wish saved from its page, its letter sent now, and the store's own letter sent now
// from the Maintenance page. Sending needs the mail server the store started with.

#include <algorithm>

#include "activity/chore.h"
#include "admin/accounts.h"
#include "admin/forms.h"
#include "admin/redirect.h"
#include "admin/session.h"
#include "base/log.h"
#include "dashboard/dashboard.h"
#include "dashboard/pieces.h"
#include "dashboard/settings.h"
#include "letters/letters.h"
#include "mail/mail.h"
#include "report/overview.h"
#include "serve/state.h"
#include "summary/summary.h"
#include "text/html.h"
#include "text/quote.h"
#include "text/unicode.h"
#include "text/values.h"
#include "time_words/time_words.h"

namespace ostrel::admin {

using http::Request;
using http::Response;
using http::Task;
using text::escape_html;

namespace {

constexpr std::string_view kNoStore = "This page reads the store, and there is no store serving behind this page.";
// Stored with the row as well as shown: the account page compares set_by with this text to tell a
// choice made here from one made at a computer. If the wording changed, rows saved earlier would
// be shown as set by a computer of that name.
constexpr std::string_view kSetBy = "the settings page";

schedule::Schedule store_schedule(const config::EffectiveSettings& s) {
    return schedule::Schedule{s.days, s.summarize_at.hour, s.summarize_at.minute};
}

// Pads to two digits, so 7 and 0 fill the hour field as "07:00".
std::string two(std::uint32_t n) { return (n < 10 ? "0" : "") + std::to_string(n); }

// The running store as the letters see it, as the serve run gives its own letter tasks.
letters::LetterStore letter_store(const serve::ServeState& state, const fs::path& root) {
    return dashboard::letters_store(state, root);
}

// A field that was not posted reads as empty, the same as one left blank.
std::string field(const FormMap& form, const std::string& name) {
    auto it = form.find(name);
    return it == form.end() ? std::string() : it->second;
}

}  // namespace

// Builds the section from the account's saved row laid over the store's schedule. The form it
// draws is read by admin_save_account_letter, and the button below it leads to
// admin_send_account_letter.
std::string render_account_letters(AdminState& st, const serve::ServeState& serving,
                                   const report::AccountOverview& account) {
    const auto store = store_schedule(st.settings);
    std::optional<AccountMailRow> row;
    // A failed read and an account without a row both leave row empty, and the page then shows the
    // store's defaults.
    if (auto got = serving.registry->account_mail_of(account.id); got && *got) row = **got;

    std::string who;
    if (row && !row->set_by.empty())
        who = "  Set " + escape_html(row->set_at ? time_words::stamp_with_ago(*row->set_at) : std::string()) + " by " +
              (row->set_by == kSetBy ? std::string(kSetBy) : "the computer " + escape_html(row->set_by)) + ".";
    else
        who = "  Nothing has been chosen for it yet, so it follows the store.";
    std::string last;
    if (row && row->last_letter_at)
        last = "  The last letter went " + escape_html(time_words::stamp_with_ago(*row->last_letter_at)) + ".";
    std::string out = "<h2>Letters</h2>\n<p class=\"help\">How this account hears how its backups stand.  The store's "
                      "schedule is " + escape_html(schedule::schedule_words(store)) +
                      ", set under Letters on <a href=\"/settings\">the settings page</a>; the same choice is made at "
                      "any of the account's computers, in Ostrel's account screen, and whichever was made last "
                      "stands." + who + last + "</p>\n";

    // The fields start from the store's schedule, so the "own schedule" days and hour are filled
    // in sensibly even while another mode is chosen.
    std::string mode = "store";
    schedule::DaySet days = store.days;
    text::TimeOfDay at{store.hour, store.minute};
    if (row) {
        switch (row->frequency) {
            case LetterFrequency::store: mode = "store"; break;
            case LetterFrequency::attention: mode = "attention"; break;
            case LetterFrequency::never: mode = "never"; break;
            // The form has no choice of its own for daily or weekly. Both are shown as an own
            // schedule with the matching days ticked, and saving the form then stores them as
            // schedule.
            case LetterFrequency::daily:
                mode = "schedule";
                days = schedule::DaySet::every_day();
                break;
            case LetterFrequency::weekly:
                mode = "schedule";
                days = schedule::DaySet{2};
                break;
            case LetterFrequency::schedule:
                mode = "schedule";
                // A schedule row without days keeps the store's days set above.
                if (row->days) days = *row->days;
                break;
        }
        // A saved hour counts only for an own schedule; in the other modes the field goes on
        // showing the store's hour.
        if (mode == "schedule" && row->at) at = *row->at;
    }
    auto checked = [&](std::string_view m) { return mode == m ? " checked" : ""; };
    const std::string id = escape_html(account.id);
    std::string cc;
    // Joined with commas, the form in which the save handler splits the field again. It is left
    // unescaped here and escaped at each place it is put into the page.
    if (row)
        for (const auto& c : row->cc) cc += (cc.empty() ? "" : ", ") + c;
    // An account name containing "@" serves as the address when none is chosen. The save handler
    // applies the same test, and the two must agree.
    const bool name_is_address = account.name.find('@') != std::string::npos;
    // The field names are a contract with admin_save_account_letter: the mode values and the
    // "day." prefix must be the ones it looks for.
    out += "<form method=\"post\" action=\"/account/mail\"><input type=\"hidden\" name=\"id\" value=\"" + id +
           "\">\n<p><label class=\"plain\"><input type=\"radio\" name=\"mode\" value=\"store\"" +
           std::string(checked("store")) + "> On the store's schedule</label><br>\n<label class=\"plain\"><input "
           "type=\"radio\" name=\"mode\" value=\"schedule\"" + checked("schedule") + "> On its own schedule:</label> " +
           dashboard::weekday_checkboxes("day.", days) + " at <input name=\"at\" value=\"" +
           escape_html(two(at.hour) + ":" + two(at.minute)) +
           "\" size=\"5\" placeholder=\"07:00\"><br>\n<label class=\"plain\"><input type=\"radio\" name=\"mode\" "
           "value=\"attention\"" + checked("attention") + "> Only when something needs attention, at the store's "
           "hour</label><br>\n<label class=\"plain\"><input type=\"radio\" name=\"mode\" value=\"never\"" +
           checked("never") + "> Never</label></p>\n<p><label class=\"plain\" for=\"mail-address\">To</label> <input "
           "name=\"address\" id=\"mail-address\" value=\"" + escape_html(row ? row->address : std::string()) +
           "\" size=\"30\" placeholder=\"" + (name_is_address ? escape_html(account.name) : "an email address") +
           "\"> <label class=\"plain\" for=\"mail-cc\">Copies to</label> <input name=\"cc\" id=\"mail-cc\" value=\"" +
           escape_html(cc) + "\" size=\"40\" placeholder=\"addresses, separated by commas\"></p>\n<p><button "
           "type=\"submit\">Save</button></p></form>\n";

    const bool has_address = row && !row->address.empty();
    auto disabled = [](std::string_view reason) {
        return "<p><button type=\"button\" class=\"restart\" disabled>Send the letter now</button> <span "
               "class=\"help\">Not offered: " + std::string(reason) + ".</span></p>\n";
    };
    // The missing mail server is reported first, since no address would help without one. An
    // account named "office" with no chosen address gets the second reason; once an address is
    // saved, the button is offered.
    if (!st.settings.mail)
        out += disabled("no mail server is set under [mail] on the settings page");
    else if (!has_address && !name_is_address)
        out += disabled("the account has no address to send to: its name is not an email address, and none is chosen "
                        "above");
    else
        out += "<form method=\"post\" action=\"/account/send-letter\"><input type=\"hidden\" name=\"id\" value=\"" + id +
               "\"><p><button type=\"submit\" class=\"restart\">Send the letter now</button> <span class=\"help\">The "
               "account's letter as it stands this minute, to " +
               escape_html(has_address ? row->address : account.name) + (cc.empty() ? "" : " and " + escape_html(cc)) +
               ", whatever the schedule says.</span></p></form>\n";
    return out;
}

// Checks the whole form before its single write, so a refused form leaves the saved choice as it
// was. Each refusal goes back to the account's page with its reason.
Task<Response> admin_save_account_letter(AdminStatePtr st, Request& req) {
    auto f = co_await read_form_map(req);
    if (!f) co_return std::move(f.error());
    if (auto to = require_session(*st, req.headers)) co_return std::move(*to);
    const FormMap& form = *f;
    const std::string id = field(form, "id");
    auto refuse = [&](std::string_view message) { return redirect_account(id, false, message); };
    auto serving = serving_store(*st);
    if (!serving) co_return refuse(kNoStore);
    auto name = serving->accounts->account_name(id);
    if (!name) co_return refuse("There is no such account.");
    // With no mode posted this is empty, matches none of the choices below and is refused.
    const std::string mode = form.contains("mode") ? form.at("mode") : std::string();
    AccountMailRow row;
    if (mode == "attention")
        row.frequency = LetterFrequency::attention;
    else if (mode == "store")
        row.frequency = LetterFrequency::store;
    else if (mode == "schedule")
        row.frequency = LetterFrequency::schedule;
    else if (mode == "never")
        row.frequency = LetterFrequency::never;
    else
        co_return refuse("Choose when the letter goes.");
    // The day and hour fields are read only for an own schedule. The form can post them in the
    // other modes too, where they are ignored.
    if (mode == "schedule") {
        auto days = dashboard::read_weekday_boxes(form, "day.");
        if (days.empty()) co_return refuse("Tick at least one day for the account's own schedule, or choose never.");
        row.days = days;
        std::string at(text::trim(field(form, "at")));
        // A blank hour is allowed and leaves row.at unset; the page then fills the field with the
        // store's hour.
        if (!at.empty()) {
            auto hour = text::parse_hour(at);
            if (!hour) co_return refuse("The hour: " + hour.error());
            row.at = *hour;
        }
    }
    row.address = std::string(text::trim(field(form, "address")));
    // A given address must pass the check. A blank one is accepted when no letter goes out or when
    // the account's name contains "@": "office" with mode "store" is refused, but with mode
    // "never" it is saved.
    if (!row.address.empty()) {
        if (auto ok = mail::check_mail_address(row.address); !ok) co_return refuse(ok.error());
    } else if (mode != "never" && name->find('@') == std::string::npos) {
        co_return refuse("The letter needs an address: the account's name is not one.");
    }
    row.cc = split_address_list(field(form, "cc"));
    // One bad address refuses the whole form rather than being left out of the copies.
    for (const auto& c : row.cc)
        if (auto ok = mail::check_mail_address(c); !ok) co_return refuse(ok.error());
    // Ten copies pass and eleven are refused; the main address is not counted.
    if (row.cc.size() > 10) co_return refuse("At most ten other addresses.");
    row.set_by = std::string(kSetBy);
    if (auto saved = serving->registry->set_account_mail(id, row, kSetBy); !saved)
        co_return refuse("The choice could not be kept: " + store_error_text(saved.error()));
    // Worded from the row just saved, with the store's schedule at hand for a row that follows it.
    // The log and the answer use the same words.
    std::string words = summary::letter_frequency_words(row, store_schedule(st->settings));
    log_target("ostrel_store::admin")
        ->info("{}: the account's letter was set from the settings page: {}", text::escape_controls(*name), text::escape_controls(words));
    co_return redirect_account(id, true, "Saved: the letter goes " + words + ".");
}

// Sends one account's letter at once, without looking at its schedule. The page may have been
// drawn before the settings or the store changed, so the store and the mail server are checked
// again here.
Task<Response> admin_send_account_letter(AdminStatePtr st, Request& req) {
    auto f = co_await read_form_map(req);
    if (!f) co_return std::move(f.error());
    if (auto to = require_session(*st, req.headers)) co_return std::move(*to);
    const std::string id = field(*f, "id");
    auto serving = serving_store(*st);
    if (!serving) co_return redirect_account(id, false, kNoStore);
    const auto& mail_now = st->settings.mail;
    if (!mail_now)
        co_return redirect_account(id, false,
                                   "The letter could not be sent: no mail server is set under [mail] on the settings page.");
    // The job owns copies of the mail settings and the id. The serving handle is not used in the
    // body; it is captured because link was made from that state, so the job holds on to it while
    // it runs.
    auto job = [link = letter_store(*serving, st->settings.serve.root),
                mail = *mail_now, id, quiet = st->settings.report_quiet_after_days, serving] {
        return run_job([&] { return letters::send_account_letter_now(link, mail, id, quiet); });
    };
    auto sent = co_await http::blocking(job);
    // The outer error is about running the job and the inner one about the sending; both are
    // worded alike for the reader.
    if (!sent) co_return redirect_account(id, false, "The letter could not be sent: " + sent.error() + ".");
    if (!*sent) co_return redirect_account(id, false, "The letter could not be sent: " + sent->error() + ".");
    // The value is a phrase that completes the sentence after "was".
    co_return redirect_account(id, true, "The letter was " + **sent + ".");
}

// Reads no form, since nothing in the request has to pick an account: the letter is about the
// store as a whole. The answers go to the Maintenance page as a note, for failure and success
// alike.
Task<Response> admin_send_store_letter(AdminStatePtr st, Request& req) {
    if (auto to = require_session(*st, req.headers)) co_return std::move(*to);
    auto serving = serving_store(*st);
    if (!serving) co_return redirect_maintenance_with_note(*st, "The store's letter needs a store serving behind this page.");
    const auto& mail_now = st->settings.mail;
    if (!mail_now)
        co_return redirect_maintenance_with_note(
            *st, "The store's letter could not be sent: no mail server is set under [mail] on the settings page.");
    // Built like the account letter's job, with serving again captured to accompany link, but
    // without an account id.
    auto job = [link = letter_store(*serving, st->settings.serve.root),
                mail = *mail_now, quiet = st->settings.report_quiet_after_days, serving] {
        return run_job([&] { return letters::send_store_letter_now(link, mail, quiet); });
    };
    auto sent = co_await http::blocking(job);
    if (!sent) co_return redirect_maintenance_with_note(*st, "The store's letter could not be sent: " + sent.error() + ".");
    if (!*sent) co_return redirect_maintenance_with_note(*st, "The store's letter could not be sent: " + sent->error() + ".");
    co_return redirect_maintenance_with_note(*st, "The store's letter was " + **sent + ".");
}

}  // namespace ostrel::admin
