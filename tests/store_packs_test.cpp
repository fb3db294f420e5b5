/*
 * Checks the upkeep of pack files: listing them, deleting them, rewriting one with only its wanted
 * chunks, and looking at one after it is published. A pack's bytes lie in a file while the place
 * of each chunk lies in the index, so most tests change one side and then check both, along with
 * the account's totals. compact_pack gets the closest look: it must either finish with the kept
 * chunks readable from a new pack, or leave the old pack and its rows as they were. Several tests
 * bring about failures by altering files, adding SQL triggers or standing in for the file system.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/file_system.h"
#include "support/account.h"

// g++ 12 warns falsely about string concatenation at -O3 (its bug 105329).
#pragma GCC diagnostic ignored "-Wrestrict"

using namespace ostrel;
using ostrel::test::hex_of;
using ostrel::test::upper;
using ostrel::test::read_text;
using ostrel::test::reference_list;
using ostrel::test::run_body;
using ostrel::test::TestAccount;
using ostrel::test::write_text;
namespace fs = std::filesystem;
using Kind = StoreError::Kind;

namespace {

// Three chunks at offsets 0, 100 and 250 with lengths 100, 150 and 50.
struct ThreeChunks : TestAccount {
    std::string c0 = std::string(100, '0'), c1 = std::string(150, '1'), c2 = std::string(50, '2');
    std::string pack;
    ThreeChunks() {
        // The tests count on one put filling one pack in the order given, so the pack of c0 is the
        // pack of the other two as well.
        EXPECT_EQ(put({c0, c1, c2}), 3);
        pack = pack_of(c0);
    }
};

// The kernel's calls, with a look at each rename just before it is made.
class RenamesWatched final : public platform::FileSystem {
public:
    // `before` gets the path being renamed from. It runs inside the store's own call, at a moment
    // when the file still has its old name.
    explicit RenamesWatched(std::function<void(std::string_view from)> before) : before_(std::move(before)) {}

    // Apart from the two renames, the calls go straight to the real file system.
    int open(const char* p, int flags, unsigned mode) override { return real_.open(p, flags, mode); }
    ssize_t read(int fd, void* out, std::size_t n) override { return real_.read(fd, out, n); }
    ssize_t pread(int fd, void* out, std::size_t n, off_t at) override { return real_.pread(fd, out, n, at); }
    ssize_t write(int fd, const void* bytes, std::size_t n) override { return real_.write(fd, bytes, n); }
    int fsync(int fd) override { return real_.fsync(fd); }
    int close(int fd) override { return real_.close(fd); }
    int rename(const char* from, const char* to) override {
        before_(from);
        return real_.rename(from, to);
    }
    // Watched like the plain rename, so the hook runs whichever of the two the store uses to name
    // a file.
    int rename_noreplace(const char* from, const char* to) override {
        before_(from);
        return real_.rename_noreplace(from, to);
    }
    int link(const char* from, const char* to) override { return real_.link(from, to); }
    int unlink(const char* p) override { return real_.unlink(p); }
    int mkdir(const char* p, unsigned mode) override { return real_.mkdir(p, mode); }
    int rmdir(const char* p) override { return real_.rmdir(p); }
    int stat(const char* p, platform::FileStatus& out) override { return real_.stat(p, out); }
    int lstat(const char* p, platform::FileStatus& out) override { return real_.lstat(p, out); }
    int fstat(int fd, platform::FileStatus& out) override { return real_.fstat(fd, out); }
    int list(const char* p, std::vector<platform::FolderEntry>& out) override { return real_.list(p, out); }
    int chmod(const char* p, unsigned mode) override { return real_.chmod(p, mode); }
    int set_modified(const char* p, fs::file_time_type when) override { return real_.set_modified(p, when); }

private:
    platform::FileSystem& real_ = platform::real_file_system();
    std::function<void(std::string_view)> before_;
};

}  // namespace

TEST(ListPackFiles, OnlyWellPlacedPackFiles) {
    TestAccount a;
    auto packs = a.store->folder() / "packs";
    write_text(packs / "ab" / "abcdef.pack", "12345");
    write_text(packs / "ab" / "abcdef.pack.part", "12");
    // Two characters are enough for a stem, and an empty file is listed too.
    write_text(packs / "ab" / "ab.pack", "");
    // A pack belongs in the folder named by its first two characters, which would be `ab` here.
    write_text(packs / "cd" / "abzz.pack", "wrong folder");
    write_text(packs / "a" / "a.pack", "stem of one");
    // 2 + 127 = 129 characters in the stem.
    write_text(packs / "xx" / (std::string("xx") + std::string(127, 'y') + ".pack"), "stem of 129");
    write_text(packs / "ab" / "ab.c.pack", "dot in the stem");
    write_text(packs / "ab" / "abnotes.txt", "not a pack");
    write_text(packs / "loose.pack", "directly in packs");
    auto files = list_pack_files(*a.store);
    ASSERT_TRUE(files) << files.error().message();
    // What is left is ab.pack, abcdef.pack and abcdef.pack.part.
    ASSERT_EQ(files->size(), 3u);
    EXPECT_EQ((*files)[0].name, "ab");
    EXPECT_EQ((*files)[1].name, "abcdef");
    EXPECT_EQ((*files)[2].name, "abcdef");
    // The finished and unfinished files share a name, and the test leaves open which of them comes
    // first.
    EXPECT_NE((*files)[1].unfinished, (*files)[2].unfinished);
    for (const auto& f : *files) EXPECT_EQ(f.bytes, f.unfinished ? 2u : (f.name == "ab" ? 0u : 5u));
}

TEST(DeletePack, RowsTotalsAndFile) {
    ThreeChunks a;
    ASSERT_EQ(a.put({"other"}), 1);
    // A pack the index does not know gives 0 rows, not an error.
    EXPECT_EQ(*delete_pack(*a.store, "nosuchpack"), 0);
    // 100 + 150 + 50 + 5 = 305 bytes in four chunks.
    EXPECT_EQ(*account_totals(*a.store), (ChunkTotals{4, 305}));
    // The result is the number of index rows removed, one for each chunk of the pack.
    EXPECT_EQ(*delete_pack(*a.store, a.pack), 3);
    EXPECT_FALSE(fs::exists(pack_path(*a.store, a.pack)));
    EXPECT_EQ(*account_totals(*a.store), (ChunkTotals{1, 5}));
    EXPECT_EQ(*read_chunk(*a.store, hex_of("other")), "other");

    // A pack whose file is already gone loses its rows all the same.
    std::string other = a.pack_of("other");
    fs::remove(pack_path(*a.store, other));
    EXPECT_EQ(*delete_pack(*a.store, other), 1);
    EXPECT_EQ(*account_totals(*a.store), (ChunkTotals{0, 0}));
}

TEST(DeletePacks, OneTransactionUntilTheDeadline) {
    ThreeChunks a;
    ASSERT_EQ(a.put({"other"}), 1);
    ASSERT_EQ(a.put({"third"}), 1);
    // Each put made a pack of its own, so this names three packs with 3, 1 and 1 chunks.
    std::vector<std::string> packs{a.pack, a.pack_of("other"), a.pack_of("third")};
    auto past = std::chrono::steady_clock::now() - std::chrono::seconds(1);

    // A deadline already gone still takes one pack, and only that one.
    auto first = delete_packs(*a.store, packs, past);
    ASSERT_TRUE(first) << first.error().message();
    // There is one row count for each pack taken, so the length of the result tells the caller
    // where to go on. One entry here means the next call starts at subspan(1).
    EXPECT_EQ(*first, (std::vector<std::int64_t>{3}));
    EXPECT_FALSE(fs::exists(pack_path(*a.store, a.pack)));
    EXPECT_TRUE(fs::exists(pack_path(*a.store, packs[1])));
    EXPECT_EQ(*account_totals(*a.store), (ChunkTotals{2, 10}));

    // Time enough takes the rest; a file already gone is no error.
    fs::remove(pack_path(*a.store, packs[2]));
    auto rest = delete_packs(*a.store, std::span(packs).subspan(1), std::chrono::steady_clock::now() + std::chrono::hours(1));
    ASSERT_TRUE(rest) << rest.error().message();
    EXPECT_EQ(*rest, (std::vector<std::int64_t>{1, 1}));
    EXPECT_EQ(*account_totals(*a.store), (ChunkTotals{0, 0}));
    EXPECT_EQ(read_chunk(*a.store, hex_of("other")).error().kind(), Kind::NoSuchChunk);
    // With no packs given, the rule of taking at least one does not apply: the result is an empty
    // success.
    EXPECT_TRUE(delete_packs(*a.store, {}, past)->empty());
}

TEST(RemovePackPart, ThereOrNot) {
    TestAccount a;
    write_text(pack_part_path(*a.store, "abcdef"), "half");
    // This tests that the call succeeded, not the bool inside the result, which
    // ItsNewPackIsLockedUntilItIsNamed looks at.
    EXPECT_TRUE(remove_pack_part(*a.store, "abcdef"));
    EXPECT_FALSE(fs::exists(pack_part_path(*a.store, "abcdef")));
    // With the file already gone, the call still succeeds.
    EXPECT_TRUE(remove_pack_part(*a.store, "abcdef"));
}

TEST(CompactPack, MovesTheKeptChunksAndFreesTheRest) {
    ThreeChunks a;
    // c1 is left out, so it is dropped. The name the pack does not hold is passed over, because at
    // least one of the others is there.
    auto done = compact_pack(*a.store, a.pack, {hex_of(a.c0), hex_of(a.c2), hex_of("not in it")});
    ASSERT_TRUE(done) << done.error().message();
    EXPECT_NE(done->pack, a.pack);
    EXPECT_EQ(done->chunks_moved, 2);
    EXPECT_EQ(done->chunks_dropped, 1);
    // c0 and c2 move, 100 + 50 bytes; the 150 freed are c1's.
    EXPECT_EQ(done->bytes_moved, 150);
    EXPECT_EQ(done->bytes_freed, 150);
    // The kept chunks are packed without a gap, so c2 moves from offset 250 to 100, where c0 ends.
    EXPECT_EQ(read_text(pack_path(*a.store, done->pack)), a.c0 + a.c2);
    EXPECT_FALSE(fs::exists(pack_path(*a.store, a.pack)));
    EXPECT_EQ(a.sql_int("SELECT offset FROM chunks WHERE hash = '" + hex_of(a.c2) + "'"), 100);
    EXPECT_EQ(*read_chunk(*a.store, hex_of(a.c2)), a.c2);
    auto gone = read_chunk(*a.store, hex_of(a.c1));
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().kind(), Kind::NoSuchChunk);
    EXPECT_EQ(*account_totals(*a.store), (ChunkTotals{2, 150}));
    // account_totals and count_chunks have to agree after the move.
    EXPECT_EQ(*count_chunks(*a.store), (ChunkTotals{2, 150}));
}

// A rewritten pack is made 0644 whatever the umask, as it always was; an uploaded one takes the
// umask's mode (0600 under the service's 0077).
TEST(CompactPack, TheNewPackKeepsItsModeWhateverTheUmask) {
    // The umask belongs to the whole process, so it is set before the account is made and put back
    // before the first ASSERT, which would leave the test early on failure.
    const mode_t before = ::umask(077);
    ThreeChunks a;
    auto done = compact_pack(*a.store, a.pack, {hex_of(a.c0)});
    const std::int64_t uploaded = a.put({"uploaded"});
    ::umask(before);
    ASSERT_TRUE(done) << done.error().message();
    ASSERT_EQ(uploaded, 1);
    auto mode = [](const fs::path& p) { return fs::status(p).permissions() & fs::perms::mask; };
    EXPECT_EQ(mode(pack_path(*a.store, done->pack)), static_cast<fs::perms>(0644));
    // 077 takes away the group and other bits, which leaves 0600.
    EXPECT_EQ(mode(pack_path(*a.store, a.pack_of("uploaded"))), static_cast<fs::perms>(0600));
}

// A sweep that looks at compaction's new pack while it is still a `.part` finds it held by its
// writer and leaves it, as it leaves an upload's.
TEST(CompactPack, ItsNewPackIsLockedUntilItIsNamed) {
    ThreeChunks a;
    // Still empty afterwards if the hook never saw a `.pack.part` renamed, so a sweep that never
    // ran cannot pass for one that left the file alone.
    std::optional<StoreResult<bool>> swept;
    RenamesWatched watched([&](std::string_view from) {
        // Compaction may rename other files too; only the new pack on its way to its final name
        // matters here.
        if (!from.ends_with(".pack.part")) return;
        const std::string file(fs::path(from).filename());
        // ".pack.part" is 10 characters, and remove_pack_part wants the bare pack name.
        swept = remove_pack_part(*a.store, file.substr(0, file.size() - 10));
    });
    const auto before = platform::use_file_system(&watched);
    auto done = compact_pack(*a.store, a.pack, {hex_of(a.c0)});
    // Put back before any ASSERT can return, because `watched` is a local and the process would be
    // left pointing at a destroyed object.
    platform::use_file_system(before);
    ASSERT_TRUE(done) << done.error().message();
    ASSERT_TRUE(swept);
    ASSERT_TRUE(*swept) << swept->error().message();
    // The call succeeded, and the false inside it says that nothing was removed.
    EXPECT_FALSE(**swept) << "a sweep took the new pack for a leftover";
    EXPECT_EQ(read_text(pack_path(*a.store, done->pack)), a.c0);
}

TEST(CompactPack, Refusals) {
    ThreeChunks a;
    // The empty list is refused before the pack is looked for: the pack does not exist, yet the
    // message is about having nothing to keep.
    auto empty = compact_pack(*a.store, "nosuchpack", {});
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().message(),
              "this pack was left as it is: nothing in it is worth keeping, so it is for deleting rather than "
              "rewriting");
    auto none = compact_pack(*a.store, a.pack, {hex_of("elsewhere")});
    ASSERT_FALSE(none);
    // text() is the bare reason; message() puts "this pack was left as it is: " before it.
    EXPECT_EQ(none.error().text(), "the index says it holds none of the chunks it was asked to keep");

    // The file changed under a kept chunk: nothing moves and no new pack is written.
    {
        std::string changed = read_text(pack_path(*a.store, a.pack));
        // Byte 120 lies in c1, which covers 100 to 249. c0 is still whole, but it must not move
        // without c1.
        changed[120] = 'X';
        write_text(pack_path(*a.store, a.pack), changed);
    }
    auto damaged = compact_pack(*a.store, a.pack, {hex_of(a.c0), hex_of(a.c1)});
    ASSERT_FALSE(damaged);
    EXPECT_EQ(damaged.error().kind(), Kind::CompactionRefused);
    EXPECT_EQ(damaged.error().text(), a.pack + " does not hold what the index says it does - " + hex_of(a.c1) +
                                          " reads back as something else, so nothing was moved.  Verify this store");
    auto files = list_pack_files(*a.store);
    // One file means that neither a new pack nor its `.part` was left behind.
    ASSERT_EQ(files->size(), 1u);
    EXPECT_EQ(a.pack_of(a.c0), a.pack);
    EXPECT_EQ(*account_totals(*a.store), (ChunkTotals{3, 300}));
}

TEST(CompactPack, ChunksNamedInCapitalsAreNotDamage) {
    ThreeChunks a;
    // An index written by an older store may hold a hash as the client sent it.
    a.sql("UPDATE chunks SET hash = upper(hash) WHERE length = 100");
    // With this row gone too, the store opened next finds an index that does not say its hashes
    // were lowered.
    a.sql("DELETE FROM meta WHERE key = 'hashes_lowered'");
    ChunkStore reopened(a.dir.path(), false);
    a.store = *reopened.open_account("ann");
    // Only c0, the chunk of length 100, was put in capitals in the index, and only c2 is asked for
    // in capitals. A mismatch in case is thus tried from both sides.
    auto done = compact_pack(*a.store, a.pack, {hex_of(a.c0), upper(hex_of(a.c2))});
    ASSERT_TRUE(done) << done.error().message();
    EXPECT_EQ(done->chunks_moved, 2);
    EXPECT_EQ(*read_chunk(*a.store, hex_of(a.c2)), a.c2);
}

TEST(CompactPack, NeverLosesAChunkARunNames) {
    TestAccount a;
    std::string list = reference_list({"kept one", "kept two"});
    ASSERT_EQ(a.put({"kept one", "waste", "kept two", list}, /*upper=*/true), 4);
    std::string pack = a.pack_of("waste");
    ASSERT_TRUE(record_run(*a.store, "docs", run_body("2025-03-01", {upper(hex_of(list))})));
    auto runs = list_runs(*a.store, "docs");
    ASSERT_EQ(runs->size(), 1u);
    // This gives the chunks named inside the list but not the list chunk, which is why that one is
    // added below. Without it compaction would drop the list and the run could no longer be
    // followed.
    auto needed = reference_names(*a.store, runs->front());
    ASSERT_TRUE(needed);
    std::vector<std::string> keep = *needed;
    keep.push_back(upper(hex_of(list)));  // the list chunk itself, as the run names it
    auto done = compact_pack(*a.store, pack, keep);
    ASSERT_TRUE(done) << done.error().message();
    // The two kept chunks and the list move; "waste" is dropped.
    EXPECT_EQ(done->chunks_moved, 3);
    EXPECT_EQ(done->chunks_dropped, 1);
    // The list is now read out of the new pack, and each chunk it names has to be readable as
    // well.
    auto after = reference_names(*a.store, runs->front());
    ASSERT_TRUE(after);
    for (const auto& name : *after) EXPECT_TRUE(read_chunk(*a.store, name)) << name;
    EXPECT_TRUE(read_chunk(*a.store, hex_of(list)));
}

