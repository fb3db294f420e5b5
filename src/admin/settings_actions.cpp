// GET /settings and its four actions: saving the form into the settings file, starting the
// store again, making a new certificate of its own, and a test message.

#include <exception>

#include "admin/maintenance.h"
#include "admin/redirect.h"
#include "serve/state.h"
#include "admin/session.h"
#include "admin/settings_pages.h"
#include "admin/shell.h"
#include "base/log.h"
#include "config/effective.h"
#include "config/settings_file.h"
#include "dashboard/settings.h"
#include "mail/mail.h"
#include "platform/files.h"
#include "platform/listen.h"
#include "text/html.h"
#include "text/unicode.h"
#include "tls/tls.h"

namespace ostrel::admin {

using http::Request;
using http::Response;
using http::Task;
using text::escape_html;

namespace {

// What a blocking job that threw says for itself.
std::string job_failure(std::exception_ptr e) {
    // An exception_ptr can be inspected only by throwing it again. Anything not derived from
    // std::exception has no text to offer and gets the plain sentence. The pointer must not be
    // null, and callers pass only what they have just caught.
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& x) {
        return std::string("the job could not finish: ") + x.what();
    } catch (...) {
        return "the job could not finish";
    }
}

// Binds each listen address the form changes, and lets go at once. A port this running store
// holds for the same setting is no refusal: the store lets go of it when it starts again.
dashboard::ListenProbe listen_probe(const config::EffectiveSettings& running) {
    // The addresses are copied into the probe, since it is called later from the blocking job that
    // saves the form.
    std::optional<text::SocketAddr> store = running.serve.listen, page;
    if (running.admin) page = running.admin->listen;
    return [store, page](std::string_view key, const text::SocketAddr& a) -> std::optional<std::string> {
        // Any key other than "admin.listen" is compared with the store's own address. When the
        // running store has no admin settings, page is empty and the new address is tried for
        // real.
        const auto& held = key == "admin.listen" ? page : store;
        if (held && held->port == a.port && a.port != 0) return std::nullopt;
        platform::ListenAddress at{a.v6, a.ip, a.scope_id, a.port};
        // A set error code means the bind failed, and its message becomes the refusal; nullopt
        // means the address can be used.
        if (auto ec = platform::try_listen(at)) return ec.message();
        return std::nullopt;
    };
}

}  // namespace

// The note comes before the test of shown, so the outcome of an install or removal still appears
// when there is no service state to draw. Paragraphs, commands and the note are all escaped here,
// which is why the code that sets them stores plain text.
std::string render_unattended_section(AdminState& st, const std::optional<UnattendedShown>& shown) {
    std::string out = "<h2 id=\"unattended\">Running unattended</h2>\n";
    if (auto note = take_note(st.note_lock, st.service_note)) out += "<p class=\"warn\">" + escape_html(*note) + "</p>\n";
    if (!shown) return out;
    for (const auto& p : shown->paragraphs) out += "<p>" + escape_html(p) + "</p>\n";
    if (!shown->commands.empty()) {
        out += "<pre>";
        for (const auto& c : shown->commands) out += escape_html(c) + "\n";
        out += "</pre>\n";
    }
    const std::string permission =
        shown->needs_administrator
            ? "Windows will ask for permission, on this computer's own screen - so do this sitting at it.  "
            : "";
    if (shown->can_install) {
        // The question sits in a JavaScript string inside an HTML attribute, so it has to be
        // escaped for both. The checkbox name "tasks" is the key admin_install_service looks for
        // in the form.
        out += "<form method=\"post\" action=\"/service/install\" onsubmit=\"return confirm('" +
               text::escape_js_html("Install the store as a Windows service?  " + permission +
                                    "This store then stops for a few seconds while the service takes over, and this "
                                    "page comes back served by it: sign in again.") +
               "')\"><p><label><input type=\"checkbox\" name=\"tasks\" value=\"1\" checked> and the weekly chores - "
               "collecting on Sunday at 3am, the letters on Monday at 7am</label></p><p><button type=\"submit\">Install "
               "as a Windows service</button></p></form>\n";
    }
    if (shown->is_the_service) {
        out += "<p class=\"help\">Updating the store to a newer release, and going back to an earlier one, are on the "
               "<a href=\"/updates#store\">Updates page</a>.</p>\n";
    }
    if (shown->can_remove) {
        // The two wordings match the two branches of admin_remove_service: removal from inside
        // stops the store, while removal through the helper leaves the running one alone.
        const std::string after = shown->is_the_service
                                      ? "The store stops, and backups to it stop, until somebody starts it again by "
                                        "hand.  This page goes with it."
                                      : "The service is stopped if it is running, and no longer starts with Windows.";
        out += "<form method=\"post\" action=\"/service/remove\" onsubmit=\"return confirm('" +
               text::escape_js_html("Remove the Windows service?  " + permission + after +
                                    "  Nothing anybody stored is touched.") +
               "')\"><p><label><input type=\"checkbox\" name=\"tasks\" value=\"1\" checked> and the weekly "
               "chores</label></p><p><button type=\"submit\" class=\"restart\">Remove the service</button></p></form>\n";
    }
    return out;
}

