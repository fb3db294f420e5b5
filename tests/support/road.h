#pragma once
// The store as a backup client meets it: the real program started on 127.0.0.1 with its own
// certificate, and a libcurl client that enrols, uploads packs, posts runs and reads back,
// over HTTP/2 or HTTP/1.1. Shared by the end-to-end tests and the benchmarks.

#include <curl/curl.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "crypto/crypto.h"
#include "packs.h"

namespace ostrel::road {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline std::string file_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The store as a child process, its standard error kept in a file.
class StoreProcess {
public:
    // `in_child` runs in the new process before the program starts (entering a namespace of
    // its own, say); it ends the process itself when it cannot.
    StoreProcess(const std::string& binary, const fs::path& dir, std::vector<std::string> extra,
                 const std::function<void()>& in_child = {})
        : err_path_(dir / ("store-err-" + std::to_string(++count_))) {
        std::vector<std::string> args = {binary,   "--no-config", "--root", (dir / "root").string(), "--accounts",
                                         (dir / "accounts.json").string(), "--listen", "127.0.0.1:0"};
        args.insert(args.end(), extra.begin(), extra.end());
        pid_ = ::fork();
        if (pid_ == 0) {
            int fd = ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(fd, 2);
            int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 1);
            ::setenv("NO_COLOR", "1", 1);
            ::unsetenv("SPDLOG_LEVEL");
            if (in_child) in_child();
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
    }
    StoreProcess(const StoreProcess&) = delete;
    StoreProcess& operator=(const StoreProcess&) = delete;
    ~StoreProcess() { kill(); }

    [[nodiscard]] pid_t pid() const { return pid_; }
    [[nodiscard]] std::string err() const { return file_text(err_path_); }

    // "https://127.0.0.1:port" once the store says it listens; empty when it never does.
    std::string wait_listening(std::chrono::seconds limit = 30s) {
        auto end = std::chrono::steady_clock::now() + limit;
        static const std::regex listening("listening on (127\\.0\\.0\\.1:[0-9]+)");
        while (std::chrono::steady_clock::now() < end) {
            std::smatch m;
            std::string e = err();
            if (std::regex_search(e, m, listening)) return "https://" + m[1].str();
            int st = 0;
            if (::waitpid(pid_, &st, WNOHANG) == pid_) {
                pid_ = -1;
                return "";
            }
            std::this_thread::sleep_for(20ms);
        }
        return "";
    }
    // Sends `sig` and waits at most `limit` for the end: its exit status, or none when it is
    // still running then (it is killed with the object).
    std::optional<int> stop(int sig, std::chrono::seconds limit = 30s) {
        if (pid_ <= 0) return std::nullopt;
        ::kill(pid_, sig);
        auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            int st = 0;
            if (::waitpid(pid_, &st, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
            }
            std::this_thread::sleep_for(20ms);
        }
        return std::nullopt;
    }
    // Stops it at once; its data is on disk as every answer left it.
    void kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    // The store's peak resident memory so far, in bytes (VmHWM), 0 when unknown.
    [[nodiscard]] std::uint64_t peak_rss() const {
        std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
        std::string line;
        while (std::getline(in, line))
            if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
        return 0;
    }

private:
    static inline int count_ = 0;
    fs::path err_path_;
    pid_t pid_ = -1;
};

// Polls `done` every 200 ms until it answers true, at most `limit`: whether it did.
template <class F>
bool wait_until(F done, std::chrono::seconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(200ms);
    }
    return false;
}

