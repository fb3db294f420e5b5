#pragma once
// The checks of a pack body that parse_pack and PackIntake share, so that a body judged whole
// or as it comes is answered alike.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "pack/pack.h"

namespace ostrel {

// The 8-byte head and whether the body holds the whole index it names; sets `index_length`
// once the head was read.
[[nodiscard]] std::optional<PackError> read_pack_head(std::string_view body, std::uint64_t& index_length);
// The index text, read and checked entry by entry, before any hashing.
[[nodiscard]] tl::expected<PackIndex, PackError> read_pack_index(std::string_view index_text);
[[nodiscard]] PackError length_mismatch(std::uint64_t accounted, std::uint64_t held);
[[nodiscard]] PackError hash_mismatch(const PackIndex& index, std::size_t entry, const crypto::Digest& got);

}  // namespace ostrel
