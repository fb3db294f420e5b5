// The main road in process: pack uploads under their admission limits, the account's key,
// runs and their archives' owners, enrolment and the missing-chunk query, driven through
// the router on a real registry and chunk store in a temporary root.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api_fixture.h"
#include "notify/notifier.h"
#include "support/account.h"
#include "support/packs.h"
#include "support/temp_dir.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;
using test::ApiWorld;
using test::LogCatcher;

// Has the form the key endpoint demands, 32 lowercase hex characters. It serves both as the key
// recorded for the account and as the value of the x-ostrel-key-id header.
const std::string kKey = "0123456789abcdef0123456789abcdef";

// The text of a string member of a flat JSON answer.
std::string json_member(const std::string& body, const std::string& key) {
    // Looks for the name with its quotes, the colon and the opening quote of the value, so a
    // member holding null or a number is not found and gives an empty string.
    auto at = body.find("\"" + key + "\":\"");
    if (at == std::string::npos) return "";
    // Skips the name and the four characters around it: two quotes, the colon and the value's
    // opening quote. For device_id that is 9 + 4 = 13.
    at += key.size() + 4;
    // Reads to the next quote without decoding escapes, so it fits plain values such as ids and
    // credentials.
    return body.substr(at, body.find('"', at) - at);
}

// Builds a valid pack from the chunks. Tests that need malformed bytes, or the size of the body,
// call the router directly instead.
http::Response post_pack(ApiWorld& w, const std::vector<std::string>& chunks, http::Headers headers) {
    return w.call("POST", "/v1/packs", std::move(headers), test::pack_body(chunks));
}

// A snapshot of the free places in both semaphores. Comparing one from before a request with one
// from after shows whether the request gave back what it took.
struct Places {
    std::size_t uploads, writers;
    bool operator==(const Places&) const = default;
};
Places places(ApiWorld& w) {
    return {w.state->uploads_semaphore.available(), w.state->writers_semaphore.available()};
}

TEST(PackUpload, EachBusyRefusalSaysWhyAndGivesBackWhatItTook) {
    struct Case {
        const char* what;
        int status;
        std::string message;
        std::optional<std::string> retry_after;
    };
    // Each case uses up one limit and leaves the others free, so the message shows which limit
    // refused. A retry_after of nullopt means the header must be absent, as it is for the writers.
    const std::vector<Case> cases = {
        {"uploads", 503,
         "this store is receiving 16 packs already, which is as many as it holds at once; try again in a moment", "15"},
        {"writers", 503, "this store is busy; try again shortly", std::nullopt},
        {"account", 503,
         "this account has 1 upload in flight already, which is its share of this store; try again shortly", "10"},
    };
    for (const auto& c : cases) {
        // A new world for each case keeps the counter of refusals at zero before the request. One
        // writer per account makes a single held slot the whole share.
        ApiWorld w(true, [](config::ServeSettings& s) { s.writers_per_account = 1; });
        // The permits must stay alive until the request has been answered, as they are what keeps
        // the places taken. Being declared after the world, they are destroyed before the
        // semaphores they came from.
        std::vector<Permit> held;
        std::optional<UploadSlot> slot;
        if (std::string(c.what) == "uploads")
            while (auto p = w.state->uploads_semaphore.try_acquire()) held.push_back(std::move(*p));
        if (std::string(c.what) == "writers")
            while (auto p = w.state->writers_semaphore.try_acquire()) held.push_back(std::move(*p));
        // Takes the account's one slot directly, as an upload still in flight would, while both
        // semaphores keep free places.
        if (std::string(c.what) == "account") slot = w.state->activity->take_upload_slot("ann", 1);
        // Measured after the limit was used up, so it is the state the refused request has to
        // restore. In the writers case, for example, the uploads count must be back where it was
        // even if a place was taken on the way.
        const Places before = places(w);

        auto r = post_pack(w, {"a chunk"}, w.computer());
        EXPECT_EQ(r.status, c.status) << c.what;
        EXPECT_EQ(r.body, c.message) << c.what;
        EXPECT_EQ(r.header("retry-after"), c.retry_after) << c.what;
        EXPECT_EQ(w.state->activity->refused_busy.load(), 1u) << c.what;
        EXPECT_EQ(places(w), before) << c.what;
        // Nothing of the account was opened or written.
        EXPECT_FALSE(std::filesystem::exists(w.dir / "accounts" / "ann" / "packs")) << c.what;
    }
    // With two allowed, the message counts uploads.
    ApiWorld two(true, [](config::ServeSettings& s) { s.writers_per_account = 2; });
    // Both slots are kept in named variables so that they are still held when the third upload
    // arrives.
    auto a = two.state->activity->take_upload_slot("ann", 2);
    auto b = two.state->activity->take_upload_slot("ann", 2);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(post_pack(two, {"x"}, two.computer()).body,
              "this account has 2 uploads in flight already, which is its share of this store; try again shortly");
}

TEST(PackUpload, StoresAndAnswersWhatItHeldThenGivesEveryPlaceBack) {
    ApiWorld w;
    // Taken while nothing is running, so the comparison after the upload shows that success
    // returns the places just as a refusal does.
    const Places before = places(w);
    // Kept in a variable because the answer and the counter both report the size of the pack as
    // sent, not the 11 bytes of its three chunks.
    std::string body = test::pack_body({"one", "two", "three"});
    auto r = w.call("POST", "/v1/packs", w.computer(), body);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, "{\"chunks\":3,\"added\":3,\"bytes\":" + std::to_string(body.size()) + "}");
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_EQ(places(w), before);
    EXPECT_EQ(w.state->activity->packs_received.load(), 1u);
    EXPECT_EQ(w.state->activity->bytes_received.load(), body.size());
    // The same chunks again add nothing.
    EXPECT_NE(post_pack(w, {"two", "one"}, w.computer()).body.find("\"added\":0,"), std::string::npos);
}

