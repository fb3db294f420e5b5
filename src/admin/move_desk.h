#pragma once
// What the Maintenance and move pages reach above the settings page: the weekly chores (of the
// service's module) and the data move with the network shares (of the move's). Each is an
// interface the module above implements; main hands them in when it builds the state.

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "base/error.h"
#include "config/effective.h"
#include "records/move.h"

namespace ostrel::admin {

namespace fs = std::filesystem;

// One weekly chore as the Maintenance page shows it and its runner runs it.
struct Chore {
    std::string key;    // what the form and the query name it by: "collect", "summarize"
    std::string title;  // "Collect and verify"
    std::string name;   // the scheduled task's name
    fs::path log;
    std::vector<std::vector<std::string>> steps;  // argument lists, without the program
    std::string day;                              // "SUN" .. "SAT"
    std::string time;                             // "03:00"
    std::vector<std::pair<std::string, std::string>> notes;  // chore note name, word shown
};

class ChoreLook {
public:
    virtual ~ChoreLook() = default;
    [[nodiscard]] virtual std::vector<Chore> chores(const config::EffectiveSettings& settings,
                                                    const std::optional<fs::path>& settings_file) const = 0;
    // Whether the scheduler has it; none when it cannot be asked. Blocking.
    [[nodiscard]] virtual std::optional<bool> scheduled(const std::string& name) const = 0;
    [[nodiscard]] virtual std::optional<std::time_t> next_run(std::string_view day, std::string_view time,
                                                              std::time_t now) const = 0;
};

// What the page hands the move to start it.
struct MoveStart {
    fs::path root;
    fs::path home;
    fs::path target;
    std::string by;
    std::function<Worded<void>(const fs::path& new_root)> rewrite_settings;
    std::function<void()> restart;
};

struct KeptShareSignIn {
    std::string share;
    std::string user;
    std::uint64_t set = 0;
};

class MoveDesk {
public:
    virtual ~MoveDesk() = default;
    [[nodiscard]] virtual std::optional<MoveProgress> progress() const = 0;
    // Asks the move in progress to stop: false when there is none or it is past copying.
    [[nodiscard]] virtual bool cancel() = 0;
    [[nodiscard]] virtual Worded<void> start(MoveStart start) = 0;
    // Blocking.
    [[nodiscard]] virtual PlaceCheck check_place(const fs::path& root, std::string_view target,
                                                 const std::optional<ShareSignIn>& sign_in) const = 0;
    // The path whose removal began, or why nothing was begun.
    [[nodiscard]] virtual Worded<fs::path> remove_leftover(const fs::path& home,
                                                         const fs::path& root) = 0;
    [[nodiscard]] virtual bool removal_under_way() const = 0;
    [[nodiscard]] virtual std::optional<Record> record(const fs::path& home) const = 0;

    [[nodiscard]] virtual std::optional<std::string> share_of(std::string_view path) const = 0;
    [[nodiscard]] virtual std::optional<KeptShareSignIn> kept_sign_in(std::string_view share) const = 0;
    [[nodiscard]] virtual std::optional<ShareTrouble> trouble(std::string_view share) const = 0;
    [[nodiscard]] virtual Worded<void> keep_sign_in(const std::string& share,
                                                  const ShareSignIn& sign_in) = 0;
    // Blocking: the sentence of a failure.
    [[nodiscard]] virtual Worded<void> connect(const std::string& share,
                                             const ShareSignIn& sign_in) = 0;
    virtual void disconnect(const std::string& share) = 0;
    [[nodiscard]] virtual std::optional<Worded<ShareSignIn>> kept_unsealed(
        std::string_view share) const = 0;
};

}  // namespace ostrel::admin
