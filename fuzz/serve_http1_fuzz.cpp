// Client bytes into a server connection of the HTTP/1.1 glue over memory, served by a handler
// that reads bodies (within a limit) and by one that never does. Whatever comes, the
// connection ends once the client's bytes end, never hands a handler a head over the header
// limit or a body over its limit, and what it wrote is a run of whole HTTP/1.1 answers.
//
// Input: one byte choosing the handler and the server's read size, then the client's bytes.

#include <cctype>
#include <string_view>

#include "serve_fuzz.h"

namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Checks that `answer` is whole HTTP/1.1 answers, one after the other.
void check_answers(std::string_view answer) {
    while (!answer.empty()) {
        FUZZ_CHECK(answer.starts_with("HTTP/1.1 ") && answer.size() > 12, "an answer starts with its status line");
        const int status = std::atoi(std::string(answer.substr(9, 3)).c_str());
        FUZZ_CHECK(status >= 100 && status <= 599, "the status is a status");
        const std::size_t end = answer.find("\r\n\r\n");
        FUZZ_CHECK(end != std::string_view::npos, "an answer's head ends");
        std::string_view head = answer.substr(0, end + 2);
        answer.remove_prefix(end + 4);
        std::optional<std::size_t> length;
        for (std::size_t at = head.find("\r\n") + 2; at < head.size();) {
            std::size_t eol = head.find("\r\n", at);
            std::string_view line = head.substr(at, eol - at);
            std::size_t colon = line.find(':');
            FUZZ_CHECK(colon != std::string_view::npos && colon > 0, "a header line is a name and a value");
            if (lower(line.substr(0, colon)) == "content-length") {
                FUZZ_CHECK(!length, "one content-length");
                length = std::strtoull(std::string(line.substr(colon + 1)).c_str(), nullptr, 10);
            }
            at = eol + 2;
        }
        if (status < 200 || status == 204 || status == 304) {
            FUZZ_CHECK(!length, "an answer without a body says no length");
            continue;
        }
        FUZZ_CHECK(length.has_value(), "every answer with a body says its length");
        // An answer to HEAD (which handlers see as GET) says the length of a body it does not
        // carry: the next answer, or the end, follows its head. No handler's body here starts
        // like a status line.
        if (answer.empty() || answer.starts_with("HTTP/1.1 ")) continue;
        FUZZ_CHECK(*length <= answer.size(), "an answer's body is written whole");
        answer.remove_prefix(*length);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto out = ostrel::fuzz::serve_input(ostrel::http::MemoryProtocol::http1, data, size);
    check_answers(out.answer);
    return 0;
}
