#pragma once
// What every fuzz target shares: a check that stops the run loudly (so libFuzzer keeps the
// input and the replay under CTest fails), and a reader that cuts one input into the pieces a
// target needs. The pieces are cut the same way by libFuzzer's build and by the g++ replay.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#define FUZZ_CHECK(cond, what)                                                              \
    do {                                                                                    \
        if (!(cond)) {                                                                      \
            std::fprintf(stderr, "%s:%d: property broken: %s (%s)\n", __FILE__, __LINE__, \
                         what, #cond);                                                      \
            std::abort();                                                                   \
        }                                                                                   \
    } while (0)

namespace ostrel::fuzz {

// Takes an input apart from the front: single bytes, and pieces ended by a 0x00 byte (or by
// the end of the input), so a mutation in one piece leaves the others where they were.
class Pieces {
public:
    Pieces(const std::uint8_t* data, std::size_t size)
        : rest_(reinterpret_cast<const char*>(data), size) {}

    [[nodiscard]] bool empty() const { return rest_.empty(); }
    [[nodiscard]] std::string_view rest() const { return rest_; }

    std::uint8_t byte() {
        if (rest_.empty()) return 0;
        auto b = static_cast<std::uint8_t>(rest_.front());
        rest_.remove_prefix(1);
        return b;
    }
    std::string_view piece() {
        std::size_t end = rest_.find('\0');
        std::string_view p = rest_.substr(0, end);
        rest_.remove_prefix(end == std::string_view::npos ? rest_.size() : end + 1);
        return p;
    }

private:
    std::string_view rest_;
};

}  // namespace ostrel::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
