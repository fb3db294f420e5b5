/*
 * Turns a list of words into nested matches by walking a tree of declared commands, and builds
 * help and usage text from the same tree. The parse goes word by word, keeping a stack of the
 * commands entered; option values and positionals pass through one conversion by form. Only when
 * the words run out does it check for missing positionals and a missing subcommand. Help, version
 * and errors all leave by the error side of the result, as an Exit ready to print, so a caller
 * gets matches only from a complete parse.
 */
#include "cli/cli.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include <fmt/format.h>

#include "base/error.h"

namespace ostrel::cli {

namespace {

constexpr std::string_view kHelpIndent = "          ";

// A lone "-" is not an option, so it can be a positional or an option's value.
bool looks_like_option(std::string_view word) { return word.size() > 1 && word[0] == '-'; }

// Decimal digits, an optional leading "+"; the reasons are worded as an operator reads them.
Worded<std::uint64_t> read_unsigned(std::string_view v, std::uint64_t max) {
    if (!v.empty() && v[0] == '+') v.remove_prefix(1);
    if (v.empty()) return tl::unexpected(std::string("cannot parse integer from empty string"));
    std::uint64_t n = 0;
    for (char c : v) {
        if (c < '0' || c > '9') return tl::unexpected(std::string("invalid digit found in string"));
        auto d = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, so n * 10 + d can neither wrap nor pass max. With max 255 and
        // n 25, the digit 5 gives (255 - 5) / 10 = 25 and is accepted, while 6 gives 24 and is
        // refused.
        if (n > (max - d) / 10) {
            return tl::unexpected(std::string("number too large to fit in target type"));
        }
        n = n * 10 + d;
    }
    return n;
}

// Takes off the sign and reads the rest as an unsigned magnitude. The limit passed on is one above
// the largest positive value, because the smallest negative number has that magnitude.
Worded<std::int64_t> read_signed(std::string_view v) {
    bool negative = false;
    if (!v.empty() && (v[0] == '+' || v[0] == '-')) {
        negative = v[0] == '-';
        v.remove_prefix(1);
    }
    if (v.empty()) return tl::unexpected(std::string("cannot parse integer from empty string"));
    // read_unsigned takes a leading "+" of its own, so without this check "-+5" would be read as
    // -5.
    if (v[0] == '+' || v[0] == '-') {
        return tl::unexpected(std::string("invalid digit found in string"));
    }
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    auto magnitude = read_unsigned(v, kMax + 1);
    if (!magnitude) {
        // This depends on the wording of read_unsigned's message: change its opening words there
        // and a number far below the range is reported as too large.
        if (magnitude.error().starts_with("number too large") && negative) {
            return tl::unexpected(std::string("number too small to fit in target type"));
        }
        return tl::unexpected(magnitude.error());
    }
    if (negative) {
        // The magnitude 2^63 has no positive int64 counterpart to negate, so the minimum is
        // returned directly.
        if (*magnitude == kMax + 1) return std::numeric_limits<std::int64_t>::min();
        return -static_cast<std::int64_t>(*magnitude);
    }
    // Without a minus sign, 2^63 got through read_unsigned's wider limit and must be refused here.
    if (*magnitude > kMax) {
        return tl::unexpected(std::string("number too large to fit in target type"));
    }
    return static_cast<std::int64_t>(*magnitude);
}

std::string quoted(std::string_view v) { return fmt::format("'{}'", v); }

// The list starts with a line break and two spaces so that it can follow an error message
// directly. help_text cuts off exactly those three characters, so the two must change together.
std::string possible_values(const std::vector<std::string>& choices) {
    std::string out = "\n  [possible values: ";
    for (std::size_t i = 0; i < choices.size(); ++i) {
        if (i) out += ", ";
        out += choices[i];
    }
    return out + "]";
}

// The value of an argument as its form reads it, or the whole message of the usage error.
Worded<Value> convert(const Arg& a, const std::string& v) {
    auto invalid = [&](std::string_view reason) {
        return tl::unexpected(
            fmt::format("invalid value {} for '{}': {}", quoted(v), a.display(), reason));
    };
    switch (a.form) {
    case Form::flag:
        return Value(true);
    case Form::optional_bool:
        if (v == "true") return Value(true);
        if (v == "false") return Value(false);
        return tl::unexpected(fmt::format("invalid value {} for '{}'{}", quoted(v), a.display(),
                                          possible_values({"true", "false"})));
    case Form::word:
        if (std::find(a.choices.begin(), a.choices.end(), v) != a.choices.end()) return Value(v);
        return tl::unexpected(fmt::format("invalid value {} for '{}'{}", quoted(v), a.display(),
                                          possible_values(a.choices)));
    case Form::text:
        return Value(v);
    case Form::path:
        if (v.empty()) {
            return tl::unexpected(
                fmt::format("a value is required for '{}' but none was supplied", a.display()));
        }
        return Value(v);
    case Form::count:
    case Form::u64: {
        auto n = read_unsigned(v, std::numeric_limits<std::uint64_t>::max());
        if (!n) return invalid(n.error());
        return Value(*n);
    }
    case Form::i64: {
        auto n = read_signed(v);
        if (!n) return invalid(n.error());
        return Value(*n);
    }
    case Form::u32: {
        // Read as signed so that "-1" is answered with the permitted range and not as an invalid
        // digit. Only numbers outside the signed 64-bit range get the too large or too small
        // wording.
        auto n = read_signed(v);
        if (!n) return invalid(n.error());
        if (*n < 0 || *n > static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max())) {
            return invalid(fmt::format("{} is not in 0..=4294967295", v));
        }
        return Value(static_cast<std::uint64_t>(*n));
    }
    case Form::socket_addr:
        if (auto addr = text::parse_socket_addr(v)) return Value(*addr);
        return invalid(text::kInvalidSocketAddr);
    }
    // Every form returns from the switch, so only a value outside the enumeration arrives here.
    return invalid("not understood");
}

// Follows the names down the tree and stops at the first unknown one, so the result is the deepest
// command that could be reached, and the top command for an empty path.
const Command& command_at(const Command& top, std::span<const std::string> path) {
    const Command* c = &top;
    for (const auto& name : path) {
        const Command* next = c->find_subcommand(name);
        if (!next) break;
        c = next;
    }
    return *c;
}

// The names are printed as given in the path, while the positionals and the subcommand marker come
// from the command that command_at reaches. Square brackets around COMMAND mean that it may be
// left out.
std::string usage_line(const Command& top, std::span<const std::string> path) {
    const Command& c = command_at(top, path);
    std::string out = top.name;
    for (const auto& name : path) out += fmt::format(" {}", name);
    out += " [OPTIONS]";
    for (const auto& a : c.args) {
        if (a.positional) out += fmt::format(" {}", a.display());
    }
    if (!c.subcommands.empty()) out += c.subcommand_required ? " <COMMAND>" : " [COMMAND]";
    return out;
}

// The arguments a command's help lists: its own, then the global ones of the top command.
std::vector<const Arg*> shown_options(const Command& top, const Command& c) {
    std::vector<const Arg*> out;
    for (const auto& a : c.args) {
        if (!a.positional) out.push_back(&a);
    }
    // The top command's global options are already in its own list and would otherwise be shown
    // twice.
    if (&c != &top) {
        for (const auto& a : top.args) {
            if (a.global) out.push_back(&a);
        }
    }
    return out;
}

// The inner brackets for an optional_bool say that the value may be left off, as in "--color
// [<COLOR>]". Arg::display uses this too, so errors and help name an option alike.
std::string option_heading(const Arg& a) {
    if (a.form == Form::flag) return a.long_name();
    if (a.form == Form::optional_bool) return fmt::format("{} [<{}>]", a.long_name(), a.value_name());
    return fmt::format("{} <{}>", a.long_name(), a.value_name());
}

// One argument of a help page; entries are kept apart by a blank line.
void add_entry(std::string& out, std::string_view heading, std::string_view help) {
    // The first entry comes straight after a section title such as "Options:" and gets no blank
    // line before it.
    if (!out.ends_with(":\n")) out += '\n';
    out += heading;
    out += '\n';
    if (!help.empty()) {
        out += kHelpIndent;
        out += help;
        out += '\n';
    }
}

}  // namespace

