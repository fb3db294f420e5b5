// Sign-in, sign-out and first-run setup. Sign-in and setup checks run one at a time under the
// single sign-in permit; the one-second penalty after a refusal is served with the permit
// given back, so a stream of wrong guesses cannot keep the operator from signing in. Each
// address's refusals are counted as on the client listener: past a few it waits, twice as
// long each time, and its tries are turned away without a hash.

#include <chrono>
#include <string>
#include <variant>

#include <fmt/format.h>

#include "accounts/penalty.h"
#include "admin/admin.h"
#include "admin/forms.h"
#include "admin/redirect.h"
#include "admin/session.h"
#include "admin/shell.h"
#include "base/log.h"
#include "config/edit_file.h"
#include "crypto/password.h"
#include "platform/files.h"
#include "text/html.h"
#include "text/unicode.h"

namespace ostrel::admin {

using http::Request;
using http::Response;
using http::Task;
using text::escape_html;

namespace {

constexpr std::chrono::milliseconds kPenalty{1000};
// The one login of the page, as the penalties count it.
constexpr std::string_view kPenaltyAccount = "the settings page";

// The address's turn to be checked, or the answer that tells it to wait.
std::variant<accounts::SignInTurn, std::string> penalty_turn(AdminState& st, const Request& req) {
    // Gives either a turn, which the caller later marks as refused or signed in, or the wait put
    // into words. A wait of 1 second that is not the account's reads "Too many sign-ins from this
    // address were refused; try again in 1 second."
    auto turn = st.sign_in_penalties.try_turn(req.peer, kPenaltyAccount);
    if (auto* wait = std::get_if<accounts::SignInPenalties::Refusal>(&turn)) {
        if (wait->checking) return std::string("A sign-in from this address is being checked already; try again in a moment.");
        return fmt::format("Too many sign-ins from {} were refused; try again in {} second{}.",
                           wait->account ? "elsewhere" : "this address", wait->wait_seconds,
                           wait->wait_seconds == 1 ? "" : "s");
    }
    return std::move(std::get<accounts::SignInTurn>(turn));
}

// A blocking job, made before it is awaited and awaited by name: g++ 12 destroys a lambda
// made inside a co_await expression twice. The jobs capture only shared pointers besides.
template <class F>
auto on_pool(F fn) {
    return http::blocking(std::move(fn));
}

// Compares byte by byte and folds only A to Z, so "Admin" equals "admin" while accented letters
// must match exactly.
bool same_name(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

}  // namespace

// A hash that cannot be checked counts as a wrong password, so an error in verification never
// signs anyone in.
bool check_admin_password(const std::string& hash, const std::string& password) {
    return crypto::verify_password(hash, password).value_or(false);
}

// Both sides are first reduced by setup_code_letters, so "abcd 2345" matches a stored "ABCD-2345".
bool setup_code_matches(std::string_view typed, std::string_view stored) {
    std::string a = setup_code_letters(typed);
    std::string b = setup_code_letters(stored);
    // An empty stored code must match nothing. Once clear_setup_code has run, the caller passes ""
    // here, and without this test an empty entry would be accepted.
    if (b.empty() || a.size() != b.size()) return false;
    unsigned char diff = 0;
    // The differences are gathered over the whole length instead of stopping at the first, so the
    // time taken does not tell how many leading characters were right.
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

// Writes name and hash within one edit of the settings file and stops at the first key that cannot
// be set. read_admin_login picks up the new values at its next call, because it reads that file
// again.
Worded<void> save_admin_login(const fs::path& settings_file, std::string_view name,
                            std::string_view hash) {
    auto r = config::edit_settings_file(settings_file, [&](config::TomlDocument& doc) -> Result<void> {
        if (auto s = doc.set("admin", "user", config::TomlValue::string(name)); !s) return s;
        return doc.set("admin", "password_phc", config::TomlValue::string(hash));
    });
    if (!r) return tl::unexpected(r.error().joined());
    return {};
}

Task<Response> admin_login_page(AdminStatePtr st, Request& req) {
    auto query = read_query<SettingsQuery>(req);
    if (!query) co_return std::move(query.error());
    // With no password set there is nothing to sign in to, so the visitor goes to set-up;
    // admin_setup_page sends them back here once there is one.
    if (!read_admin_login(*st).password_phc) co_return see_other("/setup");
    std::string out(page_head());
    out += page_heading(st->settings, " settings");
    // The message arrives in the query, where anyone can write it, so it is escaped before it goes
    // into the page.
    if (query->error) out += "<p class=\"warn\">" + escape_html(*query->error) + "</p>\n";
    out += "<form method=\"post\" action=\"/login\" class=\"card\"><p><label for=\"user\">Name</label><br><input "
           "type=\"text\" name=\"user\" id=\"user\" size=\"30\" autofocus autocomplete=\"username\"></p><p><label "
           "for=\"password\">Password</label><br><input type=\"password\" name=\"password\" id=\"password\" "
           "size=\"30\" autocomplete=\"current-password\"></p><p><button type=\"submit\">Sign "
           "in</button></p></form>\n";
    out += kPageTail;
    co_return html_page(std::move(out));
}

// Takes the penalty turn first, then the permit, then checks the hash on the blocking pool. An
// address that has to wait is answered before it can join the queue for the permit.
Task<Response> admin_sign_in(AdminStatePtr st, Request& req) {
    auto form = co_await read_form<LoginForm>(req);
    if (!form) co_return std::move(form.error());
    AdminLogin login = read_admin_login(*st);
    if (!login.password_phc) co_return see_other("/setup");
    auto asked = penalty_turn(*st, req);
    if (auto* wait = std::get_if<std::string>(&asked)) co_return redirect_login_error(*wait);
    auto turn = std::move(std::get<accounts::SignInTurn>(asked));
    // Declared outside the block so that the result outlives the permit, which goes back at the
    // closing brace, before the penalty sleep below.
    bool signed_in = false;
    {
        auto held = co_await st->sign_in_permit.acquire();
        // Spaces around the name are ignored on both sides; the password is compared exactly as
        // typed.
        bool names = same_name(text::trim(form->user), text::trim(login.name));
        // The hash is always checked, so a wrong name costs what a wrong password does.
        auto given = std::make_shared<std::pair<std::string, std::string>>(*login.password_phc, form->password);
        auto check = on_pool([given] {
            try {
                return check_admin_password(given->first, given->second);
            } catch (...) {
                // An exception inside the job becomes a plain refusal, so the turn is still marked
                // and the penalty still served.
                return false;
            }
        });
        bool verified = co_await check;
        signed_in = names && verified;
    }
    if (signed_in) {
        turn.signed_in();
        log_target("ostrel_store::admin")->info("{} signed in to the settings page", login.name);
        // The session is opened under the login that was just verified, not under a fresh reading
        // of the file, which may have changed during the check.
        co_return session_cookie_redirect(new_session(*st, login), "/");
    }
    // Counted before the sleep, so the refusal is already on record while the penalty runs.
    turn.refused();
    co_await http::sleep_for(kPenalty);
    // The same words for a wrong name and a wrong password, so the answer does not tell which one
    // was right.
    co_return see_other("/login?error=That+is+not+the+name+and+password+of+this+page.");
}

Task<Response> admin_sign_out(AdminStatePtr st, Request& req) {
    forget_session(*st, req.headers);
    co_return sign_out_redirect();
}

Task<Response> admin_setup_page(AdminStatePtr st, Request& req) {
    auto query = read_query<SettingsQuery>(req);
    if (!query) co_return std::move(query.error());
    if (read_admin_login(*st).password_phc) co_return see_other("/login");
    std::string out(page_head());
    out += "<h1>Ostrel Store: initial setup</h1>\n";
    out += "<p>This page has no password yet.  Choose the name and password it will ask for from now on.  To show "
           "that you are the person running this store, it also wants the setup code the store said when it started";
    // The paragraph above is left in mid-sentence; each branch ends it, the first with a full stop
    // and the second with the places where the code can be found.
    if (!st->settings_path) {
        out += ".</p>\n";
        out += "<p class=\"warn\">The store was started without a settings file, so there is nowhere to keep a "
               "password.  Run <code>ostrel-store config init</code> and start the store again.</p>\n";
    } else {
        out += " - on its console or in its log, and in <code>" + escape_html((st->home / "setup-code.txt").string()) +
               "</code> on the store's machine, which is removed once a password is set.  <code>ostrel-store config "
               "setup-code</code> prints it.</p>\n";
    }
    if (query->error) out += "<p class=\"warn\">" + escape_html(*query->error) + "</p>\n";
    // Without a settings file the form is left out, as admin_set_up would turn it away.
    if (st->settings_path)
        out += "<form method=\"post\" action=\"/setup\" class=\"card\"><p><label for=\"code\">Setup "
               "code</label><br><input type=\"text\" name=\"code\" id=\"code\" size=\"12\" autofocus "
               "autocomplete=\"off\"></p><p><label for=\"user\">Name</label><br><input type=\"text\" name=\"user\" "
               "id=\"user\" size=\"30\" autocomplete=\"username\"></p><p><label "
               "for=\"password\">Password</label><br><input type=\"password\" name=\"password\" id=\"password\" "
               "size=\"30\" autocomplete=\"new-password\"></p><p><label for=\"again\">The password "
               "again</label><br><input type=\"password\" name=\"again\" id=\"again\" size=\"30\" "
               "autocomplete=\"new-password\"></p><p><button type=\"submit\">Set up</button></p></form>\n";
    out += kPageTail;
    co_return html_page(std::move(out));
}

// Checks the code, then the chosen name and password, then hashes, saves and opens a session. The
// code is tested before the other fields, so someone without it learns nothing from their
// messages.
Task<Response> admin_set_up(AdminStatePtr st, Request& req) {
    auto form = co_await read_form<SetupForm>(req);
    if (!form) co_return std::move(form.error());
    if (read_admin_login(*st).password_phc) co_return see_other("/login");
    if (!st->settings_path) co_return see_other("/setup?error=there+is+no+settings+file");

    // Wrong setup codes and wrong passwords count against an address together, since both pass
    // through penalty_turn.
    auto asked = penalty_turn(*st, req);
    if (auto* wait = std::get_if<std::string>(&asked)) co_return redirect_setup_error(*wait);
    auto turn = std::move(std::get<accounts::SignInTurn>(asked));
    // Held until the function ends, except after a wrong code, so two set-ups cannot overlap. One
    // that waited here reads the code only afterwards, finds it cleared by the first and is
    // refused.
    auto held = co_await st->sign_in_permit.acquire();
    auto stored = read_setup_code(*st);
    if (!setup_code_matches(form->code, stored.value_or(""))) {
        turn.refused();
        // Released by hand because the permit would otherwise last through the sleep and hold up
        // every other sign-in.
        held.release();
        co_await http::sleep_for(kPenalty);
        co_return redirect_setup_error(
            "That is not the setup code.  It is on the store's console or in its log, and in setup-code.txt beside "
            "the store.");
    }
    std::string name(text::trim(form->user));
    // The name is measured after trimming, so one made of spaces alone counts as empty; 64
    // characters pass and 65 do not.
    if (name.empty() || text::char_count(name) > 64) co_return redirect_setup_error("Choose a name, up to 64 characters.");
    if (text::char_count(form->password) < 8)
        co_return redirect_setup_error("Choose a password of at least eight characters.");
    if (form->again != form->password) co_return redirect_setup_error("The two passwords differ.");

    auto password = std::make_shared<std::string>(form->password);
    auto hashing = on_pool([password] { return crypto::hash_password(*password); });
    auto hash = co_await hashing;
    // Nothing has been written or cleared yet, so after a failure here or in the save below the
    // same setup code can be used again.
    if (!hash) co_return redirect_setup_error("the password could not be hashed: " + hash.error());
    struct Login {
        fs::path file;
        std::string name, phc;
    };
    auto login = std::make_shared<Login>(Login{*st->settings_path, name, *hash});
    auto saving = on_pool([login] { return save_admin_login(login->file, login->name, login->phc); });
    auto saved = co_await saving;
    if (!saved) co_return redirect_setup_error(saved.error());

    // Only after the save has succeeded: clearing the code earlier would leave a failed set-up
    // with neither a password nor a code to try again with.
    clear_setup_code(*st);
    (void)platform::remove_name(st->home / "setup-code.txt");
    log_target("ostrel_store::admin")->info("the settings page is set up; {} chose its password", name);
    // New credentials: no session opened before them goes on.
    {
        std::lock_guard lock(st->sessions_lock);
        // Cleared before new_session below, or the operator's own new session would be dropped
        // with the old ones.
        st->sessions.clear();
    }
    // The login is read back from the file because st->settings still holds the values from
    // start-up, without the new password.
    co_return session_cookie_redirect(new_session(*st, read_admin_login(*st)), "/settings?saved=1&restart=0");
}

}  // namespace ostrel::admin
