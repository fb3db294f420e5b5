// The command line read into Options: the value forms, placement, conflicts and the parser's
// own answers (help, version, usage errors).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "main/command_line.h"

namespace ostrel::cmd {
namespace {

// The arguments go in without the program's name. An `Exit` is not necessarily a failure: help and
// version also come back through the error side, with status 0.
tl::expected<Options, cli::Exit> parse(std::vector<std::string> args) { return parse_command_line(args); }

// One row of the table of refused command lines. `message` is compared as the beginning of the
// text, and an empty `usage` means the usage line is not checked for that row.
struct Refused {
    std::vector<std::string> args;
    std::string message;  // the first line of the error
    std::string usage;    // the usage line
};

// A usage error ends with status 2, goes to standard error and shows the usage of the command the
// parser had reached, so `config show` gets its own line and not the program's.
TEST(CommandLine, RefusesWithStatusTwoAndTheCommandsUsage) {
    // A value starting with a hyphen is taken for an option unless joined by `=`: `--writers -4`
    // lacks a value, `--writers=-4` has a bad one. `--hosted` takes the next word as its value, so
    // `report` is refused there. The numbers sit one past a limit: 4294967296 is 2^32,
    // 18446744073709551616 is 2^64, and -9223372036854775809 is one below the least 64-bit signed
    // number. The 32-bit options answer with their range, the 64-bit ones with "too large" or "too
    // small".
    const std::vector<Refused> cases = {
        {{"--hosted", "report"}, "error: invalid value 'report' for '--hosted [<HOSTED>]'", "Usage: ostrel-store [OPTIONS] [COMMAND]"},
        {{"report", "--root", "x"}, "error: unexpected argument '--root' found; it belongs before the subcommand's name", "Usage: ostrel-store report [OPTIONS]"},
        {{"--no-config", "--config", "a"}, "error: the argument '--config <CONFIG>' cannot be used with '--no-config'", "Usage: ostrel-store [OPTIONS] [COMMAND]"},
        {{"--config", "a", "config", "show", "--no-config"}, "error: the argument '--no-config' cannot be used with '--config <CONFIG>'", "Usage: ostrel-store config show [OPTIONS]"},
        {{"--config", "a", "report", "--config", "b"}, "error: the argument '--config <CONFIG>' cannot be used multiple times", "Usage: ostrel-store report [OPTIONS]"},
        {{"--listen", "localhost:8484"}, "error: invalid value 'localhost:8484' for '--listen <LISTEN>': invalid socket address syntax", ""},
        {{"--packs-per-minute", "4294967296"}, "error: invalid value '4294967296' for '--packs-per-minute <PACKS_PER_MINUTE>': 4294967296 is not in 0..=4294967295", ""},
        {{"--writers", "-4"}, "error: a value is required for '--writers <WRITERS>' but none was supplied", ""},
        {{"--writers=-4"}, "error: invalid value '-4' for '--writers <WRITERS>': invalid digit found in string", ""},
        {{"--writers", "18446744073709551616"}, "error: invalid value '18446744073709551616' for '--writers <WRITERS>': number too large to fit in target type", ""},
        {{"--root", ""}, "error: a value is required for '--root <ROOT>' but none was supplied", ""},
        {{"--root"}, "error: a value is required for '--root <ROOT>' but none was supplied", ""},
        {{"--plain-http=yes"}, "error: invalid value 'yes' for '--plain-http [<PLAIN_HTTP>]'", ""},
        {{"--name", "a", "--name", "b"}, "error: the argument '--name <NAME>' cannot be used multiple times", ""},
        {{"collect", "--delete", "--delete"}, "error: the argument '--delete' cannot be used multiple times", "Usage: ostrel-store collect [OPTIONS]"},
        {{"collect", "--delete=yes"}, "error: unexpected value 'yes' for '--delete' found; no more were expected", ""},
        {{"collect", "--keep-all-days", "-1"}, "error: a value is required for '--keep-all-days <KEEP_ALL_DAYS>' but none was supplied", ""},
        {{"collect", "--keep-all-days=-9223372036854775809"}, "error: invalid value '-9223372036854775809' for '--keep-all-days <KEEP_ALL_DAYS>': number too small to fit in target type", ""},
        {{"service", "install", "--handover=-1"}, "error: invalid value '-1' for '--handover <HANDOVER>': -1 is not in 0..=4294967295", "Usage: ostrel-store service install [OPTIONS]"},
        {{"service", "install", "--handover", "4294967296"}, "error: invalid value '4294967296' for '--handover <HANDOVER>': 4294967296 is not in 0..=4294967295", ""},
        {{"config", "init", "there"}, "error: invalid value 'there' for '[HERE]'", "Usage: ostrel-store config init [OPTIONS] [HERE]"},
        {{"hash-token"}, "error: the following required arguments were not provided:", "Usage: ostrel-store hash-token [OPTIONS] <TOKEN>"},
        {{"hash-token", "a", "b"}, "error: unexpected argument 'b' found", ""},
        {{"report", "--deep"}, "error: unexpected argument '--deep' found", ""},
        {{"frobnicate"}, "error: unrecognized subcommand 'frobnicate'", ""},
        {{"config", "grow"}, "error: unrecognized subcommand 'grow'", "Usage: ostrel-store config [OPTIONS] <COMMAND>"},
        {{"config", "--config", "a"}, "error: 'ostrel-store config' requires a subcommand but one was not provided", "Usage: ostrel-store config [OPTIONS] <COMMAND>"},
        {{"-x"}, "error: unexpected argument '-x' found", ""},
        {{"report", "-V"}, "error: unexpected argument '-V' found", ""},
        {{"accounts", "revoke", "alice"}, "error: the following required arguments were not provided:", "Usage: ostrel-store accounts revoke [OPTIONS] <NAME> <COMPUTER>"},
    };
    for (const auto& c : cases) {
        std::string shown;
        // The brackets show where each argument starts and ends, so an empty one or one with
        // spaces is visible in a failure.
        for (const auto& a : c.args) shown += "[" + a + "] ";
        auto got = parse(c.args);
        // Must stop the test, because `error()` may not be read when parsing succeeded.
        ASSERT_FALSE(got) << shown;
        EXPECT_EQ(got.error().status, 2) << shown;
        EXPECT_TRUE(got.error().to_stderr) << shown;
        const std::string& text = got.error().text;
        // `substr` stops at the end of a shorter text, so a short answer gives a plain mismatch
        // and not an exception.
        EXPECT_EQ(text.substr(0, c.message.size()), c.message) << shown << "\n" << text;
        if (!c.usage.empty()) {
            // The blank line before and the newline after make this match the whole usage line.
            // `config [OPTIONS]` could not pass for `config [OPTIONS] <COMMAND>`.
            EXPECT_NE(text.find("\n\n" + c.usage + "\n"), std::string::npos) << shown << "\n" << text;
        }
        // Each refusal ends with the same pointer to the help, after a blank line.
        EXPECT_TRUE(text.ends_with("\n\nFor more information, try '--help'.\n")) << shown << "\n" << text;
    }
}

// Absent options stay unset and are not filled with defaults. What is given on the command line
// overrides the settings file, so a default put in here would look like something the operator had
// typed.
TEST(CommandLine, NoArgumentsServesWithEveryOptionAbsent) {
    auto o = parse({});
    ASSERT_TRUE(o);
    EXPECT_FALSE(o->command);
    EXPECT_FALSE(o->config);
    EXPECT_FALSE(o->no_config);
    EXPECT_FALSE(o->settings.root);  // its help says "[default: data]", the parser gives nothing
    EXPECT_FALSE(o->settings.hosted);
    EXPECT_FALSE(o->settings.writers);
}

TEST(CommandLine, ReadsTheValueFormsOfTheGlobalOptions) {
    // `--hosted` stands alone and means true, because the next word is an option and cannot be its
    // value. The other two switches take a value after `=` and as a separate word. A leading plus
    // is allowed, 4294967295 is the largest 32-bit value, and an empty `--name` is accepted
    // although an empty `--root` is refused.
    auto o = parse({"--hosted", "--plain-http=false", "--allow-insecure-remote", "true", "--writers", "+4",
                    "--packs-per-minute", "4294967295", "--listen", "[::1]:8484", "--name", "", "--root",
                    "data", "--max-pack-mb", "0", "report"});
    // The error text is evaluated just when the assertion fails, so reading `error()` here is
    // valid.
    ASSERT_TRUE(o) << o.error().text;
    EXPECT_EQ(o->settings.hosted, true);
    EXPECT_EQ(o->settings.plain_http, false);
    EXPECT_EQ(o->settings.allow_insecure_remote, true);
    EXPECT_EQ(o->settings.writers, 4u);
    EXPECT_EQ(o->settings.packs_per_minute, 4294967295u);
    // Checked first because the next line reads through it.
    ASSERT_TRUE(o->settings.listen);
    EXPECT_EQ(o->settings.listen->text(), "[::1]:8484");
    EXPECT_EQ(o->settings.name, "");
    EXPECT_EQ(o->settings.root, fs::path("data"));
    EXPECT_EQ(o->settings.max_pack_mb, 0u);
    ASSERT_TRUE(o->command);
    EXPECT_TRUE(std::holds_alternative<Report>(*o->command));

    // Joined by `=`, the value ends at `false`, and `report` is left to be read as the command.
    // The same holds for a separate value such as `--name x`.
    auto other = parse({"--hosted=false", "--name", "x", "report"});
    ASSERT_TRUE(other);
    EXPECT_EQ(other->settings.hosted, false);
    EXPECT_TRUE(std::holds_alternative<Report>(*other->command));
}

TEST(CommandLine, TakesConfigAtAnyDepth) {
    // `--config` and `--no-config` are accepted after nested subcommands and among their own
    // options, unlike `--root`, which has to stand before the subcommand's name.
    auto o = parse({"config", "init", "--force", "--config", "x.conf"});
    ASSERT_TRUE(o) << o.error().text;
    EXPECT_EQ(o->config, fs::path("x.conf"));
    // A nested command is a variant inside a variant: `command` holds `Config`, whose own
    // `command` holds `ConfigInit`. `std::get` throws on any other alternative, so a misread
    // command fails the test.
    const auto& init = std::get<ConfigInit>(std::get<Config>(*o->command).command);
    EXPECT_TRUE(init.force);
    EXPECT_FALSE(init.here);

    // The one word this optional argument accepts; the table of refusals shows `there` being
    // turned down.
    auto here = parse({"config", "init", "here"});
    ASSERT_TRUE(here);
    EXPECT_EQ(std::get<ConfigInit>(std::get<Config>(*here->command).command).here, "here");

    // Here the global option stands between the subcommand and its own `--json`, and both have to
    // be recognised.
    auto nc = parse({"accounts", "list", "--no-config", "--json"});
    ASSERT_TRUE(nc) << nc.error().text;
    EXPECT_TRUE(nc->no_config);
    EXPECT_TRUE(std::get<manage::List>(std::get<Accounts>(*nc->command).command).json);
}

TEST(CommandLine, FillsTheSubcommandsFields) {
    // `--daily-days=-3` needs the `=`, since a separate `-3` would be taken for an option. These
    // day counts are signed, and the parser passes a negative one on without judging it.
    auto collect = parse({"collect", "--keep-all-days", "0", "--daily-days=-3", "--compact", "--over", "70",
                          "--account", "alice", "--grace-hours", "+5"});
    ASSERT_TRUE(collect) << collect.error().text;
    const auto& c = std::get<Collect>(*collect->command);
    // A 0 that was typed is a value of its own, different from `weekly_weeks` below, which was not
    // named and stays unset.
    EXPECT_EQ(c.keep_all_days, 0);
    EXPECT_EQ(c.daily_days, -3);
    EXPECT_FALSE(c.weekly_weeks);
    EXPECT_TRUE(c.compact);
    // The field has a trailing underscore because `delete` is a C++ keyword.
    EXPECT_FALSE(c.delete_);
    EXPECT_EQ(c.over, 70u);
    EXPECT_EQ(c.account, "alice");
    EXPECT_EQ(c.grace_hours, 5u);

    // The version is a positional argument kept as text. Without it, as in the next call, the
    // field stays unset and does not become an empty string.
    auto update = parse({"service", "update", "0.2.0", "--force"});
    ASSERT_TRUE(update);
    const auto& u = std::get<ServiceUpdate>(std::get<Service>(*update->command).command);
    EXPECT_EQ(u.what, "0.2.0");
    EXPECT_TRUE(u.force);
    auto newest = parse({"service", "update"});
    ASSERT_TRUE(newest);
    EXPECT_FALSE(std::get<ServiceUpdate>(std::get<Service>(*newest->command).command).what);

    // `--note` is read as a path here, while under `accounts add` an option of the same name holds
    // plain text.
    auto install = parse({"service", "install", "--handover", "4242", "--note", "n.txt", "--with-tasks"});
    ASSERT_TRUE(install);
    const auto& i = std::get<ServiceInstall>(std::get<Service>(*install->command).command);
    EXPECT_EQ(i.handover, 4242u);
    EXPECT_EQ(i.note, fs::path("n.txt"));
    EXPECT_TRUE(i.with_tasks);

    // An empty token counts as given and is passed on; leaving the argument out is the usage error
    // in the table above.
    auto token = parse({"hash-token", ""});
    ASSERT_TRUE(token);
    EXPECT_EQ(std::get<HashToken>(*token->command).token, "");

    // The quota is kept as typed. The parser does not interpret it, so a bad amount is refused
    // later by the command itself, with status 1 and not 2.
    auto add = parse({"accounts", "add", "Alice Smith", "--token", "--quota", "1.5 TB"});
    ASSERT_TRUE(add);
    const auto& a = std::get<manage::Add>(std::get<Accounts>(*add->command).command);
    EXPECT_EQ(a.name, "Alice Smith");
    EXPECT_TRUE(a.token);
    // A note that was not given is an empty string.
    EXPECT_EQ(a.note, "");
    EXPECT_EQ(a.quota, "1.5 TB");
    EXPECT_FALSE(a.password);

    // Spaces and angle brackets in a value pass through unchanged, as a mail sender's name and
    // address need.
    auto summarize = parse({"summarize", "--quiet-after-days", "9", "--from", "a <b@c>", "--only-attention"});
    ASSERT_TRUE(summarize);
    const auto& s = std::get<Summarize>(*summarize->command);
    EXPECT_EQ(s.quiet_after_days, 9u);
    EXPECT_EQ(s.from, "a <b@c>");
    EXPECT_TRUE(s.only_attention);
    EXPECT_FALSE(s.print);
}

// Instances of this template fit the plain function pointer in the table below, so each row can
// name the type it expects.
template <class T>
bool reads_as(const Subcommand& c) {
    return std::holds_alternative<T>(c);
}
// The same check one level down. `get_if` gives null when the outer command is a different one, so
// the answer is false and no exception is thrown.
template <class Outer, class T>
bool reads_as_nested(const Subcommand& c) {
    const auto* outer = std::get_if<Outer>(&c);
    return outer && std::holds_alternative<T>(outer->command);
}

// Each command's row reads into its own command and no other's, at every level.
TEST(CommandLine, EveryCommandReadsIntoItsOwn) {
    struct Case {
        std::vector<std::string> args;
        bool (*is)(const Subcommand&);
    };
    // Each row has the fewest arguments its command accepts, so a new required argument would show
    // up here as a refusal. A variant holds one alternative at a time, so a row that matches its
    // type cannot also be another command at that level.
    const std::vector<Case> cases = {
        {{"about"}, reads_as<About>},
        {{"hash-token", "t"}, reads_as<HashToken>},
        {{"hash-password", "p"}, reads_as<HashPassword>},
        {{"fingerprint"}, reads_as<Fingerprint>},
        {{"report"}, reads_as<Report>},
        {{"summarize"}, reads_as<Summarize>},
        {{"collect"}, reads_as<Collect>},
        {{"verify"}, reads_as<Verify>},
        {{"config", "show"}, reads_as_nested<Config, ConfigShow>},
        {{"config", "init"}, reads_as_nested<Config, ConfigInit>},
        {{"config", "path"}, reads_as_nested<Config, ConfigPath>},
        {{"config", "setup-code"}, reads_as_nested<Config, ConfigSetupCode>},
        {{"config", "provisioning-key"}, reads_as_nested<Config, ConfigProvisioningKey>},
        {{"service", "install"}, reads_as_nested<Service, ServiceInstall>},
        {{"service", "uninstall"}, reads_as_nested<Service, ServiceUninstall>},
        {{"service", "start"}, reads_as_nested<Service, ServiceStart>},
        {{"service", "stop"}, reads_as_nested<Service, ServiceStop>},
        {{"service", "status"}, reads_as_nested<Service, ServiceStatus>},
        {{"service", "run"}, reads_as_nested<Service, ServiceRun>},
        {{"service", "update"}, reads_as_nested<Service, ServiceUpdate>},
        {{"tasks", "install"}, reads_as_nested<Tasks, TasksInstall>},
        {{"tasks", "uninstall"}, reads_as_nested<Tasks, TasksUninstall>},
        {{"accounts", "list"}, reads_as_nested<Accounts, manage::List>},
        {{"accounts", "add", "a"}, reads_as_nested<Accounts, manage::Add>},
        {{"accounts", "set-password", "a"}, reads_as_nested<Accounts, manage::SetPassword>},
        {{"accounts", "set-quota", "a", "1"}, reads_as_nested<Accounts, manage::SetQuota>},
        {{"accounts", "set-note", "a", "n"}, reads_as_nested<Accounts, manage::SetNote>},
        {{"accounts", "set-computers", "a", "2"}, reads_as_nested<Accounts, manage::SetComputers>},
        {{"accounts", "set-expires", "a", "none"}, reads_as_nested<Accounts, manage::SetExpires>},
        {{"accounts", "suspend", "a"}, reads_as_nested<Accounts, manage::Suspend>},
        {{"accounts", "reinstate", "a"}, reads_as_nested<Accounts, manage::Reinstate>},
        {{"accounts", "remove", "a"}, reads_as_nested<Accounts, manage::Remove>},
        {{"accounts", "computers"}, reads_as_nested<Accounts, manage::Computers>},
        {{"accounts", "revoke", "a", "c"}, reads_as_nested<Accounts, manage::Revoke>},
        {{"accounts", "remove-computer", "a", "c"}, reads_as_nested<Accounts, manage::RemoveComputer>},
        {{"accounts", "remove-archive", "a", "x"}, reads_as_nested<Accounts, manage::RemoveArchive>},
        {{"accounts", "let-go", "a"}, reads_as_nested<Accounts, manage::LetGo>},
    };
    for (const auto& c : cases) {
        std::string shown;
        for (const auto& a : c.args) shown += "[" + a + "] ";
        auto got = parse(c.args);
        ASSERT_TRUE(got) << shown << got.error().text;
        // `command` is empty when no subcommand was read, and the next line dereferences it.
        ASSERT_TRUE(got->command) << shown;
        EXPECT_TRUE(c.is(*got->command)) << shown;
    }

    // The table checks types alone, so these two calls look at fields as well: `verify` with its
    // switches, and the second positional argument of `remove-archive`, which must not be mixed up
    // with the account's name.
    auto verify = parse({"verify", "--account", "ann", "--deep", "--json"});
    ASSERT_TRUE(verify);
    const auto& v = std::get<Verify>(*verify->command);
    EXPECT_EQ(v.account, "ann");
    EXPECT_TRUE(v.deep);
    EXPECT_TRUE(v.json);
    auto archive = parse({"accounts", "remove-archive", "ann", "docs", "--yes"});
    ASSERT_TRUE(archive);
    const auto& r = std::get<manage::RemoveArchive>(std::get<Accounts>(*archive->command).command);
    EXPECT_EQ(r.archive, "docs");
    EXPECT_TRUE(r.yes);
}

TEST(CommandLine, HelpAndVersionAnswerOnStandardOutputWithStatusZero) {
    // The parser prints nothing itself. It hands back the text, the status and the stream to use,
    // and so the answers can be compared here without running the program.
    auto version = parse({"--version"});
    ASSERT_FALSE(version);
    EXPECT_EQ(version.error().status, 0);
    EXPECT_FALSE(version.error().to_stderr);
    // The number is written out in full, so this line and the one for `-V` have to change together
    // with the program's version.
    EXPECT_EQ(version.error().text, "ostrel-store 0.2.22\n");
    auto short_version = parse({"-V"});
    ASSERT_FALSE(short_version);
    EXPECT_EQ(short_version.error().text, "ostrel-store 0.2.22\n");

    auto top = parse({"--help"});
    ASSERT_FALSE(top);
    EXPECT_EQ(top.error().status, 0);
    // The text runs as far as the first row of the commands, which fixes `about` as the first one
    // listed.
    EXPECT_TRUE(top.error().text.starts_with(
        "The store Ostrel clients send chunks and snapshots to\n\nUsage: ostrel-store [OPTIONS] [COMMAND]\n\nCommands:\n  about "));

    // `config help` and `help config` answer the same page as `config --help`.
    auto asked = parse({"config", "--help"});
    auto help_sub = parse({"config", "help"});
    auto help_top = parse({"help", "config"});
    // All three must have ended in an `Exit` before their texts are compared.
    ASSERT_FALSE(asked);
    ASSERT_FALSE(help_sub);
    ASSERT_FALSE(help_top);
    EXPECT_EQ(help_sub.error().text, asked.error().text);
    EXPECT_EQ(help_top.error().text, asked.error().text);
    EXPECT_EQ(help_top.error().status, 0);
    EXPECT_FALSE(help_top.error().to_stderr);

    // Named alone, a command with nested commands shows its help as a usage error.
    auto alone = parse({"config"});
    ASSERT_FALSE(alone);
    // The page is the same as for `--help`, but the status is 2 and the stream is standard error,
    // so a script that forgot the subcommand sees a failure.
    EXPECT_EQ(alone.error().status, 2);
    EXPECT_TRUE(alone.error().to_stderr);
    EXPECT_EQ(alone.error().text, asked.error().text);
    // For these the heading of the command list is enough to tell the help page from a short error
    // message.
    for (std::string name : {"accounts", "service", "tasks"}) {
        auto a = parse({name});
        ASSERT_FALSE(a);
        EXPECT_EQ(a.error().status, 2) << name;
        EXPECT_TRUE(a.error().text.find("\nCommands:\n") != std::string::npos) << name;
    }
    // A global option before the command does not count as its argument, so the help page still
    // appears. In `config --config a` the option follows the command, and the answer is the short
    // "requires a subcommand" error.
    auto after_config = parse({"--config", "x", "accounts"});
    ASSERT_FALSE(after_config);
    EXPECT_EQ(after_config.error().status, 2);
    EXPECT_TRUE(after_config.error().text.find("\nCommands:\n") != std::string::npos);
}

TEST(CommandLine, HelpShowsTheProgramsOwnTextsAsTheyStand) {
    // Takes its own copy of the arguments to add `--help` to. `error()` is read without a check
    // because asking for help ends in an `Exit`.
    auto page = [](std::vector<std::string> args) {
        args.push_back("--help");
        return parse(args).error().text;
    };
    std::string top = page({});
    // The pieces include indentation, column padding and line ends, so they test the layout as
    // well as the words. Each description stands on one line, however long, because the page is
    // not wrapped to a width.
    for (const char* text : {
             "  hash-token     Turns a token into the hash to put in the credentials file, so the file never holds a live key\n",
             "      --config <CONFIG>\n          The settings file.  Without this, the one at the usual place is read if it is there: "
             "C:\\ProgramData\\OstrelStore\\ostrel-store.conf on Windows, /etc/ostrel/ostrel-store.conf elsewhere.  Anything "
             "given on the command line overrides what the file says\n",
             "      --log-dir <LOG_DIR>\n          Where the log goes when this runs as a service.  On Windows a service has no "
             "console, so a file a day beside the store in <root>\\..\\logs unless said otherwise; under systemd the journal "
             "has it, unless this is given\n",
             "      --service-user <SERVICE_USER>\n          The user the service runs as, under systemd.  Made with \"adduser "
             "--system --group --home /var/lib/ostrel ostrel\".  Not used on Windows, where the service runs as "
             "LocalSystem.  [default: ostrel]\n",
             "  service        The store as a service - Windows' own, or a systemd unit on Linux: started with the machine, "
             "restarted if it dies, stopped gracefully, and running whether or not anybody is logged in. \"install\" "
             "registers it and starts it.  With a settings file, the service runs from the file, so editing it and "
             "restarting is all it takes to change anything.  Needs an administrator's prompt, or root\n",
             "  tasks          The weekly chores on a timer - scheduled tasks on Windows, systemd timers on Linux: collecting "
             "what retention has aged out (Sunday, 3am) and writing everybody their letter (Monday, 7am). Each runs a script "
             "written beside the store in <root>/../tasks, which is fine to read, edit and run by hand.  Needs an "
             "administrator's prompt, or root\n",
             "      --hosted [<HOSTED>]\n",
             "      --root <ROOT>\n          Where the accounts live.  [default: data]\n",
             "      --writers-per-account <WRITERS_PER_ACCOUNT>\n",
             "  -V, --version\n          Print version\n",
         }) {
        // Prints the missing piece and then the whole page, since a difference of one space is
        // hard to find otherwise.
        EXPECT_NE(top.find(text), std::string::npos) << text << "\n---\n" << top;
    }
    // The commands in their order, then the parser's own help.
    auto at = [&](const char* name) { return top.find(std::string("\n  ") + name + " "); };
    // Positions in the page are compared. The line break, two spaces and trailing space around the
    // name make the search find the command's own row and not a mention in a description.
    EXPECT_LT(at("about"), at("hash-token"));
    EXPECT_LT(at("accounts"), at("fingerprint"));
    EXPECT_LT(at("collect"), at("verify"));
    EXPECT_LT(at("verify"), at("help"));

    std::string summarize = page({"summarize"});
    // The default contains angle brackets of its own and must appear exactly as it would be
    // written in the header.
    EXPECT_NE(summarize.find("The From header on every letter.  [default: Ostrel Backup <ostrel-store@localhost>]"),
              std::string::npos);
    std::string init = page({"config", "init"});
    EXPECT_NE(init.find("Arguments:\n  [HERE]\n          The word \"here\": "), std::string::npos) << init;
    // The help names the same single value that the parser accepts for this argument.
    EXPECT_NE(init.find("[possible values: here]"), std::string::npos);
    // What verify changes: the chunks of gone packs, and with --deep the damaged ones.
    std::string verify = page({"verify"});
    EXPECT_NE(verify.find("It removes no file; what it changes is the index: the chunks of a pack whose file is gone "
                          "(absent from its folder twice, a moment apart, on a root that is there), and with --deep "
                          "every chunk that reads back damaged, stop counting as held, so the next backup sends them "
                          "again, and the kept totals of chunks and bytes are put right."),
              std::string::npos)
        << verify;
    std::string service = page({"service"});
    // The names are padded to the longest one: `install` has 7 letters and 4 spaces, `uninstall`
    // has 9 letters and 2, so both descriptions begin in the same column.
    EXPECT_NE(service.find("\n  install    Registers the service, lets it through the firewall on Windows, starts it\n"),
              std::string::npos)
        << service;
    // No firewall rule is made here, so none is said to go.
    EXPECT_NE(service.find("\n  uninstall  Stops the service and removes it\n"), std::string::npos) << service;
    std::string tasks = page({"tasks"});
    // This command has no description, so its name must be followed by the line end at once, with
    // no padding left behind.
    EXPECT_NE(tasks.find("\n  install\n"), std::string::npos) << tasks;
    std::string revoke = page({"accounts", "revoke"});
    EXPECT_NE(revoke.find("Usage: ostrel-store accounts revoke [OPTIONS] <NAME> <COMPUTER>\n"), std::string::npos);
    // The version option belongs to the top level alone. This agrees with the table of refusals,
    // where `report -V` is an unexpected argument.
    EXPECT_EQ(revoke.find("-V, --version"), std::string::npos);
}

}  // namespace
}  // namespace ostrel::cmd
