#pragma once
// Chore notes (`last-{chore}.json`), chores under way (`running-{chore}.json`), the health
// answer, the notifications' book of held repeats (`mail-held.json`), and the words of the
// mail wishes of accounts and computers.
//
// Read with json::read<ChoreNote>(bytes) and the like (the refusal's text() is the reader's
// description); files are written with json::write_pretty, the health answer with
// write_health_report (compact).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "json/json.h"

namespace ostrel {

// What a chore's last run said.
struct ChoreNote {
    std::uint64_t when = 0;
    std::string said;
    std::optional<std::uint64_t> took_seconds;
    bool problem = false;
    bool operator==(const ChoreNote&) const = default;
};

constexpr auto json_record(json::Tag<ChoreNote>) {
    using namespace ostrel::json;
    return record("ChoreNote", required("when", &ChoreNote::when), required("said", &ChoreNote::said),
                  optional("took_seconds", &ChoreNote::took_seconds), defaulted("problem", &ChoreNote::problem));
}

// A chore that is running.
struct ChoreUnderWay {
    std::uint32_t pid = 0;
    std::uint64_t started = 0;
    std::string by;
    bool operator==(const ChoreUnderWay&) const = default;
};

constexpr auto json_record(json::Tag<ChoreUnderWay>) {
    using namespace ostrel::json;
    return record("ChoreUnderWay", required("pid", &ChoreUnderWay::pid),
                  required("started", &ChoreUnderWay::started), required("by", &ChoreUnderWay::by));
}

// The store's health as the probe answers it; never read back.
struct HealthReport {
    std::string status;               // "ok", "degraded" or "failing"
    std::optional<std::string> name;  // left out when the store has none
    std::string version;
    std::uint64_t uptime_seconds = 0;
    std::uint64_t checked = 0;
    std::vector<std::string> problems;
    std::vector<std::string> notes;
    bool operator==(const HealthReport&) const = default;
};

constexpr auto json_record(json::Tag<HealthReport>) {
    using namespace ostrel::json;
    return record("HealthReport", required("status", &HealthReport::status),
                  optional("name", &HealthReport::name).left_out_when_unset(),
                  required("version", &HealthReport::version),
                  required("uptime_seconds", &HealthReport::uptime_seconds),
                  required("checked", &HealthReport::checked), required("problems", &HealthReport::problems),
                  required("notes", &HealthReport::notes));
}

// Compact, no white space between tokens.
[[nodiscard]] inline std::string write_health_report(const HealthReport& r) { return json::write(r); }

// A run of failed mail to one address: the failures in a row and when the latest was. In
// JSON an array of exactly two whole numbers.
struct Failing {
    std::uint32_t count = 0;
    std::uint64_t at = 0;
    bool operator==(const Failing&) const = default;
};

}  // namespace ostrel

template <>
struct ostrel::json::Codec<ostrel::Failing> {
    static bool read(Reader& r, ostrel::Failing& v);
    static void write(Writer& w, const ostrel::Failing& v);
};

namespace ostrel {

// What the notifications told when, and whose mail keeps failing.
struct Book {
    std::map<std::string, std::uint64_t, std::less<>> told;
    std::map<std::string, Failing, std::less<>> failing;
    bool operator==(const Book&) const = default;
};

constexpr auto json_record(json::Tag<Book>) {
    using namespace ostrel::json;
    return record("Book", defaulted("told", &Book::told), defaulted("failing", &Book::failing));
}

// How often an account hears.
enum class LetterFrequency : std::uint8_t { attention, daily, weekly, never, store, schedule };

constexpr auto json_words(json::Tag<LetterFrequency>) {
    return std::to_array<json::Word<LetterFrequency>>({{LetterFrequency::attention, "attention"},
                                                       {LetterFrequency::daily, "daily"},
                                                       {LetterFrequency::weekly, "weekly"},
                                                       {LetterFrequency::never, "never"},
                                                       {LetterFrequency::store, "store"},
                                                       {LetterFrequency::schedule, "schedule"}});
}

// What a computer's mail choice asks for.
enum class DeviceMailMode : std::uint8_t { off, quiet, every };

constexpr auto json_words(json::Tag<DeviceMailMode>) {
    return std::to_array<json::Word<DeviceMailMode>>(
        {{DeviceMailMode::off, "off"}, {DeviceMailMode::quiet, "quiet"}, {DeviceMailMode::every, "every"}});
}

// A computer's mail choice.
struct DeviceMail {
    DeviceMailMode mode = DeviceMailMode::off;
    std::string address;
    bool operator==(const DeviceMail&) const = default;
};

constexpr auto json_record(json::Tag<DeviceMail>) {
    using namespace ostrel::json;
    return record("DeviceMail", required("mode", &DeviceMail::mode), defaulted("address", &DeviceMail::address));
}

}  // namespace ostrel