TEST(PackUpload, BadPacksAndRefusalsNeverCountTowardTheMinute) {
    // Two packs a minute is small enough that one wrongly counted refusal would show: the two
    // failures below come first, and "first" and "second" must still both be accepted.
    ApiWorld w(true, [](config::ServeSettings& s) { s.packs_per_minute = 2; });
    auto bad = w.call("POST", "/v1/packs", w.computer(), std::string("short"));
    EXPECT_EQ(bad.status, 400);
    EXPECT_FALSE(bad.body.empty());  // the pack error's own message
    EXPECT_EQ(post_pack(w, {std::string(1200, 'q')}, w.computer()).status, 507);  // over ann's 1000 bytes

    EXPECT_EQ(post_pack(w, {"first"}, w.computer()).status, 200);
    EXPECT_EQ(post_pack(w, {"second"}, w.computer()).status, 200);
    // The clock moves only when told to. 20 s after the first counted pack, 60 - 20 = 40 s are
    // left, which is the number in both the message and the header.
    w.clock.advance(std::chrono::seconds(20));
    auto third = post_pack(w, {"third"}, w.computer());
    EXPECT_EQ(third.status, 429);
    EXPECT_EQ(third.body,
              "this account has sent as many packs this minute as its plan allows (2); try again in 40 seconds");
    EXPECT_EQ(third.header("retry-after"), "40");
    EXPECT_EQ(w.state->activity->refused_rate.load(), 1u);
    // Brings the time to exactly 60 s after the two counted packs, and they no longer count.
    w.clock.advance(std::chrono::seconds(40));
    EXPECT_EQ(post_pack(w, {"third"}, w.computer()).status, 200);
}

TEST(PackUpload, OverTheQuotaIsRefusedAndToldButAPackOfHeldChunksNeverIs) {
    ApiWorld w;
    LogCatcher log;
    // Leaves 100 bytes of ann's 1000, so the 200 bytes of the next pack do not fit: 900 + 200 =
    // 1100.
    EXPECT_EQ(post_pack(w, {std::string(900, 'a')}, w.computer()).status, 200);
    auto full = post_pack(w, {std::string(200, 'b')}, w.computer());
    EXPECT_EQ(full.status, 507) << full.body;
    EXPECT_EQ(w.state->activity->refused_full.load(), 1u);
    EXPECT_EQ(log.count("[warning] ann: full - holds 900 of 1000 bytes, and a pack was refused"), 1u);
    EXPECT_EQ(full.body,
              "this account holds 900 bytes of the 1000 bytes it may hold, and this would take it to 1100 bytes.  "
              "Nothing more can be stored until some is freed or the plan is raised.");
    // Unlike the refusals for a busy store or a full minute, this one gives no time to wait: space
    // has to be freed or the plan raised first.
    EXPECT_FALSE(full.header("retry-after"));
    auto told = notify::recent_notifications();
    ASSERT_FALSE(told.empty());
    // The notification carries the same 900 and 1000 as the refusal, but it is worded for whoever
    // looks after the store and names the account.
    EXPECT_EQ(told.front().event, notify::NotifyEvent::account_full);
    EXPECT_EQ(told.front().title, "ann");
    EXPECT_EQ(told.front().detail,
              "ann holds 900 bytes of the 1000 bytes its plan allows, and a backup was refused.  Nothing more lands "
              "until something is freed or the plan is raised.");
    // Everything in it held already: stored whatever the quota.
    auto held = post_pack(w, {std::string(900, 'a')}, w.computer());
    // The account is at 900 of 1000, and 900 more would not fit if the size sent were what
    // counted. Chunks already held add nothing, so the quota does not stop them.
    EXPECT_EQ(held.status, 200) << held.body;
    EXPECT_NE(held.body.find("\"added\":0"), std::string::npos);
    // However far over a lowered plan the account is.
    test::write_text(w.dir / "accounts.json", "{\"credentials\": [{\"account\": \"ann\", \"token_sha256\": \"" +
                                                  crypto::sha256_hex("tok-ann") + "\", \"quota_bytes\": 100}]}");
    w.clock.advance(std::chrono::seconds(10));
    (void)w.state->accounts->reload_accounts();
    // Makes sure the new file was taken up; with the old quota of 1000, the refusal of "new" at
    // the end would not happen.
    ASSERT_EQ(w.state->accounts->account_quota("ann"), 100u);
    // The account now holds 900 bytes with 100 allowed. A pack that adds nothing still passes,
    // while the three new bytes of the next one do not.
    EXPECT_EQ(post_pack(w, {std::string(900, 'a')}, w.computer()).status, 200);
    EXPECT_EQ(post_pack(w, {"new"}, w.computer()).status, 507);
}