Response render_settings_page(AdminState& st, const SettingsQuery& q, const Request& req,
                              const std::optional<UnattendedShown>& unattended) {
    // Checked again although admin_settings_page has done so: the look at the service is awaited
    // in between, and the session may have ended meanwhile.
    if (auto to = require_session(st, req.headers)) return std::move(*to);
    dashboard::SettingsPageInput in;
    in.settings_path = st.settings_path;
    in.default_path = config::default_settings_path();
    if (st.settings_path) {
        // A file that cannot be read or parsed does not stop the page. The document stays unset
        // and read_error carries the reason, so the rest of the settings page is still drawn.
        auto text = platform::read_file(*st.settings_path);
        if (!text) {
            in.read_error = text.error().message();
        } else if (auto doc = config::TomlDocument::parse(std::move(*text)); doc) {
            in.doc = std::move(*doc);
        } else {
            in.read_error = doc.error().message();
        }
    }
    // Points into the state instead of copying; the input is used up within this call.
    in.shown = &st.settings.rows;
    in.root_share = root_share_line(st);
    in.saved = q.saved;
    in.restart = q.restart;
    in.error = q.error;
    in.ok = q.ok;
    in.certificate_remade = st.certificate_remade.load();
    in.certificate_served_now = st.certificate_served_now.load();
    {
        // admin_make_certificate changes this string under the same lock, so it is copied while
        // the lock is held.
        std::lock_guard lock(st.certificate_lock);
        in.fingerprint_served = st.fingerprint_served;
    }
    in.restart_asked = st.restart_asked.load();
    const auto& serve = st.settings.serve;
    // Only a store that serves its own certificate has this fingerprint. It is read from the file
    // on disk, so after a remake it can differ from fingerprint_served, which tells what the
    // listener still uses.
    if (!serve.plain_http && !serve.cert) {
        auto fp = tls::certificate_fingerprint(config::own_certificate_paths(serve.root).first);
        in.fingerprint = fp ? *fp : std::string("(not made yet)");
    }
    in.unattended_html = render_unattended_section(st, unattended);
    return html_page(page_text(st, " settings", "settings", dashboard::render_settings_body(in)));
}

Task<Response> admin_settings_page(AdminStatePtr st, Request& req) {
    auto q = read_query<SettingsQuery>(req);
    if (!q) co_return std::move(q.error());
    if (auto to = require_session(*st, req.headers)) co_return std::move(*to);
    std::optional<UnattendedShown> unattended;
    // Without a service_look the optional stays empty, and the section shows just its heading and
    // a waiting note.
    if (st->service_look) {
        auto job = [look = st->service_look, path = st->settings_path] { return look->look(path); };
        unattended.emplace(co_await http::blocking(job));
    }
    // The settings file, the certificate and the root's mount are read: not on an io thread.
    auto render = [&] { return render_settings_page(*st, *q, req, unattended); };
    // The lambda refers to q and unattended by reference; both live in this coroutine's frame,
    // which stays suspended until the job returns.
    co_return co_await http::blocking(render);
}