std::string Arg::long_name() const {
    std::string out = "--" + id;
    std::replace(out.begin(), out.end(), '_', '-');
    return out;
}

// Only ASCII letters are raised; other bytes of the id stay as they are, except that hyphens
// become underscores.
std::string Arg::value_name() const {
    std::string out = id;
    for (auto& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (c == '-') c = '_';
    }
    return out;
}

std::string Arg::display() const {
    if (positional) return required ? fmt::format("<{}>", value_name()) : fmt::format("[{}]", value_name());
    return option_heading(*this);
}

Arg option(std::string id, Form form, std::string help) {
    Arg a;
    a.id = std::move(id);
    a.form = form;
    a.help = std::move(help);
    return a;
}

Arg flag(std::string id, std::string help) { return option(std::move(id), Form::flag, std::move(help)); }

// The form starts as text; a positional that takes another form has it set on the returned Arg.
Arg positional(std::string id, bool required, std::string help) {
    Arg a = option(std::move(id), Form::text, std::move(help));
    a.positional = true;
    a.required = required;
    return a;
}

// The pointer leads into this command's own vector, so adding subcommands afterwards can leave it
// dangling. The same holds for find_arg and args.
const Command* Command::find_subcommand(std::string_view n) const {
    for (const auto& c : subcommands) {
        if (c.name == n) return &c;
    }
    return nullptr;
}

