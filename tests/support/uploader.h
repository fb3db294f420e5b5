#pragma once
// A computer uploading to the real program without pause until the store stops answering: a
// pack of random chunks, then the run that names them, again and again. What the store
// acknowledged is handed to the test as it comes, for it to read back later.

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "crypto/crypto.h"
#include "support/account.h"
#include "support/packs.h"
#include "support/road.h"

namespace ostrel::test {

struct Uploads {
    // Sends one request; none once the store has gone away. Unset: the client's own call.
    std::function<std::optional<road::Reply>(road::Client&, const std::string& method, const std::string& path,
                                             const std::string& body, const std::vector<std::string>& extra)>
        send;
    // Adds to a pack's chunks before it is sent: to those its run will name, and to those
    // nobody names.
    std::function<void(std::mt19937_64&, std::vector<std::string>& named, std::vector<std::string>& loose)> more;
    // A pack acknowledged, with every chunk in it.
    std::function<void(const std::vector<std::string>& pack)> packed;
    // A run acknowledged: its stamp, the body posted and every chunk it names.
    std::function<void(const std::string& stamp, const std::string& run, const std::vector<std::string>& named)> kept;
};

// Uploads as computer `me` (its runs go to the set "docs-{me}") with `credential` and the key
// id `key`, until a pack or a run is not answered 200. `runs_made` numbers the runs of all
// the computers, so that no two share a time.
inline void upload_until_gone(const std::string& base, long version, std::size_t me, const std::string& credential,
                              const std::string& key, std::uint64_t seed, std::atomic<std::uint64_t>& runs_made,
                              const Uploads& uploads) {
    std::mt19937_64 rng(seed);
    road::Client c(base, version);
    c.headers = {"authorization: Bearer " + credential, "x-ostrel-version: 1.0.19", "x-ostrel-key-id: " + key};
    auto send = [&](const std::string& method, const std::string& path, const std::string& body,
                    const std::vector<std::string>& extra) -> std::optional<road::Reply> {
        if (uploads.send) return uploads.send(c, method, path, body, extra);
        return c.call(method, path, body, extra);
    };
    for (;;) {
        std::vector<std::string> data;
        for (int i = 0; i < 4; ++i) data.push_back(road::random_chunk(rng, 200 + rng() % 20'000));
        std::vector<std::string> loose;
        if (uploads.more) uploads.more(rng, data, loose);
        const std::string manifest = road::random_chunk(rng, 300);
        const std::string reference = reference_list(data);

        std::vector<std::string> pack = data;
        pack.insert(pack.end(), loose.begin(), loose.end());
        pack.push_back(manifest);
        pack.push_back(reference);
        auto up = send("POST", "/v1/packs", pack_body(pack), {"content-type: application/octet-stream"});
        if (!up || up->status != 200) return;
        if (uploads.packed) uploads.packed(pack);

        const std::string run = road::run_body(road::run_time(runs_made.fetch_add(1)), key, crypto::sha256_hex(manifest),
                                               crypto::sha256_hex(reference), 4);
        auto posted = send("POST", "/v1/sets/docs-" + std::to_string(me) + "/snapshots", run, {});
        if (!posted || posted->status != 200) return;
        std::vector<std::string> named = std::move(data);
        named.push_back(manifest);
        named.push_back(reference);
        if (uploads.kept) uploads.kept(road::json_text(posted->body, "stamp"), run, named);
    }
}

// Enrols ann's two computers ("laptop", "desktop"; ann's password "ann-password") and
// records the account's key id `key` as the first, whose credential the client then sends.
struct TwoComputers {
    std::vector<std::string> credentials;  // an empty one where an enrolment failed
    road::Reply key;                       // the answer to recording the key
};
inline TwoComputers enrol_two_with_key(road::Client& c, const std::string& key) {
    TwoComputers two;
    for (const char* label : {"laptop", "desktop"})
        two.credentials.push_back(road::enrol(c, "ann", "ann-password", label).second);
    c.headers = {"authorization: Bearer " + two.credentials[0], "x-ostrel-version: 1.0.19", "x-ostrel-key-id: " + key};
    two.key = c.post_json("/v1/account/key",
                          "{\"key_id\":\"" + key + "\",\"wrapped\":{\"key_id\":\"" + key + "\",\"blob\":\"sealed\"}}");
    return two;
}

}  // namespace ostrel::test
