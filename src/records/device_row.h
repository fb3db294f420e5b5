#pragma once
// One enrolled computer as the registry keeps it, and the JSON forms in which computers and
// archive owners are shown outside: the client API's listings (compact) and the description
// files' entries (pretty, inside the files subsystem 7 writes).

#include <optional>
#include <string>
#include <vector>

#include "json/json.h"

namespace ostrel {

// A row of `devices`. Times are the registry's stored times: decimal seconds since 1970.
struct DeviceRow {
    std::string device_id;
    std::string account;  // the account's folder name
    std::string label;
    std::string enrolled;
    std::optional<std::string> last_seen;
    std::optional<std::string> superseded_by;
    std::optional<std::string> superseded_at;
    std::optional<std::string> revoked_at;
    std::optional<std::string> revoked_by;  // "operator" or "itself"
    std::optional<std::string> version;
    std::optional<std::string> refused_version;
    std::optional<std::string> refused_since;
    std::optional<std::string> refused_at;
    std::optional<std::string> computer_group;  // at most 60 characters
    bool support_computer = false;
    bool operator==(const DeviceRow&) const = default;
};

// As the client API writes it: every member, none as null, `computer_group` as `group`.
constexpr auto json_record(json::Tag<DeviceRow>) {
    using namespace ostrel::json;
    return record("DeviceRow", required("device_id", &DeviceRow::device_id),
                  required("account", &DeviceRow::account), required("label", &DeviceRow::label),
                  required("enrolled", &DeviceRow::enrolled), optional("last_seen", &DeviceRow::last_seen),
                  optional("superseded_by", &DeviceRow::superseded_by),
                  optional("superseded_at", &DeviceRow::superseded_at),
                  optional("revoked_at", &DeviceRow::revoked_at), optional("revoked_by", &DeviceRow::revoked_by),
                  optional("version", &DeviceRow::version),
                  optional("refused_version", &DeviceRow::refused_version),
                  optional("refused_since", &DeviceRow::refused_since),
                  optional("refused_at", &DeviceRow::refused_at), optional("group", &DeviceRow::computer_group),
                  required("support_computer", &DeviceRow::support_computer));
}

// Compact: one object, or "[...]" of them in order ("[]" when empty).
[[nodiscard]] std::string write_device_row(const DeviceRow& row);
[[nodiscard]] std::string write_device_rows(const std::vector<DeviceRow>& rows);

// A computer in `computers.json`; its times are UTC stamps (a stored text that is not a
// number of seconds is kept as it is).
struct ComputerEntry {
    std::string device_id;
    std::string label;
    std::string enrolled;
    std::optional<std::string> last_seen;
    std::optional<std::string> superseded_at;
    std::vector<std::string> archives;  // ids of the sets it owns
    bool operator==(const ComputerEntry&) const = default;
};

constexpr auto json_record(json::Tag<ComputerEntry>) {
    using namespace ostrel::json;
    return record("ComputerEntry", required("device_id", &ComputerEntry::device_id),
                  required("label", &ComputerEntry::label), required("enrolled", &ComputerEntry::enrolled),
                  optional("last_seen", &ComputerEntry::last_seen),
                  optional("superseded_at", &ComputerEntry::superseded_at),
                  required("archives", &ComputerEntry::archives));
}

[[nodiscard]] ComputerEntry computer_entry(const DeviceRow& row, std::vector<std::string> archives);

// The owning computer in `archive.json`; an archive nobody owns has none (written null).
struct OwningComputer {
    std::string device_id;
    std::string label;
    bool operator==(const OwningComputer&) const = default;
};

constexpr auto json_record(json::Tag<OwningComputer>) {
    using namespace ostrel::json;
    return record("OwningComputer", required("device_id", &OwningComputer::device_id),
                  required("label", &OwningComputer::label));
}

}  // namespace ostrel