TEST(PackUpload, KeyIdAndPlanAreCheckedBeforeTheBodyIsParsed) {
    ApiWorld w;
    // Records a key for the account, after which an upload without a matching key id is refused.
    // The lambda is called on the spot to add the content type to the usual headers.
    auto key = w.call("POST", "/v1/account/key", [&] {
        auto h = w.computer();
        h.emplace_back("content-type", "application/json");
        return h;
    }(), "{\"key_id\":\"" + kKey + "\"}");
    ASSERT_EQ(key.status, 200) << key.body;
    // A pack that would not parse is refused for the key first.
    auto r = w.call("POST", "/v1/packs", w.computer(), std::string("not a pack"));
    // The body is broken as well, and that alone would give 400, as the same bytes do below once
    // the right key id is sent. The 412 therefore shows that the key is checked first.
    EXPECT_EQ(r.status, 412);
    auto h = w.computer();
    h.emplace_back("x-ostrel-key-id", kKey);
    EXPECT_EQ(w.call("POST", "/v1/packs", h, std::string("not a pack")).status, 400);

    auto [old_device, old_credential] = w.enroll("old", "museum piece");
    // The headers are written by hand because computer() speaks for ann's laptop, while this
    // upload has to come from the account "old", whose plan has ended.
    auto lapsed = post_pack(w, {"x"}, {{"authorization", "Bearer " + old_credential}, {"x-ostrel-version", "1.0.19"}});
    EXPECT_EQ(lapsed.status, 507);
    // rfind with position 0 can match only at the start, so this compares the opening sentence and
    // leaves the rest open.
    EXPECT_EQ(lapsed.body.rfind("this account's plan ended on 2020-01-31.", 0), 0u) << lapsed.body;
}

// Adds shortcuts for the key endpoint to the usual world. All of them speak as ann's laptop, and
// get() returns the body alone, so a failure shows up as an unexpected text.
struct KeyWorld : ApiWorld {
    http::Headers json() const {
        auto h = computer();
        h.emplace_back("content-type", "application/json");
        return h;
    }
    http::Response record(const std::string& body) { return call("POST", "/v1/account/key", json(), body); }
    std::string get() { return call("GET", "/v1/account/key", computer()).body; }
};

TEST(AccountKey, RecordedOnceKeptAsSentAndReadBackNewestFirst) {
    KeyWorld w;
    EXPECT_EQ(w.get(), "{\"key_id\":null,\"wrapped\":[]}");
    // A wrapped copy belongs to a recorded key, so it cannot be the first thing sent.
    EXPECT_EQ(w.call("POST", "/v1/account/key/wrapped", w.computer(), "{\"key_id\":\"" + kKey + "\"}").body,
              "this account has no key yet");

    struct Case {
        std::string body;
        int status;
        std::string answer;
    };
    const std::string upper = "0123456789ABCDEF0123456789ABCDEF";
    // The cases run in order on one account, and each relies on what the earlier ones left. The
    // three refusals must record nothing, or the fourth could not answer recorded:true. The fifth
    // sends the same key again and gets false, and the sixth is refused because another key is in
    // place. An array as the wrapped copy has no key_id and is answered like a copy of the wrong
    // key.
    const std::vector<Case> cases = {
        {"{\"key_id\":\"" + upper + "\"}", 400, upper + " is not a key id: it should be 32 lowercase hex characters"},
        {"{\"key_id\":\"" + kKey + "\",\"wrapped\":{\"key_id\":\"ffff\"}}", 400,
         "the wrapped copy is of a different key from the one being recorded"},
        {"{\"key_id\":\"" + kKey + "\",\"wrapped\":[1]}", 400,
         "the wrapped copy is of a different key from the one being recorded"},
        {"{\"key_id\":\"" + kKey + "\",\"wrapped\":{\"z\":1,\"key_id\":\"" + kKey + "\"}}", 200,
         "{\"key_id\":\"" + kKey + "\",\"recorded\":true}"},
        {"{\"key_id\":\"" + kKey + "\",\"wrapped\":{\"other\":2,\"key_id\":\"" + kKey + "\"}}", 200,
         "{\"key_id\":\"" + kKey + "\",\"recorded\":false}"},
        {"{\"key_id\":\"ffffffffffffffffffffffffffffffff\"}", 409,
         "this account's backups are kept under another key, " + kKey},
    };
    for (const auto& c : cases) {
        auto r = w.record(c.body);
        EXPECT_EQ(r.status, c.status) << c.body;
        EXPECT_EQ(r.body, c.answer) << c.body;
    }
    // The second post with the key recorded kept nothing: one copy, its members in name order.
    EXPECT_EQ(w.get(), "{\"key_id\":\"" + kKey + "\",\"wrapped\":[{\"key_id\":\"" + kKey + "\",\"z\":1}]}");

    // A copy added as raw bytes is kept byte for byte and read back compactly, newest first.
    w.clock.advance(std::chrono::seconds(5));
    // The odd spacing and the order of the members would both show if the listing repeated the
    // stored bytes; it is expected without the blanks instead.
    std::string spaced = "{ \"note\" : \"later\",  \"key_id\" : \"" + kKey + "\" }";
    EXPECT_EQ(w.call("POST", "/v1/account/key/wrapped", w.computer(), spaced).body, "{\"kept\":true}");
    EXPECT_EQ(w.get(), "{\"key_id\":\"" + kKey + "\",\"wrapped\":[{\"key_id\":\"" + kKey +
                           "\",\"note\":\"later\"},{\"key_id\":\"" + kKey + "\",\"z\":1}]}");
    std::string big = "{\"key_id\":\"" + kKey + "\",\"pad\":\"";
    // Fills the text to exactly 4097 bytes: the opening is 52 bytes, the closing quote and brace
    // take 2, and so 4043 bytes of padding are added.
    big += std::string(4097 - big.size() - 2, 'p') + "\"}";
    auto r = w.call("POST", "/v1/account/key/wrapped", w.computer(), big);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "a wrapped key of 4097 bytes is far larger than one ever is");
    // One byte fewer is the largest copy kept.
    big.erase(big.size() - 3, 1);
    // The byte erased was the last "p", third from the end, so the closing quote and brace stay
    // and the JSON is still valid.
    ASSERT_EQ(big.size(), 4096u);
    EXPECT_EQ(w.call("POST", "/v1/account/key/wrapped", w.computer(), big).body, "{\"kept\":true}");
}

