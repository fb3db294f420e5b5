#pragma once
// What the benchmarks share: chunks of random bytes, and a scratch folder on the disk the
// tests use, removed when the program ends.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace ostrel::bench {

// `total` bytes as chunks of `chunk` bytes, the same for the same chunk size.
inline std::vector<std::string> random_chunks(std::size_t total, std::size_t chunk) {
    std::vector<std::string> chunks;
    std::mt19937_64 rng(chunk);
    for (std::size_t done = 0; done < total; done += chunk) {
        std::string c(chunk, '\0');
        for (std::size_t i = 0; i + 8 <= chunk; i += 8) {
            std::uint64_t v = rng();
            std::memcpy(c.data() + i, &v, 8);
        }
        chunks.push_back(std::move(c));
    }
    return chunks;
}

inline const std::filesystem::path& scratch() {
    static struct Scratch {
        std::filesystem::path path;
        Scratch() {
            std::string t = (std::filesystem::temp_directory_path() / "ostrel-bench-XXXXXX").string();
            if (::mkdtemp(t.data()) == nullptr) std::abort();
            path = t;
        }
        ~Scratch() { std::filesystem::remove_all(path); }
    } s;
    return s.path;
}

}  // namespace ostrel::bench
