// Answers given before a body was read, as clients that send their whole body before they read
// see them: Debian's Python urllib3 and requests against the real program over TLS, for each
// early refusal of a pack or a long record, with bodies up to 256 MiB; and a sender that never
// stops, whose dropped bytes hold no budget while it is drained and which is cut at the limit.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/road.h"
#include "support/temp_dir.h"

namespace ostrel {
namespace {

using namespace std::chrono_literals;

const std::string kScript = std::string(OSTREL_TEST_DATA) + "/../clients/early_answer.py";

std::string quoted(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') out.append("'\\''");
        else out.push_back(c);
    }
    out.push_back('\'');
    return out;
}

// Debian's own Python, with the packages scripts/setup installs, whatever else is on PATH.
std::string python_command(const std::vector<std::string>& args) {
    std::string cmd = "/usr/bin/python3 " + quoted(kScript);
    for (const auto& a : args) {
        cmd.push_back(' ');
        cmd.append(quoted(a));
    }
    return cmd;
}

// What the script printed.
std::string run_python(const std::vector<std::string>& args) {
    std::string out;
    FILE* p = ::popen((python_command(args) + " 2>&1").c_str(), "r");
    if (!p) return "error: could not start python";
    char buf[4096];
    while (auto n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
    return out;
}

// A connection that sends half a pack and holds the uploads place until it is let go.
class HeldUpload {
public:
    HeldUpload(const std::string& url, const std::vector<std::string>& headers) {
        std::vector<std::string> args = {"hold", url, std::to_string(8 << 20)};
        args.insert(args.end(), headers.begin(), headers.end());
        pipe_ = ::popen((python_command(args) + " >/dev/null").c_str(), "w");
    }
    ~HeldUpload() {
        if (pipe_) ::pclose(pipe_);
    }

private:
    FILE* pipe_ = nullptr;
};

struct Store {
    test::TempDir dir;
    std::unique_ptr<road::StoreProcess> process;
    std::string base;
    // Each account's one computer: what it sends with every request.
    std::map<std::string, std::vector<std::string>> computers;

    explicit Store(std::vector<std::string> extra) {
        std::string list;
        for (const char* account : {"a", "b", "c"}) {
            if (!list.empty()) list.push_back(',');
            list.append("{\"account\": \"").append(account).append("\", \"token_sha256\": \"");
            list.append(crypto::sha256_hex(std::string("tok-") + account)).append("\"}");
        }
        std::ofstream(dir.path() / "accounts.json") << "{\"credentials\": [" + list + "]}";
        process = std::make_unique<road::StoreProcess>(OSTREL_BINARY, dir.path(), std::move(extra));
        base = process->wait_listening();
        if (base.empty()) return;
        road::Client c(base, CURL_HTTP_VERSION_1_1);
        for (const char* account : {"a", "b", "c"}) {
            auto credential = road::enrol(c, account, std::string("tok-") + account, "desk").second;
            computers[account] = {"authorization: Bearer " + credential, "x-ostrel-version: 1.0.19"};
        }
    }
};

TEST(EarlyAnswers, ClientsThatSendTheWholeBodyFirstSeeEveryEarlyRefusal) {
    Store store({"--max-pack-mb", "64", "--uploads", "1", "--packs-per-minute", "2"});
    ASSERT_FALSE(store.base.empty()) << store.process->err();
    const std::string packs = store.base + "/v1/packs";
    const std::string octets = "content-type: application/octet-stream";
    auto with = [](std::vector<std::string> h, const std::string& more) {
        h.push_back(more);
        return h;
    };
    struct Case {
        std::string what;
        std::string url;
        std::vector<std::string> headers;
        std::uint64_t size;
        int want;
    };
    auto check = [&](const Case& k) {
        for (const char* client : {"urllib3", "requests"}) {
            SCOPED_TRACE(k.what + " with " + client);
            std::vector<std::string> args = {"post", client, k.url, std::to_string(k.size)};
            args.insert(args.end(), k.headers.begin(), k.headers.end());
            const std::string got = run_python(args);
            EXPECT_TRUE(got.starts_with(std::to_string(k.want) + "\n")) << got;
            EXPECT_GT(got.size(), 5u) << "an answer without its text: " << got;
        }
    };

    const Case refusals[] = {
        {"a stale credential on a 32 MiB pack", packs,
         {"authorization: Bearer 00000000-0000-0000-0000-000000000000", "x-ostrel-version: 1.0.19", octets},
         32u << 20, 401},
        {"a 256 MiB pack over max_pack_mb", packs, with(store.computers["c"], octets), 256u << 20, 413},
        {"a 40 MiB list of chunks, over its account's share", store.base + "/v1/chunks/missing",
         with(store.computers["c"], "content-type: application/json"), 40u << 20, 413},
    };
    for (const auto& k : refusals) check(k);

    // 429: the account stored its two packs of the minute.
    road::Client a(store.base, CURL_HTTP_VERSION_1_1);
    a.headers = store.computers["a"];
    for (int i = 0; i < 2; ++i) {
        auto r = a.call("POST", "/v1/packs", test::pack_body({"pack " + std::to_string(i)}), {octets});
        ASSERT_EQ(r.status, 200) << r.body;
    }
    check({"a third pack in the minute", packs, with(store.computers["a"], octets), 32u << 20, 429});

    // 503: the one uploads place is held by another account's pack whose body stopped halfway.
    HeldUpload held(packs, with(store.computers["b"], octets));
    road::Client probe(store.base, CURL_HTTP_VERSION_1_1);
    probe.headers = store.computers["c"];
    ASSERT_TRUE(road::wait_until(
        [&] { return probe.call("POST", "/v1/packs", std::string("not a pack"), {octets}).status == 503; }, 20s));
    check({"a pack while the uploads place is taken", packs, with(store.computers["c"], octets), 32u << 20, 503});
}

// A sender that never stops after its refusal is drained for 30 s and then cut; what it sent
// meanwhile, dropped, is no part of what its address may hold: the address's own small
// bodies are taken all the while.
TEST(EarlyAnswers, ASenderThatNeverStopsIsCutAtTheLimitAndItsDroppedBytesHoldNoBudget) {
    Store store({});
    ASSERT_FALSE(store.base.empty()) << store.process->err();
    std::string flooded;
    std::thread flood([&] {
        flooded = run_python({"flood", store.base + "/v1/packs", std::to_string(1ull << 30), "60",
                              "authorization: Bearer 00000000-0000-0000-0000-000000000000",
                              "x-ostrel-version: 1.0.19"});
    });
    const auto began = std::chrono::steady_clock::now();
    road::Client c(store.base, CURL_HTTP_VERSION_1_1);
    int tries = 0, taken = 0;
    // From 15 s on the flood has sent more than any sender's share (8 MiB) and the account's.
    while (std::chrono::steady_clock::now() - began < 25s) {
        std::this_thread::sleep_for(1s);
        if (std::chrono::steady_clock::now() - began < 15s) continue;
        ++tries;
        if (!road::enrol(c, "c", "tok-c", "desk " + std::to_string(tries)).second.empty()) ++taken;
    }
    flood.join();
    EXPECT_EQ(taken, tries) << flooded;
    double cut_after = 0;
    ASSERT_EQ(std::sscanf(flooded.c_str(), "cut after %lf s", &cut_after), 1) << flooded;
    EXPECT_GE(cut_after, 29.0) << flooded;
    EXPECT_LE(cut_after, 35.0) << flooded;  // the sender notices at its next send, on a loaded machine later
}

}  // namespace
}  // namespace ostrel