TEST(AccountKey, ARetryAfterALostCopyKeepsTheCopy) {
    KeyWorld w;
    // The key id was recorded, and the copy of that first post never reached the disk.
    auto store = w.state->chunk_store.open_account("ann");
    ASSERT_TRUE(store);
    // Writes the key id straight into the account's store, past the endpoint, so that a key exists
    // with no wrapped copy. The first star opens the result of open_account, the second follows
    // the pointer in it.
    ASSERT_TRUE(record_key(**store, kKey));
    auto r = w.record("{\"key_id\":\"" + kKey + "\",\"wrapped\":{\"key_id\":\"" + kKey + "\",\"blob\":\"x\"}}");
    // The key was there already, so recorded is false, but the copy is kept all the same because
    // the account had none. When a copy exists, a repeated post leaves it as it is.
    EXPECT_EQ(r.body, "{\"key_id\":\"" + kKey + "\",\"recorded\":false}");
    EXPECT_EQ(w.get(), "{\"key_id\":\"" + kKey + "\",\"wrapped\":[{\"blob\":\"x\",\"key_id\":\"" + kKey + "\"}]}");
}

// A world whose store already holds what a valid run refers to: the manifest, the file data and a
// reference list that names the data. Without these chunks a run would be refused as incomplete.
struct RunWorld : ApiWorld {
    std::string manifest = "manifest bytes", data = "file data";
    // The literal must stay the same text as data, since the list names that chunk by its hash.
    std::string reference = test::reference_list({"file data"});
    RunWorld() { call("POST", "/v1/packs", computer(), test::pack_body({manifest, data, reference})); }
    // Builds the body by hand because one test expects it back byte for byte. TotalBytes is left
    // out so that the listing has to fill in a null, and KeyId is empty as the account has no key
    // yet.
    std::string run(const std::string& time, bool completed = true) const {
        return "{\"RunTimeUtc\":\"" + time + "\",\"Completed\":" + (completed ? "true" : "false") +
               ",\"FileCount\":3,\"KeyId\":\"\",\"ManifestChunks\":[\"" + crypto::sha256_hex(manifest) +
               "\"],\"ReferenceChunks\":[\"" + crypto::sha256_hex(reference) + "\"],\"Sealed\":\"s\"}";
    }
    // No headers given means ann's laptop, so a request without a credential cannot be sent
    // through here.
    http::Response post(const std::string& set, const std::string& body, http::Headers as = {}) {
        return call("POST", "/v1/sets/" + set + "/snapshots", as.empty() ? computer() : as, body);
    }
};

