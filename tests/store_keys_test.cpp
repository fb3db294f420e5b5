/*
 * Checks how an account records the id of its key and keeps wrapped copies of that key. record_key
 * has to succeed before keep_wrapped_key takes anything, since a copy's id is compared with the
 * recorded one. Both write under the account's `key` folder, the id in `key_id` and the copies in
 * `wrapped`, and the tests look at those files directly as well as through the calls. Each test
 * builds its own Account, so nothing carries over between them.
 */
#include "store/keys.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "base/clock.h"
#include "store/root.h"
#include "support/temp_dir.h"

// g++ 12 warns falsely about string concatenation at -O3 (its bug 105329).
#pragma GCC diagnostic ignored "-Wrestrict"

using namespace ostrel;
using ostrel::test::read_text;
using ostrel::test::TempDir;
using ostrel::test::write_text;
namespace fs = std::filesystem;
using Kind = StoreError::Kind;

namespace {

const std::string kKey = "0123456789abcdef0123456789abcdef";
const std::string kOther = "fedcba9876543210fedcba9876543210";

// Member order matters: root is opened on dir's path and store comes out of root, so they are
// built in that order and destroyed in reverse.
struct Account {
    TempDir dir;
    ChunkStore root{dir.path(), false};
    std::shared_ptr<AccountStore> store = *root.open_account("ann");
    fs::path key() { return store->folder() / "key"; }
};

// The arguments are pasted in without JSON escaping, so they must not hold quotes or backslashes.
// The result ends in the two characters `"}`, which lets Refusals pad the sealed text by inserting
// at size() - 2.
std::string wrapped(const std::string& key_id, const std::string& extra = "") {
    return "{\"key_id\":\"" + key_id + "\",\"sealed\":\"" + extra + "\"}";
}

}  // namespace

TEST(RecordKey, RefusesWhatIsNotAKeyId) {
    Account a;
    // In turn: capitals, 31 characters, 33 characters, 32 characters with one that is not hex, and
    // nothing at all.
    for (const std::string& id : {std::string("0123456789ABCDEF0123456789ABCDEF"), kKey.substr(1), kKey + "0",
                                 "g" + kKey.substr(1), std::string()}) {
        SCOPED_TRACE(id);
        auto got = record_key(*a.store, id);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().kind(), Kind::BadKey);
        EXPECT_EQ(got.error().message(), id + " is not a key id: it should be 32 lowercase hex characters");
    }
    EXPECT_FALSE(fs::exists(a.key() / "key_id"));
}

TEST(RecordKey, RecordedOnceAndNeverChanged) {
    Account a;
    // The value inside the result tells a first recording (true) from a repeat of the same id
    // (false); neither is an error.
    EXPECT_EQ(*record_key(*a.store, kKey), true);
    EXPECT_EQ(read_text(a.key() / "key_id"), kKey);
    EXPECT_TRUE(fs::is_directory(a.key() / "wrapped"));
    EXPECT_EQ(*record_key(*a.store, kKey), false);
    auto other = record_key(*a.store, kOther);
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().kind(), Kind::KeyMismatch);
    // The error carries the id already recorded, not the one that was asked for.
    EXPECT_EQ(other.error().text(), kKey);
    EXPECT_EQ(recorded_key_id(*a.store), kKey);
    // No temporary file is left beside the key id.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(a.key())) names.push_back(e.path().filename().string());
    // Directory iteration has no set order, so the names are sorted before they are compared.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"key_id", "wrapped"}));
    // A later opening reads it back.
    ChunkStore again(a.dir.path(), false);
    EXPECT_EQ(recorded_key_id(**again.open_account("ann")), kKey);
}

TEST(RecordKey, KeyRecordedByAnotherProcessFirstWins) {
    for (const auto& [asked, answer] : {std::pair{kKey, true}, std::pair{kOther, false}}) {
        Account a;
        write_text(a.key() / "key_id", kKey + "\n");  // after this process opened the account
        // The open store does not notice the file by itself; it learns the id in the record_key
        // call below, whether that call succeeds or is refused.
        EXPECT_FALSE(recorded_key_id(*a.store));
        auto got = record_key(*a.store, asked);
        if (answer) {
            ASSERT_TRUE(got);
            EXPECT_FALSE(*got);
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().kind(), Kind::KeyMismatch);
            EXPECT_EQ(got.error().text(), kKey);
        }
        EXPECT_EQ(recorded_key_id(*a.store), kKey);
        // The newline written above is still there: record_key reads past it and leaves the other
        // process's file as it was.
        EXPECT_EQ(read_text(a.key() / "key_id"), kKey + "\n");
    }
}

