// The real ostrel-store serving on 127.0.0.1 with a temporary root, talked to with libcurl
// over TLS (HTTP/2 and HTTP/1.1) and plain HTTP: its start-up lines, the certificate made
// then reused, the stop's grace and drain, a busy port, a root it must wait for.

#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "support/certificate.h"
#include "support/held_port.h"
#include "support/temp_dir.h"

namespace ostrel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A credential entry that reads (its hash matches no password).
const std::string kSomePhc =
    "$argon2id$v=19$m=19456,t=2,p=1$c2FsdHNhbHRzYWx0c2FsdA$AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";

// The store as a child process, its standard error kept in a file.
class Store {
public:
    // Starts the program at once; the constructor returns without waiting for it to be ready.
    // Callers use address(), wait_for() or wait_exit() for that. Each store gets its own numbered
    // error file, so a second one in the same folder does not overwrite the first one's output.
    Store(const test::TempDir& dir, std::vector<std::string> extra, std::string root_name = "root",
          const std::optional<std::filesystem::path>& config = std::nullopt)
        : err_path_(dir / ("err-" + std::to_string(++count_))) {
        std::vector<std::string> args = {OSTREL_BINARY, "--root", (dir / root_name).string(), "--accounts",
                                         (dir / "accounts.json").string()};
        // The settings choice goes straight after the program name and its path after that, giving
        // for example: program, --config, file, --root and so on. The test's own arguments come
        // last.
        args.insert(args.begin() + 1, config ? "--config" : "--no-config");
        if (config) args.insert(args.begin() + 2, config->string());
        args.insert(args.end(), extra.begin(), extra.end());
        pid_ = ::fork();
        if (pid_ == 0) {
            // The file is opened in the child and put in place of standard error, where the log
            // lines and the final "Error:" text are written. Standard output is discarded.
            int fd = ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(fd, 2);
            int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 1);
            ::setenv("NO_COLOR", "1", 1);
            ::unsetenv("SPDLOG_LEVEL");
            // These pointers lead into the strings of `args`, which must stay unchanged until
            // execv. The list has to end with a null pointer. If execv fails, the child leaves
            // with 127, which wait_exit() then returns.
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
    }
    // Once a status is stored the child has been reaped, and its number may belong to another
    // process, so nothing is signalled. Otherwise the child is killed and waited for, so that its
    // port and locks are free before the next store starts.
    ~Store() {
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    // Reads the whole file each time, so two calls can differ while the store is running.
    [[nodiscard]] std::string err() const { return test::read_text(err_path_); }

    // Waits for a line holding `text`; the whole standard error so far when it comes.
    bool wait_for(const std::string& text, std::chrono::seconds limit = 30s) {
        auto end = Clock::now() + limit;
        while (Clock::now() < end) {
            if (err().find(text) != std::string::npos) return true;
            // The store may write its last lines after the search above and then exit, so the file
            // is read once more before giving up.
            if (exited()) return err().find(text) != std::string::npos;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
    // The address from "listening on {} with TLS" or "... as plain HTTP".
    std::string address() {
        // Tests listen on port 0, which lets the system pick a free port, so the real number is
        // known only from this log line. An empty string means that no address was found.
        EXPECT_TRUE(wait_for("listening on ")) << err();
        std::smatch m;
        std::string e = err();
        if (std::regex_search(e, m, std::regex("listening on (127\\.0\\.0\\.1:[0-9]+)"))) return m[1];
        return "";
    }
    void signal(int sig) { ::kill(pid_, sig); }
    [[nodiscard]] pid_t pid() const { return pid_; }
    // With WNOHANG, waitpid returns 0 while the child runs. A child can be reaped only once, so
    // the result is kept and later calls answer from it. A child ended by a signal is stored as
    // -1, which no exit status can equal.
    bool exited() {
        if (status_) return true;
        int st = 0;
        if (::waitpid(pid_, &st, WNOHANG) == pid_) status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        return status_.has_value();
    }
    // The exit status, waiting at most `limit`; none when it is still running.
    std::optional<int> wait_exit(std::chrono::seconds limit) {
        auto end = Clock::now() + limit;
        while (!exited() && Clock::now() < end) std::this_thread::sleep_for(20ms);
        // Still empty if the limit passed first, so comparing it with an expected status fails for
        // a store that hangs.
        return status_;
    }

private:
    // Shared by all stores of this test process, which keeps the names of the error files apart.
    static inline int count_ = 0;
    std::filesystem::path err_path_;
    pid_t pid_ = -1;
    // Empty until exited() has seen the child end; the destructor relies on this to know whether
    // there is still a child to reap.
    std::optional<int> status_;
};

// `status` and `version` stay 0 when no answer came, and `error` then says why. `headers` holds
// the raw lines with their line ends, which is why the tests search for "\r\n".
struct Reply {
    long status = 0;
    long version = 0;
    std::string body;
    std::string headers;
    std::string error;
};

// libcurl hands over data in pieces and treats any returned count other than the piece's size as a
// failure. The same function collects body and headers, each into its own string.
size_t append(char* data, size_t size, size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
}

// Makes one request on a fresh handle, so no connection is carried over from an earlier call. The
// default version asks for HTTP/2 over TLS; the plain HTTP tests pass HTTP/1.1.
Reply get(const std::string& url, long version = CURL_HTTP_VERSION_2TLS, bool head = false) {
    static std::once_flag once;
    // The global set-up must run once, before the first handle is made.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_ALL); });
    CURL* h = curl_easy_init();
    Reply r;
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, version);
    // NOBODY turns the request into a HEAD.
    curl_easy_setopt(h, CURLOPT_NOBODY, head ? 1L : 0L);
    // The store's certificate is signed by nobody that libcurl knows, so both checks are off here;
    // the fingerprint is compared separately.
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT, 20L);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &append);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &r.body);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &append);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &r.headers);
    CURLcode rc = curl_easy_perform(h);
    if (rc != CURLE_OK) r.error = curl_easy_strerror(rc);
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &r.status);
    curl_easy_getinfo(h, CURLINFO_HTTP_VERSION, &r.version);
    curl_easy_cleanup(h);
    return r;
}