TEST(Runs, ClaimedRecordedOnceAndListedWithTheirOwner) {
    RunWorld w;
    LogCatcher log;
    // Asking who owns a set does not claim it: the list of sets is still empty right after.
    auto unowned = w.call("GET", "/v1/sets/docs/owner", w.computer());
    EXPECT_EQ(unowned.body, "{\"set_id\":\"docs\",\"mine\":false,\"device_id\":null,\"label\":null}");
    EXPECT_EQ(w.call("GET", "/v1/sets", w.computer()).body, "[]");

    auto first = w.post("docs", w.run("2026-12-19T06:00:00Z"));
    ASSERT_EQ(first.status, 200) << first.body;
    // The stamp is the run's time without its dashes and colons, and it is the name under which
    // the run is fetched below.
    EXPECT_EQ(first.body, "{\"stamp\":\"20261219T060000Z\"}");
    // Sending the same run again is not an error. The answer is the same as the first time, while
    // the counter stays at 1 and the log says it was a repeat.
    auto again = w.post("docs", w.run("2026-12-19T06:00:00Z"));
    EXPECT_EQ(again.body, first.body);
    EXPECT_EQ(w.state->activity->runs_recorded.load(), 1u);
    EXPECT_EQ(log.count("[info] ann: " + w.ann_device + " sent the run 20261219T060000Z of docs again; it was "
                        "already recorded"),
              1u);
    EXPECT_EQ(w.call("GET", "/v1/sets/docs/owner", w.computer()).body,
              "{\"set_id\":\"docs\",\"mine\":true,\"device_id\":\"" + w.ann_device + "\",\"label\":\"laptop\"}");
    EXPECT_EQ(w.call("GET", "/v1/sets", w.computer()).body,
              "[{\"set_id\":\"docs\",\"runs\":1,\"last_run\":\"2026-12-19T06:00:00Z\",\"files\":3}]");
    // Fetched by its stamp, the run comes back exactly as it was sent, without the TotalBytes that
    // the list adds.
    EXPECT_EQ(w.call("GET", "/v1/sets/docs/snapshots/20261219T060000Z", w.computer()).body,
              w.run("2026-12-19T06:00:00Z"));
    EXPECT_EQ(w.call("GET", "/v1/sets/docs/snapshots/20991231T000000Z", w.computer()).status, 404);
    // The list writes every member in its order, a run without TotalBytes with null there.
    EXPECT_EQ(w.call("GET", "/v1/sets/docs/snapshots", w.computer()).body,
              "[{\"RunTimeUtc\":\"2026-12-19T06:00:00Z\",\"Completed\":true,\"FileCount\":3,\"TotalBytes\":null,"
              "\"KeyId\":\"\",\"ManifestChunks\":[\"" + crypto::sha256_hex(w.manifest) +
                  "\"],\"ReferenceChunks\":[\"" + crypto::sha256_hex(w.reference) + "\"],\"Sealed\":\"s\"}]");

    // A chunk a run names is read as browsing the run; any other counts toward a restore.
    auto restored = [&] {
        for (const auto& c : w.state->activity->computers_now())
            if (c.device_id == w.ann_device) return c.restore_chunks;
        // Neither 0 nor 1, the two values expected below, so a computer that is not in the list
        // fails the checks instead of passing for one with no restores.
        return std::uint64_t{99};
    };
    EXPECT_EQ(w.call("GET", "/v1/chunks/" + crypto::sha256_hex(w.manifest), w.computer()).status, 200);
    EXPECT_EQ(restored(), 0u);
    // The data chunk is named inside the reference list and not in the run itself, so reading it
    // counts as restoring, unlike the manifest before it.
    EXPECT_EQ(w.call("GET", "/v1/chunks/" + crypto::sha256_hex(w.data), w.computer()).status, 200);
    EXPECT_EQ(restored(), 1u);

    // Another computer of the account: refused before anything is read, and asked for
    // support access to read the runs.
    auto [other, credential] = w.enroll("ann", "desktop");
    // The second computer shares the account but has its own credential, so the refusals below
    // depend on the device and not on the account.
    http::Headers as = {{"authorization", "Bearer " + credential}, {"x-ostrel-version", "1.0.19"}};
    // A different time is used so that this cannot be taken for a repeat of the run already
    // recorded.
    auto taken = w.post("docs", w.run("2026-12-19T07:00:00Z"), as);
    EXPECT_EQ(taken.status, 409);
    EXPECT_EQ(taken.body, "the set docs belongs to another machine on this account, " + w.ann_device);
    auto runs = w.call("GET", "/v1/sets/docs/snapshots", as);
    EXPECT_EQ(runs.status, 403);
    EXPECT_EQ(runs.header("x-ostrel-support"), "required");
}

TEST(Runs, BadNamesMissingChunksAndWhatARefusedRunLeaves) {
    RunWorld w;
    // One name is too long at 129 characters; the other decodes to "a b", with a blank in it.
    for (const std::string& set : {std::string(129, 's'), std::string("a%20b")}) {
        auto r = w.post(set, w.run("2026-12-19T06:00:00Z"));
        EXPECT_EQ(r.status, 400) << set;
        EXPECT_EQ(r.body.ends_with(" is not a name this store will accept"), true) << r.body;
    }
    std::string absent = crypto::sha256_hex("absent");
    std::string run = w.run("2026-12-19T06:00:00Z");
    // A SHA-256 in hex is 64 characters, so this swaps one whole hash for another. The new one
    // belongs to a chunk that was never uploaded, and the header must name it.
    run.replace(run.find(crypto::sha256_hex(w.manifest)), 64, absent);
    auto r = w.post("fresh", run);
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.header("x-ostrel-missing-chunk"), absent);
    // A chunk named only inside the reference list, answered in lower-case hex.
    const std::string inside = "a chunk never sent";
    const std::string list = test::reference_list({w.data, inside});
    // The list itself is uploaded, so each chunk the run names directly is held. The missing one
    // can be found only by reading the list.
    ASSERT_EQ(post_pack(w, {list}, w.computer()).status, 200);
    std::string listed = w.run("2026-12-19T06:00:00Z");
    // The list's hash goes into the run in capitals and is still found, since the header below
    // names the chunk inside the list and not the list. That answer is in lower case.
    listed.replace(listed.find(crypto::sha256_hex(w.reference)), 64, test::upper(crypto::sha256_hex(list)));
    auto deep = w.post("fresh", listed);
    EXPECT_EQ(deep.status, 409) << deep.body;
    EXPECT_EQ(deep.header("x-ostrel-missing-chunk"), crypto::sha256_hex(inside));

    // The set stays claimed by the computer that tried.
    EXPECT_NE(w.call("GET", "/v1/sets/fresh/owner", w.computer()).body.find("\"mine\":true"), std::string::npos);
    // Both runs were refused, so the claimed set appears with no runs and a null last_run.
    EXPECT_EQ(w.call("GET", "/v1/sets", w.computer()).body,
              "[{\"set_id\":\"fresh\",\"runs\":0,\"last_run\":null,\"files\":0}]");
}