TEST(CompactPack, ChunkThatDoesNotReadBackPutsEverythingBack) {
    ThreeChunks a;
    // Kept so that the old pack can be compared byte for byte at the end.
    std::string old_file = read_text(pack_path(*a.store, a.pack));
    // The index places moved chunks one byte off in the new pack, as a bad disk could.
    a.sql("CREATE TRIGGER skewed AFTER UPDATE OF pack ON chunks WHEN NEW.pack <> '" + a.pack +
          "' BEGIN UPDATE chunks SET offset = offset + 1 WHERE hash = NEW.hash; END");
    // The trigger skips rows whose new pack is the old one, so pointing them back is not skewed.
    // Its own update sets only the offset and so does not fire it again.
    auto refused = compact_pack(*a.store, a.pack, {hex_of(a.c0), hex_of(a.c2)});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), Kind::CompactionRefused);
    // Read one byte late, c0 comes back as 99 zeros and the first byte of c2.
    EXPECT_EQ(refused.error().message(),
              "this pack was left as it is: " + hex_of(a.c0) +
                  " would not read back out of the new pack (it reads back as something else), so the index "
                  "was pointed at " + a.pack + " again and nothing was removed");
    // c1 was due to be dropped, so its row has to be back too, at its old offset.
    const std::vector<std::pair<const std::string*, std::int64_t>> places = {{&a.c0, 0}, {&a.c1, 100}, {&a.c2, 250}};
    for (const auto& [c, offset] : places) {
        EXPECT_EQ(a.pack_of(*c), a.pack);
        EXPECT_EQ(a.sql_int("SELECT offset FROM chunks WHERE hash = '" + hex_of(*c) + "'"), offset);
        EXPECT_EQ(*read_chunk(*a.store, hex_of(*c)), *c);
    }
    EXPECT_EQ(*account_totals(*a.store), (ChunkTotals{3, 300}));
    EXPECT_EQ(*account_totals(*a.store), *count_chunks(*a.store));
    auto files = list_pack_files(*a.store);
    ASSERT_EQ(files->size(), 1u);
    // The new pack has been removed again, leaving the old one alone.
    EXPECT_EQ(files->front().name, a.pack);
    EXPECT_EQ(read_text(pack_path(*a.store, a.pack)), old_file);
}