const Arg* Command::find_arg(std::string_view id) const {
    for (const auto& a : args) {
        if (a.id == id) return &a;
    }
    return nullptr;
}

// False covers an argument that was not given as well as one whose stored value is not a bool.
bool Matches::flag(std::string_view id) const { return get<bool>(id).value_or(false); }

// Builds the page in a fixed order: about, usage, commands, arguments, options. Sections for
// commands and arguments appear only when there are some, while options always has at least the
// help entry.
std::string help_text(const Command& top, std::span<const std::string> path) {
    const Command& c = command_at(top, path);
    std::string out;
    if (!c.about.empty()) out += c.about + "\n\n";
    out += "Usage: " + usage_line(top, path) + "\n";

    if (!c.subcommands.empty()) {
        constexpr std::string_view kHelpAbout = "Print this message or the help of the given subcommand(s)";
        // The width starts at the length of "help" because that line is added to every command
        // list. With subcommands "gc" and "verify" it grows to 6, and the descriptions line up two
        // spaces after that.
        std::size_t width = 4;  // "help"
        for (const auto& s : c.subcommands) width = std::max(width, s.name.size());
        out += "\nCommands:\n";
        auto line = [&](std::string_view name, std::string_view about) {
            if (about.empty()) {
                out += fmt::format("  {}\n", name);
            } else {
                out += fmt::format("  {:<{}}  {}\n", name, width, about);
            }
        };
        for (const auto& s : c.subcommands) line(s.name, s.about);
        line("help", kHelpAbout);
    }

    bool any_positional = std::any_of(c.args.begin(), c.args.end(), [](const Arg& a) { return a.positional; });
    if (any_positional) {
        out += "\nArguments:\n";
        for (const auto& a : c.args) {
            if (!a.positional) continue;
            std::string help = a.help;
            if (a.form == Form::word) {
                std::string values = possible_values(a.choices).substr(3);
                // add_entry indents only the start of the help, so the second line has to bring
                // its own indent.
                help = help.empty() ? values : help + "\n" + std::string(kHelpIndent) + values;
            }
            add_entry(out, "  " + a.display(), help);
        }
    }

    out += "\nOptions:\n";
    for (const Arg* a : shown_options(top, c)) add_entry(out, "      " + option_heading(*a), a->help);
    add_entry(out, "  -h, --help", "Print help");
    // Shown for the top command only, as parse answers the version options only before a
    // subcommand is entered.
    if (&c == &top && !top.version.empty()) add_entry(out, "  -V, --version", "Print version");
    return out;
}

Exit usage_error(const Command& top, std::span<const std::string> path, std::string_view message) {
    return Exit{2,
                fmt::format("error: {}\n\nUsage: {}\n\nFor more information, try '--help'.\n",
                            message, usage_line(top, path)),
                true};
}