TEST(Runs, AKeyIdOfAnotherKeyIsRefusedInTheHeaderAndInTheRun) {
    RunWorld w;
    auto h = w.computer();
    h.emplace_back("content-type", "application/json");
    ASSERT_EQ(w.call("POST", "/v1/account/key", h, "{\"key_id\":\"" + kKey + "\"}").status, 200);
    auto other = w.computer();
    other.emplace_back("x-ostrel-key-id", "ffffffffffffffffffffffffffffffff");
    // A wrong key id in the header gives 412, before the run's own KeyId comes into it.
    EXPECT_EQ(w.post("docs", w.run("2026-12-19T06:00:00Z"), other).status, 412);
    auto mine = w.computer();
    mine.emplace_back("x-ostrel-key-id", kKey);
    std::string run = w.run("2026-12-19T06:00:00Z");
    // The 10 characters replaced are the member's name in quotes, the colon and the empty pair of
    // quotes. The header carries the right key here, so the request gets as far as the KeyId in
    // the run and is refused with 409.
    run.replace(run.find("\"KeyId\":\"\""), 10, "\"KeyId\":\"ffffffffffffffffffffffffffffffff\"");
    auto r = w.post("docs", run, mine);
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.body, "this account's backups are kept under another key, " + kKey);
}

TEST(Chunks, MissingAnswersInTheRequestsOrderAndReadsBackHeldOnes) {
    ApiWorld w;
    ASSERT_EQ(post_pack(w, {"held"}, w.computer()).status, 200);
    auto h = w.computer();
    h.emplace_back("content-type", "application/json");
    const std::string held = crypto::sha256_hex("held"), absent = crypto::sha256_hex("absent");
    EXPECT_EQ(w.call("POST", "/v1/chunks/missing", h, "{\"hashes\":[]}").body, "{\"missing\":[]}");
    // The absent hash is asked for twice and reported twice: duplicates are not folded, and the
    // held one between them is simply left out.
    EXPECT_EQ(w.call("POST", "/v1/chunks/missing", h,
                     "{\"hashes\":[\"" + absent + "\",\"" + held + "\",\"" + absent + "\"]}")
                  .body,
              "{\"missing\":[\"" + absent + "\",\"" + absent + "\"]}");
    // Hashes are looked up as sent: a held one asked for in capitals is missing.
    EXPECT_EQ(w.call("POST", "/v1/chunks/missing", h, "{\"hashes\":[\"" + test::upper(held) + "\"]}").body,
              "{\"missing\":[\"" + test::upper(held) + "\"]}");
    auto chunk = w.call("GET", "/v1/chunks/" + held, w.computer());
    EXPECT_EQ(chunk.body, "held");
    EXPECT_EQ(chunk.header("content-type"), "application/octet-stream");
    EXPECT_EQ(w.state->activity->chunks_served.load(), 1u);
    EXPECT_EQ(w.call("GET", "/v1/chunks/" + absent, w.computer()).body,
              "this account does not hold the chunk " + absent);
    // With its first character gone, the hash is 63 characters long. That is a malformed request,
    // 400, and not a chunk that is not held.
    EXPECT_EQ(w.call("GET", "/v1/chunks/" + held.substr(1), w.computer()).status, 400);
}

// A full disk refuses what would be stored, saying so, and serves what is there; once there
// is room again, backups are taken again without a restart.
TEST(Chunks, AFullDiskRefusesBackupsAndServesRestores) {
    ApiWorld w;
    ASSERT_EQ(post_pack(w, {"held"}, w.computer()).status, 200);
    (void)w.state->activity->note_disk_full(true);
    const std::string full =
        "this store's disk is full, so nothing more can be stored until room is made on it; what is stored can "
        "still be restored";
    auto pack = post_pack(w, {"more"}, w.computer());
    EXPECT_EQ(pack.status, 503);
    EXPECT_EQ(pack.body, full);
    EXPECT_EQ(pack.header("retry-after"), "300");
    // An empty object is no valid run, and the answer is still the one about the disk, so the full
    // disk is checked before the run is judged.
    auto run = w.call("POST", "/v1/sets/docs/snapshots", w.computer(), "{}");
    EXPECT_EQ(run.status, 503);
    EXPECT_EQ(run.body, full);
    auto chunk = w.call("GET", "/v1/chunks/" + crypto::sha256_hex("held"), w.computer());
    EXPECT_EQ(chunk.status, 200);
    EXPECT_EQ(chunk.body, "held");
    (void)w.state->activity->note_disk_full(false);
    // The same pack that was refused is accepted in the same world as soon as the flag is cleared.
    EXPECT_EQ(post_pack(w, {"more"}, w.computer()).status, 200);
}

// One bit of the last byte of every pack of the account flipped: the last chunk of each is damaged.
void flip_last_bytes_of_packs(ApiWorld& w, const std::string& account) {
    auto store = w.state->chunk_store.open_account(account);
    // A failed ASSERT leaves this function but not the test that called it, which would then carry
    // on with undamaged packs.
    ASSERT_TRUE(store);
    for (const auto& e : fs::recursive_directory_iterator((*store)->folder() / "packs")) {
        // Other files kept beside the packs stay as they are, so the damage is in the chunk data
        // alone.
        if (e.path().extension() != ".pack") continue;
        std::string bytes = test::read_text(e.path());
        // Flipping a bit keeps the length, so the file still looks whole and the damage shows only
        // when the bytes are compared with the hash. back() needs a file that is not empty.
        bytes.back() ^= 1;
        test::write_text(e.path(), bytes);
    }
}

