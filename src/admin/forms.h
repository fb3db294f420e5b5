#pragma once
// The inputs of the settings page: a GET page's query or a POST action's urlencoded body,
// read into a small fixed record or, for the actions whose field names come from data, a map.
// Reading comes before the sign-in guard, so its refusals reach signed-out browsers too.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "base/error.h"
#include "serve/http/http.h"

namespace ostrel::admin {

using FormPairs = std::vector<std::pair<std::string, std::string>>;
using FormMap = std::map<std::string, std::string>;

// application/x-www-form-urlencoded parsing: "&" splits, the first "=" divides, "+" is a
// space, %XX a byte, ill-formed UTF-8 becomes U+FFFD. Never fails.
[[nodiscard]] FormPairs split_form(std::string_view input);
// Every pair, a later value of a name replacing an earlier one.
[[nodiscard]] FormMap read_form_map(const FormPairs& pairs);
// "+"? digits, at most 255; else the reason.
[[nodiscard]] Worded<std::uint8_t> parse_small_number(std::string_view value);

// The fields of a record, named once: each record's bind() lists them in declaration order.
class FieldBinder {
public:
    FieldBinder& text(std::string_view name, std::string& to);
    FieldBinder& optional_text(std::string_view name, std::optional<std::string>& to);
    FieldBinder& tick(std::string_view name, bool& to);
    FieldBinder& required(std::string_view name, std::string& to);
    FieldBinder& small_number(std::string_view name, std::optional<std::uint8_t>& to);

    // Fills the bound fields from the pairs, or gives the reason it cannot.
    [[nodiscard]] Worded<void> fill(const FormPairs& pairs);

private:
    enum class Kind { Text, OptionalText, Tick, Required, SmallNumber };
    struct Slot {
        std::string_view name;
        Kind kind;
        void* to;
        bool filled = false;
    };
    std::vector<Slot> slots_;
};

template <class R>
[[nodiscard]] Worded<R> read_record(std::string_view input) {
    R r{};
    FieldBinder b;
    r.bind(b);
    if (auto filled = b.fill(split_form(input)); !filled) return tl::unexpected(filled.error());
    return r;
}

// ---- The records, by the routes that read them.

struct SettingsQuery {
    std::optional<std::uint8_t> saved, restart;
    std::optional<std::string> error, ok;
    void bind(FieldBinder& b) {
        b.small_number("saved", saved).small_number("restart", restart).optional_text("error", error).optional_text("ok", ok);
    }
};
struct LoginForm {
    std::string user, password;
    void bind(FieldBinder& b) { b.text("user", user).text("password", password); }
};
struct SetupForm {
    std::string code, user, password, again;
    void bind(FieldBinder& b) { b.text("code", code).text("user", user).text("password", password).text("again", again); }
};
struct AccountsQuery {
    std::optional<std::string> ok, error;
    void bind(FieldBinder& b) { b.optional_text("ok", ok).optional_text("error", error); }
};
struct AccountQuery {
    std::string id;
    std::optional<std::string> computer, ok, error;
    void bind(FieldBinder& b) {
        b.text("id", id).optional_text("computer", computer).optional_text("ok", ok).optional_text("error", error);
    }
};
struct PageQuery {
    std::optional<std::string> ok, error, wording;
    void bind(FieldBinder& b) { b.optional_text("ok", ok).optional_text("error", error).optional_text("wording", wording); }
};
struct AddAccountForm {
    std::string name, password, again;
    bool token = false;
    std::string note, quota;
    bool welcome = false;
    void bind(FieldBinder& b) {
        b.text("name", name).text("password", password).text("again", again).tick("token", token);
        b.text("note", note).text("quota", quota).tick("welcome", welcome);
    }
};
struct AccountIdForm {
    std::string id;
    void bind(FieldBinder& b) { b.required("id", id); }
};
struct UpdateAccountForm {
    std::string id, password, quota, note;
    void bind(FieldBinder& b) { b.required("id", id).text("password", password).text("quota", quota).text("note", note); }
};
struct ComputerForm {
    std::string account, device;
    void bind(FieldBinder& b) { b.required("account", account).required("device", device); }
};
struct ArchiveForm {
    std::string account, set;
    void bind(FieldBinder& b) { b.required("account", account).required("set", set); }
};
struct LetGoForm {
    std::string account;
    void bind(FieldBinder& b) { b.required("account", account); }
};
struct RollOutForm {
    std::string device, file;
    void bind(FieldBinder& b) { b.text("device", device).text("file", file); }
};
struct ComputerGroupForm {
    std::string device, group;
    std::optional<std::string> support;  // ticked only when "1" or "on"
    void bind(FieldBinder& b) { b.text("device", device).text("group", group).optional_text("support", support); }
};
struct FetchForm {
    std::string file;
    void bind(FieldBinder& b) { b.text("file", file); }
};
struct ReleaseNotesForm {
    std::string file, notes;
    void bind(FieldBinder& b) { b.text("file", file).text("notes", notes); }
};
struct StoreUpdateForm {
    std::string version, back_to;
    void bind(FieldBinder& b) { b.text("version", version).text("back_to", back_to); }
};
struct TestMailForm {
    std::string to;
    void bind(FieldBinder& b) { b.text("to", to); }
};
struct ChoreForm {
    std::string chore;
    void bind(FieldBinder& b) { b.text("chore", chore); }
};
struct MoveForm {
    std::string target, share_user, share_password;
    void bind(FieldBinder& b) { b.text("target", target).text("share_user", share_user).text("share_password", share_password); }
};
struct WordingForm {
    std::string which, text;
    void bind(FieldBinder& b) { b.text("which", which).text("text", text); }
};

// ---- Reading a request. The error side is the answer to give in the handler's place.

inline constexpr std::uint64_t kFormBodyLimit = 2'097'152;

template <class T>
using Read = tl::expected<T, http::Response>;

// The body of a POST that reads a form: the urlencoded content type, within 2 MiB.
[[nodiscard]] http::Task<Read<std::string>> read_form_body(http::Request& req);
[[nodiscard]] http::Response query_refusal(const std::string& reason);
[[nodiscard]] http::Response form_refusal(const std::string& reason);

template <class R>
[[nodiscard]] Read<R> read_query(const http::Request& req) {
    auto r = read_record<R>(req.query());
    if (!r) return tl::unexpected(query_refusal(r.error()));
    return std::move(*r);
}

template <class R>
[[nodiscard]] http::Task<Read<R>> read_form(http::Request& req) {
    auto body = co_await read_form_body(req);
    if (!body) co_return tl::unexpected(std::move(body.error()));
    auto r = read_record<R>(*body);
    if (!r) co_return tl::unexpected(form_refusal(r.error()));
    co_return std::move(*r);
}

[[nodiscard]] http::Task<Read<FormMap>> read_form_map(http::Request& req);

}  // namespace ostrel::admin
