#pragma once
// A set of chunk names for a pass over a large index: open addressing over the raw names in
// one array, so that a name costs no allocation of its own and a look-up one cache line.

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "store/totals.h"

namespace ostrel::collect {

// The all-zero name marks an empty slot and is kept aside.
class LiveNames {
public:
    // Room for `names` names without growing.
    void reserve(std::size_t names) {
        if (names > limit_) rehash(names + names / 3 + 16);
    }
    void insert(const ChunkName& name) {
        if (is_empty(name)) {
            has_zero_ = true;
            return;
        }
        if (count_ == limit_) rehash(std::max<std::size_t>(16, 2 * slots_.size()));
        ChunkName& slot = slots_[find(name)];
        if (is_empty(slot)) {
            slot = name;
            ++count_;
        }
    }
    // Many names, each one's slot asked for a few names ahead.
    void insert(std::span<const ChunkName> names) {
        constexpr std::size_t kAhead = 8;
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (i + kAhead < names.size()) prefetch(names[i + kAhead]);
            insert(names[i]);
        }
    }
    [[nodiscard]] bool contains(const ChunkName& name) const {
        if (is_empty(name)) return has_zero_;
        return !slots_.empty() && same(slots_[find(name)], name);
    }
    // Asks for the cache line where the look-up of `name` begins.
    void prefetch(const ChunkName& name) const {
        if (!slots_.empty()) __builtin_prefetch(&slots_[start(name)]);
    }

private:
    static std::array<std::uint64_t, 4> words(const ChunkName& n) {
        std::array<std::uint64_t, 4> w;
        std::memcpy(w.data(), n.data(), sizeof w);
        return w;
    }
    static bool is_empty(const ChunkName& n) {
        auto w = words(n);
        return (w[0] | w[1] | w[2] | w[3]) == 0;
    }
    static bool same(const ChunkName& a, const ChunkName& b) {
        auto x = words(a), y = words(b);
        return ((x[0] ^ y[0]) | (x[1] ^ y[1]) | (x[2] ^ y[2]) | (x[3] ^ y[3])) == 0;
    }
    // Names are SHA-256 digests, already evenly spread: their first bytes scaled to the table.
    [[nodiscard]] std::size_t start(const ChunkName& name) const {
        const auto h = static_cast<unsigned __int128>(ChunkNameHash{}(name));
        return static_cast<std::size_t>((h * slots_.size()) >> 64);
    }
    // The slot holding `name`, or the empty one where it would go.
    [[nodiscard]] std::size_t find(const ChunkName& name) const {
        std::size_t i = start(name);
        while (!is_empty(slots_[i]) && !same(slots_[i], name))
            if (++i == slots_.size()) i = 0;
        return i;
    }
    // At most three quarters full, so that a look-up stays within a few slots.
    void rehash(std::size_t size) {
        std::vector<ChunkName> old(size);
        old.swap(slots_);
        limit_ = size / 4 * 3;
        for (const ChunkName& n : old)
            if (!is_empty(n)) slots_[find(n)] = n;
    }

    std::vector<ChunkName> slots_;
    std::size_t count_ = 0;
    std::size_t limit_ = 0;
    bool has_zero_ = false;
};

}  // namespace ostrel::collect