// The program started from its settings file, its standard error kept in a file.
class ConfiguredStore {
public:
    ConfiguredStore(const std::string& binary, const fs::path& conf, const fs::path& err) : err_(err) {
        pid_ = ::fork();
        if (pid_ == 0) {
            int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(fd, 2);
            int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 1);
            ::setenv("NO_COLOR", "1", 1);
            ::unsetenv("SPDLOG_LEVEL");
            std::vector<std::string> args = {binary, "--config", conf.string()};
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
    }
    ~ConfiguredStore() { kill(); }
    void kill() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }
    std::string err() const { return road::file_text(err_); }
    // The address after `what` once the store logs it; empty when it never does.
    std::string wait_for(const std::string& what) {
        const std::regex line(what + "(127\\.0\\.0\\.1:[0-9]+)");
        for (auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;) {
            std::smatch m;
            std::string e = err();
            if (std::regex_search(e, m, line)) return m[1].str();
            std::this_thread::sleep_for(20ms);
        }
        return "";
    }
    // Its exit status once it has ended by itself; -1 when it did not within the limit.
    int wait_exit(std::chrono::seconds limit) {
        for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
            int st = 0;
            if (::waitpid(pid_, &st, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
            }
            std::this_thread::sleep_for(20ms);
        }
        return -1;
    }

private:
    fs::path err_;
    pid_t pid_ = -1;
};