// Gives the offset of a log line, so that two lines can be compared for order. A missing line
// fails here with the whole text, and the returned npos is larger than any real offset.
std::size_t position(const std::string& text, const std::string& part) {
    auto at = text.find(part);
    EXPECT_NE(at, std::string::npos) << part << "\n" << text;
    return at;
}

class ServeRun : public ::testing::Test {
protected:
    // Written before any store starts. Root and accounts file stay for the whole test, so a second
    // store in the same test finds what the first one left.
    void SetUp() override { test::write_text(dir / "accounts.json", R"({"credentials": []})"); }
    test::TempDir dir;
};

TEST_F(ServeRun, TlsOverBothVersionsThenTheOrderlyStop) {
    Store store(dir, {"--listen", "127.0.0.1:0", "--name", "Test Store"});
    const std::string base = "https://" + store.address();
    // address() has returned, so the "listening on" line is already written, and this copy holds
    // what was logged before it.
    std::string err = store.err();
    EXPECT_NE(err.find(" INFO ostrel_store::serve: this store is called Test Store\n"), std::string::npos) << err;
    // The root opened at the first attempt: nothing about waiting for it.
    EXPECT_EQ(err.find("the root "), std::string::npos) << err;
    EXPECT_NE(err.find(" INFO ostrel_store::serve: store at " + (dir / "root").string() +
                       " with 0 credential(s), 4 concurrent writers, 16 packs arriving at once (8192 MB of memory at "
                       "most)\n"),
              std::string::npos)
        << err;
    const auto cert = dir / "root" / "tls" / "certificate.pem";
    EXPECT_NE(err.find(" INFO ostrel_store::serve: made a certificate for this store at " + cert.string() +
                       ".  Nothing vouches for it, so a computer signing in is shown its fingerprint and asked to "
                       "confirm it.  It should read:\n"),
              std::string::npos)
        << err;
    // Worked out from the certificate file by the test itself, so the logged value is checked
    // against an independent one.
    const std::string fingerprint = test::certificate_file_fingerprint(cert);
    EXPECT_NE(err.find(" INFO ostrel_store::serve:   " + fingerprint + "\n"), std::string::npos) << fingerprint << "\n" << err;

    Reply h2 = get(base + "/v1/ping");
    EXPECT_EQ(h2.status, 200) << h2.error;
    EXPECT_EQ(h2.version, CURL_HTTP_VERSION_2_0);
    EXPECT_EQ(h2.body, "ostrel-store");
    Reply h1 = get(base + "/v1/ping", CURL_HTTP_VERSION_1_1);
    EXPECT_EQ(h1.status, 200) << h1.error;
    EXPECT_EQ(h1.version, CURL_HTTP_VERSION_1_1);

    store.signal(SIGINT);
    // The signal is handled at some later moment, so the requests below wait for the line that
    // opens the grace.
    ASSERT_TRUE(store.wait_for("for 10 seconds, then finishing what is in flight")) << store.err();
    // New connections must still be accepted during the grace, in both versions. Ordinary routes
    // answer 503, while the ping goes on answering 200. These requests have to fit into the ten
    // seconds that the line above names.
    for (long version : {CURL_HTTP_VERSION_2TLS, CURL_HTTP_VERSION_1_1}) {
        Reply away = get(base + "/v1/sets", version);
        EXPECT_EQ(away.status, 503) << away.error;
        EXPECT_EQ(away.body, "The store is stopping for a moment and will be back.  Come back in a minute.");
        EXPECT_NE(away.headers.find("retry-after: 60\r\n"), std::string::npos) << away.headers;
        EXPECT_NE(away.headers.find("x-ostrel-stopping: 1\r\n"), std::string::npos) << away.headers;
        EXPECT_EQ(get(base + "/v1/ping", version).status, 200);
    }
    // The limit leaves room for the ten seconds of grace and the drain after it. Status 0 marks a
    // stop that was asked for.
    EXPECT_EQ(store.wait_exit(40s), std::optional<int>(0)) << store.err();
    err = store.err();
    // The offsets pin the order: the stop is acknowledged, then the grace is announced, and the
    // end comes last.
    auto asked = position(err, " INFO ostrel_store::serve: stopping - finishing what is in flight\n");
    auto grace = position(err, " INFO ostrel_store::serve: stopping - telling every computer that asks to come back in a minute, "
                               "for 10 seconds, then finishing what is in flight\n");
    auto stopped = position(err, " INFO ostrel_store::serve: stopped\n");
    EXPECT_LT(asked, grace);
    EXPECT_LT(grace, stopped);
    // The 503 of the grace is a failure of the request trace.
    EXPECT_NE(err.find(" ERROR ostrel_store::serve: response failed classification=Status code: 503 Service Unavailable latency="),
              std::string::npos)
        << err;

    // Started again on the same root: the same certificate, reused.
    Store again(dir, {"--listen", "127.0.0.1:0"});
    // Called only for its wait; the address itself is not needed.
    again.address();
    EXPECT_NE(again.err().find(" INFO ostrel_store::serve: using a certificate for this store at " + cert.string()),
              std::string::npos)
        << again.err();
    EXPECT_NE(again.err().find(" INFO ostrel_store::serve:   " + fingerprint + "\n"), std::string::npos);
    // This start was given no --name, so the line with the name must be missing.
    EXPECT_EQ(again.err().find("this store is called"), std::string::npos);

    // The fingerprint subcommand names the same one.
    std::string cmd = std::string(OSTREL_BINARY) + " --no-config --root '" + (dir / "root").string() +
                      "' --accounts '" + (dir / "accounts.json").string() + "' fingerprint 2>/dev/null";
    // The second store is still serving this root, so the subcommand must work beside it.
    FILE* p = ::popen(cmd.c_str(), "r");
    char line[200] = {};
    ASSERT_TRUE(p && std::fgets(line, sizeof line, p));
    // pclose returns the command's wait status, which is 0 only after a normal exit with status 0.
    EXPECT_EQ(::pclose(p), 0);
    EXPECT_EQ(std::string(line), fingerprint + "\n");
}

