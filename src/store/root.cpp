#include "store/root.h"

#include <system_error>

#include "platform/files.h"
#include "platform/share.h"
#include "text/unicode.h"

namespace ostrel {

namespace {

// An unsigned 32-bit decimal number: digits only, one optional leading "+".
std::optional<std::uint32_t> read_u32(std::string_view t) {
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    if (t.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : t) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
        if (v > UINT32_MAX) return std::nullopt;
    }
    return static_cast<std::uint32_t>(v);
}

}  // namespace

StoreResult<void> check_root_format(const fs::path& root) {
    fs::path marker = root / "format";
    auto bytes = platform::read_file(marker);
    if (!bytes) {
        if (bytes.error() != std::errc::no_such_file_or_directory) return io_fail(bytes.error());
        if (auto w = platform::write_file_atomic(marker, "1\n"); !w) return io_fail(w.error());
        return {};
    }
    if (!text::is_valid_utf8(*bytes))
        return io_fail(std::make_error_code(std::errc::illegal_byte_sequence));
    std::string_view t = text::trim(*bytes);
    auto number = read_u32(t);
    if (!number) return store_fail(StoreError::bad_format(std::string(t)));
    if (*number > kDataFormat) return store_fail(StoreError::newer_format(*number, kDataFormat));
    return {};
}

StoreResult<ChunkStore> open_root(const fs::path& root, bool on_share) {
    if (auto m = platform::make_folders(root / "accounts"); !m) return io_fail(m.error());
    if (auto r = check_root_format(root); !r) return tl::unexpected(r.error());
    return ChunkStore(root, on_share);
}

StoreResult<ChunkStore> open_root_probing(const fs::path& root) {
    return open_root(root, platform::is_on_network_share(root.string()));
}

Result<ChunkStore> open_root_for_command(const fs::path& root) {
    std::error_code ec;
    if (!fs::is_directory(root, ec)) {
        if (!ec || ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory)
            return fail(root.string() + " is not there, so there is no store to look at.  Is its disk mounted, or "
                                        "does store.root name another folder?");
        return tl::unexpected(Error(ec.message()).context("looking at the store's root " + root.string()));
    }
    auto opened = open_root_probing(root);
    if (!opened) return tl::unexpected(opened.error().to_error().context("opening the store at " + root.string()));
    return std::move(*opened);
}

}  // namespace ostrel