// Runs the program to its end: its exit status.
inline int run_command(const std::string& binary, const std::vector<std::string>& args) {
    pid_t pid = ::fork();
    if (pid == 0) {
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        std::vector<std::string> all = {binary};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    int st = 0;
    ::waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

struct Reply {
    long status = 0;
    long version = 0;  // CURL_HTTP_VERSION_* of the answer
    std::string body;
    std::string headers;
    std::string error;

    // The value of an answer header, none when it has none.
    [[nodiscard]] std::optional<std::string> header(const std::string& name) const {
        std::istringstream in(headers);
        std::string line;
        while (std::getline(in, line)) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            auto colon = line.find(':');
            if (colon == std::string::npos) continue;
            std::string key = line.substr(0, colon);
            for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (key != name) continue;
            std::size_t v = colon + 1;
            while (v < line.size() && line[v] == ' ') ++v;
            return line.substr(v);
        }
        return std::nullopt;
    }
};

// One connection's client, kept open between requests (HTTP/2 or HTTP/1.1 over TLS).
class Client {
public:
    Client(std::string base, long version) : base_(std::move(base)), version_(version) {
        static std::once_flag once;
        std::call_once(once, [] { curl_global_init(CURL_GLOBAL_ALL); });
        h_ = curl_easy_init();
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    ~Client() { curl_easy_cleanup(h_); }

    std::vector<std::string> headers;  // sent with every request: "name: value"
    std::string from;                  // the local address to send from, when not the system's choice

    Reply call(const std::string& method, const std::string& path, const std::optional<std::string>& body = {},
               const std::vector<std::string>& extra = {}) {
        Reply r;
        curl_easy_reset(h_);
        curl_easy_setopt(h_, CURLOPT_URL, (base_ + path).c_str());
        curl_easy_setopt(h_, CURLOPT_HTTP_VERSION, version_);
        curl_easy_setopt(h_, CURLOPT_SSL_VERIFYPEER, 0L);
        curl_easy_setopt(h_, CURLOPT_SSL_VERIFYHOST, 0L);
        curl_easy_setopt(h_, CURLOPT_TIMEOUT, 60L);
        if (!from.empty()) curl_easy_setopt(h_, CURLOPT_INTERFACE, from.c_str());
        curl_easy_setopt(h_, CURLOPT_CUSTOMREQUEST, method.c_str());
        if (method == "GET") curl_easy_setopt(h_, CURLOPT_HTTPGET, 1L);
        if (method == "HEAD") curl_easy_setopt(h_, CURLOPT_NOBODY, 1L);
        if (body) {
            curl_easy_setopt(h_, CURLOPT_POSTFIELDS, body->data());
            curl_easy_setopt(h_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
        }
        curl_slist* list = nullptr;
        list = curl_slist_append(list, "Expect:");
        for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
        for (const auto& h : extra) list = curl_slist_append(list, h.c_str());
        curl_easy_setopt(h_, CURLOPT_HTTPHEADER, list);
        curl_easy_setopt(h_, CURLOPT_WRITEFUNCTION, &append);
        curl_easy_setopt(h_, CURLOPT_WRITEDATA, &r.body);
        curl_easy_setopt(h_, CURLOPT_HEADERFUNCTION, &append);
        curl_easy_setopt(h_, CURLOPT_HEADERDATA, &r.headers);
        CURLcode rc = curl_easy_perform(h_);
        if (rc != CURLE_OK) r.error = curl_easy_strerror(rc);
        curl_easy_getinfo(h_, CURLINFO_RESPONSE_CODE, &r.status);
        curl_easy_getinfo(h_, CURLINFO_HTTP_VERSION, &r.version);
        curl_slist_free_all(list);
        return r;
    }
    Reply get(const std::string& path) { return call("GET", path); }
    Reply post_json(const std::string& path, const std::string& body) {
        return call("POST", path, body, {"content-type: application/json"});
    }

private:
    static size_t append(char* data, size_t size, size_t n, void* out) {
        static_cast<std::string*>(out)->append(data, size * n);
        return size * n;
    }
    std::string base_;
    long version_;
    CURL* h_ = nullptr;
};

// Signs in to the settings page at `site` (the page's address) with the password given:
// the "cookie: ..." header of the session, empty when the sign-in was not answered 303.
inline std::string sign_in_to_page(Client& site, const std::string& origin, const std::string& password) {
    Reply login = site.call("POST", "/login", "user=admin&password=" + password,
                            {origin, "content-type: application/x-www-form-urlencoded"});
    if (login.status != 303) return "";
    std::string cookie = login.header("set-cookie").value_or("");
    return "cookie: " + cookie.substr(0, cookie.find(';'));
}

inline std::string base64(std::string_view in) {
    static constexpr char k[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
        unsigned n = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                     static_cast<unsigned char>(in[i + 2]);
        out += {k[n >> 18], k[(n >> 12) & 63], k[(n >> 6) & 63], k[n & 63]};
    }
    if (i + 1 == in.size()) {
        unsigned n = static_cast<unsigned char>(in[i]) << 16;
        out += {k[n >> 18], k[(n >> 12) & 63], '=', '='};
    } else if (i + 2 == in.size()) {
        unsigned n = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8);
        out += {k[n >> 18], k[(n >> 12) & 63], k[(n >> 6) & 63], '='};
    }
    return out;
}

// The text of a JSON string member of a flat answer, empty when it has none.
inline std::string json_text(const std::string& body, const std::string& key) {
    std::smatch m;
    if (std::regex_search(body, m, std::regex("\"" + key + "\":\"([^\"]*)\""))) return m[1];
    return "";
}

// Enrols a computer with the account's name and password: its device id and credential.
inline std::pair<std::string, std::string> enrol(Client& c, const std::string& account, const std::string& password,
                                                 const std::string& label) {
    Reply r = c.call("POST", "/v1/enroll", "{\"label\":\"" + label + "\"}",
                     {"content-type: application/json", "x-ostrel-version: 1.0.19",
                      "authorization: Basic " + base64(account + ":" + password)});
    return {json_text(r.body, "device_id"), json_text(r.body, "credential")};
}

// A run time no other run of the test has: an hour before the test began, then a second
// more for each `n`.
inline std::string run_time(std::uint64_t n) {
    static const std::time_t start = std::time(nullptr) - 3600;
    std::time_t t = start + static_cast<std::time_t>(n);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

// Random bytes from a seeded generator, so a failure can be run again alike.
inline std::string random_chunk(std::mt19937_64& rng, std::size_t size) {
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; i += 8) {
        std::uint64_t v = rng();
        for (std::size_t j = 0; j < 8 && i + j < size; ++j) out[i + j] = static_cast<char>(v >> (8 * j));
    }
    return out;
}

inline std::string run_body(const std::string& run_time, const std::string& key_id, const std::string& manifest,
                            const std::string& reference, std::int64_t files) {
    return "{\"RunTimeUtc\":\"" + run_time + "\",\"Completed\":true,\"FileCount\":" + std::to_string(files) +
           ",\"TotalBytes\":1,\"KeyId\":\"" + key_id + "\",\"ManifestChunks\":[\"" + manifest +
           "\"],\"ReferenceChunks\":[\"" + reference + "\"],\"Sealed\":\"sealed\"}";
}

}  // namespace ostrel::road