TEST_F(ServeRun, PlainHttpAndTheAccountsFileReloaded) {
    // A value of 0 for the writers means no limit of its own for one account, which the log puts
    // as "all of the 4 writers".
    Store store(dir, {"--listen", "127.0.0.1:0", "--plain-http", "--writers-per-account", "0", "--packs-per-minute",
                      "120"});
    const std::string address = store.address();
    std::string err = store.err();
    EXPECT_NE(err.find(" WARN ostrel_store::serve: listening on " + address + " as plain HTTP, without TLS\n"), std::string::npos)
        << err;
    EXPECT_NE(err.find(" INFO ostrel_store::serve: one account may hold all of the 4 writers and land 120 packs a minute\n"),
              std::string::npos)
        << err;
    // Without TLS no certificate is needed, so none is mentioned and no tls folder appears in the
    // root.
    EXPECT_EQ(err.find("certificate"), std::string::npos) << err;
    EXPECT_FALSE(std::filesystem::exists(dir / "root" / "tls"));
    Reply ping = get("http://" + address + "/v1/ping", CURL_HTTP_VERSION_1_1);
    EXPECT_EQ(ping.status, 200) << ping.error;
    EXPECT_EQ(ping.body, "ostrel-store");
    EXPECT_TRUE(std::regex_search(ping.headers, std::regex("\r\ndate: [A-Z][a-z]{2}, \\d\\d [A-Z][a-z]{2} \\d{4} ")))
        << ping.headers;
    // HEAD of a GET route: the GET's head, no body.
    Reply head = get("http://" + address + "/v1/ping", CURL_HTTP_VERSION_1_1, true);
    EXPECT_EQ(head.status, 200) << head.error;
    EXPECT_EQ(head.body, "");
    // "ostrel-store" is 12 bytes long; the HEAD answer has to state that length although it sends
    // no body.
    EXPECT_NE(head.headers.find("content-length: 12\r\n"), std::string::npos) << head.headers;

    // The store keeps running and is not signalled; it has to notice the changed file by itself
    // within the ten seconds allowed below.
    test::write_text(dir / "accounts.json",
                     R"({"credentials": [{"account": "alice", "password_phc": ")" + kSomePhc + R"("}]})");
    EXPECT_TRUE(store.wait_for(" INFO ostrel_store::serve: " + (dir / "accounts.json").string() +
                                   " changed, and 1 credential(s) now apply\n",
                               10s))
        << store.err();
    // This is valid JSON, but the account is a number and there is no password, so it cannot be
    // read as a credential. The one loaded before must stay in force.
    test::write_text(dir / "accounts.json", R"({"credentials": [{"account": 7}]})");
    EXPECT_TRUE(store.wait_for(" WARN ostrel_store::serve: " + (dir / "accounts.json").string() +
                                   " changed and could not be read, so the credentials already loaded still apply: ",
                               10s))
        << store.err();

    // SIGTERM raises the same stop as Ctrl-C.
    store.signal(SIGTERM);
    // Only the first line of the stop is waited for; the destructor then ends the store without
    // sitting through the grace.
    EXPECT_TRUE(store.wait_for(" INFO ostrel_store::serve: stopping - finishing what is in flight\n")) << store.err();
}

