// The health probe: whether the running store is well, for whoever watches it from outside.

#include <cerrno>

#include <fmt/format.h>

#include "activity/chore.h"
#include "base/version.h"
#include "platform/files.h"
#include "platform/space.h"
#include "serve/serve.h"
#include "text/size_words.h"
#include "time_words/time_words.h"

namespace ostrel::serve {

namespace {

// A certificate ending sooner than this has its renewal overdue.
constexpr std::int64_t kCertificateWarning = 14 * 86'400;
// The weekly chores are late after ten days.
constexpr std::uint64_t kChoresLate = 864'000;

// Writes and removes the probe file; the system's error when either fails.
std::error_code write_and_remove(const fs::path& file) {
    // Truncating lets a probe file left by an earlier failure be used again.
    auto f = platform::File::create_truncate(file);
    if (!f) return f.error();
    if (auto w = f->write_all("ostrel-store"); !w) return w.error();
    // Closing is checked too, as some file systems report a failed write only then.
    if (auto c = f->close(); !c) return c.error();
    if (auto removed = platform::remove_name(file); !removed) return removed.error();
    return {};
}

}  // namespace

tl::expected<void, std::error_code> probe_folder_writable(const fs::path& folder) {
    // The folder is made first, so one that does not exist yet is no failure unless it cannot be
    // created.
    if (auto made = platform::make_folders(folder); !made) return tl::unexpected(made.error());
    if (auto e = write_and_remove(folder / ".probe")) return tl::unexpected(e);
    return {};
}

RootProbe probe_root(const fs::path& root) {
    auto away = [](std::error_code e) { return RootProbe{RootState::Away, e, e.message()}; };
    // The system's own error for a root that is not there ("No such file or directory").
    platform::FileStatus st;
    // The error is taken at once, before another call can replace it.
    if (platform::file_system().stat(root.c_str(), st) != 0) return away(platform::last_error());
    if (st.kind != platform::FileKind::folder) return away(std::make_error_code(std::errc::not_a_directory));
    // The marker is read whole at every look, so one garbled under a serving store is found.
    if (auto marker = read_root_format(root); !marker) {
        // Only an Io failure carries a system error. The others are given invalid_argument with
        // their own message, and the format number found is passed on only when it is newer;
        // otherwise it is 0.
        const StoreError& e = marker.error();
        if (e.kind() == StoreError::Kind::Io) return away(e.io_error());
        const std::uint32_t newer = e.kind() == StoreError::Kind::NewerFormat ? e.found() : 0;
        return {RootState::Away, std::make_error_code(std::errc::invalid_argument), e.message(), newer};
    }
    // Comes after the marker check, so nothing is written into a folder that does not read as a
    // store, such as an empty mount point.
    if (auto e = write_and_remove(root / ".probe")) {
        // A used-up disk quota counts as a full disk; it is compared by number because std::errc
        // has no name for it. The file may have been created before the write failed, so it is
        // removed here, and the result of that is ignored.
        if (e == std::errc::no_space_on_device || e.value() == EDQUOT) {
            (void)platform::remove_name(root / ".probe");
            return {RootState::Full, e, e.message()};
        }
        return away(e);
    }
    return {};
}

std::optional<std::string> low_disk_text(std::uint64_t free, std::uint64_t total) {
    // The share is tested before the fixed amount. On a volume of 50 GB, 4 GB free is under a
    // tenth; 6 GB passes this test but is below the ten billion bytes of the next one, and gets
    // the shorter wording.
    if (free < total / 10) return fmt::format("the volume has {} free, under a tenth of it", text::size_words(free));
    if (free > 9'999'999'999ULL) return std::nullopt;
    return fmt::format("the volume has {} free", text::size_words(free));
}

HealthReport probe_health(const ServeState& state) {
    HealthReport report;
    bool failing = false;
    // Every problem is listed, but only one passed with true makes the status failing. A later,
    // milder problem cannot undo that.
    auto problem = [&](std::string text, bool fails) {
        report.problems.push_back(std::move(text));
        failing = failing || fails;
    };
    const fs::path& root = state.root;

    if (state.on_share) report.notes.emplace_back("the root is on a network share, and the store behaves as one asks");

    // Zero means the root is not known to be away; any other value is the time it went.
    if (std::uint64_t away = state.root_away_since(); away != 0) {
        problem(fmt::format("the store's root cannot be reached, and has not been since {}; every computer is told to "
                            "come back",
                            time_words::stamp_with_ago(std::to_string(away))),
                true);
    }
    // The name differs from the one probe_root uses, so the two checks can overlap without
    // removing each other's file.
    if (auto e = write_and_remove(root / ".health-probe")) {
        problem(fmt::format("the store's root cannot be written: {}", e.message()), true);
    }
    // The count itself is not used; the query only shows that the database answers.
    if (auto count = state.registry->count_devices(); !count) {
        problem(fmt::format("the registry database cannot be read: {}", count.error().message()), true);
    }
    // When the free space cannot be read, nothing is reported. Low space alone never makes the
    // store failing.
    if (auto space = platform::disk_free_space(root)) {
        if (auto low = low_disk_text(space->free, space->total)) problem(std::move(*low), false);
    }
    if (state.served_certificate) {
        // Signed, so that it can be compared with the expiry and subtracted in either direction.
        const std::int64_t now = static_cast<std::int64_t>(unix_now(state.activity->clock()));
        if (auto end = tls::certificate_expiry(*state.served_certificate); !end) {
            problem(fmt::format("the certificate at {} could not be read", state.served_certificate->string()), false);
        } else if (now < *end) {
            // Exactly 14 days left is still quiet; a second less is reported. The store keeps
            // working until the end, so this does not count as failing.
            if (*end - now < kCertificateWarning) {
                problem(fmt::format("the certificate expires in {}, and nothing has renewed it",
                                    time_words::duration_words(static_cast<std::uint64_t>(*end - now))),
                        false);
            }
        } else {
            // The second of expiry itself already counts as expired.
            problem(fmt::format("the certificate expired {} ago, and every computer refuses it",
                                time_words::duration_words(static_cast<std::uint64_t>(now - *end))),
                    true);
        }
    }
    if (auto file = state.accounts_file()) {
        // An error while looking is treated like a missing file.
        if (!platform::exists(*file).value_or(false)) {
            problem(fmt::format("the accounts file {} is missing; the credentials already loaded still apply",
                                file->string()),
                    false);
        }
    }
    if (auto trouble = state.accounts->accounts_trouble()) {
        problem(fmt::format("the accounts file could not be read, so the credentials loaded before it changed still "
                            "apply: {}",
                            *trouble),
                false);
    }
    const std::uint64_t now = unix_now(state.activity->clock());
    for (std::string_view chore : {"verification", "collection"}) {
        std::optional<std::string> said;
        if (auto note = read_chore_note(root, chore); !note) {
            // A note dated after now, as when the clock was set back, gets age 0; the unsigned
            // subtraction would otherwise wrap round to an enormous age. Exactly 864,000 seconds
            // is not yet late.
            said = fmt::format("{} - the weekly chores do this", chore == "verification"
                                                                     ? "no verification has run"
                                                                     : "no collection has run with --delete");
        } else if (std::uint64_t age = now > note->when ? now - note->when : 0; age > kChoresLate) {
            said = fmt::format("the last {} was {} ago - the weekly chores do this", chore,
                               time_words::duration_words(age));
        }
        if (!said) continue;
        // On a hosted store a late chore is a problem and costs it the "ok"; elsewhere it is a
        // note, which leaves the status alone.
        if (state.hosted) {
            problem(std::move(*said), false);
        } else {
            report.notes.push_back(std::move(*said));
        }
    }

    // Notes play no part here: a store with notes and no problems is "ok".
    report.status = failing ? "failing" : report.problems.empty() ? "ok" : "degraded";
    report.name = state.name;
    report.version = std::string(kStoreVersion);
    report.uptime_seconds = state.activity->uptime_seconds();
    report.checked = unix_now(state.activity->clock());
    return report;
}

}  // namespace ostrel::serve
