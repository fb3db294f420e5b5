/*
 * Defines the store's command line and turns what was typed into the Options that main runs. Each
 * level of commands is a table whose rows pair the function that builds a command's definition
 * with the one that reads its matches, so help, parsing and reading come from the same rows.
 * build_command makes the tree, cli::parse checks the arguments against it, and read_row and
 * read_nested follow the matches down the same tables to make a Subcommand. Store settings that
 * were not typed are passed on as absent, without a default. read_command_line is the outermost
 * step and ends the process when parsing yields an exit.
 */
#include "main/command_line.h"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "accounts/edit.h"

namespace ostrel::cmd {

namespace {

// The help of the options and commands that both systems have names both.
constexpr const char* kConfigHelp =
    "The settings file.  Without this, the one at the usual place is read if it is there: "
    "C:\\ProgramData\\OstrelStore\\ostrel-store.conf on Windows, /etc/ostrel/ostrel-store.conf "
    "elsewhere.  Anything given on the command line overrides what the file says";
constexpr const char* kLogDirHelp =
    "Where the log goes when this runs as a service.  On Windows a service has no console, so a file a "
    "day beside the store in <root>\\..\\logs unless said otherwise; under systemd the journal has it, "
    "unless this is given";
constexpr const char* kServiceUserHelp =
    "The user the service runs as, under systemd.  Made with \"adduser --system --group --home "
    "/var/lib/ostrel ostrel\".  Not used on Windows, where the service runs as LocalSystem.  [default: "
    "ostrel]";
constexpr const char* kServiceHelp =
    "The store as a service - Windows' own, or a systemd unit on Linux: started with the machine, "
    "restarted if it dies, stopped gracefully, and running whether or not anybody is logged in. "
    "\"install\" registers it and starts it.  With a settings file, the service runs from the file, so "
    "editing it and restarting is all it takes to change anything.  Needs an administrator's prompt, or "
    "root";
constexpr const char* kServiceInstallHelp =
    "Registers the service, lets it through the firewall on Windows, starts it";
constexpr const char* kTasksHelp =
    "The weekly chores on a timer - scheduled tasks on Windows, systemd timers on Linux: collecting what "
    "retention has aged out (Sunday, 3am) and writing everybody their letter (Monday, 7am). Each runs a "
    "script written beside the store in <root>/../tasks, which is fine to read, edit and run by hand.  "
    "Needs an administrator's prompt, or root";

// The help that names what only one system has: the Windows words for a Windows build, the
// Linux ones for this.
#ifdef _WIN32
constexpr const char* kInitHereHelp =
    "The word \"here\": the store's folders - data, logs, outbox, tasks - and its accounts.json go under the folder "
    "this exe runs from, rather than C:\\OstrelStore, for an exe already put where it will live";
constexpr const char* kServiceUninstallHelp = "Stops the service and removes it, and its firewall rule";
constexpr const char* kServiceUpdateWhatHelp =
    "A version - 0.2.0 - or a file: the zip package.ps1 makes, or a bare exe.  The newest release of the store in the "
    "releases folder when left out";
#else
// The same three names are defined in both branches, because the tables below use them on either
// system. A constant added to one branch only would break the other system's build.
constexpr const char* kInitHereHelp =
    "The word \"here\": the store's folders - data, logs, outbox, tasks - and its accounts.json go under the folder "
    "this program runs from, rather than /var/lib/ostrel, for a program already put where it will live";
constexpr const char* kServiceUninstallHelp = "Stops the service and removes it";
constexpr const char* kServiceUpdateWhatHelp =
    "A version - 0.2.0 - or a file: a release's zip, or the program itself.  The newest release of the store in the "
    "releases folder when left out";
#endif

}  // namespace

using cli::Arg;
using cli::Command;
using cli::Form;

namespace {

// Starts a definition with just a name and its help; the rows chain their arguments onto what it
// returns. Both strings are taken by value and moved, so a caller can hand over a temporary or a
// string it is done with.
Command command(std::string name, std::string about) {
    Command c;
    c.name = std::move(name);
    c.about = std::move(about);
    return c;
}

// A command that is only a group, such as accounts or config. Marking the subcommand as required
// lets the parser refuse the bare word; read_nested checks the same thing again when it reads.
Command nested(std::string name, std::string about) {
    Command c = command(std::move(name), std::move(about));
    c.subcommand_required = true;
    return c;
}

// An optional argument that takes one of a fixed set of words, as in "config init here". It is
// read back as text, so the reader gets the word itself or nothing, not a true or false.
Arg word_positional(std::string id, std::vector<std::string> choices, std::string help) {
    Arg a = cli::positional(std::move(id), false, std::move(help));
    a.form = Form::word;
    a.choices = std::move(choices);
    return a;
}

// Marks an argument as global and names the one it cannot be given with. The conflict is recorded
// on `a` alone, so build_command wraps both of a pair, each naming the other: config against
// no_config and no_config against config.
Arg global(Arg a, std::string conflicts_with) {
    a.global = true;
    a.conflicts_with = std::move(conflicts_with);
    return a;
}

// A string_view does not turn into a std::string by itself, so the rows wrap these two in
// std::string(...), while the const char* texts above are passed as they are.
constexpr std::string_view kJsonHelp = "Write it as JSON instead, for something else to read";
constexpr std::string_view kAccountOnlyHelp = "Only this account, by name or by the directory it is filed under";

// Reads one level's values into a variant's fields, failing as the parser would when the
// definition and the conversion disagree.
struct Reader {
    // The matches are borrowed and not copied, so a Reader must not outlive them. read_row and
    // parse_command_line each make one on the stack for a single level.
    const cli::Matches& m;
    // The id of the first required argument found absent, or empty while nothing is missing.
    // read_row looks at it after the row's read function has finished.
    std::string missing;
    std::string_view command;  // the name of the command being read

