// What a name on disk is, listing and removing, through the seam: each answers what
// std::filesystem answered (the same values, the same error codes), so code moved onto it keeps
// its outcomes; a missing path is a value, never an error; a tree is removed without following
// a link out of it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "platform/files.h"
#include "support/temp_dir.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;
using platform::FileKind;

// A folder holding one of each kind of name.
struct Fixture {
    // This member is declared first because the paths below are built from it in declaration
    // order; moving it down would build them from a folder not yet made.
    test::TempDir dir;
    fs::path file = dir / "file";
    fs::path folder = dir / "folder";
    fs::path link_to_file = dir / "link-to-file";
    fs::path link_to_folder = dir / "link-to-folder";
    fs::path dangling = dir / "dangling";
    fs::path pipe = dir / "pipe";
    fs::path missing = dir / "missing";
    // A name under a regular file: looking it up fails with "not a directory" rather than "no such
    // file", and std::filesystem::status counts both as not found.
    fs::path below_file = dir / "file" / "below";
    Fixture() {
        test::write_text(file, "twelve bytes");
        fs::create_directory(folder);
        // This one entry keeps the folder from being empty, which the removal test relies on to
        // see directory_not_empty.
        test::write_text(folder / "inside", "x");
        fs::create_symlink(file, link_to_file);
        fs::create_symlink(folder, link_to_folder);
        // "nowhere" is never made, so the link itself exists while following it finds nothing.
        fs::create_symlink(dir / "nowhere", dangling);
        // The pipe stands for the kinds that are neither file, folder nor link. A gtest ASSERT
        // cannot be used in a constructor, hence EXPECT.
        EXPECT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    }
    // The two paths that lead to nothing are in the list too, so each loop over it also covers
    // absence.
    std::vector<fs::path> all() const {
        return {file, folder, link_to_file, link_to_folder, dangling, pipe, missing, below_file};
    }
};

// Turns the library's answer into the seam's own kinds. Pipes, sockets and devices share
// FileKind::other, and so would the file_type::none of a status call that failed.
FileKind kind_by_fs(fs::file_status s) {
    switch (s.type()) {
    case fs::file_type::not_found: return FileKind::none;
    case fs::file_type::regular: return FileKind::file;
    case fs::file_type::directory: return FileKind::folder;
    case fs::file_type::symlink: return FileKind::link;
    default: return FileKind::other;
    }
}

TEST(Folders, WhatANameIsAgreesWithStdFilesystemForEveryKind) {
    Fixture f;
    for (const fs::path& p : f.all()) {
        SCOPED_TRACE(p.string());
        std::error_code ec;
        // status follows a link and link_status does not: for "dangling" the first gives none and
        // the second gives link.
        auto st = platform::status(p);
        auto lst = platform::link_status(p);
        ASSERT_TRUE(st) << st.error().message();
        ASSERT_TRUE(lst) << lst.error().message();
        EXPECT_EQ(st->kind, kind_by_fs(fs::status(p, ec)));
        EXPECT_EQ(lst->kind, kind_by_fs(fs::symlink_status(p, ec)));
        EXPECT_EQ(*platform::exists(p), fs::exists(p, ec));
        EXPECT_EQ(*platform::is_folder(p), fs::is_directory(p, ec));
        EXPECT_EQ(*platform::is_file(p), fs::is_regular_file(p, ec));
        // "missing", "below_file" and "dangling" stop here, since ::stat below would fail for
        // them.
        if (st->kind == FileKind::none) continue;
        struct stat raw {};
        // ::stat follows links as well, so for "link-to-file" the inode, owner and link count
        // compared are those of "file".
        ASSERT_EQ(::stat(p.c_str(), &raw), 0);
        // The mask drops the file type bits and keeps the permissions with the set-id and sticky
        // bits.
        EXPECT_EQ(st->mode, raw.st_mode & 07777);
        EXPECT_EQ(st->device, raw.st_dev);
        EXPECT_EQ(st->inode, raw.st_ino);
        EXPECT_EQ(st->links, raw.st_nlink);
        EXPECT_EQ(st->owner, raw.st_uid);
        EXPECT_EQ(st->modified, fs::last_write_time(p));
    }
    EXPECT_EQ(platform::status(f.file)->size, 12u);
}

