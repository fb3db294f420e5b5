// A move of the real program's data between two folders of one disk while two computers
// upload packs and post runs without pause, retrying when told the store is closed for the
// move. The store stops at the end of the move; started again, it serves from the new place,
// where every acknowledged chunk and run reads back and a verification is clean.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <random>
#include <regex>
#include <thread>

#include "crypto/password.h"
#include "mail_smtp_peer.h"
#include "records/move.h"
#include "support/account.h"
#include "support/road.h"
#include "support/temp_dir.h"
#include "support/uploader.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;
using road::Client;
using road::Reply;
using namespace std::chrono_literals;

// The uploads and the reads after the restart must name the same key, which the requests carry in
// x-ostrel-key-id.
const std::string kKey = "0123456789abcdef0123456789abcdef";

using road::ConfiguredStore;

// What the store has confirmed, gathered by both uploader threads to be compared with what it
// serves after the move. The lock guards all the fields while the threads run; the test reads them
// without it only after joining them.
struct Acknowledged {
    std::mutex lock;
    std::map<std::string, std::string> chunks;
    // Keyed by the uploader's number and the run's stamp; the number later picks both the
    // credential and the set, docs-0 or docs-1, to read the run from.
    std::map<std::pair<std::size_t, std::string>, std::string> runs;
    std::uint64_t closed_answers = 0;
};


// One request, retried while the store answers that it is closed for the move; none once it
// has gone away.
std::optional<Reply> call_through_the_move(Client& c, Acknowledged& ack, const std::string& method,
                                           const std::string& path, const std::string& body,
                                           const std::vector<std::string>& extra = {}) {
    // There is no limit on the retries: the loop ends when the store gives another answer, stops
    // or can no longer be reached.
    for (;;) {
        Reply r = c.call(method, path, body, extra);
        if (!r.error.empty() || r.status == 0) return std::nullopt;
        // A 503 has two meanings, told apart by this header: with it the store is closed for the
        // move and will answer again, without it the store is stopping.
        if (r.status == 503 && r.header("x-ostrel-maintenance") == "1") {
            {
                // The lock is held in a block of its own so that it is released before the sleep
                // and the other uploader is not held up.
                std::lock_guard held(ack.lock);
                ++ack.closed_answers;
            }
            std::this_thread::sleep_for(20ms);
            continue;
        }
        if (r.status == 503) return std::nullopt;  // stopping
        return r;
    }
}

// One computer's uploads until the store has gone, waiting out the move's closed answers.
void upload_until_gone(const std::string& base, std::size_t me, const std::string& credential, std::uint64_t seed,
                       std::atomic<std::uint64_t>& runs_made, Acknowledged& ack) {
    test::Uploads uploads;
    // The shared uploader sends its requests through this hook, so the waiting applies to each of
    // them without the uploader knowing of the move.
    uploads.send = [&](Client& c, const std::string& method, const std::string& path, const std::string& body,
                       const std::vector<std::string>& extra) {
        return call_through_the_move(c, ack, method, path, body, extra);
    };
    uploads.packed = [&](const std::vector<std::string>& pack) {
        std::lock_guard held(ack.lock);
        // The key is the hash of the bytes, so a chunk sent by both computers is stored once, and
        // emplace keeping the first copy loses nothing.
        for (const auto& chunk : pack) ack.chunks.emplace(crypto::sha256_hex(chunk), chunk);
    };
    uploads.kept = [&](const std::string& stamp, const std::string& run, const std::vector<std::string>&) {
        std::lock_guard held(ack.lock);
        // Assignment, not emplace: should the same stamp come again, the latest body is the one
        // expected back.
        ack.runs[{me, stamp}] = run;
    };
    test::upload_until_gone(base, CURL_HTTP_VERSION_1_1, me, credential, kKey, seed, runs_made, uploads);
}

// Puts a path in single quotes for the settings file. Nothing is escaped, so the path must not
// contain a single quote itself.
std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

