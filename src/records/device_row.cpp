/*
 * Writes registry rows as JSON and reduces a row to a ComputerEntry with its times reworded, unset
 * ones staying unset.
 */
#include "records/device_row.h"

#include "time_words/time_words.h"

namespace ostrel {

std::string write_device_row(const DeviceRow& row) { return json::write(row); }

std::string write_device_rows(const std::vector<DeviceRow>& rows) { return json::write(rows); }

ComputerEntry computer_entry(const DeviceRow& row, std::vector<std::string> archives) {
    auto stamp = [](const std::optional<std::string>& t) -> std::optional<std::string> {
        if (!t) return std::nullopt;
        return time_words::stored_time_text(*t);
    };
    // Filled by position: swapping last_seen and superseded_at here would still compile.
    return ComputerEntry{row.device_id,      row.label,           time_words::stored_time_text(row.enrolled),
                         stamp(row.last_seen), stamp(row.superseded_at), std::move(archives)};
}

}  // namespace ostrel