TEST_F(ServeRun, ABusyPortEndsTheRunAfterTheReport) {
    // Keeps the port taken for the whole test, so the store's own attempt to listen on it must
    // fail.
    test::HeldPort held;
    const std::string address = held.address;

    Store store(dir, {"--listen", address, "--plain-http"});
    EXPECT_EQ(store.wait_exit(20s), std::optional<int>(1)) << store.err();
    std::string err = store.err();
    auto report = position(err, " INFO ostrel_store::serve: store at ");
    auto refused = position(err, "Error: listening on " + address);
    // The root is opened and reported before the port is tried, so the report comes first even in
    // a run that fails.
    EXPECT_LT(report, refused);
}

// A settings page that cannot listen ends the run before anything else is opened; the save
// of admin.listen on the page is what keeps such an address out of the file.
TEST_F(ServeRun, ASettingsPageThatCannotListenEndsTheRun) {
    test::HeldPort held;
    const std::string page = held.address;
    const auto conf = dir / "ostrel-store.conf";
    test::write_text(conf, "[admin]\nlisten = \"" + page + "\"\n");

    Store store(dir, {"--listen", "127.0.0.1:0", "--plain-http"}, "root", conf);
    EXPECT_EQ(store.wait_exit(20s), std::optional<int>(1)) << store.err();
    const std::string err = store.err();
    EXPECT_NE(err.find("Error: listening for the settings page on " + page + "\n"), std::string::npos) << err;
    // The line about the root is missing, which shows that the settings page is tried before the
    // root is reported.
    EXPECT_EQ(err.find("ostrel_store::serve: store at "), std::string::npos) << err;
}