Task<Response> admin_save_settings(AdminStatePtr st, Request& req) {
    auto form = co_await read_form_map(req);
    if (!form) co_return std::move(form.error());
    if (auto to = require_session(*st, req.headers)) co_return std::move(*to);
    if (!st->settings_path) co_return see_other("/settings?error=there+is+no+settings+file+to+edit");
    // Read before the save so that it can be compared with the login afterwards. Without the
    // comparison, saving an unrelated setting would end everybody else's session.
    AdminLogin before = read_admin_login(*st);
    auto probe = listen_probe(st->settings);
    // The job owns copies of the path, the form and the probe because it runs on another thread.
    // Binding ports and writing the file can block.
    auto job = [path = *st->settings_path, form = std::move(*form), probe] {
        return dashboard::save_settings_form(path, form, probe);
    };
    auto saved = co_await http::blocking(job);
    // A refused save returns before any session is touched.
    if (!saved) co_return redirect_settings(saved.error(), false);
    // A new admin name or password ends the other sessions; the one that made it goes on.
    AdminLogin after = read_admin_login(*st);
    if (after.name != before.name || after.password_phc != before.password_phc) keep_only_session(*st, req.headers);
    // The saved value is a flag that says whether the change needs a restart; the query passes it
    // on to the page.
    co_return see_other(*saved ? "/settings?saved=1&restart=1" : "/settings?saved=1&restart=0");
}

Task<Response> admin_restart(AdminStatePtr st, Request& req) {
    if (auto to = require_session(*st, req.headers)) co_return std::move(*to);
    // ask_restart returns a callable, and the second pair of parentheses runs it at once. The
    // response is built afterwards, while the store finishes what is in flight.
    ask_restart(st, "the settings page")();
    std::string out(page_head());
    out += "<meta http-equiv=\"refresh\" content=\"8;url=/\">";
    out += "<h1>Starting again</h1>";
    out += "<p>The store is finishing what is in flight and stopping.  If it runs as a service it will be back in a "
           "few seconds, and this page will reload.  From a console, start it again yourself.</p>";
    out += kPageTail;
    co_return html_page(std::move(out));
}

Task<Response> admin_make_certificate(AdminStatePtr st, Request& req) {
    if (auto to = require_session(*st, req.headers)) co_return std::move(*to);
    const auto& serve = st->settings.serve;
    // With plain HTTP or a configured certificate there is no own pair to replace, so this returns
    // before any file is written.
    if (serve.plain_http || serve.cert)
        co_return see_other("/settings?error=this+store+does+not+serve+a+certificate+of+its+own");
    auto names = tls::certificate_names(serve.listen, serve.address);
    fs::path root = serve.root;
    struct Made {
        tls::Remade remade;
        std::optional<std::string> served_before;  // the fingerprint of the pair it replaced
    };
    auto job = [root, names]() -> Result<Made> {
        // The old fingerprint has to be read before the remake replaces the pair. Failing to read
        // it is no error, as there may be no earlier certificate; served_before is then empty.
        auto before = tls::certificate_fingerprint(tls::own_certificate_paths(root).certificate);
        auto remade = tls::remake_own_certificate(root, names);
        if (!remade) return tl::unexpected(remade.error());
        return Made{std::move(*remade), before ? std::optional<std::string>(*before) : std::nullopt};
    };
    // There are three outcomes to tell apart: the job threw and failed is set, the job returned an
    // error inside made, or made holds the new pair. The outer optional lets the result be
    // declared before the try and filled inside it.
    std::optional<Result<Made>> made;
    std::exception_ptr failed;
    try {
        made.emplace(co_await http::blocking(job));
    } catch (...) {
        failed = std::current_exception();
    }
    if (failed) co_return redirect_settings(job_failure(failed), false);
    if (!*made) co_return redirect_settings("the certificate could not be made: " + dashboard::error_with_causes(made->error()), false);
    const tls::Remade& r = (*made)->remade;
    auto fp = tls::certificate_fingerprint(r.files.certificate);
    std::string fingerprint = fp ? *fp : std::string();
    auto log = log_target("ostrel_store::admin");
    if (r.kept)
        log->warn("a new certificate was made from the settings page, fingerprint {}; the old one is kept as {}",
                  fingerprint, r.kept->certificate.string());
    else
        log->warn("a certificate was made from the settings page, fingerprint {}", fingerprint);
    // Served at once by the listener, when one serves the own pair; otherwise the page says
    // which fingerprint is served and which comes at the next start.
    std::optional<Result<std::string>> taken;
    // Without a serving store, taken stays empty, which differs from an attempt that failed: both
    // lead to "restart needed", but only the failure is logged.
    if (auto serving = serving_store(*st)) {
        auto take = [serving] { return serving->take_up_certificate(); };
        try {
            taken = co_await http::blocking(take);
        } catch (...) {
            taken = fail(job_failure(std::current_exception()));
        }
    }
    {
        // The flags and the fingerprint change together under the lock. Say A is served and B is
        // made but not taken up: the exchange returns false and A is recorded. If C is then made
        // and not taken up either, served_before is B, but the exchange returns true, so A, which
        // is still being served, stays recorded.
        std::lock_guard lock(st->certificate_lock);
        if (taken && *taken) {
            st->certificate_remade.store(false);
            st->certificate_served_now.store(true);
            // The new pair is now the served one, so no older fingerprint is left to report.
            st->fingerprint_served.reset();
        } else {
            if (taken) log->error("the new certificate could not be served at once: {}", taken->error().joined());
            // The first remade since the start: what was served then is what is served still.
            if (!st->certificate_remade.exchange(true) && serving_store(*st)) st->fingerprint_served = (*made)->served_before;
            st->certificate_served_now.store(false);
        }
    }
    co_return see_other(taken && *taken ? "/settings?saved=1&restart=0" : "/settings?saved=1&restart=1");
}

