/*
 * Keeps admin sign-ins as a map in AdminState from a random token to a digest of the login it was
 * opened under. new_session adds an entry, session_cookie_redirect gives the token to the browser,
 * and require_session finds it again through read_session_cookie and compares its digest with the
 * login read at that moment. Changing the login thus voids old entries even while they remain in
 * the map. The functions here hold sessions_lock whenever they touch it.
 */
#include "admin/session.h"

#include "admin/redirect.h"
#include "crypto/crypto.h"
#include "text/unicode.h"

namespace ostrel::admin {

namespace {

// What a session was opened under; a session whose mark no longer matches is over.
std::string login_mark(const AdminLogin& login) {
    // The line break keeps name and hash apart: without it "ab" with "c" would give the same
    // digest as "a" with "bc".
    return crypto::sha256_hex(login.name + '\n' + login.password_phc.value_or(""));
}

}  // namespace

std::optional<std::string> read_session_cookie(const http::Headers& headers) {
    auto value = http::find_header(headers, "cookie");
    if (!value) return std::nullopt;
    for (char c : *value) {
        auto u = static_cast<unsigned char>(c);
        if (!((u >= 32 && u <= 126) || c == '\t')) return std::nullopt;
    }
    std::string_view rest = *value;
    const std::string prefix = std::string(kSessionCookie) + "=";
    while (true) {
        auto semi = rest.find(';');
        auto piece = text::trim(rest.substr(0, semi));
        // The prefix includes the "=", so a cookie whose name merely starts the same way does not
        // match. The first match wins, and its value may be empty.
        if (piece.starts_with(prefix)) return std::string(piece.substr(prefix.size()));
        if (semi == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(semi + 1);
    }
}

std::string new_session(AdminState& state, const AdminLogin& login) {
    std::string token = crypto::random_hex(32);
    std::lock_guard lock(state.sessions_lock);
    state.sessions[token] = login_mark(login);
    return token;
}

void forget_session(AdminState& state, const http::Headers& headers) {
    auto token = read_session_cookie(headers);
    if (!token) return;
    std::lock_guard lock(state.sessions_lock);
    state.sessions.erase(*token);
}

void keep_only_session(AdminState& state, const http::Headers& headers) {
    auto token = read_session_cookie(headers);
    std::string mark = login_mark(read_admin_login(state));
    std::lock_guard lock(state.sessions_lock);
    // Must be worked out before the clear. A token the map did not hold is not added, so an
    // unknown cookie gains no session here.
    bool had = token && state.sessions.contains(*token);
    state.sessions.clear();
    if (had) state.sessions[*token] = mark;
}

std::optional<http::Response> require_session(AdminState& state, const http::Headers& headers) {
    AdminLogin login = read_admin_login(state);
    if (!login.password_phc) return see_other("/setup");
    auto token = read_session_cookie(headers);
    if (token && !token->empty()) {
        std::string mark = login_mark(login);
        std::lock_guard lock(state.sessions_lock);
        auto it = state.sessions.find(*token);
        if (it != state.sessions.end() && it->second == mark) return std::nullopt;
    }
    return see_other("/login");
}

http::Response session_cookie_redirect(const std::string& token, std::string location) {
    http::Response r = http::Response::empty(303);
    r.headers.emplace_back("set-cookie", std::string(kSessionCookie) + "=" + token + "; Path=/; HttpOnly; SameSite=Strict");
    r.headers.emplace_back("location", std::move(location));
    return r;
}

http::Response sign_out_redirect() {
    http::Response r = http::Response::empty(303);
    // An empty value with Max-Age=0 makes the browser drop the cookie; the entry in the map is
    // forget_session's work.
    r.headers.emplace_back("set-cookie",
                           std::string(kSessionCookie) + "=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0");
    r.headers.emplace_back("location", "/login");
    return r;
}

}  // namespace ostrel::admin
