#pragma once
// The retention tiers that collection applies, as the client API's answer about a computer
// carries them (compact, written whether or not collection is enabled).

#include <cstdint>
#include <string>

#include "json/json.h"

namespace ostrel {

struct RetentionPolicy {
    bool prune = false;  // whether runs are dropped at all; "enabled" on the wire
    std::int64_t keep_all_days = 0;
    std::int64_t daily_days = 0;
    std::int64_t weekly_weeks = 0;
    std::int64_t monthly_months = 0;
    std::int64_t yearly_years = 0;
    bool operator==(const RetentionPolicy&) const = default;
};

constexpr auto json_record(json::Tag<RetentionPolicy>) {
    using namespace ostrel::json;
    return record("RetentionPolicy", required("enabled", &RetentionPolicy::prune),
                  required("keep_all_days", &RetentionPolicy::keep_all_days),
                  required("daily_days", &RetentionPolicy::daily_days),
                  required("weekly_weeks", &RetentionPolicy::weekly_weeks),
                  required("monthly_months", &RetentionPolicy::monthly_months),
                  required("yearly_years", &RetentionPolicy::yearly_years));
}

[[nodiscard]] inline std::string write_retention(const RetentionPolicy& p) { return json::write(p); }

}  // namespace ostrel