// Keeps one Level for each command entered, so levels is always one longer than path. Each Level
// points at the Matches it fills: the first at root, the others at heap objects owned by their
// parent's sub, which stay in place while the stack grows. Words are handled strictly from left to
// right, so the first one that is wrong, or that asks for help, decides the answer.
tl::expected<Matches, Exit> parse(const Command& top, std::span<const std::string> args) {
    struct Level {
        const Command* cmd;
        Matches* matches;
        std::size_t next_positional = 0;
        bool touched = false;  // something was given after the command's name
    };
    Matches root;
    std::vector<Level> levels{Level{&top, &root}};
    std::vector<std::string> path;
    bool only_positional = false;

    auto fail = [&](std::string_view message) {
        return tl::unexpected(usage_error(top, path, message));
    };

    // Every global argument that conflicts with `a` and is already there.
    auto conflict_of = [&](const Arg& a) -> const Arg* {
        for (const auto& other : top.args) {
            if (!other.global || other.id == a.id || !root.has(other.id)) continue;
            // It is enough for either of the two to declare the conflict. The new argument is not
            // stored yet, so whichever comes second on the command line is the one refused.
            if (other.conflicts_with == a.id || a.conflicts_with == other.id) return &other;
        }
        return nullptr;
    };

    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& word = args[i];
        Level& level = levels.back();

        // Only the first "--" is a marker. After it every word goes to the positionals, including
        // a second "--", words with a leading hyphen and names of subcommands.
        if (!only_positional && word == "--") {
            only_positional = true;
            level.touched = true;
            continue;
        }

        if (!only_positional && looks_like_option(word)) {
            // Answered on the spot, so neither later words nor missing required arguments can turn
            // it into an error; a mistake further left has already been reported.
            if (word == "-h" || word == "--help") return tl::unexpected(Exit{0, help_text(top, path), false});
            if ((word == "-V" || word == "--version") && levels.size() == 1 && !top.version.empty()) {
                return tl::unexpected(Exit{0, fmt::format("{} {}\n", top.name, top.version), false});
            }
            // This also refuses a bare negative number such as "-5" as a positional, unless "--"
            // came before it.
            if (!word.starts_with("--")) return fail(fmt::format("unexpected argument {} found", quoted(word)));

            auto eq = word.find('=');
            // Split at the first "=" only: "--name=a=b" gives the value "a=b". With "--name=" the
            // attached value is present but empty, which is not the same as having none.
            std::string name = word.substr(0, eq);
            std::optional<std::string> attached;
            if (eq != std::string::npos) attached = word.substr(eq + 1);

            const Arg* arg = nullptr;
            for (const auto& a : level.cmd->args) {
                if (!a.positional && a.long_name() == name) arg = &a;
            }
            // The command's own options are looked through first, so one of them hides a global
            // option of the same name.
            if (!arg) {
                for (const auto& a : top.args) {
                    if (a.global && a.long_name() == name) arg = &a;
                }
            }
            if (!arg) {
                // A top option that is not global is known but misplaced after a subcommand, so
                // the message says where it belongs.
                bool top_level_option = levels.size() > 1 &&
                    std::any_of(top.args.begin(), top.args.end(),
                                [&](const Arg& a) { return !a.positional && a.long_name() == name; });
                if (top_level_option) {
                    return fail(fmt::format(
                        "unexpected argument {} found; it belongs before the subcommand's name",
                        quoted(name)));
                }
                return fail(fmt::format("unexpected argument {} found", quoted(name)));
            }

            // Global options are kept in root at whatever depth they are given, so repeating one
            // before and after a subcommand is caught as a duplicate.
            Matches& target = arg->global ? root : *level.matches;
            if (target.has(arg->id)) {
                return fail(fmt::format("the argument '{}' cannot be used multiple times", arg->display()));
            }
            if (const Arg* other = conflict_of(*arg)) {
                return fail(fmt::format("the argument '{}' cannot be used with '{}'", arg->display(),
                                        other->display()));
            }
            level.touched = true;

            std::string value;
            switch (arg->form) {
            case Form::flag:
                if (attached) {
                    return fail(fmt::format("unexpected value {} for '{}' found; no more were expected",
                                            quoted(*attached), arg->display()));
                }
                target.values[arg->id] = true;
                // Goes on to the next word, not just out of the switch: a flag has no text to
                // convert.
                continue;
            case Form::optional_bool:
                if (attached) {
                    value = *attached;
                } else if (i + 1 < args.size() && !args[i + 1].starts_with("-")) {
                    value = args[++i];
                } else {
                    target.values[arg->id] = true;
                    continue;
                }
                break;
            default:
                if (attached) {
                    value = *attached;
                } else if (i + 1 < args.size() && !looks_like_option(args[i + 1])) {
                    value = args[++i];
                } else {
                    return fail(fmt::format("a value is required for '{}' but none was supplied",
                                            arg->display()));
                }
            }
            auto converted = convert(*arg, value);
            if (!converted) return fail(converted.error());
            target.values[arg->id] = std::move(*converted);
            continue;
        }

        if (!only_positional && !level.cmd->subcommands.empty()) {
            if (word == "help") {
                // A copy of the path that grows with each name found, so an unknown name is
                // reported with the usage of the deepest command reached.
                std::vector<std::string> shown = path;
                const Command* c = level.cmd;
                for (std::size_t j = i + 1; j < args.size(); ++j) {
                    const Command* next = c->find_subcommand(args[j]);
                    if (!next) {
                        return tl::unexpected(usage_error(
                            top, shown, fmt::format("unrecognized subcommand {}", quoted(args[j]))));
                    }
                    shown.push_back(args[j]);
                    c = next;
                }
                return tl::unexpected(Exit{0, help_text(top, shown), false});
            }
            const Command* sub = level.cmd->find_subcommand(word);
            if (!sub) return fail(fmt::format("unrecognized subcommand {}", quoted(word)));
            level.touched = true;
            level.matches->subcommand = word;
            level.matches->sub = std::make_shared<Matches>();
            Matches* sub_matches = level.matches->sub.get();
            path.push_back(word);
            // The push may move the stack's storage and leave the reference level dangling, so
            // everything written through it comes before, and the loop goes on at once.
            levels.push_back(Level{sub, sub_matches});
            continue;
        }

        const Arg* slot = nullptr;
        std::size_t seen = 0;
        for (const auto& a : level.cmd->args) {
            if (!a.positional) continue;
            // Counts positionals in their declared order until it reaches the next unfilled one;
            // options in between do not count. For a command with subcommands, this point is
            // reached only after "--".
            if (seen++ == level.next_positional) {
                slot = &a;
                break;
            }
        }
        if (!slot) return fail(fmt::format("unexpected argument {} found", quoted(word)));
        auto converted = convert(*slot, word);
        if (!converted) return fail(converted.error());
        level.matches->values[slot->id] = std::move(*converted);
        ++level.next_positional;
        level.touched = true;
    }

    std::vector<std::string> at;
    // Checks from the top command down, and at holds just the names to the level being checked, so
    // the usage shown belongs to the command that lacks the argument.
    for (std::size_t d = 0; d < levels.size(); ++d) {
        if (d > 0) at.push_back(path[d - 1]);
        const Level& level = levels[d];
        std::string missing;
        for (const auto& a : level.cmd->args) {
            if (a.positional && a.required && !level.matches->has(a.id)) missing += "\n  " + a.display();
        }
        if (!missing.empty()) {
            return tl::unexpected(usage_error(
                top, at, "the following required arguments were not provided:" + missing));
        }
    }

    // Only the deepest command can lack a subcommand, since each earlier level got its successor
    // by having one chosen.
    const Level& last = levels.back();
    if (last.cmd->subcommand_required && last.matches->subcommand.empty()) {
        // A command named alone gets its whole help, still with status 2 on standard error. Once
        // an option or "--" has followed the name, the short error below is given.
        if (!last.touched) return tl::unexpected(Exit{2, help_text(top, path), true});
        std::string names;
        for (const auto& s : last.cmd->subcommands) names += s.name + ", ";
        names += "help";
        std::string whole = top.name;
        for (const auto& p : path) whole += " " + p;
        return fail(fmt::format("'{}' requires a subcommand but one was not provided\n  [subcommands: {}]",
                                whole, names));
    }
    return root;
}

}  // namespace ostrel::cli