// Each helper against the call it takes the place of: the same answer, or the same error.
TEST(Folders, SizesTimesAndSamenessFailAsStdFilesystemDoes) {
    Fixture f;
    for (const fs::path& p : f.all()) {
        SCOPED_TRACE(p.string());
        // One ec serves every call in the loop: each std::filesystem call sets it or clears it, so
        // the seam's answer must be compared before the next call.
        std::error_code ec;
        // For a folder or a pipe the outcome is the library's choice, so the expected error is
        // taken from this call and not written out.
        const auto size = fs::file_size(p, ec);
        auto ours = platform::file_size(p);
        if (ec) EXPECT_EQ(ours.error(), ec) << ec.message();
        else EXPECT_EQ(*ours, size);

        const auto when = fs::last_write_time(p, ec);
        auto our_when = platform::modified_time(p);
        if (ec) EXPECT_EQ(our_when.error(), ec) << ec.message();
        else EXPECT_EQ(*our_when, when);

        // Links are resolved on both sides, so this is true for "file" and for "link-to-file"
        // itself.
        const bool same = fs::equivalent(p, f.link_to_file, ec);
        auto our_same = platform::same_file(p, f.link_to_file);
        if (ec) EXPECT_EQ(our_same.error(), ec);
        else EXPECT_EQ(*our_same, same);
        // Now the second side is absent, and for "missing" both are; whether that is an error or
        // false is again left to the library.
        const bool both_missing = fs::equivalent(p, f.missing, ec);
        auto ours_missing = platform::same_file(p, f.missing);
        if (ec) EXPECT_EQ(ours_missing.error(), ec);
        else EXPECT_EQ(*ours_missing, both_missing);
    }
}