// Damage is answered as damage (404 with its sentence, no retry-after, never the 410 of a
// credential gone), the chunk is asked for again, and the upload that carries it heals the
// store.
TEST(Chunks, DamageIsToldAsDamageAndHealedByTheNextUpload) {
    ApiWorld w;
    // "held" goes in last because the helper damages the end of the pack; "other" in front of it
    // keeps its bytes.
    ASSERT_EQ(post_pack(w, {"other", "held"}, w.computer()).status, 200);
    const std::string held = crypto::sha256_hex("held");
    flip_last_bytes_of_packs(w, "ann");
    auto damaged = w.call("GET", "/v1/chunks/" + held, w.computer());
    EXPECT_EQ(damaged.status, 404);
    EXPECT_EQ(damaged.header("x-ostrel-gone"), std::nullopt);
    EXPECT_EQ(damaged.body, "the chunk " + held +
                                " is damaged on this store's disk (its bytes are not the chunk the name says), and is no "
                                "longer counted as held; a computer that still has it sends it again with its next "
                                "backup");
    EXPECT_EQ(damaged.header("retry-after"), std::nullopt);
    auto h = w.computer();
    h.emplace_back("content-type", "application/json");
    // The failed read took the chunk out of what counts as held, so a computer that asks is told
    // to send it again.
    EXPECT_EQ(w.call("POST", "/v1/chunks/missing", h, "{\"hashes\":[\"" + held + "\"]}").body,
              "{\"missing\":[\"" + held + "\"]}");
    // An added of 1 shows that a new copy was stored. For a chunk still counted as held it would
    // be 0, and the bad copy would remain.
    EXPECT_NE(post_pack(w, {"held"}, w.computer()).body.find("\"added\":1,"), std::string::npos);
    EXPECT_EQ(w.call("GET", "/v1/chunks/" + held, w.computer()).body, "held");
}

// Damage that nothing read yet is healed by the next upload that carries the chunk: the answer
// counts it as added, and the chunk reads back from the new copy.
TEST(Chunks, AnUploadHealsDamageNothingReadYet) {
    ApiWorld w;
    ASSERT_EQ(post_pack(w, {"other", "held"}, w.computer()).status, 200);
    const std::string held = crypto::sha256_hex("held");
    flip_last_bytes_of_packs(w, "ann");
    // Nothing has read the chunk or asked about it since the damage, so the upload itself has to
    // notice that the copy on disk is bad.
    auto healed = post_pack(w, {"held"}, w.computer());
    EXPECT_EQ(healed.status, 200);
    EXPECT_NE(healed.body.find("\"chunks\":1,\"added\":1,"), std::string::npos) << healed.body;
    auto read = w.call("GET", "/v1/chunks/" + held, w.computer());
    EXPECT_EQ(read.status, 200);
    EXPECT_EQ(read.body, "held");
}

TEST(Enrolment, TidiesTheLabelAnswersTheCredentialOnceAndReplaces) {
    ApiWorld w;
    // Enrolment uses the account's own sign-in, as a new computer has no credential yet.
    auto enrol = [&](const std::string& body) {
        auto h = test::basic("ann", "tok-ann");
        h.emplace_back("content-type", "application/json");
        h.emplace_back("x-ostrel-version", "1.0.19");
        return w.call("POST", "/v1/enroll", h, body);
    };
    std::string long_label;
    for (int i = 0; i < 300; ++i) long_label += "\xc3\xa9";  // é, two bytes each
    struct Case {
        std::string label, kept;
    };
    // Trimmed first and cut after: a cut that falls just after a blank keeps the blank.
    const std::string blank_at_cut = std::string(119, 'a') + " rest";
    // Labels are cut at 120 characters, not bytes: 300 é are 600 bytes, and the 240 kept are 120
    // whole letters. In the last case the two leading blanks go first, then 119 letters and the
    // blank after them make up the 120. Cutting first would have left 118 letters.
    for (const auto& c : std::vector<Case>{{"   ", "unnamed machine"}, {"  office pc ", "office pc"},
                                           {long_label, long_label.substr(0, 240)},
                                           {"  " + blank_at_cut, std::string(119, 'a') + " "}}) {
        auto r = enrol("{\"label\":\"" + c.label + "\"}");
        ASSERT_EQ(r.status, 200) << r.body;
        std::string device = json_member(r.body, "device_id");
        auto row = w.state->registry->find_account_device("ann", device);
        ASSERT_TRUE(row && *row);
        EXPECT_EQ((*row)->label, c.kept);
        std::string credential = json_member(r.body, "credential");
        // The credential is "ost_" and 32 hex digits, 4 + 32 = 36, which is why the search for
        // other characters starts at position 4.
        EXPECT_EQ(credential.size(), 36u);
        EXPECT_EQ(credential.rfind("ost_", 0), 0u);
        EXPECT_EQ(credential.find_first_not_of("0123456789abcdef", 4), std::string::npos);
        EXPECT_EQ(r.body.find("store_name"), std::string::npos);  // no name set
    }
    // One for each of the four labels; the laptop that the world starts with is not in the count.
    EXPECT_EQ(w.state->activity->computers_enrolled.load(), 4u);

    // The laptop owns an archive; its replacement takes it over, and the laptop is gone.
    ASSERT_TRUE(w.state->registry->claim_set("ann", "docs", w.ann_device));
    auto r = enrol("{\"label\":\"new laptop\",\"replaces\":\"" + w.ann_device + "\"}");
    ASSERT_EQ(r.status, 200) << r.body;
    // The answer lists the archives that came over from the replaced computer, so the new one
    // knows what it now owns.
    EXPECT_TRUE(r.body.ends_with(",\"sets\":[\"docs\"]}")) << r.body;
    auto gone = w.call("GET", "/v1/sets", w.computer());
    EXPECT_EQ(gone.status, 410);
    EXPECT_EQ(gone.header("x-ostrel-gone"), "replaced");
    // A computer can be replaced once. A second attempt gives 409, while an id that was never
    // enrolled gives 404 below.
    auto twice = enrol("{\"label\":\"again\",\"replaces\":\"" + w.ann_device + "\"}");
    EXPECT_EQ(twice.status, 409);
    EXPECT_EQ(twice.body, "the machine " + w.ann_device + " has already been replaced");
    auto stranger = enrol("{\"label\":\"x\",\"replaces\":\"00000000000000000000000000000000\"}");
    EXPECT_EQ(stranger.status, 404);
    EXPECT_EQ(stranger.body, "no machine is enrolled here as 00000000000000000000000000000000");

    // With a name set, the whole answer in its order.
    ApiWorld named(true, [](config::ServeSettings& s) { s.name = "Home Store"; });
    auto h = test::basic("ann", "tok-ann");
    h.emplace_back("content-type", "application/json");
    h.emplace_back("x-ostrel-version", "1.0.19");
    auto full = named.call("POST", "/v1/enroll", h, "{\"label\":\"den\"}");
    ASSERT_EQ(full.status, 200) << full.body;
    // The device id and credential differ each time, so they are taken from the answer itself; the
    // check is on the fixed members and their order.
    EXPECT_EQ(full.body, "{\"account\":\"ann\",\"display\":\"ann\",\"device_id\":\"" + json_member(full.body, "device_id") +
                             "\",\"credential\":\"" + json_member(full.body, "credential") +
                             "\",\"store_name\":\"Home Store\",\"sets\":[]}");
}

