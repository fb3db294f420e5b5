// Taking one release the archive describes into the releases folder, checked against the
// manifest's size and digest before it gets its own name.

#include <condition_variable>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "base/log.h"
#include "crypto/crypto.h"
#include "feed/feed.h"
#include "feed/web.h"
#include "platform/files.h"
#include "text/unicode.h"

namespace ostrel::feed {

namespace {

// Network pieces are gathered into writes of this size, so many small pieces don't each cost a
// write.
constexpr std::size_t kPiece = 64 * 1024;

auto log() { return log_target("ostrel_store::feed"); }

// A SHA-256 is 32 bytes, hence 64 hex digits. Both cases pass here because the digest is
// lower-cased before it is compared or recorded.
bool is_hex_digest(std::string_view s) {
    if (s.size() != 64) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    return true;
}

// The files being taken in this process: a second take of one release waits for the first,
// so that two never write one ".part" file, and then finds the file in the folder.
std::mutex taking_lock;
std::condition_variable taking_done;
// Holds the names now being taken; read and changed only under taking_lock.
std::set<std::string> taking;

// Claims a file name for as long as the object lives. The constructor blocks until the name is
// free, and the destructor frees it on each way out of the caller, errors included. A copy would
// free the name a second time, perhaps while another take holds it, so copying is ruled out.
class TakingFile {
public:
    explicit TakingFile(std::string file) : file_(std::move(file)) {
        std::unique_lock lock(taking_lock);
        taking_done.wait(lock, [&] { return !taking.contains(file_); });
        taking.insert(file_);
    }
    ~TakingFile() {
        {
            std::lock_guard lock(taking_lock);
            taking.erase(file_);
        }
        // Waiters for different files share one condition variable, so all are woken and each
        // checks its own name; waking a single one might pick a thread whose file is still busy.
        // The lock is released first, so they needn't wait for it.
        taking_done.notify_all();
    }
    TakingFile(const TakingFile&) = delete;
    TakingFile& operator=(const TakingFile&) = delete;

private:
    std::string file_;
};

std::string first_12(std::string_view s) { return std::string(s.substr(0, 12)); }

}  // namespace

// Accepts the manifest's own address or its folder's. An address ending in "/feed//" becomes
// "/feed/releases.json", and one that already ends in releases.json is only trimmed.
std::string feed_manifest_url(std::string_view feed) {
    std::string_view t = text::trim(feed);
    if (t.ends_with("releases.json")) return std::string(t);
    while (t.ends_with('/')) t.remove_suffix(1);
    return std::string(t) + "/releases.json";
}

// The slash before the manifest's name stays, so a file name can be appended directly.
std::string feed_folder_url(std::string_view feed) {
    std::string url = feed_manifest_url(feed);
    constexpr std::string_view name = "releases.json";
    while (std::string_view(url).ends_with(name)) url.resize(url.size() - name.size());
    return url;
}

std::string release_download_url(std::string_view feed, std::string_view file) {
    return feed_folder_url(feed) + std::string(file);
}

// Writes and hashes the body in one pass, so the file needn't be read again. The transport is
// passed in as answer, and nothing here depends on HTTP beyond the status number. On failure the
// part file may be left behind, and removing it is up to the caller.
Worded<void> download_release_file(const ReleaseDownload& answer, const fs::path& part, const Release& release,
                                 const std::string& address) {
    auto file = platform::File::create_truncate(part);
    if (!file) return tl::unexpected(fmt::format("writing {}: {}", part.string(), file.error().message()));
    crypto::Sha256 sum;
    std::uint64_t count = 0;
    // One byte over the promised size is enough to prove a body too long, so an endless answer
    // can't fill the disk. With 1000 bytes promised, two pieces of 600 count as 600 and then 401;
    // at 1001 the sink stops the transfer and the size check refuses the file. A body of exactly
    // 1000 never reaches the limit and ends normally.
    const std::uint64_t most = release.bytes + 1;
    std::optional<std::string> write_error;
    std::string buffer;
    buffer.reserve(kPiece);
    auto flush = [&]() -> bool {
        if (buffer.empty()) return true;
        if (auto w = file->write_all(buffer); !w) {
            write_error = fmt::format("writing {}: {}", part.string(), w.error().message());
            return false;
        }
        buffer.clear();
        return true;
    };
    auto got = answer(address, [&](std::string_view piece) {
        if (count + piece.size() > most) piece = piece.substr(0, static_cast<std::size_t>(most - count));
        count += piece.size();
        sum.update(piece);
        while (!piece.empty()) {
            // The buffer is flushed as soon as it is full, so there is room at the top of this
            // loop and n is never 0. A piece of 70000 bytes arriving at an empty buffer writes
            // 65536 and leaves 4464 waiting.
            std::size_t n = std::min(piece.size(), kPiece - buffer.size());
            buffer.append(piece.substr(0, n));
            piece.remove_prefix(n);
            if (buffer.size() == kPiece && !flush()) return false;
        }
        return count < most;
    });
    // Writes out the last, partly filled buffer. After a failed write this is skipped, so the
    // first error is the one reported.
    if (!write_error) flush();
    // Has to come before the look at got: a sink that stops the transfer isn't an error to
    // http_get, and a full disk would otherwise show up as a wrong size.
    if (write_error) return tl::unexpected(*write_error);
    if (!got) return tl::unexpected(fmt::format("{} could not be read: {}", address, got.error()));
    // http_get keeps the body of an error answer from the sink, so without this check a 404 would
    // be reported as a file of 0 bytes.
    if (*got >= 400) return tl::unexpected(fmt::format("{} answered {}", address, *got));
    // Content is synced before the caller renames the file, so the final name shouldn't come to
    // stand for data that never reached the disk. Closing is checked too, as it can report a late
    // write error.
    if (auto s = file->sync(); !s) return tl::unexpected(fmt::format("writing {}: {}", part.string(), s.error().message()));
    if (auto c = file->close(); !c) return tl::unexpected(fmt::format("writing {}: {}", part.string(), c.error().message()));
    if (count != release.bytes)
        return tl::unexpected(fmt::format("{} is {} bytes, and the manifest says {}", address, count, release.bytes));
    std::string digest = crypto::to_hex(sum.finish());
    if (digest != text::ascii_lower(release.sha256)) {
        return tl::unexpected(fmt::format("{} is not the file the manifest describes: its sha256 is {}, not {}", address,
                                          first_12(digest), first_12(release.sha256)));
    }
    return {};
}

std::string plain_feed_refusal(std::string_view feed) {
    return fmt::format(
        "the feed {} is plain HTTP, and a release is taken from an archive only over HTTPS: over plain HTTP nothing "
        "vouches for the file, as its SHA-256 comes the same way.  Name an HTTPS feed, or put the file in the "
        "releases folder yourself",
        text::trim(feed));
}

// Refuses what it can before touching the network, downloads under a .part name, and gives the
// file its own name only once size and digest agree. The scheme test ignores case and outer
// spaces.
Worded<fs::path> take_release(std::string_view feed, const Release& release, const fs::path& home,
                            const WebTrust& trust, const GetLimits& limits) {
    if (!text::ascii_lower(text::trim(feed)).starts_with("https://")) return tl::unexpected(plain_feed_refusal(feed));
    const std::string& file = release.file;
    // The name becomes part of a path, so it must be a plain release name without separators.
    if (!release_file_kind(file) || file.find_first_of("/\\") != std::string::npos)
        return tl::unexpected(fmt::format("{} is not the name of a release file", file));
    if (!is_hex_digest(release.sha256))
        return tl::unexpected(fmt::format("the archive gives no sha256 for {} to check it against", file));
    const fs::path folder = releases_folder(home);
    if (auto made = platform::make_folders(folder); !made)
        return tl::unexpected(fmt::format("making {}: {}", folder.string(), made.error().message()));

    // Held to the end of the function, past the recording. It must come before the look at the
    // target, or a take that waited would act on an answer from before the wait.
    TakingFile held(file);
    const fs::path target = folder / file;
    // A folder or a link under that name counts as well, not just a file.
    if (auto there = platform::link_status(target); there && there->kind != platform::FileKind::none)
        return tl::unexpected(fmt::format("{} is in the releases folder already", file));

    const std::string address = release_download_url(feed, file);
    // The added suffix means release_file_kind refuses the name, so a scan during the download
    // doesn't list a half-written release.
    const fs::path part = folder / (file + ".part");
    ReleaseDownload get = [&trust, &limits](const std::string& url, const BodySink& sink) {
        return http_get(url, limits, sink, trust);
    };
    if (auto got = download_release_file(get, part, release, address); !got) {
        (void)platform::remove_name(part);
        return tl::unexpected(std::move(got.error()));
    }
    // Never over a file that came meanwhile (put there by hand): the folder keeps that one.
    if (auto named = platform::rename_new(part, target); !named) {
        if (named.error() == std::errc::file_exists) {
            (void)platform::remove_name(part);
            return tl::unexpected(fmt::format("{} is in the releases folder already", file));
        }
        return tl::unexpected(fmt::format("giving {} its name: {}", file, named.error().message()));
    }
    (void)platform::sync_parent(target);
    // The digest is stored in lower case, whatever the manifest used.
    Release recorded = release;
    recorded.sha256 = text::ascii_lower(release.sha256);
    // If this fails the file already has its name; the next scan finds it without a record, hashes
    // it and adds one.
    if (auto r = record_release(home, recorded); !r) return tl::unexpected(std::move(r.error()));
    log()->info("took {} from the archive into the releases folder", file);
    return target;
}

}  // namespace ostrel::feed