TEST(RepointChunks, PutsTheOldPlacesBack) {
    ThreeChunks a;
    // Each row is a hash, its offset and its length, as ThreeChunks laid them out.
    std::vector<IndexRow> before = {{hex_of(a.c0), 0, 100}, {hex_of(a.c1), 100, 150}, {hex_of(a.c2), 250, 50}};
    // A compaction that succeeds deletes the old pack, so its bytes are saved here to be written
    // back.
    std::string old_file = read_text(pack_path(*a.store, a.pack));
    auto done = compact_pack(*a.store, a.pack, {hex_of(a.c0)});
    ASSERT_TRUE(done);
    // As a failed read-back would: the index goes back to the old pack, dropped rows included.
    write_text(pack_path(*a.store, a.pack), old_file);
    // c0 still has a row, which points at the new pack, while the rows of c1 and c2 are gone. The
    // call has to move the one and restore the others.
    ASSERT_TRUE(repoint_chunks(*a.store, a.pack, before));
    for (const auto* c : {&a.c0, &a.c1, &a.c2}) {
        EXPECT_EQ(a.pack_of(*c), a.pack);
        EXPECT_EQ(*read_chunk(*a.store, hex_of(*c)), *c);
    }
    EXPECT_EQ(*account_totals(*a.store), *count_chunks(*a.store));
    // c0 must not be counted twice: the totals go from 1 chunk of 100 bytes to 3 of 300.
    EXPECT_EQ(*account_totals(*a.store), (ChunkTotals{3, 300}));
}