TEST(Folders, ATimeAndAModeSetReadBack) {
    test::TempDir dir;
    const fs::path file = dir / "file";
    test::write_text(file, "x");
    // Before 1970 as well as after, and to the nanosecond: what a copy keeps of its source.
    for (auto since : {std::chrono::nanoseconds(1'700'000'000'123'456'789), std::chrono::nanoseconds(-1'500'000'001)}) {
        // The negative value lies 1.500000001 s before 1970. A timespec cannot hold negative
        // nanoseconds, so it has to be stored as -2 s plus 499999999 ns; plain truncating division
        // would give -1 s and an invalid rest.
        const auto when = std::chrono::file_clock::from_sys(std::chrono::sys_time<std::chrono::nanoseconds>(since));
        ASSERT_TRUE(platform::set_modified_time(file, when));
        EXPECT_EQ(*platform::modified_time(file), when);
        // Read by the library too, so that a setter and a getter wrong in the same way cannot
        // agree unnoticed.
        EXPECT_EQ(fs::last_write_time(file), when);
    }
    ASSERT_TRUE(platform::set_mode(file, 0640));
    EXPECT_EQ(platform::status(file)->mode, 0640u);
    // Setting needs something to set: here a missing path is an error, unlike in status.
    EXPECT_EQ(platform::set_mode(dir / "missing", 0600).error(), std::errc::no_such_file_or_directory);
}

TEST(Folders, AListingNamesEachEntryWithItsOwnKind) {
    Fixture f;
    auto names = platform::list_folder(f.dir.path());
    ASSERT_TRUE(names) << names.error().message();
    // A folder is read in no fixed order, so the entries are sorted by name before they are
    // compared.
    std::sort(names->begin(), names->end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    std::vector<std::pair<std::string, FileKind>> got;
    for (const auto& e : *names) got.emplace_back(e.name, e.kind);
    const std::vector<std::pair<std::string, FileKind>> want = {
        {"dangling", FileKind::link}, {"file", FileKind::file},           {"folder", FileKind::folder},
        {"link-to-file", FileKind::link}, {"link-to-folder", FileKind::link}, {"pipe", FileKind::other},
    };
    EXPECT_EQ(got, want);
    // The path goes through ".." back to the fixture's root. Six entries also means that "." and
    // ".." are not listed.
    EXPECT_TRUE(platform::list_folder(f.dir / "folder" / "..")->size() == 6u);
    EXPECT_EQ(platform::list_folder(f.missing).error(), std::errc::no_such_file_or_directory);
    EXPECT_EQ(platform::list_folder(f.file).error(), std::errc::not_a_directory);
    ASSERT_TRUE(platform::list_folder(f.folder));
    EXPECT_EQ(platform::list_folder(f.folder)->size(), 1u);
}

TEST(Folders, RemovalsAnswerAsStdFilesystemAndNeverFollowALink) {
    Fixture f;
    // The same removals by std::filesystem in a twin fixture: the same answers, the same errors.
    Fixture twin;
    struct Case {
        const char* name;
        // The case holds a function and not a path, because the two fixtures have different roots
        // and the same member is needed from each.
        std::function<fs::path(const Fixture&)> path;
    };
    const std::vector<Case> cases = {
        {"a link to a folder", [](const Fixture& x) { return x.link_to_folder; }},
        {"a dangling link", [](const Fixture& x) { return x.dangling; }},
        {"a full folder", [](const Fixture& x) { return x.folder; }},
        {"a file", [](const Fixture& x) { return x.file; }},
        {"a pipe", [](const Fixture& x) { return x.pipe; }},
        {"nothing", [](const Fixture& x) { return x.missing; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        // The order matters: the link to the folder goes while the folder is still full, so
        // following it would show in the later checks. The full folder is refused on both sides,
        // and "nothing" gives false without an error.
        const bool theirs = fs::remove(c.path(twin), ec);
        auto ours = platform::remove_name(c.path(f));
        if (ec) EXPECT_EQ(ours.error(), ec);
        else EXPECT_EQ(*ours, theirs);
        // Asked without following links, so a link left behind would count as a link even if its
        // target is gone.
        EXPECT_EQ(*platform::link_status(c.path(f)).map([](auto s) { return s.kind; }),
                  kind_by_fs(fs::symlink_status(c.path(twin), ec)));
    }
    // What is left: the folder with its one file, the link to the file.
    EXPECT_EQ(platform::remove_empty_folder(f.folder).error(), std::errc::directory_not_empty);
    // A folder that is not there counts as removed.
    EXPECT_TRUE(platform::remove_empty_folder(f.missing));
    // Four names are left on each side: the root, "folder", "inside" and "link-to-file", which
    // dangles by now because "file" was removed.
    EXPECT_EQ(*platform::remove_tree(f.dir.path()), fs::remove_all(twin.dir.path()));
    EXPECT_FALSE(*platform::exists(f.dir.path()));
    EXPECT_EQ(*platform::remove_tree(f.dir.path()), 0u);
}

TEST(Folders, ATreeIsRemovedWithoutGoingOutThroughALink) {
    test::TempDir dir;
    test::write_text(dir / "outside" / "kept", "kept");
    test::write_text(dir / "tree" / "a" / "b" / "file", "x");
    test::write_text(dir / "tree" / "top", "x");
    // One link leads to a folder from inside the tree, the next to a file from its top; each is
    // counted as one name and its target is left alone.
    fs::create_symlink(dir / "outside", dir / "tree" / "a" / "out");
    fs::create_symlink(dir / "outside" / "kept", dir / "tree" / "kept-link");
    auto removed = platform::remove_tree(dir / "tree");
    ASSERT_TRUE(removed) << removed.error().message();
    EXPECT_EQ(*removed, 7u);  // tree, a, b, file, top, out, kept-link
    EXPECT_FALSE(fs::exists(dir / "tree"));
    EXPECT_EQ(test::read_text(dir / "outside" / "kept"), "kept");
    // A file alone goes as one name.
    EXPECT_EQ(*platform::remove_tree(dir / "outside" / "kept"), 1u);
}

TEST(Folders, MakingOneFolderAnswersWhetherItWasMade) {
    test::TempDir dir;
    test::write_text(dir / "file", "x");
    EXPECT_EQ(*platform::make_folder(dir / "new"), true);
    // The second call finds the folder there: false, but no error.
    EXPECT_EQ(*platform::make_folder(dir / "new"), false);
    EXPECT_TRUE(fs::is_directory(dir / "new"));
    std::error_code ec;
    // The library is asked first about the same path; it fails and leaves the file as it was, so
    // the seam then meets the same state.
    fs::create_directory(dir / "file", ec);
    EXPECT_EQ(platform::make_folder(dir / "file").error(), ec);
    // Only the last level is made, so a missing parent is an error.
    fs::create_directory(dir / "no" / "such", ec);
    EXPECT_EQ(platform::make_folder(dir / "no" / "such").error(), ec);
}

}  // namespace
}  // namespace ostrel