TEST_F(ServeRun, WaitsForARootItCannotMakeAndStopsWhileWaiting) {
    test::write_text(dir / "file", "not a folder");
    // The root would lie beneath a regular file, so it cannot be created however often the store
    // tries.
    Store store(dir, {"--listen", "127.0.0.1:0"}, "file/root");
    ASSERT_TRUE(store.wait_for(" WARN ostrel_store::serve: the root " + (dir / "file" / "root").string() + " cannot be reached (")) <<
        store.err();
    // Its own certificate would be kept on that root, so no port is opened, and the log says so.
    EXPECT_NE(store.err().find(".  Waiting for it rather than giving up; the store's own certificate is kept there, "
                               "so computers cannot connect until it is back, and try again on their own.\n"),
              std::string::npos);
    store.signal(SIGINT);
    // Being stopped while waiting is an orderly end, so the status is 0 and not 1.
    EXPECT_EQ(store.wait_exit(30s), std::optional<int>(0)) << store.err();
    std::string err = store.err();
    EXPECT_NE(err.find(" INFO ostrel_store::serve: asked to stop while waiting for the root\n"), std::string::npos) << err;
    EXPECT_EQ(err.find("listening on"), std::string::npos) << err;
    // The store never began to serve, so neither the address nor the closing line of a normal stop
    // may appear.
    EXPECT_EQ(err.find("stopped"), std::string::npos) << err;
}

// A root on a disk that is later not mounted (the mount point left empty) is waited for with
// a word on why, and never made again as a new, empty store; the record of it is kept off
// that disk, in the state folder of a store started without a settings file.
TEST_F(ServeRun, AnUnpluggedDiskIsWaitedForAndNeverMadeAgain) {
    const std::filesystem::path mount = dir / "mnt";
    {
        Store first(dir, {"--listen", "127.0.0.1:0", "--plain-http"}, "mnt");
        // An address shows that the store came up and so made its root. Leaving the block kills
        // it, which frees the folder for what follows.
        ASSERT_FALSE(first.address().empty()) << first.err();
    }
    // STATE_DIRECTORY must be set for the test run; the child inherits it, so both look in the
    // same place.
    ASSERT_TRUE(std::filesystem::exists(std::filesystem::path(std::getenv("STATE_DIRECTORY")) / "made-roots.json"));
    EXPECT_FALSE(std::filesystem::exists(dir / "made-roots.json"));
    // Removing the folder and making it again empty gives what an unmounted disk leaves behind: a
    // mount point with nothing in it.
    std::filesystem::remove_all(mount);
    std::filesystem::create_directories(mount);
    Store again(dir, {"--listen", "127.0.0.1:0", "--plain-http"}, "mnt");
    ASSERT_TRUE(again.wait_for(" WARN ostrel_store::serve: the root " + mount.string() + " cannot be reached (the root " +
                               mount.string() + " holds no store, though one was made there on "))
        << again.err();
    EXPECT_NE(again.err().find(": is its disk mounted?)."), std::string::npos) << again.err();
    // Checked while the store waits and again after it has stopped, so neither the waiting nor the
    // stop may write into the mount point.
    EXPECT_TRUE(std::filesystem::is_empty(mount));
    again.signal(SIGINT);
    EXPECT_EQ(again.wait_exit(30s), std::optional<int>(0)) << again.err();
    EXPECT_TRUE(std::filesystem::is_empty(mount));
}

