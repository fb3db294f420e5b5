// Client bytes into a server connection of the HTTP/2 glue over memory (the client preface,
// then frames), served by a handler that reads bodies (within a limit) and by one that never
// does. Whatever comes, the connection ends once the client's bytes end, never hands a body
// over its limit to a handler, and what it wrote is whole HTTP/2 frames, none over the
// default largest frame, beginning with its SETTINGS.
//
// Input: one byte choosing the handler and the server's read size, then the client's bytes.

#include <string_view>

#include "serve_fuzz.h"

namespace {

void check_frames(std::string_view out) {
    bool first = true;
    while (!out.empty()) {
        FUZZ_CHECK(out.size() >= 9, "a frame's header is whole");
        const std::size_t length = (static_cast<unsigned char>(out[0]) << 16) |
                                   (static_cast<unsigned char>(out[1]) << 8) | static_cast<unsigned char>(out[2]);
        const unsigned type = static_cast<unsigned char>(out[3]);
        FUZZ_CHECK(length <= 16384, "no frame is over the default largest frame");
        FUZZ_CHECK(out.size() >= 9 + length, "a frame is written whole");
        if (first) FUZZ_CHECK(type == 0x4, "the server speaks first with SETTINGS");
        first = false;
        out.remove_prefix(9 + length);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto out = ostrel::fuzz::serve_input(ostrel::http::MemoryProtocol::http2, data, size);
    check_frames(out.answer);
    return 0;
}