    // T has to suit the Form the argument was defined with. The tables pair u64 and count with
    // std::uint64_t, i64 with std::int64_t, optional_bool with bool and socket_addr with
    // text::SocketAddr; nothing here converts between them.
    template <class T>
    std::optional<T> opt(std::string_view id) {
        return m.get<T>(id);
    }
    std::optional<std::string> text(std::string_view id) { return m.get<std::string>(id); }
    // A Form::path argument is fetched as text and made a path here. Nothing looks at the disk, so
    // a path that does not exist comes through like any other.
    std::optional<fs::path> path(std::string_view id) {
        if (auto t = m.get<std::string>(id)) return fs::path(*t);
        return std::nullopt;
    }
    // A Form::u32 value is fetched as 64 bits and then narrowed. The cast checks no range, so this
    // is only for ids defined with Form::u32, as handover, over and packs_per_minute are.
    std::optional<std::uint32_t> u32(std::string_view id) {
        if (auto n = m.get<std::uint64_t>(id)) return static_cast<std::uint32_t>(*n);
        return std::nullopt;
    }
    bool flag(std::string_view id) { return m.flag(id); }
    // Notes an absent argument and returns an empty string, so a row's read function can build its
    // whole result in one expression and leave the error to read_row. The first absent id is the
    // one kept. Text that is present but empty counts as given.
    std::string required(std::string_view id) {
        if (auto t = m.get<std::string>(id)) return *t;
        if (missing.empty()) missing = std::string(id);
        return {};
    }
};

// One command of one level of the command line, written once: its name, its definition as
// the help shows it (made for that name), and the reading of its arguments into what main
// runs. A level's rows are in the order its help lists them.
template <class Out>
struct Row {
    // Serves three ends: read_row matches it against the chosen command, add_rows gives it to
    // usage for the definition, and read_nested puts it in its error. Renaming a command therefore
    // takes a change in this one place.
    std::string_view name;
    // A plain function pointer, like `read` below, so the tables can fill it with a lambda only as
    // long as that lambda captures nothing.
    Command (*usage)(std::string name);
    // Has to ask for the ids that usage defined: the two meet only through those strings, and the
    // compiler cannot compare them. It may leave a required value empty, which read_row then turns
    // into an error.
    Worded<Out> (*read)(Reader& r);
};

// N is deduced from the array, so a new row needs no count kept up to date. Each usage call makes
// a new Command, so the table stays as it is and can serve more than one build_command call.
template <class Out, std::size_t N>
void add_rows(Command& parent, const Row<Out> (&rows)[N]) {
    for (const auto& row : rows) parent.add(row.usage(std::string(row.name)));
}

// The chosen row read from its matches, or the message of a usage error.
template <class Out, std::size_t N>
Worded<Out> read_row(const Row<Out> (&rows)[N], const std::string& name, const cli::Matches& m) {
    // The first row with the name wins, so a name has to be unique within its table; a second row
    // of the same name would never be read.
    for (const auto& row : rows) {
        if (row.name != name) continue;
        // A fresh Reader for the row, so `missing` starts empty and the row's name is at hand for
        // read_nested's message.
        Reader r{m, {}, row.name};
        auto out = row.read(r);
        // An error from the row's own read goes out unchanged. Otherwise a noted absence turns the
        // result into an error, so a command with an empty string in place of a required value is
        // never handed on. For "suspend" without a name, `missing` is "name" and the Suspend built
        // around "" is dropped.
        if (out && !r.missing.empty()) return tl::unexpected("the argument '" + r.missing + "' is missing");
        return out;
    }
    // The parent's definition is built from the same table, so a name it defines has a row. This
    // answers a name that came from anywhere else.
    return tl::unexpected("unrecognized subcommand '" + name + "'");
}

// The command chosen under the nested command `r` reads, as its `Outer`; or the
// missing-subcommand message.
template <class Outer, class Out, std::size_t N>
Worded<Subcommand> read_nested(const Row<Out> (&rows)[N], Reader& r) {
    // Without this check, *r.m.sub below would be used with nothing in it when the group's name
    // stands alone. r.command is the outer row's name, so for a bare "config" the message names
    // the program and then config.
    if (r.m.subcommand.empty() || !r.m.sub) {
        return tl::unexpected(
            fmt::format("'{} {}' requires a subcommand but one was not provided", kProgram, r.command));
    }
    // Goes one level down: `rows` is the inner table, and *r.m.sub holds the inner command's own
    // arguments. "accounts list --json" reaches the list row here, which yields
    // manage::List{true}; that is wrapped in Accounts and becomes the Subcommand.
    auto inner = read_row(rows, r.m.subcommand, *r.m.sub);
    // `inner` holds a different type from the result of this function, so an error is carried over
    // by its text and not by returning `inner` itself.
    if (!inner) return tl::unexpected(inner.error());
    return Outer{std::move(*inner)};
}

using cli::flag;
using cli::option;
using cli::positional;

// Called from the accounts row of kCommands but defined after the tables, so it has to be declared
// first.
void add_accounts_subcommands(Command& accounts);

// The values in a row's braces go to the fields of the manage struct by position. Many of them are
// strings, so two that are swapped still compile and would only show when the command runs.
const Row<manage::AccountsCommand> kAccountsCommands[] = {
    {"list",
     [](std::string n) {
         return command(std::move(n), "Every account: what it signs in with, its plan, its note")
             .add(flag("json", std::string(kJsonHelp)));
     },
     [](Reader& r) -> Worded<manage::AccountsCommand> { return manage::List{r.flag("json")}; }},
    {"add",
     [](std::string n) {
         // Only the name is required. Neither --password nor --token has to be given and the
         // definition sets neither against the other, so each combination reaches manage::Add as
         // it was typed.
         return command(std::move(n),
                        "Adds an account that signs in with a password - asked for, if not given - or with "
                        "--token an enrollment token made here and printed once, for a fleet where nobody "
                        "types a password")
             .add(positional("name", true, std::string(accounts::kAccountNameHelp)))
             .add(option("password", Form::text,
                         "The password, if it is not to be asked for.  Only its hash reaches the file"))
             .add(flag("token", "Make an enrollment token instead of asking for a password"))
             .add(option("note", Form::text, "Free text kept beside the account, for whoever reads the file"))
             .add(option("quota", Form::text,
                         "What the account may hold: gigabytes, \"1.5 TB\", \"unlimited\" (the "
                         "default) or \"lapsed\""));
     },
     [](Reader& r) -> Worded<manage::AccountsCommand> {
         // The note falls back to empty text, while password and quota stay optional so that "not
         // given" can be told from "given". "accounts add office --token" yields "office", no
         // password, true, "" and no quota.
         return manage::Add{r.required("name"), r.text("password"), r.flag("token"), r.text("note").value_or(""),
                            r.text("quota")};
     }},
    {"set-password",
     [](std::string n) {
         return command(std::move(n), "Gives an account a new password, asked for if not given")
             .add(positional("name", true))
             .add(option("password", Form::text));
     },
     [](Reader& r) -> Worded<manage::AccountsCommand> {
         // An absent password is passed on as nothing and not as empty text, so the code that runs
         // the command can tell that it has to ask.
         return manage::SetPassword{r.required("name"), r.text("password")};
     }},
    {"set-quota",
     [](std::string n) {
         return command(std::move(n),
                        "Sets what an account may hold: gigabytes, \"1.5 TB\", \"unlimited\", or "
                        "\"lapsed\" - nothing more lands, and what is there stays readable.  Counted "
                        "across every computer on the account")
             .add(positional("name", true))
             .add(positional("quota", true));
     },
     [](Reader& r) -> Worded<manage::AccountsCommand> {
         // The quota goes on as typed. Whether it is a number, "1.5 TB" or "lapsed" is not looked
         // at here, so a word that means nothing is not caught at this stage.
         return manage::SetQuota{r.required("name"), r.required("quota")};
     }},
    {"set-note",
     [](std::string n) {
         return command(std::move(n), "Changes the note kept beside an account")
             .add(positional("name", true))
             .add(positional("note", true));
     },
     [](Reader& r) -> Worded<manage::AccountsCommand> {
         // Both have to be given, but empty text counts as present: a note that arrives as ""
         // passes `required` without being noted as missing.
         return manage::SetNote{r.required("name"), r.required("note")};
     }},
    {"set-computers",
     [](std::string n) {
         return command(std::move(n),
                        "Sets how many computers may be signed in to an account at once: a number, "
                        "or \"unlimited\". Only signing in is held to it; the computers already on "
                        "the account go on as they were")
             .add(positional("name", true))
             .add(positional("computers", true));
     },
     [](Reader& r) -> Worded<manage::AccountsCommand> {
         // Kept as text and not made a number, because "unlimited" is an answer here as well as
         // "3".
         return manage::SetComputers{r.required("name"), r.required("computers")};
     }},
    {"set-expires",
     [](std::string n) {
         return command(std::move(n),
                        "Sets the day an account's plan ends, as YYYY-MM-DD, or \"none\" for a plan "
                        "that does not.  The plan is good through the whole of that day, UTC; from "
                        "the next, nothing more lands and what is there stays readable")
             .add(positional("name", true))
             .add(positional("day", true));
     },
     [](Reader& r) -> Worded<manage::AccountsCommand> {
         // The day is not parsed here; a date and the word "none" travel in the same string.
         return manage::SetExpires{r.required("name"), r.required("day")};
     }},
    {"suspend",
     [](std::string n) {
         return command(std::move(n),
                        "Stops an account now: every computer on it is refused everything, reads "
                        "too, with a message saying so, until \"reinstate\".  Nothing is removed.  "
                        "For a chargeback or an abuse complaint")
             .add(positional("name", true));
     },
     [](Reader& r) -> Worded<manage::AccountsCommand> { return manage::Suspend{r.required("name")}; }},
    {"reinstate",
     [](std::string n) {
         return command(std::move(n), "Lets a suspended account go on again").add(positional("name", true));
     },
     [](Reader& r) -> Worded<manage::AccountsCommand> { return manage::Reinstate{r.required("name")}; }},
    {"remove",
     [](std::string n) {
         return command(std::move(n),
                        "Removes an account's credentials, so nothing can sign in as it.  What it "
                        "stored stays, and adding an account of the same name gives it back")
             .add(positional("name", true));
     },
     [](Reader& r) -> Worded<manage::AccountsCommand> { return manage::Remove{r.required("name")}; }},
    {"computers",
     [](std::string n) {
         // The name is defined with false, so it may be left out, and the read function uses text
         // and not required. Absent means every account, where required would have made it an
         // error.
         return command(std::move(n),
                        "The computers signed in to an account, or to every account: each one's "
                        "name, when it was enrolled and last backed up, how many archives it owns, "
                        "and whether it is current, replaced, or signed out")
             .add(positional("name", false,
                             "One account, by name or by the directory it is filed under.  "
                             "All of them if left out"));
     },
     [](Reader& r) -> Worded<manage::AccountsCommand> { return manage::Computers{r.text("name")}; }},
    {"revoke",
     [](std::string n) {
         return command(std::move(n),
                        "Signs a computer out of the store: its credential is refused from then on, "
                        "with a message saying so.  Nothing is deleted - its archives wait for a "
                        "replacement, and signing in again on it and choosing that it replaces "
                        "itself gives them back.  For a computer that was stolen, or left a "
                        "household or an office")
             .add(positional("name", true, "The account, by name or by the directory it is filed under"))
             .add(positional("computer", true,
                             "The computer, by its id as \"computers\" lists it, or by its "
                             "name if only one has it"));
     },
     [](Reader& r) -> Worded<manage::AccountsCommand> {
         // The computer goes on as typed, so whether it is an id or a name is not settled here.
         return manage::Revoke{r.required("name"), r.required("computer")};
     }},
    {"remove-computer",
     [](std::string n) {
         return command(std::move(n),
                        "Removes a computer that is signed out or replaced, the rows it took over "
                        "from, and every archive any of them still owns.  Asks for the computer's "
                        "name to be typed, unless --yes.  The one thing here that deletes backups: "
                        "a current computer is refused, so sign it out first")
             .add(positional("name", true))
             .add(positional("computer", true))
             .add(flag("yes", "Do not ask for the name to be typed"));
     },
     [](Reader& r) -> Worded<manage::AccountsCommand> {
         // `yes` is false when left out, so the form of the command that asks first is the one
         // reached without any flag.
         return manage::RemoveComputer{r.required("name"), r.required("computer"), r.flag("yes")};
     }},
    {"remove-archive",
     [](std::string n) {
         return command(std::move(n),
                        "Removes one archive - every run in it - by its id as the report lists it.  "
                        "Asks for \"remove\" to be typed, unless --yes.  The space is freed by the "
                        "next collection")
             .add(positional("name", true))
             .add(positional("archive", true))
             .add(flag("yes"));
     },
     [](Reader& r) -> Worded<manage::AccountsCommand> {
         // The ids "name" and "yes" are also those of remove-computer, without a clash: each
         // command's arguments are read from its own matches.
         return manage::RemoveArchive{r.required("name"), r.required("archive"), r.flag("yes")};
     }},
    {"let-go",
     [](std::string n) {
         return command(std::move(n),
                        "Removes what is left of an account that has no credential, no computers "
                        "and no archives: its directory, with the chunks nothing references.  "
                        "Refused while any of those remain.  Done by itself when the last computer "
                        "or archive of such an account is removed")
             .add(positional("name", true));
     },
     [](Reader& r) -> Worded<manage::AccountsCommand> { return manage::LetGo{r.required("name")}; }},
};

// None of these carries the path of the settings file. That comes from --config, which
// parse_command_line reads into Options at the top level, beside the command and not inside it.
const Row<ConfigCommand> kConfigCommands[] = {
    {"show",
     [](std::string n) {
         return command(std::move(n),
                        "Every setting, what it comes to, and whether that came from the command "
                        "line, the file, or the default");
     },
     [](Reader&) -> Worded<ConfigCommand> { return ConfigShow{}; }},
    {"init",
     [](std::string n) {
         // The two arguments are independent: `here` is about the place and `force` about writing
         // over a file, and either may be given without the other.
         return command(std::move(n),
                        "Writes a settings file with every setting in it, at its default and "
                        "explained, where the store looks for one - or where --config says")
             .add(word_positional("here", {"here"}, kInitHereHelp))
             .add(flag("force", "Write over a file that is already there"));
     },
     [](Reader& r) -> Worded<ConfigCommand> { return ConfigInit{r.text("here"), r.flag("force")}; }},
    {"path",
     [](std::string n) { return command(std::move(n), "Where the store looks for the file when --config is not given"); },
     [](Reader&) -> Worded<ConfigCommand> { return ConfigPath{}; }},
    {"setup-code",
     [](std::string n) {
         return command(std::move(n),
                        "The settings page's setup code, while it is waiting for its first "
                        "password.  The store says it when it starts; this reads it back from the "
                        "file the store wrote beside itself");
     },
     [](Reader&) -> Worded<ConfigCommand> { return ConfigSetupCode{}; }},
    {"provisioning-key",
     [](std::string n) {
         return command(std::move(n),
                        "Makes the key a website presents to make and change accounts through the "
                        "provisioning API, prints it this once, and writes its hash into the "
                        "settings file.  Run again, it replaces the key.  The store reads the file "
                        "when it starts, so restart it afterwards");
     },
     [](Reader&) -> Worded<ConfigCommand> { return ConfigProvisioningKey{}; }},
};

// Some of these arguments are passed by the store's own processes rather than typed, as the help
// of handover, note and request says. Renaming such an id means changing whatever passes it as
// well.
const Row<ServiceCommand> kServiceCommands[] = {
    {"install",
     [](std::string n) {
         return command(std::move(n), kServiceInstallHelp)
             .add(option("handover", Form::u32,
                         "Register it, then wait for this process to stop before starting "
                         "it: how the settings page hands a store started by hand over to "
                         "the service without the two meeting on the port.  Not for typing"))
             .add(flag("with_tasks", "The weekly chores as well, which need the same rights"))
             .add(option("note", Form::path,
                         "Where to say what came of it, for the store that asked and cannot "
                         "see this console"));
     },
     [](Reader& r) -> Worded<ServiceCommand> {
         // Left out, handover is nothing and not 0, so a plain install is told apart from one that
         // has to wait for a process to stop.
         return ServiceInstall{r.u32("handover"), r.flag("with_tasks"), r.path("note")};
     }},
    {"uninstall",
     [](std::string n) {
         // Arguments are not shared between the commands of a table, so with_tasks and note are
         // defined again here. The read function below looks for exactly these ids.
         return command(std::move(n), kServiceUninstallHelp)
             .add(flag("with_tasks", "The weekly chores as well"))
             .add(option("note", Form::path));
     },
     [](Reader& r) -> Worded<ServiceCommand> { return ServiceUninstall{r.flag("with_tasks"), r.path("note")}; }},
    {"start", [](std::string n) { return command(std::move(n), "Starts the installed service"); },
     [](Reader&) -> Worded<ServiceCommand> { return ServiceStart{}; }},
    {"stop", [](std::string n) { return command(std::move(n), "Stops it, once what is in flight has finished"); },
     [](Reader&) -> Worded<ServiceCommand> { return ServiceStop{}; }},
    {"status", [](std::string n) { return command(std::move(n), "Says whether it is running"); },
     [](Reader&) -> Worded<ServiceCommand> { return ServiceStatus{}; }},
    {"run",
     [](std::string n) { return command(std::move(n), "What the service manager runs.  Not for running by hand"); },
     [](Reader&) -> Worded<ServiceCommand> { return ServiceRun{}; }},
    {"update",
     [](std::string n) {
         return command(std::move(n),
                        "Puts a newer release of this program in this one's place and starts the "
                        "service again: the newest in <home>/releases, or the version or file "
                        "named.  The program running now is kept beside it under its version")
             .add(positional("what", false, kServiceUpdateWhatHelp))
             .add(flag("force", "Put it in place even if it is not newer"))
             .add(option("note", Form::path, "Where to say what came of it, for the settings page that asked"))
             .add(option("request", Form::path,
                         "Put in place what the store's request file asks for, as its updater unit does"));
     },
     [](Reader& r) -> Worded<ServiceCommand> {
         // `what` and `request` are both optional, and nothing here sets one against the other.
         // With no arguments at all this gives nothing, false, nothing and nothing, the case the
         // help describes as taking the newest release.
         return ServiceUpdate{r.text("what"), r.flag("force"), r.path("note"), r.path("request")};
     }},
};

// These two have no help text of their own; the chores are described once, in kTasksHelp on the
// command above them.
const Row<TasksCommand> kTasksCommands[] = {
    {"install", [](std::string n) { return command(std::move(n), ""); },
     [](Reader&) -> Worded<TasksCommand> { return TasksInstall{}; }},
    {"uninstall", [](std::string n) { return command(std::move(n), ""); },
     [](Reader&) -> Worded<TasksCommand> { return TasksUninstall{}; }},
};

// The top level. The accounts, config, service and tasks rows hand their matches to read_nested
// with the table of the level below, so those tables have to be defined before this one; the other
// rows read their own arguments.
const Row<Subcommand> kCommands[] = {
    {"about",
     [](std::string n) {
         return command(std::move(n),
                        "What this program is, as JSON: its version, the oldest Ostrel it serves, "
                        "the data format it reads and writes, and the platform.  For the publish "
                        "script, which asks the release itself rather than trusting a file name");
     },
     [](Reader&) -> Worded<Subcommand> { return About{}; }},
    {"hash-token",
     [](std::string n) {
         return command(std::move(n),
                        "Turns a token into the hash to put in the credentials file, so the file "
                        "never holds a live key")
             .add(positional("token", true));
     },
     [](Reader& r) -> Worded<Subcommand> { return HashToken{r.required("token")}; }},
    {"hash-password",
     [](std::string n) {
         return command(std::move(n),
                        "Turns a password into the Argon2id hash to put in the credentials file as "
                        "\"password_phc\" - the same thing PHP's password_hash($password, "
                        "PASSWORD_ARGON2ID) writes")
             .add(positional("password", true));
     },
     [](Reader& r) -> Worded<Subcommand> { return HashPassword{r.required("password")}; }},
    {"accounts",
     [](std::string n) {
         Command c = nested(std::move(n),
                            "Who may back up to this store: the accounts in the credentials file, listed, added, "
                            "changed and removed.  Edits the file the store reads, which it reads again within five "
                            "seconds, so nothing here needs a restart; the settings page does the same.  Removing an "
                            "account locks it out and leaves what it stored where it is");
         // The inner commands come from the same kAccountsCommands that this row's read function
         // searches, so a row added to that table is both shown in the help and read.
         add_accounts_subcommands(c);
         return c;
     },
     [](Reader& r) { return read_nested<Accounts>(kAccountsCommands, r); }},
    {"fingerprint",
     [](std::string n) {
         return command(std::move(n),
                        "Prints the fingerprint of the certificate this store serves, for comparing "
                        "with the one a computer signing in is shown");
     },
     [](Reader&) -> Worded<Subcommand> { return Fingerprint{}; }},
    {"config",
     [](std::string n) {
         Command c = nested(std::move(n),
                            "The settings file: what every setting comes to and where it came from, or a fresh "
                            "file with every setting in it to edit");
         // A group needs this pair: add_rows with a table here and read_nested with the same table
         // below. With two different tables, a command could pass the parser and then be refused
         // as unrecognized.
         add_rows(c, kConfigCommands);
         return c;
     },
     [](Reader& r) { return read_nested<Config>(kConfigCommands, r); }},
    {"service",
     [](std::string n) {
         Command c = nested(std::move(n), kServiceHelp);
         add_rows(c, kServiceCommands);
         return c;
     },
     [](Reader& r) { return read_nested<Service>(kServiceCommands, r); }},
    {"tasks",
     [](std::string n) {
         Command c = nested(std::move(n), kTasksHelp);
         add_rows(c, kTasksCommands);
         return c;
     },
     [](Reader& r) { return read_nested<Tasks>(kTasksCommands, r); }},
    {"report",
     [](std::string n) {
         return command(std::move(n),
                        "Says what this store holds: every account, the computers on it, when each "
                        "last backed up, and the archives they own.  Reads and writes nothing, and "
                        "is safe to run while the store is serving")
             .add(option("quiet_after_days", Form::u64,
                         "A computer that has not recorded a run in this many days is marked "
                         "quiet.  [default: 3]"))
             .add(flag("json", std::string(kJsonHelp)))
             .add(flag("quick",
                       "Leave out what each archive occupies.  Working that out means "
                       "reading every run's list of the chunks it depends on, which is quick "
                       "on a small store and a real read on a large one"));
     },
     [](Reader& r) -> Worded<Subcommand> {
         // The default of 3 days is only words in the help. An absent value is passed on as
         // absent, so the number has to come from the code that runs the report.
         return Report{r.opt<std::uint64_t>("quiet_after_days"), r.flag("json"), r.flag("quick")};
     }},
    {"summarize",
     [](std::string n) {
         // The help of --from is put together from config::kDefaultFrom, so the default it shows
         // follows that constant. The 3 in the help of quiet_after_days is written by hand and has
         // to be kept right by hand.
         return command(std::move(n),
                        "Writes one letter per account saying how its backups stand: what needs "
                        "attention first, then storage against the plan, then each computer.  Per "
                        "account and never per computer.  Renders only - hand what it writes to "
                        "whatever already sends the site's mail.  Safe while serving")
             .add(option("quiet_after_days", Form::u64,
                         "A computer that has not recorded a run in this many days is said to "
                         "need attention. [default: 3]"))
             .add(option("from", Form::text,
                         "The From header on every letter.  [default: " + std::string(config::kDefaultFrom) + "]"))
             .add(option("outbox", Form::path,
                         "Write each letter as a file - <outbox>/<date>/<account id>.eml, "
                         "headers and all - rather than printing them.  A mailer that reads a "
                         "directory can send them from there"))
             .add(flag("print", "Print the letters even when the file names an outbox"))
             .add(flag("only_attention",
                       "Only accounts with something that needs attention, for a store that "
                       "mails weekly but wants to say nothing to the people whose backups are "
                       "fine"))
             .add(flag("json", "Write the summaries as JSON instead, for a website to send its own way"));
     },
     [](Reader& r) -> Worded<Subcommand> {
         // Six values by position, the last three of them flags: print, only_attention, json. A
         // flag added in the middle of the struct would shift the ones after it and could still
         // compile.
         return Summarize{r.opt<std::uint64_t>("quiet_after_days"), r.text("from"), r.path("outbox"),
                          r.flag("print"), r.flag("only_attention"), r.flag("json")};
     }},
    {"collect",
     [](std::string n) {
         // By their help, --delete and --compact make four cases. With neither, the command only
         // plans; --compact alone adds what it would rewrite; --delete alone removes dropped runs
         // and packs nothing needs; both together also rewrite the packs that are mostly waste.
         return command(std::move(n),
                        "Says what could be freed, and with --delete frees it.  Collection is the only part "
                        "of a store that deletes anything, so it plans in the open first and removes nothing "
                        "without being told to. Safe to run while the store is serving.  Run verify before "
                        "and after anything that collects")
             .add(option("account", Form::text, std::string(kAccountOnlyHelp)))
             .add(flag("keep_everything",
                       "Keep every run, so only what nothing references at all is counted as dead"))
             .add(option("keep_all_days", Form::i64, "[default: 7]"))
             .add(option("daily_days", Form::i64, "[default: 30]"))
             .add(option("weekly_weeks", Form::i64, "[default: 13]"))
             .add(option("monthly_months", Form::i64, "[default: 24]"))
             .add(option("yearly_years", Form::i64, "[default: 10]"))
             .add(option("grace_hours", Form::u64,
                         "How recently a pack may have been written and still be left alone.  A "
                         "client's chunks arrive before the run that names them, and in between they "
                         "look like rubbish.  [default: 48]"))
             .add(flag("json", std::string(kJsonHelp)))
             .add(flag("delete",
                       "Actually remove what the plan says: the runs the policy drops, and the packs "
                       "nothing needs any more.  Without this, nothing is touched.  The store may be "
                       "serving while this runs: a run landing in an account part way through stops "
                       "the sweep of that account, which says so, and running it again picks the "
                       "rest up"))
             .add(flag("compact",
                       "Also rewrite packs that are mostly waste, moving the live chunks out of them "
                       "so the rest can go.  Whole packs are all a sweep can free, and most of what "
                       "ages out is not a whole pack. With --delete it does the rewriting; without, "
                       "it says what it would rewrite"))
             .add(option("over", Form::u32,
                         "How much of a pack has to be waste before rewriting it is worth the reading "
                         "and writing. [default: 50]"));
     },
     [](Reader& r) -> Worded<Subcommand> {
         // The twelve fields are set by name, so their order in the struct does not matter here,
         // unlike in the rows that fill a struct with braces.
         Collect c;
         c.account = r.text("account");
         c.keep_everything = r.flag("keep_everything");
         // The five lengths from here to yearly_years are signed and may be absent. Absent is
         // passed on as such, so a typed 0 is not mistaken for silence, and defaults such as 7
         // days stand only in the help.
         c.keep_all_days = r.opt<std::int64_t>("keep_all_days");
         c.daily_days = r.opt<std::int64_t>("daily_days");
         c.weekly_weeks = r.opt<std::int64_t>("weekly_weeks");
         c.monthly_months = r.opt<std::int64_t>("monthly_months");
         c.yearly_years = r.opt<std::int64_t>("yearly_years");
         c.grace_hours = r.opt<std::uint64_t>("grace_hours");
         c.json = r.flag("json");
         // The field ends in an underscore because delete is a C++ keyword; the option's id is a
         // string and needs none.
         c.delete_ = r.flag("delete");
         c.compact = r.flag("compact");
         c.over = r.u32("over");
         return c;
     }},
    {"verify",
     [](std::string n) {
         return command(std::move(n),
                        "Checks that this store still holds everything its runs name, and says what "
                        "it cannot produce. It removes no file; what it changes is the index: the "
                        "chunks of a pack whose file is gone (absent from its folder twice, a moment "
                        "apart, on a root that is there), and with --deep every chunk that reads back "
                        "damaged, stop counting as held, so the next backup sends them again, and the "
                        "kept totals of chunks and bytes are put right.  "
                        "Run it before and after anything that collects")
             .add(option("account", Form::text, std::string(kAccountOnlyHelp)))
             .add(flag("deep",
                       "Read every chunk out of its pack and hash it, rather than asking the "
                       "index.  The only thing that catches a pack whose bytes have changed, "
                       "and it reads the whole store"))
             .add(flag("json", std::string(kJsonHelp)));
     },
     [](Reader& r) -> Worded<Subcommand> { return Verify{r.text("account"), r.flag("deep"), r.flag("json")}; }},
};

// The accounts command's nested subcommands, from their table.
void add_accounts_subcommands(Command& accounts) { add_rows(accounts, kAccountsCommands); }

// The twelve subcommands, from their table, in its order.
void add_subcommands(Command& program) { add_rows(program, kCommands); }

}  // namespace

// Builds the whole tree afresh at each call. The ids given here are the strings parse_command_line
// asks for, spelled with underscores where the help names the option with dashes, as plain_http
// and --plain-http. Unlike a group made by nested, the program does not set subcommand_required,
// so the check for a command is left to the code that reads the result.
Command build_command() {
    using cli::flag;
    using cli::option;
    Command program = command(std::string(kProgram), "The store Ostrel clients send chunks and snapshots to");
    add_subcommands(program);
    // No row's read function looks at either of this pair. parse_command_line takes both from the
    // top level's matches, whichever command was chosen.
    program.add(global(option("config", Form::path, kConfigHelp),
                       "no_config"));
    program.add(global(flag("no_config",
                            "Read no settings file, not even the one at the usual place.  For "
                            "running a second store beside a configured one - a test, or a look at "
                            "something - with everything on the command line"),
                       "config"));
    // This name is the store's. Many account commands have a positional with the same id, which is
    // no clash: theirs lies in the matches of the subcommand and this one in those of the top
    // level.
    program.add(option("name", Form::text,
                       "What this store is called, to the people whose computers back up to it - "
                       "\"Harbour Street Backup\".  The client shows it wherever it names the store.  "
                       "What the file says as store.name"));
    // An optional_bool has three answers: absent, which leaves the file or the default to decide,
    // true, and false. A plain flag could not say false, and so could not override a file that
    // says the store is hosted.
    program.add(option("hosted", Form::optional_bool,
                       "Run as a service for customers rather than a store for yourself: TLS from an "
                       "authority's certificate or nothing, every account expected to have a plan, "
                       "the provisioning API served. What the file says as store.mode = 'hosted'.  "
                       "--hosted=false overrides a file that says so"));
    program.add(option("root", Form::path, "Where the accounts live.  [default: data]"));
    // The option shares its word with the accounts command. In the matches they stay apart, since
    // this one is a value fetched by its id and the command is the name held in m.subcommand.
    program.add(option("accounts", Form::path,
                       "Which credentials may write, as JSON. See `hash-token` for making one.  "
                       "[default: accounts.json]"));
    // With this form the value is read back as a text::SocketAddr and not as text, so the address
    // and port have already been taken apart when parse_command_line fetches them.
    program.add(option("listen", Form::socket_addr,
                       "The address and port to serve on.  [default: 127.0.0.1:8484]"));
    program.add(option("writers", Form::count,
                       "How many uploads may be in flight at once. The array is the bottleneck, and "
                       "a few clients writing at full speed finish sooner than all of them writing "
                       "slowly.  [default: 4]"));
    // The default hangs on another setting: four times the writers, so 16 with the default 4. It
    // cannot be worked out here, because the number of writers may yet come from the settings
    // file.
    program.add(option("uploads", Form::count,
                       "How many packs may be arriving at once.  Each is held in memory while it "
                       "arrives and is written, so this bounds the memory uploads take; beyond it a "
                       "computer is told to come back in a moment.  [default: four times the "
                       "writers]"));
    // A typed 0 and silence differ. 0 means no limit, while silence leaves the default to depend
    // on hosted: by the help, half the writers there, so 2 out of 4. The value has to stay absent
    // when it was not given.
    program.add(option("writers_per_account", Form::count,
                       "How many of the writers one account may hold at once, so that one account "
                       "with many computers cannot hold the array for everyone.  0 is no limit.  "
                       "[default: 0, or half the writers when hosted]"));
    // Here too 0 is an answer and not the lack of one: on a hosted store it asks for no limit,
    // where leaving the option out means 120.
    program.add(option("packs_per_minute", Form::u32,
                       "The most packs one account may land in a minute, across its computers; a "
                       "client over it is told to wait.  0 is no limit.  [default: 0, or 120 when "
                       "hosted]"));
    program.add(option("max_pack_mb", Form::count,
                       "The largest pack this store will accept, in megabytes. The client sends "
                       "thirty two. [default: 256]"));
    // To the parser the certificate and its key are two separate options. That they belong
    // together is not checked at this stage, so one can arrive without the other.
    program.add(option("tls_cert", Form::path,
                       "The certificate to serve, as PEM, with any chain after it. For a store with "
                       "a public name, such as one certified by Let's Encrypt. Without one, the "
                       "store makes its own the first time it starts, keeps it in <root>/tls, and "
                       "computers signing in are asked to confirm its fingerprint"));
    program.add(option("tls_key", Form::path, "The private key for --tls-cert, as PEM"));
    program.add(option("plain_http", Form::optional_bool,
                       "Serve plain HTTP instead of TLS. For a store behind a reverse proxy that "
                       "terminates TLS, or on loopback for testing. Anything on the path can read "
                       "the passwords and credentials sent to it. --plain-http=false overrides a "
                       "file that says otherwise"));
    // The definition does not tie this to --plain-http. Both reach the setting overrides as
    // separate answers, and nothing here compares them with the address to listen on.
    program.add(option("allow_insecure_remote", Form::optional_bool,
                       "With --plain-http, bind an address other than loopback. Only for a network "
                       "you control end to end"));
    program.add(option("log_dir", Form::path, kLogDirHelp));
    program.add(option("service_user", Form::text, kServiceUserHelp));
    program.version = std::string(kStoreVersion);
    return program;
}

// Reads the command chosen at the top level. No command at all is an error here, so a caller that
// accepts that case has to test for it first, as parse_command_line does.
Worded<Subcommand> subcommand_from_matches(const cli::Matches& whole) {
    if (whole.subcommand.empty() || !whole.sub) return tl::unexpected(std::string("no subcommand was chosen"));
    return read_row(kCommands, whole.subcommand, *whole.sub);
}

// Parses and reads without printing or ending the process: whatever should stop the program comes
// back as a cli::Exit with its text, its status and the stream it belongs on. `args` must not
// include the program's own name, which read_command_line leaves out.
tl::expected<Options, cli::Exit> parse_command_line(std::span<const std::string> args) {
    Command program = build_command();
    auto parsed = cli::parse(program, args);
    if (!parsed) return tl::unexpected(parsed.error());
    const cli::Matches& m = *parsed;

    Options o;
    // A line with no command is let through: o.command keeps its initial value and the options are
    // read all the same.
    if (!m.subcommand.empty()) {
        auto sub = subcommand_from_matches(m);
        // Formatted against a fresh definition, so that it carries the program's usage.
        if (!sub) return tl::unexpected(cli::usage_error(build_command(), {}, sub.error()));
        o.command = std::move(*sub);
    }
    // None of the top level's arguments is fetched with `required`, so r.missing stays empty and
    // needs no check here, as it does in read_row.
    Reader r{m, {}, kProgram};
    o.config = r.path("config");
    o.no_config = r.flag("no_config");
    // A reference into `o`, so the lines below fill the Options being returned. An option that was
    // not typed leaves its field without a value, and that difference is what allows a setting
    // from the command line to be told from one out of the file or a default.
    config::SettingOverrides& v = o.settings;
    v.name = r.text("name");
    v.hosted = r.opt<bool>("hosted");
    v.root = r.path("root");
    v.accounts = r.path("accounts");
    v.listen = r.opt<text::SocketAddr>("listen");
    v.writers = r.opt<std::uint64_t>("writers");
    v.uploads = r.opt<std::uint64_t>("uploads");
    v.writers_per_account = r.opt<std::uint64_t>("writers_per_account");
    v.packs_per_minute = r.u32("packs_per_minute");
    v.max_pack_mb = r.opt<std::uint64_t>("max_pack_mb");
    v.tls_cert = r.path("tls_cert");
    v.tls_key = r.path("tls_key");
    v.plain_http = r.opt<bool>("plain_http");
    v.allow_insecure_remote = r.opt<bool>("allow_insecure_remote");
    v.log_dir = r.path("log_dir");
    v.service_user = r.text("service_user");
    return o;
}

// Returns only when parsing gave Options. Otherwise it writes the exit's text to the stream the
// exit asks for and ends the process with its status, so code after the call needs no error check.
Options read_command_line(int argc, char** argv) {
    std::vector<std::string> args;
    // Starts at 1 because argv[0] is by custom the program's own name. With an argc of 0 or 1 the
    // loop does not run and the list is empty.
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    auto parsed = parse_command_line(args);
    if (parsed) return std::move(*parsed);
    const cli::Exit& exit = parsed.error();
    std::FILE* stream = exit.to_stderr ? stderr : stdout;
    std::fputs(exit.text.c_str(), stream);
    std::fflush(stream);
    // std::exit does not come back, which is why the function can end without a return. It runs
    // atexit handlers and static destructors but does not destroy this function's locals.
    std::exit(exit.status);
}

}  // namespace ostrel::cmd