// A clean stop closes the databases: each .db is whole on its own, with no -wal beside it.
TEST_F(ServeRun, ACleanStopLeavesNoWriteAheadLog) {
    // Adding an account first puts real data into the root before the store opens it. The command
    // must succeed, or the checks below would prove little.
    ASSERT_EQ(std::system((std::string(OSTREL_BINARY) + " --no-config --root " + (dir / "root").string() +
                           " --accounts " + (dir / "accounts.json").string() +
                           " accounts add ann --password ann-password >/dev/null 2>&1")
                              .c_str()),
              0);
    Store store(dir, {"--listen", "127.0.0.1:0", "--plain-http"});
    ASSERT_FALSE(store.address().empty()) << store.err();
    // The log file must exist while the store runs, otherwise its absence after the stop would
    // show nothing.
    EXPECT_TRUE(std::filesystem::exists(dir / "root" / "devices.db-wal"));
    store.signal(SIGINT);
    EXPECT_EQ(store.wait_exit(60s), std::optional<int>(0)) << store.err();
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir / "root")) {
        EXPECT_FALSE(e.path().string().ends_with("-wal")) << e.path();
    }
    // With the log gone, the size shows that the data is in the database file itself.
    EXPECT_GT(std::filesystem::file_size(dir / "root" / "devices.db"), 4096u);
}

// A second store on a root another one serves is refused, naming the other's process; the
// lock goes with the first store however it ends, so a store started after it serves.
TEST_F(ServeRun, OneStoreToARoot) {
    const std::string root = (dir / "root").string();
    {
        Store first(dir, {"--listen", "127.0.0.1:0", "--plain-http"});
        ASSERT_FALSE(first.address().empty()) << first.err();
        // Uses the same root but asks for its own free port, so only the root can be the reason
        // for the refusal.
        Store second(dir, {"--listen", "127.0.0.1:0", "--plain-http"});
        EXPECT_EQ(second.wait_exit(20s), std::optional<int>(1)) << second.err();
        EXPECT_TRUE(second.err().ends_with("Error: another store is serving " + root + " already, as process " +
                                           std::to_string(first.pid()) +
                                           ".  Stop it first, or start this one with another root.\n"))
            << second.err();
        EXPECT_EQ(second.err().find("listening on"), std::string::npos);
        // The refused store must not disturb the one that is serving.
        EXPECT_FALSE(first.exited());
    }  // killed
    // The first store was ended by SIGKILL and had no chance to clean up, so the lock must go with
    // the process and not depend on an orderly stop.
    Store third(dir, {"--listen", "127.0.0.1:0", "--plain-http"});
    EXPECT_FALSE(third.address().empty()) << third.err();
}

TEST_F(ServeRun, StartUpRefusals) {
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    // A named pair whose key file holds two keys: read only once the listener is bound.
    const auto cert = dir / "named.pem", key = dir / "named-key.pem", two_keys = dir / "two-keys.pem";
    test::make_certificate_pair(cert, key);
    // The same key written twice is enough: the file exists, so it gets past the check for missing
    // files and fails only when it is read.
    test::write_text(two_keys, test::read_text(key) + test::read_text(key));
    const std::vector<Case> cases = {
        {{"--tls-cert", (dir / "nope.pem").string(), "--tls-key", (dir / "key.pem").string()},
         "Error: the certificate " + (dir / "nope.pem").string() +
             " is not there.  Name one that is, or leave tls cert and key out of the settings and the store makes "
             "its own certificate under " +
             (dir / "root" / "tls").string() + ".\n"},
        {{"--tls-cert", cert.string(), "--tls-key", two_keys.string()},
         "Error: reading the certificate " + cert.string() + " and key " + two_keys.string() +
             "\n\nCaused by:\n    private key format not supported\n"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"--listen", "127.0.0.1:0"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Store store(dir, args);
        EXPECT_EQ(store.wait_exit(20s), std::optional<int>(1)) << store.err();
        // Compares only the end of the output, because the log lines before it depend on how far
        // each start got.
        EXPECT_TRUE(store.err().ends_with(c.err)) << store.err();
    }
}

}  // namespace
}  // namespace ostrel
