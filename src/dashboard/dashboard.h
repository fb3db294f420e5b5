#pragma once
// The dashboard's parts that stand on the store's figures and its daily history: what needs
// attention, the day-by-day section with its chart, and the small wordings they share.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "activity/activity.h"
#include "base/error.h"
#include "registry/registry.h"

namespace ostrel::dashboard {

namespace fs = std::filesystem;

struct QuietComputer {
    std::string where, label;
    std::uint64_t days = 0;
};
struct TurnedAwayComputer {
    std::string where, label, version;
    std::uint64_t days = 0;
};
struct NearlyFullAccount {
    std::string name;
    std::int64_t bytes = 0, quota = 0;
};

// The totals of the whole store, summed in one pass over its overview.
struct StoreFigures {
    std::optional<std::uint64_t> free_bytes, total_bytes;
    std::vector<std::string> accounts_without_credential;
    std::vector<QuietComputer> quiet;
    std::vector<TurnedAwayComputer> turned_away;
    std::vector<NearlyFullAccount> nearly_full;
    std::uint64_t accounts = 0, computers = 0, signed_out = 0, online = 0, up_to_date = 0;
    std::uint64_t archives = 0, runs = 0, chunks = 0, bytes = 0, plan_bytes = 0, accounts_without_plan = 0;
    std::uint64_t waste = 0, described_bytes = 0, described_archives = 0;
    // Why the credentials file last failed to read, while the last good reading is in effect.
    std::optional<std::string> accounts_trouble;
};

struct AttentionLines {
    std::vector<std::string> lines;  // plain text; the caller escapes
    std::vector<std::string> help;
};

// What the operator should look at, with the chore notes kept in the root. Never fails.
[[nodiscard]] AttentionLines list_needs_attention(const StoreFigures& figures, const fs::path& root, bool plain_http);

// "59s", "1m", "1h 0m", "1d 0h".
[[nodiscard]] std::string short_duration(std::uint64_t seconds);
// Days from 1970-01-01 of a "%Y-%m-%d" text, 0 for any earlier day.
[[nodiscard]] std::int64_t day_number(std::string_view day);
[[nodiscard]] std::string time_to_full_words(std::uint64_t days);
// The SVG chart of the rows (newest first, as read); empty for fewer than two.
[[nodiscard]] std::string render_day_chart(const std::vector<DailyRow>& rows);
// The Day by day section from the rows read (newest first).
[[nodiscard]] std::string render_day_by_day(const std::vector<DailyRow>& rows);

}  // namespace ostrel::dashboard

namespace ostrel::report {
struct StoreOverview;
struct ComputerOverview;
}
namespace ostrel::serve {
struct ServeState;
}

namespace ostrel::dashboard {

// One pass over the overview; the activity (or none) says who is online. Never fails.
[[nodiscard]] StoreFigures sum_store_figures(const report::StoreOverview& overview, Activity* activity,
                                             const fs::path& root);

enum class ContactState { Online, Offline, Unknown };
struct ComputerContact {
    std::optional<std::uint64_t> heard, ran;
    std::size_t archives = 0, recent_archives = 0;
    ContactState state = ContactState::Unknown;
};
[[nodiscard]] ComputerContact computers_contact_summary(Activity* activity, const report::ComputerOverview& c);

// Today's row of the daily history, from a fresh look over the store.
[[nodiscard]] Result<void> record_daily_figures(const serve::ServeState& state, const fs::path& root);

// The dashboard's content: what it holds, what is happening, since the start, recent runs and
// restores, what needs attention and the days.
[[nodiscard]] std::string render_dashboard(const serve::ServeState& state, const fs::path& root,
                                           std::uint64_t quiet_after_days, bool plain_http);

}  // namespace ostrel::dashboard
