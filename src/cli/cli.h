#pragma once
// A small declarative command-line parser. A command is declared as data (its name, its
// description, its arguments with their value forms and help texts, its nested commands)
// and the one definition serves for parsing, for help and usage, and for usage errors.
//
// Long options only (the parser's own -h and -V aside); an option's long form is its id
// with hyphens for underscores and its value name the id in capitals. Nothing has a default
// in the parser: an argument not given is absent from the matches. Every option may be given
// once. A command with nested commands also takes `help [COMMAND]...`.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "text/socket_addr.h"

namespace ostrel::cli {

enum class Form : std::uint8_t {
    flag,           // takes no value; given means true
    optional_bool,  // alone means true; "=true"/"=false" or the next word that is no option
    text,           // any text, the empty one too
    path,           // any text but the empty one
    count,          // unsigned machine size: decimal digits, an optional leading "+"
    u64,            // the same, 64 bits
    i64,            // a signed 64-bit number; "-" only attached with "="
    u32,            // read as a signed number, then 0 to 4294967295
    socket_addr,    // "a.b.c.d:port" or "[v6]:port"
    word,           // exactly one of the choices
};

struct Arg {
    std::string id;
    Form form = Form::text;
    bool positional = false;
    bool required = false;  // positionals only
    bool global = false;    // accepted at any depth; kept with the top command's matches
    std::string help;
    std::vector<std::string> choices;   // Form::word
    std::string conflicts_with;         // the id of another global argument

    [[nodiscard]] std::string long_name() const;   // "--writers-per-account"
    [[nodiscard]] std::string value_name() const;  // "WRITERS_PER_ACCOUNT"
    // As errors name it: "--root <ROOT>", "--json", "<TOKEN>", "[HERE]".
    [[nodiscard]] std::string display() const;
};

// Builders that read as the definition.
[[nodiscard]] Arg option(std::string id, Form form, std::string help = {});
[[nodiscard]] Arg flag(std::string id, std::string help = {});
[[nodiscard]] Arg positional(std::string id, bool required, std::string help = {});

struct Command {
    std::string name;
    std::string about;
    std::string version;  // the top command only: answers -V and --version
    std::vector<Arg> args;
    std::vector<Command> subcommands;
    bool subcommand_required = false;

    Command& add(Arg a) {
        args.push_back(std::move(a));
        return *this;
    }
    Command& add(Command c) {
        subcommands.push_back(std::move(c));
        return *this;
    }
    [[nodiscard]] const Command* find_subcommand(std::string_view n) const;
    [[nodiscard]] const Arg* find_arg(std::string_view id) const;
};

using Value = std::variant<bool, std::string, std::uint64_t, std::int64_t, text::SocketAddr>;

// What the parse found at one level of the command line.
struct Matches {
    std::map<std::string, Value, std::less<>> values;
    std::string subcommand;            // the nested command chosen; empty when none
    std::shared_ptr<Matches> sub;      // its matches

    [[nodiscard]] bool has(std::string_view id) const { return values.contains(id); }
    [[nodiscard]] bool flag(std::string_view id) const;
    template <class T>
    [[nodiscard]] std::optional<T> get(std::string_view id) const {
        auto it = values.find(id);
        if (it == values.end()) return std::nullopt;
        if (const T* v = std::get_if<T>(&it->second)) return *v;
        return std::nullopt;
    }
};

// The parser's own answer, which ends the program: help or version on standard output with
// status 0, or a usage error (or a command named alone) on standard error with status 2.
struct Exit {
    int status = 0;
    std::string text;
    bool to_stderr = false;
};

// Parses the arguments after the program's own name.
[[nodiscard]] tl::expected<Matches, Exit> parse(const Command& top,
                                                std::span<const std::string> args);

// The help of the command reached by `path` (names of nested commands below the top).
[[nodiscard]] std::string help_text(const Command& top, std::span<const std::string> path);

// A usage error as the parser reports one: the message, the usage of the command reached by
// `path`, and where to look for more. Status 2, standard error.
[[nodiscard]] Exit usage_error(const Command& top, std::span<const std::string> path,
                               std::string_view message);

}  // namespace ostrel::cli
