#include "collect/chores.h"

#include <cstdlib>
#include <system_error>

#include "base/clock.h"
#include "base/log.h"
#include "json/json.h"
#include "platform/files.h"
#include "platform/process.h"
#include "records/chore.h"
#include "records/move.h"
#include "text/unicode.h"
#include "time_words/time_words.h"

namespace ostrel::collect {

namespace fs = std::filesystem;

namespace {

std::uint64_t now_seconds() {
    std::int64_t t = SystemClock::instance().seconds_since_1970();
    return t < 0 ? 0 : static_cast<std::uint64_t>(t);
}

}  // namespace

std::string chore_started_by() {
    const char* by = std::getenv("OSTREL_CHORE_BY");
    if (by && !text::trim(by).empty()) return by;
    return "the schedule, or a hand";
}

ChoreUnderWay::ChoreUnderWay(fs::path folder, std::string chore)
    : file_(folder / ("running-" + chore + ".json")) {
    ostrel::ChoreUnderWay note{platform::current_process_id(), now_seconds(), chore_started_by()};
    auto written = platform::write_file_atomic(file_, json::write_pretty(note));
    if (written) {
        written_ = true;
    } else {
        log_target("collect")->warn("could not say the {} is under way: {}", chore, written.error().message());
    }
}

ChoreUnderWay::~ChoreUnderWay() { end(); }

void ChoreUnderWay::end() {
    if (!written_) return;
    written_ = false;
    std::error_code ec;
    fs::remove(file_, ec);
}

void note_chore_done(const fs::path& folder, std::string_view chore, std::string_view said,
                     std::uint64_t took_seconds, bool problem) {
    ChoreNote note{now_seconds(), std::string(said), took_seconds, problem};
    fs::path file = folder / ("last-" + std::string(chore) + ".json");
    if (auto written = platform::write_file_atomic(file, json::write_pretty(note)); !written) {
        log_target("collect")->warn("could not note the {}: {}", chore, written.error().message());
    }
}

std::optional<std::string> data_move_elsewhere(const fs::path& home) {
    auto bytes = platform::read_file(home / "move.json");
    if (!bytes) return std::nullopt;
    auto record = read_move_record(*bytes);
    if (!record) return std::nullopt;
    bool under_way = record->state == MoveState::copying || record->state == MoveState::closing ||
                     record->state == MoveState::switching;
    if (!under_way || record->pid == platform::current_process_id() || !platform::process_alive(record->pid)) {
        return std::nullopt;
    }
    return "the store's data is being moved to " + record->to.string() + " - asked for " +
           time_words::stamp_with_ago(std::to_string(record->started)) + " by " + record->by +
           " - and this waits until that is done";
}

}  // namespace ostrel::collect
