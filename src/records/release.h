#pragma once
// The records of client and store releases: one release file (`Release`), a list of them
// (`Catalog`: the releases folder's `releases.json` and the feed's manifest), what the feed
// offered at the last look (`Offered`, `offered.json`) and a store update waiting for its
// hour (`Pending`, `apply-pending.json`); with the helpers every page and check shares.
//
// Read with json::read<Catalog>(text) and the like; written with json::write_pretty (files)
// or json::write (the client API's answer).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "json/json.h"

namespace ostrel {

// Which program a release is for.
enum class ProductKind : std::uint8_t { client, store };

constexpr auto json_words(json::Tag<ProductKind>) {
    return std::to_array<json::Word<ProductKind>>({{ProductKind::client, "ostrel"}, {ProductKind::store, "ostrel-store"}});
}

struct Release {
    ProductKind product = ProductKind::client;
    std::string version;
    std::string file;  // the file name alone
    std::uint64_t bytes = 0;
    std::string sha256;
    std::uint64_t seen = 0;  // seconds since 1970 when the store first recorded the file
    std::string notes;
    std::string published;      // written only when not empty
    std::string oldest_client;  // written only when not empty
    std::string oldest_store;   // written only when not empty
    std::uint32_t data_format = 0;  // written only when not 0
    bool operator==(const Release&) const = default;
};

constexpr auto json_record(json::Tag<Release>) {
    using namespace ostrel::json;
    return record("Release", required("product", &Release::product), required("version", &Release::version),
                  required("file", &Release::file), required("bytes", &Release::bytes),
                  required("sha256", &Release::sha256), defaulted("seen", &Release::seen),
                  defaulted("notes", &Release::notes), defaulted("published", &Release::published),
                  defaulted("oldest_client", &Release::oldest_client),
                  defaulted("oldest_store", &Release::oldest_store),
                  defaulted("data_format", &Release::data_format));
}

}  // namespace ostrel

// Leaves out the members written only when set; reads as declared above.
template <>
struct ostrel::json::Codec<ostrel::Release> {
    static bool read(Reader& r, ostrel::Release& v) { return r.read_record(v); }
    static void write(Writer& w, const ostrel::Release& v);
};

namespace ostrel {

struct Catalog {
    std::vector<Release> releases;
    bool operator==(const Catalog&) const = default;
};

constexpr auto json_record(json::Tag<Catalog>) {
    using namespace ostrel::json;
    return record("Catalog", defaulted("releases", &Catalog::releases));
}

struct Offered {
    std::string from;  // the feed address looked at
    std::uint64_t at = 0;
    std::vector<Release> releases;
    bool operator==(const Offered&) const = default;
};

constexpr auto json_record(json::Tag<Offered>) {
    using namespace ostrel::json;
    return record("Offered", required("from", &Offered::from), required("at", &Offered::at),
                  defaulted("releases", &Offered::releases));
}

struct Pending {
    std::string from;
    std::string to;
    std::string file;
    std::uint64_t at = 0;
    bool operator==(const Pending&) const = default;
};

constexpr auto json_record(json::Tag<Pending>) {
    using namespace ostrel::json;
    return record("Pending", required("from", &Pending::from), required("to", &Pending::to),
                  required("file", &Pending::file), required("at", &Pending::at));
}

// The order of the catalog and of the releases folder's listing: releases whose version
// reads first, newest first; then by file name in byte order. Use with std::stable_sort.
[[nodiscard]] bool release_order(const Release& a, const Release& b);
void sort_releases(std::vector<Release>& releases);

// The greatest version of the kind (of equal ones the later in the list; one that does not
// read counts below any that does); nullptr when the list has none of the kind.
[[nodiscard]] const Release* newest_release_of_kind(const std::vector<Release>& releases, ProductKind kind);

// The first release whose file name is exactly `file`; nullptr when none.
[[nodiscard]] const Release* release_by_file(const std::vector<Release>& releases, std::string_view file);

// Seconds from a stored time to now; 0 when it does not read, lies ahead or the clock reads
// before 1970.
[[nodiscard]] std::uint64_t seconds_since(std::string_view time, const Clock& clock = SystemClock::instance());

// "serves Ostrel 1.0.19 and newer; needs a store of 0.2.0 or newer; data format 1", each
// part only when the release says it; empty when it says none.
[[nodiscard]] std::string release_needs_text(const Release& release);

}  // namespace ostrel
