// GET /notifications and its actions: which of the 22 events go by mail and to whom, a test
// raised on demand, and the editing of the six mail wordings.

#include "admin/redirect.h"
#include "admin/session.h"
#include "admin/settings_pages.h"
#include "admin/shell.h"
#include "base/log.h"
#include "dashboard/settings.h"
#include "mail/mail.h"
#include "notify/notify.h"
#include "text/html.h"
#include "text/unicode.h"
#include "wording/wording.h"

namespace ostrel::admin {

using http::Request;
using http::Response;
using http::Task;
using text::encode_for_query;
using text::escape_html;

namespace {

// Answers with a redirect whose query carries one outcome for admin_notifications_page to show.
// The message is encoded, so an & or # inside it stays part of the text; the key goes in as it is,
// so callers pass the plain literals ok or error.
Response to_notifications(std::string_view key, std::string_view message) {
    return see_other("/notifications?" + std::string(key) + "=" + encode_for_query(message));
}

// Groups by position in NotifyEvent: 0 to 9 are Store, 10 to 14 Account, and 15 onward Computer.
// An event put into the middle of the enum shifts those after it, so these bounds have to move
// with it.
std::string_view group_of(std::size_t index) {
    if (index <= 9) return "Store";
    if (index <= 14) return "Account";
    return "Computer";
}

// Builds one table a group, walking the whole event list each time. The group names here must
// match those of group_of letter for letter, or the events of a group would get no row.
std::string events_tables(const config::NotifyChoices& choices) {
    std::string out;
    for (std::string_view group : {"Store", "Account", "Computer"}) {
        out += "<h2>" + std::string(group) + "</h2>\n<table>\n<tr><th></th><th>Event</th><th>Instead, to</th><th>What "
               "it means</th></tr>\n";
        for (std::size_t i = 0; i < config::kNotifyEventCount; ++i) {
            if (group_of(i) != group) continue;
            auto e = static_cast<config::NotifyEvent>(i);
            // The event's name makes the field names on_NAME and to_NAME, which
            // admin_save_notifications builds again the same way to read the form. It is written
            // without escaping, so a name has to be plain enough for an attribute.
            std::string name(config::event_name(e));
            config::Said said = config::event_choice(choices, e);
            // A choice is either a bool or an address. An address counts as ticked: true gives a
            // ticked box and an empty field, false an unticked box, and a string a ticked box with
            // that string beside it.
            bool ticked = !std::holds_alternative<bool>(said) || std::get<bool>(said);
            std::string address = std::holds_alternative<std::string>(said) ? std::get<std::string>(said) : "";
            out += "<tr><td><input type=\"checkbox\" name=\"on_" + name + "\" value=\"1\"" +
                   (ticked ? " checked" : "") + "></td><td><b>" + escape_html(notify::event_title(e)) +
                   "</b></td><td><input name=\"to_" + name + "\" value=\"" + escape_html(address) +
                   "\" placeholder=\"the operator\" size=\"26\"></td><td class=\"help\">" +
                   escape_html(config::event_description(e)) + "</td></tr>\n";
        }
        out += "</table>\n";
    }
    return out;
}

std::string what_happened() {
    std::string out = "<h2>What happened</h2>\n";
    auto recent = notify::recent_notifications();
    if (recent.empty()) return out + "<p>Nothing since the store started.</p>\n";
    out += "<table>\n<tr><th>When</th><th>Event</th><th>About</th><th>What became of it</th></tr>\n";
    for (const auto& n : recent) {
        // The detail goes in the cell's title attribute, so it shows on hovering; escape_html is
        // applied there as well as to the visible text.
        out += "<tr><td class=\"when\">" + time_cell(std::to_string(n.when), false) + "</td><td>" +
               escape_html(notify::event_title(n.event)) + "</td><td title=\"" + escape_html(n.detail) + "\">" +
               escape_html(n.title) + "</td><td>" + escape_html(n.outcome) + "</td></tr>\n";
    }
    out += "</table>\n";
    return out;
}

}  // namespace

Task<Response> admin_notifications_page(AdminStatePtr st, Request& req) {
    auto q = read_query<PageQuery>(req);
    if (!q) co_return std::move(q.error());
    if (auto to = require_session(*st, req.headers)) co_return std::move(*to);
    config::NotifyChoices choices = notify::current_choices();

    std::string body;
    // The outcome of an action comes back through the address bar, where anybody can write
    // anything, so it is escaped like other outside text.
    if (q->ok && !q->ok->empty()) body += "<p class=\"ok\">" + escape_html(*q->ok) + "</p>\n";
    if (q->error && !q->error->empty()) body += "<p class=\"warn\">" + escape_html(*q->error) + "</p>\n";
    body += "<p>What the store tells somebody about, by mail, when it happens.  Ticked, an event goes to the operator "
            "- the address under <a href=\"/settings\">Settings</a>, Mail - unless an address is given beside it, in "
            "which case it goes there instead: the hardware people for the root being away, say.  Repeats are held: "
            "a full account is said once a day, a quiet computer once a week.</p>\n";
    // Three cases that exclude each other: no mail settings, mail settings without a usable
    // operator address, and an operator to name. The order matters, as the later tests read
    // through the mail settings that the first one found present.
    const auto& mail = st->settings.mail;
    if (!mail)
        body += "<p class=\"warn\">No mail server is set under Settings, Mail, so nothing is sent yet; events are still "
                "written down below.</p>\n";
    else if (!mail->operator_ || text::is_blank(*mail->operator_))
        body += "<p class=\"warn\">No operator address is set under Settings, Mail, so an event without an address of "
                "its own goes nowhere.</p>\n";
    else
        body += "<p class=\"help\">The operator is " + escape_html(*mail->operator_) + ".</p>\n";
    if (!st->settings_path)
        body += "<p class=\"warn\">The store runs without a settings file, so what is chosen here lasts until it is "
                "started again.</p>\n";
    // One form spans the three tables, because the save builds the choices from nothing and reads
    // a box that was not sent as unticked.
    body += "<form method=\"post\" action=\"/notifications/save\">\n";
    body += events_tables(choices);
    body += "<p><button type=\"submit\">Save</button></p>\n</form>\n";
    // A form of its own, after the other is closed, as HTML forms cannot nest. Sending a test
    // therefore submits no ticks, and unsaved ones are not saved by it.
    body += "<form method=\"post\" action=\"/notifications/test\" class=\"inline\"><p>Send a test <input name=\"to\" "
            "placeholder=\"to the operator\" size=\"26\"> <button type=\"submit\">Send</button></p></form>\n";
    // The wording value is the kind's name that back_to_wording put in the query, so the page
    // knows which mail was being edited.
    body += dashboard::render_wording_section(q->wording);
    body += what_happened();
    co_return wrap_page(*st, body);
}

// Reads the whole form into a fresh set of choices, writes that to the settings file if there is
// one, and then puts it in force. An early return on a bad address or a failed write leaves the
// running choices as they were.
Task<Response> admin_save_notifications(AdminStatePtr st, Request& req) {
    auto form = co_await read_form_map(req);
    if (!form) co_return std::move(form.error());
    if (auto to = require_session(*st, req.headers)) co_return std::move(*to);
    config::NotifyChoices choices;
    for (std::size_t i = 0; i < config::kNotifyEventCount; ++i) {
        auto e = static_cast<config::NotifyEvent>(i);
        std::string name(config::event_name(e));
        // A browser sends a checkbox only when it is ticked, so the field's presence is the answer
        // and its value is not looked at.
        bool ticked = form->contains("on_" + name);
        std::string address;
        if (auto at = form->find("to_" + name); at != form->end()) address = std::string(text::trim(at->second));
        // An unticked event stays false even with an address typed beside it; that address is
        // neither checked nor kept. Ticked with a blank field gives true, and ticked with an
        // address gives the address itself.
        config::Said said = false;
        if (ticked && address.empty()) {
            said = true;
        } else if (ticked) {
            // One bad address refuses the whole form, and the message names the event it belongs
            // to, since the page has many such fields.
            if (auto checked = mail::check_mail_address(address); !checked)
                co_return to_notifications("error", checked.error() + " - for " +
                                                        std::string(notify::event_title(e)) + ".");
            said = address;
        }
        notify::set_event_choice(choices, e, said);
    }
    // The file comes before the running choices, so a failed write cannot leave the store acting
    // on choices that would be gone after a restart.
    if (st->settings_path) {
        if (auto saved = dashboard::save_notify_choices(*st->settings_path, choices); !saved)
            co_return to_notifications("error", saved.error());
    }
    std::string summary = config::choices_summary(choices);
    notify::replace_choices(choices);
    log_target("ostrel_store::admin")->info("the notifications were changed from the settings page: {}", summary);
    co_return to_notifications("ok", "Saved: " + summary + ".");
}

Task<Response> admin_test_notification(AdminStatePtr st, Request& req) {
    auto form = co_await read_form<TestMailForm>(req);
    if (!form) co_return std::move(form.error());
    if (auto to = require_session(*st, req.headers)) co_return std::move(*to);
    std::string to(text::trim(form->to));
    // A blank field is allowed and passed on as an empty address; the check applies only to an
    // address that was typed.
    if (!to.empty()) {
        if (auto checked = mail::check_mail_address(to); !checked) co_return to_notifications("error", checked.error());
    }
    // The outcome is not looked at here: the page lists it under "What happened", which is why the
    // redirect says only that a test was raised.
    notify::notify(config::NotifyEvent::test, to, "A test from the Notifications page.  If this arrived, the rest will.");
    // The text is already in query form: + stands for a space and %3B for the semicolon.
    co_return see_other("/notifications?ok=A+test+was+raised%3B+what+became+of+it+is+below.");
}

namespace {

std::string_view label_of(wording::MailKind k) { return dashboard::mail_kind_title(k); }

// Like to_notifications, but also names the kind of mail and jumps to the wording section. The
// name is not encoded, so callers pass what kind_name gives for a recognised kind, not what the
// form sent.
Response back_to_wording(std::string_view key, std::string_view message, std::string_view name) {
    return see_other("/notifications?" + std::string(key) + "=" + encode_for_query(message) + "&wording=" +
                     std::string(name) + "#wording");
}

}  // namespace

Task<Response> admin_save_wording(AdminStatePtr st, Request& req) {
    auto form = co_await read_form<WordingForm>(req);
    if (!form) co_return std::move(form.error());
    if (auto to = require_session(*st, req.headers)) co_return std::move(*to);
    // The form's kind is turned into a known value before anything is written. An unknown one goes
    // back without a wording parameter, as there is no valid kind to return to.
    auto kind = wording::mail_kind_by_name(form->which);
    if (!kind) co_return to_notifications("error", "There is no such kind of mail.");
    std::string_view name = wording::kind_name(*kind);
    // The redirect carries the error and the kind but not the submitted text, which would have to
    // be typed again.
    if (auto saved = wording::save_wording(*kind, form->text); !saved)
        co_return back_to_wording("error", saved.error().message(), name);
    std::string label(label_of(*kind));
    log_target("ostrel_store::admin")->info("the wording of \"{}\" was changed from the Notifications page", label);
    co_return back_to_wording("ok", "Saved the wording of \"" + label + "\".", name);
}

// Takes the same form type as the save but reads only its kind; a text sent along is ignored.
Task<Response> admin_reset_wording(AdminStatePtr st, Request& req) {
    auto form = co_await read_form<WordingForm>(req);
    if (!form) co_return std::move(form.error());
    if (auto to = require_session(*st, req.headers)) co_return std::move(*to);
    auto kind = wording::mail_kind_by_name(form->which);
    if (!kind) co_return to_notifications("error", "There is no such kind of mail.");
    if (auto reset = wording::reset_wording(*kind); !reset)
        co_return see_other("/notifications?error=" + encode_for_query(reset.error().message()) + "#wording");
    std::string label(label_of(*kind));
    log_target("ostrel_store::admin")->info("the wording of \"{}\" is the store's own again", label);
    co_return back_to_wording("ok", "\"" + label + "\" is in the store's own words again.", std::string(wording::kind_name(*kind)));
}

}  // namespace ostrel::admin
