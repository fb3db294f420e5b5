// The two weekly chores: their steps, their scripts under <home>/tasks, their registration
// with the scheduler, and when they run next.
//
// The scripts quote every path in double quotes. Inside those, a shell still expands "$",
// "`" and "\" and ends the word at a '"', and cmd.exe still expands "%" and ends it at a '"';
// a line break ends the command in both. A path holding one of these is refused before any
// script is written, or the weekly run would expand or run it.

#include <array>
#include <cctype>
#include <charconv>

#include <fmt/format.h>

#include "platform/files.h"
#include "unattended/internal.h"
#include "unattended/unattended.h"

namespace ostrel::unattended {

namespace {

// One row of the table that the page's list, the scripts and the registrations are all built from.
// The fields are views, so a row must be filled from text that outlives it, as the literals in
// kChores do.
struct ChoreWords {
    std::string_view name, unit, kind, title, day, time, description, script;
    // The lines end up as remarks at the head of the script, and the script writers put "Fine to
    // run by hand." before the first one, so each text has to read on from that sentence.
    std::vector<std::string> comments(const std::string& outbox) const {
        if (kind == "collect") {
            return {"Collects what retention has aged out, then checks the store still holds everything its runs name."};
        }
        return {fmt::format("Writes one letter per account into {}, dated, for whatever", outbox),
                "sends this site's mail to pick up - see README.md, \"One letter per account\"."};
    }
};

// Rules for a row: the day is one of the upper-case names next_weekly_run knows, the time is
// readable by read_time, and the unit is the name in lower case with hyphens. A kind other than
// "collect" takes the summarize branch everywhere below, so a third chore needs its own branches
// as well as a row.
constexpr std::array<ChoreWords, 2> kChores = {{
    {"Ostrel Store Collect", "ostrel-store-collect", "collect", "Collect and verify", "SUN", "03:00",
     "collect what retention has aged out, and verify", "collect"},
    {"Ostrel Store Summarize", "ostrel-store-summarize", "summarize", "The letters", "MON", "07:00",
     "write every account its letter", "summarize"},
}};

// The result must stay strict pairs of option and value, because quoted_paths picks the values out
// by position.
std::vector<std::string> common_arguments(const config::EffectiveSettings& settings,
                                          const std::optional<fs::path>& settings_file) {
    if (settings_file) return {"--config", settings_file->string()};
    return {"--root", settings.serve.root.string(), "--accounts", settings.serve.accounts.string()};
}

// The paths the scripts put inside double quotes.
std::vector<std::string> quoted_paths(const config::EffectiveSettings& settings, const fs::path& exe,
                                      const std::optional<fs::path>& settings_file, const std::vector<ChoreTask>& tasks) {
    std::vector<std::string> paths = {exe.string()};
    auto common = common_arguments(settings, settings_file);
    // Odd positions hold the values: index 1 is the settings file when there is one, otherwise 1
    // is the root and 3 the accounts.
    for (std::size_t i = 1; i < common.size(); i += 2) paths.push_back(common[i]);
    // Each script lies under the home folder, as the log and the outbox do, so checking its path
    // covers theirs too.
    for (const auto& t : tasks) paths.push_back(t.script.string());
    return paths;
}

// Stops at the first path that cannot be quoted and names the character found: on Linux "/srv/a$b"
// is refused for "$", while cmd.exe would keep it and passes it.
Result<void> refuse_unquotable(const std::vector<std::string>& paths, bool linux_form) {
    // The backslash is listed for the shell alone, since in a Windows path it is the ordinary
    // separator.
    const std::string_view unsafe = linux_form ? "\"$`\\" : "\"%";
    for (const auto& p : paths) {
        std::string what;
        if (p.find_first_of("\r\n") != std::string::npos) {
            what = "a line break";
        } else if (auto at = p.find_first_of(unsafe); at != std::string::npos) {
            what = fmt::format("\"{}\"", p[at]);
        } else {
            continue;
        }
        return fail(fmt::format("{} holds {}, which the weekly chores' script would expand or run rather than keep "
                                "as part of the path - move it to a path without it",
                                p, what));
    }
    return {};
}

// The values are given by position, so their order must follow the fields of ChoreDefinition. The
// last one, the confinement, is left empty here and filled in by install_weekly_chores.
platform::ChoreDefinition chore_definition(const ChoreTask& task, const std::string& user) {
    return {task.name, task.unit, task.description, task.script, task.day, task.time, user, {}};
}

// Reads "H:MM": each part a decimal number with an optional "+", hours up to 23, minutes up to 59.
std::optional<std::pair<int, int>> read_time(std::string_view t) {
    auto number = [](std::string_view s) -> std::optional<int> {
        // from_chars does not take a leading plus, so one is removed first. A lone "+" is then
        // empty and refused, and "++3" fails on the second sign.
        if (s.starts_with('+')) s.remove_prefix(1);
        // Nine digits reach 999999999 at most, which fits an int.
        if (s.empty() || s.size() > 9) return std::nullopt;
        int v = 0;
        auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
        // Parsing must use up the whole part. In "03:00:00" the minutes are "00:00", where
        // from_chars stops at the colon, so the time is refused.
        if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
        return v;
    };
    auto colon = t.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    auto h = number(t.substr(0, colon));
    auto m = number(t.substr(colon + 1));
    if (!h || !m || *h > 23 || *m > 59) return std::nullopt;
    return std::pair{*h, *m};
}

// The earliest instant whose local time is that date at h:m:00; none when the clock skips it.
std::optional<std::time_t> local_instant(int year, int month, int day, int h, int m) {
    std::tm want{};
    want.tm_year = year - 1900;
    want.tm_mon = month - 1;
    want.tm_mday = day;
    want.tm_hour = h;
    want.tm_min = m;
    // timegm rewrites what it is given, and its normalised date is needed for the comparison
    // below: day 34 of January becomes 3 February, which lets callers add days without minding the
    // month's end.
    std::tm norm = want;
    const std::time_t naive = ::timegm(&norm);  // the wall time read as UTC, normalised
    std::optional<std::time_t> best;
    // Every offset in use within a day either side; a wall time met twice has two of them.
    for (std::time_t probe : {naive - 86400, naive, naive + 86400}) {
        std::tm at{};
        ::localtime_r(&probe, &at);
        // Local time is UTC plus the offset, so the offset is taken off: 03:00 at an offset of
        // 3600 seconds is 02:00 UTC.
        std::time_t t = naive - at.tm_gmtoff;
        std::tm got{};
        ::localtime_r(&t, &got);
        // The guess counts only if it reads back as the wanted wall time. When clocks jump from
        // 02:00 to 03:00 (offset one hour, then two), 02:30 gives 01:30 UTC, read as 03:30, and
        // 00:30 UTC, read as 01:30, so there is no answer. When an hour is repeated both guesses
        // hold and the smaller one is kept.
        if (got.tm_year == norm.tm_year && got.tm_mon == norm.tm_mon && got.tm_mday == norm.tm_mday &&
            got.tm_hour == h && got.tm_min == m && got.tm_sec == 0 && (!best || t < *best)) {
            best = t;
        }
    }
    return best;
}

}  // namespace

// Gives the steps as bare argument lists, without program or quoting. chore_task_definitions
// spells out the same steps as command lines, so a change to a step has to be made in both, or the
// page and the weekly script would do different things.
std::vector<WeeklyChore> weekly_chores(const config::EffectiveSettings& settings,
                                       const std::optional<fs::path>& settings_file) {
    const fs::path home = config::home_folder(settings);
    auto common = common_arguments(settings, settings_file);
    // Puts the common options before the subcommand, the same order the scripts use.
    auto with = [&](std::vector<std::string> words) {
        std::vector<std::string> a = common;
        a.insert(a.end(), words.begin(), words.end());
        return a;
    };
    std::vector<WeeklyChore> out;
    for (const auto& c : kChores) {
        WeeklyChore w;
        w.name = c.name;
        w.unit = c.unit;
        w.log = home / "logs" / (std::string(c.script) + ".log");
        w.kind = c.kind;
        w.title = c.title;
        w.day = c.day;
        w.time = c.time;
        if (c.kind == "collect") {
            // Verification comes second so that it checks the store as the deletion and compaction
            // left it.
            w.steps = {with({"collect", "--delete", "--compact"}), with({"verify"})};
            w.notes = {{"collection", "Collection"}, {"verification", "Verification"}};
        } else {
            w.steps = {with({"summarize", "--outbox", (home / "outbox").string()})};
            w.notes = {{"summary", "Letters"}};
        }
        out.push_back(std::move(w));
    }
    return out;
}

// Only computes: no file is written and nothing is registered, so removal can use it as well to
// learn the names. The form is a parameter and not taken from the platform, and it decides the
// path style, the extension and the script language together.
std::vector<ChoreTask> chore_task_definitions(const config::EffectiveSettings& settings, const fs::path& exe,
                                              bool linux_form, const std::optional<fs::path>& settings_file) {
    const fs::path home = config::home_folder(settings);
    // The Linux form is joined by hand with "/", whatever separator the building platform prefers.
    // Trailing slashes go first, so "/srv/store/" gives "/srv/store/tasks", and a home of "/"
    // gives "/tasks".
    auto under_home = [&](std::string_view a, std::string_view b = {}) -> std::string {
        if (!linux_form) return (b.empty() ? home / a : home / a / b).string();
        std::string h = home.string();
        while (h.ends_with('/')) h.pop_back();
        std::string p = h + "/" + std::string(a);
        if (!b.empty()) p += "/" + std::string(b);
        return p;
    };
    // Paths are put between the quotes as they are, with no escaping. That holds only because
    // install_weekly_chores runs refuse_unquotable before any of this text reaches a file.
    std::string common = "\"" + exe.string() + "\"";
    if (settings_file) {
        common += " --config \"" + settings_file->string() + "\"";
    } else {
        common += " --root \"" + settings.serve.root.string() + "\" --accounts \"" + settings.serve.accounts.string() + "\"";
    }
    const std::string outbox = under_home("outbox");
    const std::string ext = linux_form ? "sh" : "cmd";
    std::vector<ChoreTask> out;
    for (const auto& c : kChores) {
        ChoreTask t;
        t.name = c.name;
        t.unit = c.unit;
        t.description = c.description;
        t.script = under_home("tasks", std::string(c.script) + "." + ext);
        t.day = c.day;
        t.time = c.time;
        const std::string log = under_home("logs", std::string(c.script) + ".log");
        std::vector<std::string> steps;
        if (c.kind == "collect") {
            steps = {common + " collect --delete --compact", common + " verify"};
        } else {
            steps = {common + " summarize --outbox \"" + outbox + "\""};
        }
        auto comments = c.comments(outbox);
        t.text = linux_form ? chore_shell_script(c.name, comments, log, steps)
                            : chore_batch_script(c.name, comments, log, steps);
        out.push_back(std::move(t));
    }
    return out;
}

// Lines end in CR LF, as cmd.exe expects. Every step carries its own redirection, and no step
// looks at how the one before it ended.
std::string chore_batch_script(std::string_view name, const std::vector<std::string>& comments, std::string_view log,
                               const std::vector<std::string>& steps) {
    std::string s = "@echo off\r\n";
    s += fmt::format("rem Written by \"ostrel-store tasks install\" and run weekly by the scheduled task \"{}\".\r\n",
                     name);
    // With no comments at all, the "by hand" sentence is left out too.
    for (std::size_t i = 0; i < comments.size(); ++i) {
        s += (i == 0 ? "rem Fine to run by hand.  " : "rem ") + comments[i] + "\r\n";
    }
    s += fmt::format("rem Says what it did in {}.\r\n", log);
    s += fmt::format("echo ==== %DATE% %TIME% ==== >> \"{}\"\r\n", log);
    // "2>&1" has to follow the file redirection: the other way round, errors would go to where
    // output went before it.
    for (const auto& step : steps) s += fmt::format("{} >> \"{}\" 2>&1\r\n", step, log);
    return s;
}

// Without "set -e" a failed collect does not keep verify from running, and the script's exit
// status is that of its last step.
std::string chore_shell_script(std::string_view name, const std::vector<std::string>& comments, std::string_view log,
                               const std::vector<std::string>& steps) {
    std::string s = "#!/bin/sh\n";
    // The timer's suffix comes from the end of the task's name: "Ostrel Store Collect" gives
    // "collect", and any other name "summarize".
    s += fmt::format("# Written by \"ostrel-store tasks install\" and run weekly by the systemd timer {}-{}.timer.\n",
                     kSystemdUnit, name.ends_with("Collect") ? "collect" : "summarize");
    for (std::size_t i = 0; i < comments.size(); ++i) {
        s += (i == 0 ? "# Fine to run by hand.  " : "# ") + comments[i] + "\n";
    }
    s += fmt::format("# Says what it did in {}.\n", log);
    // Redirects the shell itself, so it must stand before the date line and the steps, which then
    // need no redirection of their own. The log's folder has to exist, or the shell gives up here.
    s += fmt::format("exec >> \"{}\" 2>&1\n", log);
    s += "echo \"==== $(date) ====\"\n";
    for (const auto& step : steps) s += step + "\n";
    return s;
}

// Works in the order check, scripts, log folder, registration, so that a chore is registered only
// once its script and log folder are there. An error returns at once and leaves in place what was
// already done.
Result<void> install_weekly_chores(platform::ServiceManager& services, std::ostream& out,
                                   const config::EffectiveSettings& settings,
                                   const std::optional<fs::path>& settings_file) {
    auto exe = this_program();
    if (!exe) return tl::unexpected(exe.error());
    const bool linux_form = services.systemd();
    auto tasks = chore_task_definitions(settings, *exe, linux_form, settings_file);
    // Must come before the loop that writes, as it is the only check on the paths inside the
    // scripts.
    if (auto ok = refuse_unquotable(quoted_paths(settings, *exe, settings_file, tasks), linux_form); !ok) return ok;
    for (const auto& t : tasks) {
        if (auto made = platform::make_folders(t.script.parent_path()); !made) {
            return tl::unexpected(Error(made.error().message()).context("making " + t.script.parent_path().string()));
        }
        platform::WriteOptions options;
        // Others may read and run the script, which a chore running as the service's user needs
        // when root wrote it.
        options.new_mode = 0755;
        if (auto w = platform::write_file_atomic(t.script, t.text, options); !w) {
            return tl::unexpected(Error(w.error().message()).context("writing " + t.script.string()));
        }
    }
    platform::Confinement confinement;
    // Only root on Linux can hand folders to the service's user. Windows, and Linux without that
    // right, take the other branch, and their chores keep an empty confinement.
    if (linux_form && services.may_manage()) {
        // Run as the service's user, the chores write where the service does.
        auto handed = hand_to_service_user(services, out, settings, settings_file, config::home_folder(settings) / "logs");
        if (!handed) return tl::unexpected(handed.error());
        confinement = std::move(*handed);
    } else if (auto made = make_folder_for_service(config::home_folder(settings) / "logs", settings, linux_form); !made) {
        return made;
    }
    const std::string user = linux_form ? settings.service_user : std::string();
    for (const auto& t : tasks) {
        auto chore = chore_definition(t, user);
        chore.confinement = confinement;
        if (auto r = services.register_chore(chore); !r) return r;
        out << fmt::format("{}: weekly on {} at {}, running {}\n", t.name, t.day, t.time, t.script.string());
    }
    return {};
}

// Rebuilds the definitions only to learn which names to remove, and deletes no script or log
// itself.
Result<void> remove_weekly_chores(platform::ServiceManager& services, std::ostream& out,
                                  const config::EffectiveSettings& settings,
                                  const std::optional<fs::path>& settings_file) {
    auto exe = this_program();
    if (!exe) return tl::unexpected(exe.error());
    for (const auto& t : chore_task_definitions(settings, *exe, services.systemd(), settings_file)) {
        services.remove_chore(chore_definition(t, settings.service_user));
        out << t.name << ": removed\n";
    }
    return {};
}

std::optional<bool> query_scheduled_task(platform::ServiceManager& services, const std::string& name) {
    for (const auto& c : kChores) {
        if (c.name == name) {
            // Only the name and the unit are filled in, as a query needs no script, day or time.
            return services.chore_registered({std::string(c.name), std::string(c.unit), {}, {}, {}, {}, {}, {}});
        }
    }
    // Another task's name, as the unit names are made of the task names.
    std::string unit;
    // "My Weekly Task" becomes "my-weekly-task". The cast matters because tolower is undefined for
    // negative char values.
    for (char c : name) unit += c == ' ' ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return services.chore_registered({name, unit, {}, {}, {}, {}, {}, {}});
}

// Answers with an instant later than now, or none when the day or time cannot be read. The day
// must match exactly: "SUN" is known, "Sun" is not.
std::optional<std::time_t> next_weekly_run(std::string_view day, std::string_view time, std::time_t now) {
    constexpr std::array<std::string_view, 7> days = {"SUN", "MON", "TUE", "WED", "THU", "FRI", "SAT"};
    int target = -1;
    for (int i = 0; i < 7; ++i) {
        if (days[i] == day) target = i;
    }
    if (target < 0) return std::nullopt;
    auto at = read_time(time);
    if (!at) return std::nullopt;
    std::tm today{};
    ::localtime_r(&now, &today);
    // The remainder is negative when the day lies earlier in the week: on a Wednesday (3), Sunday
    // (0) gives -3, and adding 7 makes it 4 days ahead.
    int ahead = ((target - today.tm_wday) % 7 + 7) % 7;
    // Calendar arithmetic on the date alone, then the local time looked up again.
    auto candidate_on = [&](int days_on) { return local_instant(today.tm_year + 1900, today.tm_mon + 1, today.tm_mday + days_on, at->first, at->second); };
    std::optional<std::time_t> candidate = candidate_on(ahead);
    // The clock skips this time on that date, so the run moves a whole week on, not to a nearby
    // hour.
    if (!candidate) {
        ahead += 7;
        candidate = candidate_on(ahead);
    }
    // A run due exactly now counts as past: at 03:00:00 on a Sunday, "SUN 03:00" answers next
    // Sunday. The limit of four weeks ends the search if no date gives a time.
    for (int weeks = 0; (!candidate || *candidate <= now) && weeks < 4; ++weeks) {
        ahead += 7;
        candidate = candidate_on(ahead);
    }
    return candidate;
}

}  // namespace ostrel::unattended