namespace {

// The look that follows publishing a pack, on what the disk can make of it: each state but a
// whole named pack without its `.part` is the disk's error to answer, never a fault that
// stops the store.
TEST(StorePackPublished, WhatTheDiskShowsAfterPublishingIsAnErrorNotAFault) {
    // `disturb` is a plain function pointer, so the lambdas in the table cannot capture anything.
    struct Case {
        const char* what;
        void (*disturb)(const fs::path& pack);
        bool published;
    };
    const Case cases[] = {
        {"a whole pack", [](const fs::path&) {}, true},
        {"the pack gone", [](const fs::path& p) { fs::remove(p); }, false},
        {"its .part still there", [](const fs::path& p) { write_text(fs::path(p.string() + ".part"), "x"); }, false},
        {"a folder in its place",
         [](const fs::path& p) {
             // The file has to go first, since a folder cannot be made where a file stands.
             fs::remove(p);
             fs::create_directory(p);
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TestAccount a;
        const std::string chunk = "a chunk of " + std::string(c.what);
        ASSERT_EQ(a.put({chunk}), 1);
        const std::string pack = a.pack_of(chunk);
        // The put has already published a whole pack; the change comes between that and the check.
        c.disturb(pack_path(*a.store, pack));
        auto checked = check_pack_published(*a.store, pack);
        EXPECT_EQ(checked.has_value(), c.published);
        if (!checked) {
            EXPECT_EQ(checked.error().kind(), Kind::Io) << checked.error().message();
        }
    }
}

}  // namespace
