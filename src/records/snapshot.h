#pragma once
// The run record: a snapshot of one backup set at one moment, as the client sends it and the
// store keeps it byte for byte. Its members keep the client's capitalised names in JSON.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "json/json.h"

namespace ostrel {

struct SnapshotHeader {
    std::string run_time_utc;                  // RunTimeUtc: the run's stamp is made from it
    bool completed = true;                     // Completed
    std::int64_t file_count = 0;               // FileCount
    std::optional<std::int64_t> total_bytes;   // TotalBytes
    std::string key_id;                        // KeyId
    std::vector<std::string> manifest_chunks;  // ManifestChunks
    std::vector<std::string> reference_chunks; // ReferenceChunks: joined, they list every chunk needed
    std::string sealed;                        // Sealed: the client's own, never read here

    bool operator==(const SnapshotHeader&) const = default;
};

constexpr auto json_record(json::Tag<SnapshotHeader>) {
    using namespace ostrel::json;
    return record("SnapshotHeader",
                  required("RunTimeUtc", &SnapshotHeader::run_time_utc),
                  defaulted("Completed", &SnapshotHeader::completed),
                  defaulted("FileCount", &SnapshotHeader::file_count),
                  optional("TotalBytes", &SnapshotHeader::total_bytes),
                  defaulted("KeyId", &SnapshotHeader::key_id),
                  defaulted("ManifestChunks", &SnapshotHeader::manifest_chunks),
                  defaulted("ReferenceChunks", &SnapshotHeader::reference_chunks),
                  defaulted("Sealed", &SnapshotHeader::sealed));
}

// Reads a run's body: one JSON object (or array of the members in order), nothing after it
// but white space. The error's text() is "... at line L column C".
[[nodiscard]] tl::expected<SnapshotHeader, json::ReadError> read_snapshot_header(std::string_view body);

// A listing of runs: one compact JSON array of objects with all eight members in order,
// TotalBytes null when absent.
[[nodiscard]] std::string write_run_listing(const std::vector<SnapshotHeader>& headers);

// The name a run is filed under: the ASCII letters and digits of its run time, in order.
[[nodiscard]] std::string run_stamp(std::string_view run_time_utc);

}  // namespace ostrel
