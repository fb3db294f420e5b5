// Backup and restore through the real program: a computer enrols, uploads packs of random
// chunks (some shared between packs and between computers), asks which chunks are missing,
// posts runs naming them, lists its archives and runs and reads every chunk back, once over
// HTTP/2 and once over HTTP/1.1; then the store is started again on the same root and
// everything reads back alike, and each refusal on the upload's road is shown once.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <random>
#include <tuple>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/account.h"
#include "support/road.h"
#include "support/temp_dir.h"

namespace ostrel {
namespace {

using road::Client;
using road::Reply;
using namespace std::chrono_literals;

const std::string kKey = "0123456789abcdef0123456789abcdef";

struct Computer {
    std::string device_id;
    std::string credential;
    std::string set;
    long version = 0;
    std::map<std::string, std::string> runs;  // stamp -> the body posted
};

// What the store should hold for the account: every chunk by its hash.
struct Model {
    std::map<std::string, std::string> chunks;
};

std::vector<std::string> computer_headers(const Computer& c) {
    return {"authorization: Bearer " + c.credential, "x-ostrel-version: 1.0.19", "x-ostrel-key-id: " + kKey};
}

std::string hashes_json(const std::vector<std::string>& hashes) {
    std::string out = "{\"hashes\":[";
    for (std::size_t i = 0; i < hashes.size(); ++i) out += (i ? ",\"" : "\"") + hashes[i] + "\"";
    return out + "]}";
}

long expected_version(long asked) { return asked == CURL_HTTP_VERSION_2TLS ? CURL_HTTP_VERSION_2_0 : CURL_HTTP_VERSION_1_1; }

// One computer's backup: packs of new and shared chunks, the missing ones asked first, two
// runs posted; answers checked against the model as they come.
void back_up(Client& c, Computer& me, Model& model, std::vector<std::string>& shared, std::mt19937_64& rng) {
    std::vector<std::vector<std::string>> packs(3);
    for (auto& pack : packs) {
        for (int i = 0; i < 5; ++i) pack.push_back(road::random_chunk(rng, 1 + rng() % 60'000));
        pack.push_back(shared[rng() % shared.size()]);  // shared with other packs and computers
    }
    std::vector<std::string> data;
    for (const auto& p : packs) data.insert(data.end(), p.begin(), p.end());
    std::string manifest = road::random_chunk(rng, 700);
    std::string reference = test::reference_list(data);
    packs.back().push_back(manifest);
    packs.back().push_back(reference);

    std::vector<std::string> asked;
    for (const auto& p : packs)
        for (const auto& chunk : p) asked.push_back(crypto::sha256_hex(chunk));
    Reply missing = c.post_json("/v1/chunks/missing", hashes_json(asked));
    ASSERT_EQ(missing.status, 200) << missing.body;
    EXPECT_EQ(missing.version, expected_version(me.version));
    std::string want = "{\"missing\":[";
    bool first = true;
    for (const auto& h : asked) {
        if (model.chunks.contains(h)) continue;
        want += (first ? "\"" : ",\"") + h + "\"";
        first = false;
    }
    EXPECT_EQ(missing.body, want + "]}");

    for (const auto& p : packs) {
        std::set<std::string> fresh;
        for (const auto& chunk : p)
            if (!model.chunks.contains(crypto::sha256_hex(chunk))) fresh.insert(crypto::sha256_hex(chunk));
        std::string body = test::pack_body(p);
        Reply up = c.call("POST", "/v1/packs", body, {"content-type: application/octet-stream"});
        ASSERT_EQ(up.status, 200) << up.body;
        EXPECT_EQ(up.body, "{\"chunks\":" + std::to_string(p.size()) + ",\"added\":" + std::to_string(fresh.size()) +
                               ",\"bytes\":" + std::to_string(body.size()) + "}");
        for (const auto& chunk : p) model.chunks.emplace(crypto::sha256_hex(chunk), chunk);
    }

    const std::string m = crypto::sha256_hex(manifest), r = crypto::sha256_hex(reference);
    for (const std::string time : {"2026-12-19T06:00:00Z", "2026-12-19T07:00:00Z"}) {
        std::string run = road::run_body(time, kKey, m, r, 6);
        Reply posted = c.call("POST", "/v1/sets/" + me.set + "/snapshots", run);
        ASSERT_EQ(posted.status, 200) << posted.body;
        std::string stamp = road::json_text(posted.body, "stamp");
        EXPECT_EQ(posted.body, "{\"stamp\":\"" + stamp + "\"}");
        me.runs[stamp] = run;
        // The same run again is the same stamp, and nothing more.
        Reply again = c.call("POST", "/v1/sets/" + me.set + "/snapshots", run);
        EXPECT_EQ(again.status, 200);
        EXPECT_EQ(again.body, posted.body);
    }
}

// Everything the computer backed up reads back: its archives, runs and every chunk.
void read_back(Client& c, const Computer& me, const Model& model) {
    Reply sets = c.get("/v1/sets");
    ASSERT_EQ(sets.status, 200) << sets.body;
    EXPECT_EQ(sets.version, expected_version(me.version));
    EXPECT_EQ(sets.body, "[{\"set_id\":\"" + me.set + "\",\"runs\":2,\"last_run\":\"2026-12-19T07:00:00Z\",\"files\":6}]");
    Reply owner = c.get("/v1/sets/" + me.set + "/owner");
    EXPECT_EQ(owner.body.rfind("{\"set_id\":\"" + me.set + "\",\"mine\":true,\"device_id\":\"" + me.device_id, 0), 0u)
        << owner.body;

    Reply runs = c.get("/v1/sets/" + me.set + "/snapshots");
    ASSERT_EQ(runs.status, 200) << runs.body;
    EXPECT_NE(runs.body.find("\"RunTimeUtc\":\"2026-12-19T06:00:00Z\""), std::string::npos);
    EXPECT_LT(runs.body.find("06:00:00Z"), runs.body.find("07:00:00Z"));
    for (const auto& [stamp, body] : me.runs) {
        Reply run = c.get("/v1/sets/" + me.set + "/snapshots/" + stamp);
        EXPECT_EQ(run.status, 200);
        EXPECT_EQ(run.body, body);
        EXPECT_EQ(run.header("content-type").value_or(""), "application/json");
    }
    for (const auto& [hash, bytes] : model.chunks) {
        Reply chunk = c.get("/v1/chunks/" + hash);
        ASSERT_EQ(chunk.status, 200) << hash << " " << chunk.body;
        ASSERT_EQ(chunk.body.size(), bytes.size()) << hash;
        ASSERT_TRUE(chunk.body == bytes) << hash;
    }
}

// A pack upload that sends half its body and waits, holding its uploads place.
class StalledUpload {
public:
    StalledUpload(const std::string& url, std::vector<std::string> headers, std::string body)
        : body_(std::move(body)), thread_([this, url, headers] { run(url, headers); }) {}
    ~StalledUpload() {
        release();
        thread_.join();
    }
    void release() {
        go_.store(true);
        go_.notify_all();
    }
    long status() {
        thread_.join();
        thread_ = std::thread([] {});
        return status_;
    }
    // Half the body is sent.
    bool started() const { return sent_.load() >= body_.size() / 2; }
    // How many times it was sent: a try refused 503 before its release is made again.
    int tries() const { return tries_.load(); }

private:
    // The wait at half the body is a pause of the upload, not a block: curl goes on reading
    // meanwhile, so a 503 the server answered at once (the place held by another request) ends
    // the try and it is tried again.
    static size_t feed(char* out, size_t size, size_t n, void* self_ptr) {
        auto* self = static_cast<StalledUpload*>(self_ptr);
        std::size_t at = self->sent_.load();
        if (at >= self->body_.size() / 2 && !self->go_.load()) {
            self->paused_ = true;
            return CURL_READFUNC_PAUSE;
        }
        std::size_t take = std::min(size * n, self->body_.size() - at);
        if (!self->go_.load()) take = std::min(take, self->body_.size() / 2 - at);
        std::memcpy(out, self->body_.data() + at, take);
        self->sent_.store(at + take);
        return take;
    }
    // Called by curl about once a second while paused: the release goes on with the body.
    static int progress(void* self_ptr, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
        auto* self = static_cast<StalledUpload*>(self_ptr);
        if (self->paused_ && self->go_.load()) {
            self->paused_ = false;
            curl_easy_pause(self->handle_, CURLPAUSE_CONT);
        }
        return 0;
    }
    void run(const std::string& url, const std::vector<std::string>& headers) {
        CURL* h = curl_easy_init();
        curl_slist* list = curl_slist_append(nullptr, "Expect:");
        for (const auto& x : headers) list = curl_slist_append(list, x.c_str());
        std::string answer;
        curl_easy_setopt(h, CURLOPT_URL, url.c_str());
        curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_.size()));
        curl_easy_setopt(h, CURLOPT_READFUNCTION, &feed);
        curl_easy_setopt(h, CURLOPT_READDATA, this);
        handle_ = h;
        curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &progress);
        curl_easy_setopt(h, CURLOPT_XFERINFODATA, this);
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, +[](char*, size_t s, size_t n, void*) { return s * n; });
        curl_easy_setopt(h, CURLOPT_TIMEOUT, 60L);
        // The place may still be held for a moment by the request before (its answer can reach
        // the client before the server has let go of it): a 503 before release means "not yet".
        for (;;) {
            tries_.fetch_add(1);
            curl_easy_perform(h);
            curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status_);
            if (status_ != 503 || go_.load()) break;
            sent_.store(0);
            paused_ = false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        curl_slist_free_all(list);
        curl_easy_cleanup(h);
    }
    std::string body_;
    std::atomic<bool> go_{false};
    std::atomic<std::size_t> sent_{0};
    std::atomic<int> tries_{0};
    bool paused_ = false;  // the transfer's own thread only
    CURL* handle_ = nullptr;
    long status_ = 0;
    std::thread thread_;
};

