/*
 * Writes a release as JSON, orders and searches lists of releases, and words what a release needs.
 * Ordering and the search for the newest compare versions through parse_version, as numbers and
 * not as text, so 1.0.10 stands above 1.0.9. The searches return pointers into the caller's
 * vector, which hold only until that vector is changed or destroyed.
 */
#include "records/release.h"

#include <algorithm>

#include "records/version.h"
#include "time_words/time_words.h"

namespace ostrel {

void json::Codec<Release>::write(Writer& w, const Release& v) {
    w.begin_object();
    w.key("product");
    w.write(v.product);
    w.key("version");
    w.string(v.version);
    w.key("file");
    w.string(v.file);
    w.key("bytes");
    w.integer(v.bytes);
    w.key("sha256");
    w.string(v.sha256);
    w.key("seen");
    w.integer(v.seen);
    w.key("notes");
    w.string(v.notes);
    // A member left out here reads back as the empty string, so leaving it out loses nothing.
    auto text_if_set = [&](std::string_view name, const std::string& value) {
        if (value.empty()) return;
        w.key(name);
        w.string(value);
    };
    text_if_set("published", v.published);
    text_if_set("oldest_client", v.oldest_client);
    text_if_set("oldest_store", v.oldest_store);
    if (v.data_format != 0) {
        w.key("data_format");
        w.integer(static_cast<std::uint64_t>(v.data_format));
    }
    w.end_object();
}

bool release_order(const Release& a, const Release& b) {
    auto va = parse_version(a.version);
    auto vb = parse_version(b.version);
    // Exactly one reads: that one goes first. Past this line both read or neither does, so testing
    // va alone covers *vb below.
    if (va.has_value() != vb.has_value()) return va.has_value();
    if (va && *va != *vb) return *va > *vb;
    // Reached on equal versions, such as "1.2" and "1.2.0", and when neither reads.
    return a.file < b.file;
}

void sort_releases(std::vector<Release>& releases) {
    std::stable_sort(releases.begin(), releases.end(), release_order);
}

const Release* newest_release_of_kind(const std::vector<Release>& releases, ProductKind kind) {
    const Release* best = nullptr;
    std::optional<Version> best_version;
    for (const Release& r : releases) {
        if (r.product != kind) continue;
        auto v = parse_version(r.version);
        // While the best so far does not read, whatever comes next replaces it; once one reads,
        // only a readable version at least as great does. From "x", "1.2", "1.2.0" the last is
        // returned.
        if (best == nullptr || !best_version || (v && *v >= *best_version)) {
            best = &r;
            best_version = v;
        }
    }
    return best;
}

const Release* release_by_file(const std::vector<Release>& releases, std::string_view file) {
    for (const Release& r : releases)
        if (r.file == file) return &r;
    return nullptr;
}

std::uint64_t seconds_since(std::string_view time, const Clock& clock) {
    auto when = time_words::parse_stored_time(time);
    std::int64_t now = clock.seconds_since_1970();
    // The sign is tested before the cast: a negative time would turn into a huge unsigned one and
    // pass for later than the stored time.
    if (!when || now < 0 || static_cast<std::uint64_t>(now) < *when) return 0;
    return static_cast<std::uint64_t>(now) - *when;
}

std::string release_needs_text(const Release& release) {
    std::string out;
    auto add = [&](const std::string& part) {
        if (!out.empty()) out += "; ";
        out += part;
    };
    if (!release.oldest_client.empty()) add("serves Ostrel " + release.oldest_client + " and newer");
    if (!release.oldest_store.empty()) add("needs a store of " + release.oldest_store + " or newer");
    if (release.data_format != 0) add("data format " + std::to_string(release.data_format));
    return out;
}

}  // namespace ostrel
