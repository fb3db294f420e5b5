#pragma once
// The real program on a scratch root for the benchmarks that read back: one account "r"
// (its enrolment token "tok-r") and one computer of it, enrolled over HTTP/1.1.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "../tests/support/road.h"
#include "bench_support.h"

namespace ostrel::bench {

struct ReaderStore {
    std::filesystem::path dir;
    std::unique_ptr<road::StoreProcess> process;
    std::string base;                  // "https://127.0.0.1:port"
    std::string credential;            // the computer's
    std::vector<std::string> headers;  // what the computer sends with every request
};

// The program named by argv[1], else the build's own; null (and why, on standard error) when
// it did not start. `more_credentials`: entries after the reader's, each led by ",".
inline std::unique_ptr<ReaderStore> start_reader_store(int argc, char** argv, const std::string& more_credentials = {}) {
    const std::string binary =
        argc > 1 ? argv[1]
                 : (std::filesystem::canonical("/proc/self/exe").parent_path().parent_path() / "src/main/ostrel-store")
                       .string();
    auto s = std::make_unique<ReaderStore>();
    s->dir = scratch();
    std::ofstream(s->dir / "accounts.json") << "{\"credentials\": [{\"account\": \"r\", \"token_sha256\": \"" +
                                                   crypto::sha256_hex("tok-r") + "\"}" + more_credentials + "]}";
    s->process = std::make_unique<road::StoreProcess>(binary, s->dir, std::vector<std::string>{});
    s->base = s->process->wait_listening();
    if (s->base.empty()) {
        std::fprintf(stderr, "the store did not start:\n%s", s->process->err().c_str());
        return nullptr;
    }
    road::Client c(s->base, CURL_HTTP_VERSION_1_1);
    s->credential = road::enrol(c, "r", "tok-r", "reader").second;
    s->headers = {"authorization: Bearer " + s->credential, "x-ostrel-version: 1.0.19"};
    return s;
}

}  // namespace ostrel::bench