TEST(WrappedKeys, Refusals) {
    Account a;
    auto none = keep_wrapped_key(*a.store, wrapped(kKey));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().kind(), Kind::NoKey);
    ASSERT_TRUE(record_key(*a.store, kKey));

    std::string just_over = wrapped(kKey);
    // wrapped(kKey) is 57 characters, so 4040 x's go in before the closing `"}` and make 4097, one
    // more than is taken. The body stays valid JSON, so its size is the one thing against it.
    just_over.insert(just_over.size() - 2, std::string(4097 - just_over.size(), 'x'));
    struct Case {
        std::string body;
        Kind kind;
        std::string message;
    };
    // The unfinished body is 10 characters long, hence column 10. The last body differs from kKey
    // only in the case of its letters, and here that makes it another key.
    const std::vector<Case> cases = {
        {just_over, Kind::BadKey, "a wrapped key of 4097 bytes is far larger than one ever is"},
        {"{\"key_id\":", Kind::BadKey, "a wrapped key has to be JSON: EOF while parsing a value at line 1 column 10"},
        {"[\"" + kKey + "\"]", Kind::BadKey, "a wrapped key has to say which key it holds"},
        {"{\"sealed\":\"x\"}", Kind::BadKey, "a wrapped key has to say which key it holds"},
        {"{\"key_id\":7}", Kind::BadKey, "a wrapped key has to say which key it holds"},
        {wrapped("0123456789ABCDEF0123456789ABCDEF"), Kind::KeyMismatch,
         "this account's backups are kept under another key, " + kKey},
    };
    for (const auto& c : cases) {
        // Cut short so that a failure does not print the 4097-byte body.
        SCOPED_TRACE(c.body.substr(0, 40));
        auto got = keep_wrapped_key(*a.store, c.body);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().kind(), c.kind);
        EXPECT_EQ(got.error().message(), c.message);
    }
    EXPECT_TRUE(list_wrapped_keys(*a.store)->empty());

    std::string exactly = wrapped(kKey);
    // 57 + 4039 = 4096 bytes, the largest size that is accepted.
    exactly.insert(exactly.size() - 2, std::string(4096 - exactly.size(), 'x'));
    EXPECT_TRUE(keep_wrapped_key(*a.store, exactly));
}

TEST(WrappedKeys, KeptAsSentAndListedNewestFirst) {
    Account a;
    EXPECT_TRUE(list_wrapped_keys(*a.store)->empty());  // no folder
    ASSERT_TRUE(record_key(*a.store, kKey));
    for (const char* n : {"first", "second", "third"}) ASSERT_TRUE(keep_wrapped_key(*a.store, wrapped(kKey, n)));
    write_text(a.key() / "wrapped" / "notes.txt", wrapped(kKey, "stray"));
    // By its name this would be the newest copy, but it does not parse. The listing has to leave
    // it out and still return the other three, as it leaves out notes.txt, whose content is a
    // proper copy.
    write_text(a.key() / "wrapped" / "99999999999999999999-broken.json", "{\"key_id\":");
    auto keys = list_wrapped_keys(*a.store);
    ASSERT_TRUE(keys);
    ASSERT_EQ(keys->size(), 3u);
    std::vector<std::string> order;
    for (const auto& k : *keys) order.push_back(*k.find("sealed")->as_string());
    EXPECT_EQ(order, (std::vector<std::string>{"third", "second", "first"}));

    std::vector<std::string> files;
    for (const auto& e : fs::directory_iterator(a.key() / "wrapped")) {
        std::string name = e.path().filename().string();
        if (name.find("broken") != std::string::npos || name == "notes.txt") continue;
        // 20 digits, a dash, 8 more characters and `.json` make 34.
        EXPECT_EQ(name.size(), 20 + 1 + 8 + 5) << name;
        EXPECT_EQ(name[20], '-');
        files.push_back(read_text(e.path()));
    }
    EXPECT_EQ(files.size(), 3u);
    // The file holds the very bytes that were sent, not JSON written out again.
    EXPECT_NE(std::find(files.begin(), files.end(), wrapped(kKey, "second")), files.end());
}

// The copies are ordered by the clock they were kept by, not by the order of the calls: a
// clock set back files its copy as the older one.
TEST(WrappedKeys, TheClockNamesAndOrdersTheCopies) {
    Account a;
    ASSERT_TRUE(record_key(*a.store, kKey));
    ManualClock clock(1'700'000'000);
    ASSERT_TRUE(keep_wrapped_key(*a.store, wrapped(kKey, "later"), clock));
    // The second copy is stamped 100,000,000 seconds before the first.
    clock.set(1'600'000'000);
    ASSERT_TRUE(keep_wrapped_key(*a.store, wrapped(kKey, "earlier"), clock));
    auto keys = list_wrapped_keys(*a.store);
    ASSERT_TRUE(keys);
    std::vector<std::string> order;
    for (const auto& k : *keys) order.push_back(*k.find("sealed")->as_string());
    EXPECT_EQ(order, (std::vector<std::string>{"later", "earlier"}));

    std::vector<std::string> stamps;
    for (const auto& e : fs::directory_iterator(a.key() / "wrapped"))
        stamps.push_back(e.path().filename().string().substr(0, 20));
    std::sort(stamps.begin(), stamps.end());
    // The seconds are padded with zeros to 20 digits, so sorting the names as text also sorts them
    // by time.
    EXPECT_EQ(stamps, (std::vector<std::string>{"01600000000000000000", "01700000000000000000"}));
}