TEST(RoadEndToEnd, BackUpAndRestoreOverBothVersionsThenAgainAfterARestart) {
    test::TempDir dir;
    const std::string binary = OSTREL_BINARY;
    const std::vector<std::string> files = {"--no-config", "--root", (dir / "root").string(), "--accounts",
                                            (dir / "accounts.json").string(), "accounts", "add"};
    auto add = [&](std::vector<std::string> tail) {
        std::vector<std::string> args = files;
        args.insert(args.end(), tail.begin(), tail.end());
        return road::run_command(binary, args);
    };
    ASSERT_EQ(add({"ann", "--password", "ann-password"}), 0);
    ASSERT_EQ(add({"full", "--password", "full-password", "--quota", "0.0001"}), 0);  // 100,000 bytes

    std::mt19937_64 rng(20261219);
    Model model;
    std::vector<std::string> shared;
    for (int i = 0; i < 4; ++i) shared.push_back(road::random_chunk(rng, 10'000 + i));
    std::vector<Computer> computers = {{"", "", "documents", CURL_HTTP_VERSION_2TLS, {}},
                                       {"", "", "photos", CURL_HTTP_VERSION_1_1, {}}};
    {
        road::StoreProcess store(binary, dir.path(), {});
        const std::string base = store.wait_listening();
        ASSERT_FALSE(base.empty()) << store.err();
        for (auto& me : computers) {
            Client c(base, me.version);
            std::tie(me.device_id, me.credential) = road::enrol(c, "ann", "ann-password", "machine " + me.set);
            ASSERT_EQ(me.credential.size(), 36u) << store.err();
            c.headers = computer_headers(me);
            if (&me == &computers.front()) {
                Reply key = c.post_json("/v1/account/key", "{\"key_id\":\"" + kKey + "\",\"wrapped\":{\"key_id\":\"" +
                                                               kKey + "\",\"blob\":\"sealed\"}}");
                ASSERT_EQ(key.status, 200) << key.body;
                EXPECT_EQ(key.body, "{\"key_id\":\"" + kKey + "\",\"recorded\":true}");
            }
            back_up(c, me, model, shared, rng);
            if (HasFatalFailure()) return;
            read_back(c, me, model);
        }
        Client c(base, CURL_HTTP_VERSION_2TLS);
        c.headers = computer_headers(computers.back());
        EXPECT_EQ(c.get("/v1/account/key").body,
                  "{\"key_id\":\"" + kKey + "\",\"wrapped\":[{\"blob\":\"sealed\",\"key_id\":\"" + kKey + "\"}]}");
    }

    // The files beside the data for a person to read were written after the runs.
    const auto ann = dir / "root" / "accounts" / "ann";
    EXPECT_TRUE(std::filesystem::exists(ann / "account.json"));
    EXPECT_NE(road::file_text(ann / "computers.json").find(computers.back().device_id), std::string::npos);
    EXPECT_NE(road::file_text(ann / "archives" / "photos" / "archive.json").find("machine photos"), std::string::npos);

    // Started again on the same root, with tight limits for the refusals.
    road::StoreProcess store(binary, dir.path(),
                             {"--uploads", "1", "--packs-per-minute", "2", "--max-pack-mb", "1"});
    const std::string base = store.wait_listening();
    ASSERT_FALSE(base.empty()) << store.err();
    for (const auto& me : computers) {
        for (long version : {CURL_HTTP_VERSION_2TLS, CURL_HTTP_VERSION_1_1}) {
            Client c(base, version);
            c.headers = computer_headers(me);
            Computer as = me;
            as.version = version;
            read_back(c, as, model);
        }
    }

    Client c(base, CURL_HTTP_VERSION_1_1);
    c.headers = computer_headers(computers.front());
    const std::string set = "/v1/sets/" + computers.front().set + "/snapshots";

    // 400: a body that is not a pack.
    Reply bad = c.call("POST", "/v1/packs", std::string("not a pack at all"));
    EXPECT_EQ(bad.status, 400) << bad.body;

    // 412: a computer holding another key.
    Client stranger(base, CURL_HTTP_VERSION_2TLS);
    stranger.headers = computer_headers(computers.front());
    stranger.headers.back() = "x-ostrel-key-id: ffffffffffffffffffffffffffffffff";
    Reply other_key = stranger.call("POST", "/v1/packs", test::pack_body({road::random_chunk(rng, 100)}));
    EXPECT_EQ(other_key.status, 412) << other_key.body;

    // 409: a run naming a chunk the account does not hold.
    const std::string absent = crypto::sha256_hex("never sent");
    Reply incomplete = c.call("POST", set, road::run_body("2026-12-19T08:00:00Z", kKey, absent, absent, 1));
    EXPECT_EQ(incomplete.status, 409) << incomplete.body;
    EXPECT_EQ(incomplete.header("x-ostrel-missing-chunk").value_or(""), absent);
    EXPECT_EQ(incomplete.body, "the snapshot names a chunk this account does not hold: " + absent);

    // 413: more than max_pack_mb.
    Reply large = c.call("POST", "/v1/packs", test::pack_body({std::string(1'200'000, 'x')}));
    EXPECT_EQ(large.status, 413) << large.body;

    // 507: an account over its quota; the operator's account "full" holds 100,000 bytes.
    {
        Client f(base, CURL_HTTP_VERSION_2TLS);
        auto [device, credential] = road::enrol(f, "full", "full-password", "small");
        ASSERT_FALSE(credential.empty());
        f.headers = {"authorization: Bearer " + credential, "x-ostrel-version: 1.0.19"};
        Reply full = f.call("POST", "/v1/packs", test::pack_body({road::random_chunk(rng, 150'000)}));
        EXPECT_EQ(full.status, 507) << full.body;
    }

    // 503: the one uploads place is held by a pack whose body is still arriving.
    {
        std::vector<std::string> headers = computer_headers(computers.front());
        // Wait until the one place is free (a request before may hold it a moment past its answer).
        for (int i = 0; i < 200 && c.call("POST", "/v1/packs", std::string("not a pack at all")).status == 503; ++i)
            std::this_thread::sleep_for(10ms);
        StalledUpload stalled(base + "/v1/packs", headers, test::pack_body({road::random_chunk(rng, 200'000)}));
        Reply busy;
        auto end = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < end) {
            if (!stalled.started()) {
                std::this_thread::sleep_for(5ms);
                continue;
            }
            // Half its body handed to curl is not yet its place taken: its head may still be on
            // the way, or a refusal (the place held by the probe before) on its way back. Probed
            // only once the same try has stood a while, a probe does not keep taking the place
            // from it on a slow machine.
            const int tried = stalled.tries();
            std::this_thread::sleep_for(200ms);
            if (!stalled.started() || stalled.tries() != tried) continue;
            // Not a pack: when the place is free it is refused 400 without counting toward the
            // account's minute, so probing cannot use up the two packs the 429 below relies on.
            busy = c.call("POST", "/v1/packs", std::string("not a pack at all"));
            if (busy.status == 503) break;
            // Each probe holds the place while it is answered: leave the stalled upload, tried
            // again after a 503 of its own, room to take it.
            std::this_thread::sleep_for(50ms);
        }
        EXPECT_EQ(busy.status, 503) << busy.body;
        EXPECT_EQ(busy.header("retry-after").value_or(""), "15");
        EXPECT_EQ(busy.body,
                  "this store is receiving 1 packs already, which is as many as it holds at once; try again in a moment");
        stalled.release();
        EXPECT_EQ(stalled.status(), 200);
    }

    // 429: the stalled pack landed; one more makes the minute's two, and the next must wait.
    Reply second = c.call("POST", "/v1/packs", test::pack_body({road::random_chunk(rng, 100)}));
    EXPECT_EQ(second.status, 200) << second.body;
    Reply rate = c.call("POST", "/v1/packs", test::pack_body({road::random_chunk(rng, 100)}));
    EXPECT_EQ(rate.status, 429) << rate.body;
    auto wait = std::stoi(rate.header("retry-after").value_or("0"));
    EXPECT_GE(wait, 1);
    EXPECT_LE(wait, 60);
}

// A large chunk is read through and hashed before its answer: found damaged (a flipped byte,
// or a pack cut short before its end), it is refused 404 with its damage sentence and no
// byte of a 200, over either version and by HEAD; the chunk stops counting as held. A small
// one beside it still reads back.
TEST(RoadEndToEnd, ALargeDamagedChunkIsRefusedBeforeItsAnswer) {
    test::TempDir dir;
    const std::string binary = OSTREL_BINARY;
    ASSERT_EQ(road::run_command(binary, {"--no-config", "--root", (dir / "root").string(), "--accounts",
                                         (dir / "accounts.json").string(), "accounts", "add", "ann", "--password",
                                         "ann-password"}),
              0);
    road::StoreProcess store(binary, dir.path(), {});
    const std::string base = store.wait_listening();
    ASSERT_FALSE(base.empty()) << store.err();
    Client c(base, CURL_HTTP_VERSION_2TLS);
    Computer me{"", "", "documents", CURL_HTTP_VERSION_2TLS, {}};
    std::tie(me.device_id, me.credential) = road::enrol(c, "ann", "ann-password", "machine");
    ASSERT_FALSE(me.credential.empty()) << store.err();
    c.headers = computer_headers(me);
    std::mt19937_64 rng(31);
    const std::vector<std::string> chunks = {road::random_chunk(rng, 700'000), road::random_chunk(rng, 300'000),
                                             road::random_chunk(rng, 1000), road::random_chunk(rng, 400'000)};
    ASSERT_EQ(c.call("POST", "/v1/packs", test::pack_body(chunks)).status, 200);

    // One byte near the start of each large chunk is flipped: what is sent before the end is
    // not yet known to be wrong.
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir / "root" / "accounts" / "ann" / "packs")) {
        if (e.path().extension() != ".pack") continue;
        std::string bytes = road::file_text(e.path());
        for (int i : {0, 1, 3}) {
            auto at = bytes.find(chunks[i].substr(0, 64));
            ASSERT_NE(at, std::string::npos);
            bytes[at + 10] ^= 1;
        }
        test::write_text(e.path(), bytes);
    }
    const std::vector<std::pair<long, int>> reads = {{CURL_HTTP_VERSION_1_1, 0}, {CURL_HTTP_VERSION_2TLS, 1}};
    for (const auto& [version, i] : reads) {
        SCOPED_TRACE(version);
        Client r(base, version);
        r.headers = computer_headers(me);
        const std::string hash = crypto::sha256_hex(chunks[i]);
        Reply got = r.get("/v1/chunks/" + hash);
        EXPECT_TRUE(got.error.empty()) << got.error;
        EXPECT_EQ(got.status, 404);
        EXPECT_EQ(got.body, "the chunk " + hash +
                                " is damaged on this store's disk (its bytes are not the chunk the name says), and is "
                                "no longer counted as held; a computer that still has it sends it again with its "
                                "next backup");
        EXPECT_EQ(got.header("retry-after"), std::nullopt);
        EXPECT_EQ(got.header("x-ostrel-gone"), std::nullopt);
    }
    Reply head = c.call("HEAD", "/v1/chunks/" + crypto::sha256_hex(chunks[3]));
    EXPECT_EQ(head.status, 404) << head.error;
    EXPECT_TRUE(head.body.empty());
    Reply missing = c.post_json("/v1/chunks/missing", hashes_json({crypto::sha256_hex(chunks[0]),
                                                                   crypto::sha256_hex(chunks[1]),
                                                                   crypto::sha256_hex(chunks[2]),
                                                                   crypto::sha256_hex(chunks[3])}));
    EXPECT_EQ(missing.body, "{\"missing\":[\"" + crypto::sha256_hex(chunks[0]) + "\",\"" +
                                crypto::sha256_hex(chunks[1]) + "\",\"" + crypto::sha256_hex(chunks[3]) + "\"]}");
    Reply small = c.get("/v1/chunks/" + crypto::sha256_hex(chunks[2]));
    EXPECT_EQ(small.status, 200);
    EXPECT_TRUE(small.body == chunks[2]);
    Reply small_head = c.call("HEAD", "/v1/chunks/" + crypto::sha256_hex(chunks[2]));
    EXPECT_EQ(small_head.status, 200);
    EXPECT_EQ(small_head.header("content-length"), "1000");
}

}  // namespace
}  // namespace ostrel
