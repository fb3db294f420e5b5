// The checked copy of one file: a pack is hard-linked when both places share a disk; a file
// an earlier try carried is known by its size and time, or else by its content; anything else
// is written under "<name>.part" (with the source's mode and time), flushed, read back and
// compared with what was read from the source, and only then named. A ".part" is removed when
// the copy is cancelled or reads back wrong twice, and otherwise left for the next try, which
// truncates it (the listing never lists one).

#include <cerrno>
#include <vector>

#include "base/log.h"
#include "crypto/crypto.h"
#include "platform/files.h"
#include "relocate/relocate.h"

namespace ostrel::relocate {

namespace {

constexpr std::size_t kBlock = 1'048'576;

auto log() { return log_target("ostrel_store::relocate"); }

bool not_found(const std::error_code& ec) { return ec == std::errc::no_such_file_or_directory; }

bool source_exists(const fs::path& p) {
    auto status = platform::link_status(p);
    return status && status->kind != platform::FileKind::none;
}

void remove_quietly(const fs::path& p) { (void)platform::remove_name(p); }

}  // namespace

std::string system_text(const std::error_code& error) {
    return error.message() + " (os error " + std::to_string(error.value()) + ")";
}

std::string MoveError::text() const {
    switch (kind) {
    case Kind::Cancelled: return "it was cancelled";
    case Kind::Io: return verb + " " + path.string() + " failed: " + system_text(error);
    case Kind::Message: break;
    }
    return message;
}

bool MoveError::out_of_room() const {
    if (kind != Kind::Io) return false;
    if (error.category() != std::generic_category() && error.category() != std::system_category()) return false;
    return error.value() == ENOSPC || error.value() == EDQUOT;
}

MoveResult<crypto::Digest> file_digest(const fs::path& path, const MoveHandle& handle) {
    auto file = platform::File::open_read(path);
    if (!file) return tl::unexpected(MoveError::io("reading", path, file.error()));
    if (handle.cancel_asked.load()) return tl::unexpected(MoveError::cancelled());
    std::vector<char> buffer(kBlock);
    crypto::Sha256 sha;
    std::uint64_t offset = 0;
    for (;;) {
        auto got = file->read_some(offset, buffer.data(), buffer.size());
        if (!got) return tl::unexpected(MoveError::io("reading", path, got.error()));
        if (*got == 0) break;
        sha.update(std::string_view(buffer.data(), *got));
        offset += *got;
        if (handle.cancel_asked.load()) return tl::unexpected(MoveError::cancelled());
    }
    return sha.finish();
}

MoveResult<bool> copy_file_checked(const fs::path& root, const fs::path& place, const ListedFile& file,
                                   MoveHandle& handle) {
    const fs::path source = root / file.path;
    const fs::path destination = place / file.path;
    if (auto made = platform::make_folders(destination.parent_path()); !made)
        return tl::unexpected(MoveError::io("making", destination.parent_path(), made.error()));

    // 1. A pack on the same disk: the same bytes under a second name.
    if (file.kind == FileKind::Pack && handle.linking.load()) {
        remove_quietly(destination);
        auto linked = platform::hard_link(source, destination);
        if (linked) {
            handle.bytes_done += file.size;
            return true;
        }
        if (not_found(linked.error()) && !source_exists(source)) return false;
    }

    // 2. Already carried by an earlier try.
    {
        auto status = platform::link_status(destination);
        if (status && status->kind == platform::FileKind::file && status->size == file.size) {
            if (file.modified && status->modified.time_since_epoch().count() == *file.modified) {
                handle.bytes_done += file.size;
                return true;
            }
            auto theirs = file_digest(source, handle);
            if (!theirs) {
                if (theirs.error().kind == MoveError::Kind::Io && !source_exists(source)) return false;
                return tl::unexpected(theirs.error());
            }
            auto ours = file_digest(destination, handle);
            if (!ours) return tl::unexpected(ours.error());
            if (*ours == *theirs) {
                handle.bytes_done += file.size;
                return true;
            }
        }
    }

    // 3. The copy, read back before it is named; at most twice.
    const fs::path part = fs::path(destination.native() + ".part");
    std::vector<char> buffer(kBlock);
    for (int attempt = 1; attempt <= 2; ++attempt) {
        auto in = platform::File::open_read(source);
        if (!in) {
            if (not_found(in.error())) return false;
            return tl::unexpected(MoveError::io("reading", source, in.error()));
        }
        auto mode = platform::status(source);
        auto out = platform::File::create_truncate(part, 0600);
        if (!out) return tl::unexpected(MoveError::io("writing", part, out.error()));
        // The source's own mode: a key readable by the store alone stays so.
        if (mode && mode->kind != platform::FileKind::none) (void)platform::set_mode(part, mode->mode);
        crypto::Sha256 sha;
        std::uint64_t offset = 0;
        for (;;) {
            if (handle.cancel_asked.load()) {
                out = platform::File();
                remove_quietly(part);
                handle.bytes_done -= offset;
                return tl::unexpected(MoveError::cancelled());
            }
            auto got = in->read_some(offset, buffer.data(), buffer.size());
            if (!got) return tl::unexpected(MoveError::io("reading", source, got.error()));
            if (*got == 0) break;
            std::string_view block(buffer.data(), *got);
            sha.update(block);
            if (auto w = out->write_all(block); !w) return tl::unexpected(MoveError::io("writing", part, w.error()));
            offset += *got;
            handle.bytes_done += *got;
        }
        if (auto s = out->sync(); !s) return tl::unexpected(MoveError::io("writing", part, s.error()));
        if (file.modified) {
            (void)platform::set_modified_time(part, fs::file_time_type(fs::file_time_type::duration(*file.modified)));
        }
        if (auto c = out->close(); !c) return tl::unexpected(MoveError::io("writing", part, c.error()));
        const crypto::Digest read = sha.finish();
        auto back = file_digest(part, handle);
        if (!back) return tl::unexpected(back.error());
        if (*back != read) {
            handle.bytes_done -= offset;
            if (attempt == 1) {
                log()->warn("{} did not read back the same after being copied; copying it once more",
                            destination.string());
                continue;
            }
            remove_quietly(part);
            return tl::unexpected(MoveError::said(destination.string() +
                                                  " did not read back the same as what was written, twice running: "
                                                  "the new place is not keeping what it is given"));
        }
        if (auto named = platform::rename_over(part, destination); !named)
            return tl::unexpected(MoveError::io("naming", destination, named.error()));
        return true;
    }
    return true;  // not reached: the second try answers either way
}

}  // namespace ostrel::relocate