TEST(MoveWhileServing, NothingAcknowledgedIsLostAndTheStoreServesFromTheNewPlace) {
    test::TempDir dir;
    const std::string binary = OSTREL_BINARY;
    const fs::path old_root = dir / "old";
    const fs::path new_root = dir / "new";
    const fs::path conf = dir / "ostrel-store.conf";
    auto phc = crypto::hash_password("correct horse");
    ASSERT_TRUE(phc);
    // The store that finishes the move mails its notification to the operator.
    test::SmtpPeer mail(test::SmtpPeer::Mode::plain);
    // Port 0 lets the system choose free ports, so the real addresses have to be read from what
    // the store prints.
    test::write_text(conf, "[store]\nroot = " + quoted(old_root) + "\naccounts = " + quoted(dir / "accounts.json") +
                               "\nlisten = '127.0.0.1:0'\n\n[admin]\nlisten = '127.0.0.1:0'\nuser = 'admin'\n"
                               "password_phc = '" + *phc + "'\n\n[mail]\nsmtp = '" + mail.server() +
                               "'\nsecurity = 'none'\noperator = 'ops@example.com'\n");
    // The account is added by a separate run of the program, which ends before the store is
    // started on the same settings.
    ASSERT_EQ(road::run_command(binary, {"--config", conf.string(), "accounts", "add", "ann", "--password", "ann-password"}), 0);

    // Declared outside the block of the first store because the threads hold references to these,
    // and the second store is checked against them.
    Acknowledged ack;
    std::atomic<std::uint64_t> runs_made{0};
    std::vector<std::string> credentials;
    {
        ConfiguredStore store(binary, conf, dir / "err-1");
        const std::string listen = store.wait_for("listening on ");
        const std::string admin = store.wait_for("settings page on http://");
        ASSERT_FALSE(listen.empty()) << store.err();
        ASSERT_FALSE(admin.empty()) << store.err();
        const std::string base = "https://" + listen;
        {
            Client c(base, CURL_HTTP_VERSION_1_1);
            auto two = test::enrol_two_with_key(c, kKey);
            for (const auto& credential : two.credentials) ASSERT_EQ(credential.size(), 36u) << store.err();
            credentials = two.credentials;
            ASSERT_EQ(two.key.status, 200) << two.key.body;
        }
        std::vector<std::thread> uploaders;
        // std::thread copies its arguments, so the shared counter and record are passed with
        // std::ref. Seeds 7 and 8 give the two computers different data.
        for (std::size_t i = 0; i < credentials.size(); ++i)
            uploaders.emplace_back(upload_until_gone, base, i, credentials[i], 7 + i, std::ref(runs_made), std::ref(ack));
        // Lets uploads get going, so that the move has existing data to carry over as well as data
        // arriving during it.
        std::this_thread::sleep_for(1500ms);

        // The move, asked for on the settings page.
        Client site("http://" + admin, CURL_HTTP_VERSION_1_1);
        const std::string origin = "origin: http://" + admin;
        // The password goes in as form data, where the plus sign stands for the space in "correct
        // horse".
        const std::string cookie = road::sign_in_to_page(site, origin, "correct+horse");
        ASSERT_FALSE(cookie.empty()) << store.err();
        Reply started = site.call("POST", "/maintenance/move/start", "target=" + new_root.string(),
                                  {origin, cookie, "content-type: application/x-www-form-urlencoded"});
        ASSERT_EQ(started.status, 303);
        EXPECT_EQ(started.header("location"), "/maintenance/move");
        Reply page = site.call("GET", "/maintenance/move", std::nullopt, {cookie});
        // A small move may be over, and the store gone, before this page is fetched, so a failed
        // request is accepted as well as a page showing the progress.
        EXPECT_TRUE(page.body.find("<h3 id=\"progress\">Under way</h3>") != std::string::npos ||
                    !page.error.empty() || page.status == 0)
            << page.body.substr(0, 2000);

        // Switched: the store stops, to be started again from the new place.
        const int ended = store.wait_exit(120s);
        EXPECT_EQ(ended, 3) << store.err();
        // After a timeout the store might go on answering, and uploaders that stop only when it is
        // gone would make the joins below wait for ever.
        if (ended == -1) store.kill();  // the uploaders end with the store
        // From here on no other thread touches ack, which is why it is read below without its
        // lock.
        for (auto& t : uploaders) t.join();
        const std::string err = store.err();
        EXPECT_NE(err.find("the data is at " + new_root.string() + " and the settings file names it"), std::string::npos)
            << err;
        // The log names who asked for the restart: the move, not the page's button.
        EXPECT_NE(err.find("the move of the data, to serve from its new place, asked for the store to be started again"),
                  std::string::npos)
            << err;
        EXPECT_EQ(err.find("the settings page asked"), std::string::npos) << err;
    }
    auto record = read_move_record(road::file_text(dir / "move.json"));
    ASSERT_TRUE(record) << record.error();
    // The data and the settings file have been switched, but the move is not yet done: that takes
    // the next start, from the new place.
    EXPECT_EQ(record->state, MoveState::switching);
    // The line is looked for in double quotes, while the test wrote it in single ones, so a match
    // shows that the store rewrote it.
    EXPECT_NE(road::file_text(conf).find("root = \"" + new_root.string() + "\""), std::string::npos)
        << road::file_text(conf);
    // Guards the comparison below, which would find nothing lost if no run had been acknowledged.
    EXPECT_GT(ack.runs.size(), 0u);
    std::printf("move while serving: %zu chunks and %zu runs acknowledged, %llu answers said closed for the move\n",
                ack.chunks.size(), ack.runs.size(), static_cast<unsigned long long>(ack.closed_answers));

    {
        // The second start uses the same settings file, now naming the new root, and an output
        // file of its own, so that its messages are not mixed with those of the first.
        ConfiguredStore store(binary, conf, dir / "err-2");
        const std::string listen = store.wait_for("listening on ");
        ASSERT_FALSE(listen.empty()) << store.err();
        Client c("https://" + listen, CURL_HTTP_VERSION_1_1);
        // The authorization line has to stay first, because the loop over the runs replaces
        // headers[0].
        c.headers = {"authorization: Bearer " + credentials[0], "x-ostrel-version: 1.0.19", "x-ostrel-key-id: " + kKey};
        std::size_t lost = 0;
        // All chunks are read with the first computer's credential, those the second one uploaded
        // included, so they must be readable across the two computers.
        for (const auto& [hash, bytes] : ack.chunks) {
            Reply got = c.get("/v1/chunks/" + hash);
            // Losses are counted rather than asserted one by one, so a failure gives one total
            // instead of a message for each chunk. A wrong body counts as lost just like a missing
            // one.
            if (got.status != 200 || got.body != bytes) ++lost;
        }
        for (const auto& [key, body] : ack.runs) {
            // Runs, unlike chunks, are read with the credential of the computer that made them,
            // from that computer's own set.
            c.headers[0] = "authorization: Bearer " + credentials[key.first];
            Reply got = c.get("/v1/sets/docs-" + std::to_string(key.first) + "/snapshots/" + key.second);
            if (got.status != 200 || got.body != body) ++lost;
        }
        EXPECT_EQ(lost, 0u) << "of " << ack.chunks.size() << " chunks and " << ack.runs.size() << " runs";
        EXPECT_NE(store.err().find("The store's data was moved from " + old_root.string()), std::string::npos)
            << store.err();
        bool mailed = false;
        // Other messages may arrive first, so each round looks through all that were received and,
        // if the right one is missing, waits for one more than there are now. The search gives up
        // after about 20 s.
        for (auto deadline = std::chrono::steady_clock::now() + 20s; !mailed && std::chrono::steady_clock::now() < deadline;) {
            if (!mail.wait_for(1, 1s)) continue;
            for (const auto& m : mail.received())
                if (m.data.find("The store's data was moved from") != std::string::npos) mailed = true;
            if (!mailed) mail.wait_for(mail.received().size() + 1, 1s);
        }
        EXPECT_TRUE(mailed) << store.err();
    }
    // Read again because the second start has changed the record from switching to done.
    record = read_move_record(road::file_text(dir / "move.json"));
    ASSERT_TRUE(record);
    EXPECT_EQ(record->state, MoveState::done);
    EXPECT_TRUE(record->linked);
    EXPECT_TRUE(record->said.ends_with("The old copy is kept at " + old_root.string() +
                                       " until it is removed from the Maintenance page."))
        << record->said;
    ASSERT_TRUE(record->leftover);
    EXPECT_EQ(record->leftover->kind, LeftoverKind::old);
    const std::string moved = road::file_text(old_root / "MOVED.txt");
    // The note left in the old folder has Windows line ends and gives the new path on a line of
    // its own.
    EXPECT_NE(moved.find(", when the store moved to\r\n" + new_root.string() + "\r\n\r\n"), std::string::npos) << moved;
    // The marker of a move under way must not remain in a root that is being served.
    EXPECT_FALSE(fs::exists(new_root / "ostrel-move.json"));
    struct stat key {};
    ASSERT_EQ(::stat((new_root / "tls" / "key.pem").c_str(), &key), 0);
    // The TLS key must arrive readable and writable by its owner alone; the mask leaves only the
    // permission bits to compare.
    EXPECT_EQ(key.st_mode & 0777, 0600u);
    // Packs were linked, not copied: one file under two names.
    std::size_t linked = 0;
    for (auto it = fs::recursive_directory_iterator(new_root / "accounts"); it != fs::recursive_directory_iterator();
         ++it) {
        if (it->path().extension() != ".pack") continue;
        struct stat st {};
        ::stat(it->path().c_str(), &st);
        // A hard link adds a name to the same file, so a pack present in both the old and the new
        // root has a link count of 2. A copied pack would have 1.
        if (st.st_nlink == 2) ++linked;
    }
    EXPECT_GT(linked, 0u);
    // Run once the second store's block has ended, as a separate process that finds the new root
    // through the settings file; exit code 0 is required.
    EXPECT_EQ(road::run_command(binary, {"--config", conf.string(), "verify"}), 0);
}

}  // namespace
}  // namespace ostrel
