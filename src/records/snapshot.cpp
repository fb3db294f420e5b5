/*
 * Reads and lists run headers through their JSON record, and makes a run's stamp.
 */
#include "records/snapshot.h"

namespace ostrel {

tl::expected<SnapshotHeader, json::ReadError> read_snapshot_header(std::string_view body) {
    return json::read<SnapshotHeader>(body);
}

std::string write_run_listing(const std::vector<SnapshotHeader>& headers) {
    return json::write(headers);
}

std::string run_stamp(std::string_view run_time_utc) {
    std::string stamp;
    stamp.reserve(run_time_utc.size());
    for (char c : run_time_utc) {
        // "2024-05-01T10:20:30Z" becomes "20240501T102030Z"; times that differ only in punctuation
        // share a stamp.
        bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        bool digit = c >= '0' && c <= '9';
        if (letter || digit) stamp += c;
    }
    return stamp;
}

}  // namespace ostrel