Task<Response> admin_test_mail(AdminStatePtr st, Request& req) {
    auto form = co_await read_form<TestMailForm>(req);
    if (!form) co_return std::move(form.error());
    if (auto to = require_session(*st, req.headers)) co_return std::move(*to);
    if (!st->settings_path) co_return redirect_settings("there is no settings file, so there are no mail settings", false);
    // The mail settings come from the file, not from the running settings, so values saved a
    // moment ago can be tested without a restart.
    auto text = platform::read_file(*st->settings_path);
    if (!text) co_return redirect_settings("the file could not be read: " + text.error().message(), false);
    auto file = config::parse_settings_file(*text);
    if (!file) co_return redirect_settings("the file could not be read: " + file.error().message(), false);
    // The file's mail settings as saved; only a blank From falls back to the one in effect.
    auto mail = config::mail_settings(*file, st->settings.from);
    if (!mail)
        co_return redirect_settings("the file names no mail server: fill in mail.smtp and save, then try again", false);
    std::string to(text::trim(form->to));
    // A recipient typed into the form wins; mail.operator is used only when that field is blank,
    // and a blank operator counts as none. If both are blank, the next line refuses before a
    // connection is tried.
    if (to.empty() && mail->operator_ && !text::is_blank(*mail->operator_)) to = std::string(text::trim(*mail->operator_));
    if (to.empty()) co_return redirect_settings("say who the test message is to, or set mail.operator and save", false);

    std::string signed_in;
    // The letter names the user it signed in as but not the password, since the text leaves this
    // computer.
    if (mail->user && !mail->user->empty()) signed_in = ", signed in as " + *mail->user;
    std::string body = "This is a test message from the Ostrel store, sent with its mail settings as saved: " +
                       std::string(text::trim(mail->smtp)) + " over " +
                       std::string(text::mail_security_name(mail->security)) + signed_in +
                       ".\n\nIf you are reading it, the store can send its letters.\n";
    config::MailSettings settings = *mail;
    // Sending waits on the network, so it runs as a blocking job with its own copies of the
    // settings, the recipient and the body.
    auto job = [settings, to, body] {
        return mail::send_letter_smtp(settings, to, "A test message from the Ostrel store", body, std::nullopt);
    };
    std::optional<Worded<void>> sent;
    std::exception_ptr failed;
    try {
        sent.emplace(co_await http::blocking(job));
    } catch (...) {
        failed = std::current_exception();
    }
    if (failed) co_return redirect_settings("The test message was not sent: " + job_failure(failed), false);
    // Here the job finished but sending was refused, and the error already has its wording; an
    // exception went through job_failure above. The last argument of redirect_settings marks the
    // message as a success or not.
    if (!*sent) co_return redirect_settings("The test message was not sent: " + sent->error(), false);
    co_return redirect_settings("A test message was sent to " + to + ".", true);
}

}  // namespace ostrel::admin