TEST(Enrolment, KeepsToThePlansNumberOfComputers) {
    struct Case {
        std::uint32_t limit;
        std::string message;
    };
    const std::vector<Case> cases = {
        {1, "this account's plan allows 1 computer, and 1 is signed in already.  Sign one of them out, or sign this "
            "one in as the replacement for one that is gone, or ask whoever runs the store for a bigger plan."},
        {2, "this account's plan allows 2 computers, and 2 are signed in already.  Sign one of them out, or sign "
            "this one in as the replacement for one that is gone, or ask whoever runs the store for a bigger plan."},
    };
    for (const auto& c : cases) {
        ApiWorld w;
        // The world starts with ann's laptop signed in, so one more computer brings the second
        // case to its limit of 2. In both cases the plan is exactly full.
        if (c.limit == 2) w.enroll("ann", "desktop");
        // A signed-out computer does not count, and replacing it takes no current place.
        auto [gone_device, gone_credential] = w.enroll("ann", "gone pc");
        ASSERT_TRUE(w.state->registry->revoke_device("ann", gone_device, "itself"));
        // Signed out by itself, it is told in the one wording there is.
        auto gone = post_pack(w, {"x"}, {{"authorization", "Bearer " + gone_credential}, {"x-ostrel-version", "1.0.19"}});
        EXPECT_EQ(gone.status, 410);
        EXPECT_EQ(gone.header("x-ostrel-gone"), "revoked");
        EXPECT_TRUE(gone.body.starts_with("this machine (" + gone_device +
                                          ") was signed out of the account by whoever runs the store, on "))
            << gone.body;
        // The file is replaced as a whole, so it has to repeat the hash of ann's token; without it
        // her sign-in would stop working and the refusals below would be of another kind.
        test::write_text(w.dir / "accounts.json",
                         "{\"credentials\": [{\"account\": \"ann\", \"token_sha256\": \"" +
                             crypto::sha256_hex("tok-ann") + "\", \"max_computers\": " + std::to_string(c.limit) +
                             "}]}");
        w.clock.advance(std::chrono::seconds(10));
        (void)w.state->accounts->reload_accounts();
        // Confirms that the limit is in force before anything relies on it.
        ASSERT_EQ(w.state->accounts->account_max_computers("ann"), c.limit);
        auto h = test::basic("ann", "tok-ann");
        h.emplace_back("content-type", "application/json");
        h.emplace_back("x-ostrel-version", "1.0.19");
        LogCatcher log;
        auto refused = w.call("POST", "/v1/enroll", h, "{\"label\":\"third\"}");
        EXPECT_EQ(refused.status, 403);
        EXPECT_EQ(refused.body, c.message);
        // Read before the second refusal further down, so one is the right count here.
        EXPECT_EQ(w.state->activity->refused_computers.load(), 1u);
        EXPECT_EQ(log.count("[warning] ann: a computer (third) was refused - " + std::to_string(c.limit) +
                            " signed in, and the plan allows " + std::to_string(c.limit)),
                  1u);
        // The computer named was signed out already, so replacing it frees no place: the plan
        // stays full and the answer is the same as for a plain enrolment.
        auto in_place_of_gone =
            w.call("POST", "/v1/enroll", h, "{\"label\":\"third\",\"replaces\":\"" + gone_device + "\"}");
        EXPECT_EQ(in_place_of_gone.status, 403);
        EXPECT_EQ(in_place_of_gone.body, c.message);
        // The replacement of a current computer takes its place.
        auto replaced = w.call("POST", "/v1/enroll", h, "{\"label\":\"new\",\"replaces\":\"" + w.ann_device + "\"}");
        // The laptop's place passes to the new computer, so the number signed in stays at the
        // limit and does not go over it.
        EXPECT_EQ(replaced.status, 200) << replaced.body;
    }
}

}  // namespace
}  // namespace ostrel
