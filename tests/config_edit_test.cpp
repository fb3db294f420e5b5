// Edits of the settings file that keep everything they do not touch, and the edit that
// writes the provisioning key's hash.

#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/default_file.h"
#include "config/edit_file.h"
#include "config/toml_edit.h"
#include "support/temp_dir.h"

namespace ostrel::config {
namespace {

// As long as a SHA-256 in hex, 64 digits, which the size checks below rely on.
const std::string kHash(64, 'c');

// Splits at line feeds and drops them. A last line with or without its line break gives the same
// result, so a caller that cares about the end of the file has to compare sizes as well.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

TomlDocument doc_of(std::string text) {
    auto d = TomlDocument::parse(std::move(text));
    // This is an EXPECT because an ASSERT cannot be used in a function that returns a value. The
    // error is read only when the check fails, as the message after the macro is not evaluated
    // otherwise.
    EXPECT_TRUE(d.has_value()) << d.error().message();
    // After a failed parse the caller gets an empty document, so the test goes on to report its
    // own mismatch instead of reading a value that is not there.
    return std::move(d).value_or(*TomlDocument::parse(""));
}

TEST(TomlDocument, SetsInPlaceKeepingEverythingElse) {
    struct Case {
        std::string before;
        std::string table, key;
        TomlValue value;
        std::string after;
    };
    // The expected texts are compared byte for byte. In a table without entries the new key goes
    // right below the header, ahead of any comment. A missing line break at the end of the file is
    // supplied first, and a blank line already there is not doubled before a new table. New lines
    // end the way the file's own do, and a file holding nothing but marks gets plain line feeds.
    const Case cases[] = {
        // In place, whatever the old value's spelling, keeping a comment after it.
        {"# top\n[admin]\n# the key\nkey = ''  # blank for none\n\n[mail]\nkey = 'x'\n", "admin",
         "key", TomlValue::string("abc"),
         "# top\n[admin]\n# the key\nkey = \"abc\"  # blank for none\n\n[mail]\nkey = 'x'\n"},
        {"[a]\nk = \"\"\"one\ntwo\"\"\"\nz = 1\n", "a", "k", TomlValue::integer(-5),
         "[a]\nk = -5\nz = 1\n"},
        {"[a]\nk=[1,\n 2]\n", "a", "k", TomlValue::boolean(true), "[a]\nk=true\n"},
        // After the table's last entry, before the comments that lead into the next table.
        {"[a]\nx = 1 # one\ny = 2\n\n# about b\n[b]\nz = 3\n", "a", "k", TomlValue::string("v"),
         "[a]\nx = 1 # one\ny = 2\nk = \"v\"\n\n# about b\n[b]\nz = 3\n"},
        {"[a]\n# nothing yet\n[b]\n", "a", "k", TomlValue::integer(1),
         "[a]\nk = 1\n# nothing yet\n[b]\n"},
        {"[a]\nx = 1", "a", "k", TomlValue::integer(1), "[a]\nx = 1\nk = 1\n"},
        {"[a]\nx = [\n  [1, 2],\n]\n[b]\n", "a", "k", TomlValue::integer(1),
         "[a]\nx = [\n  [1, 2],\n]\nk = 1\n[b]\n"},
        // A table that is not there goes at the end, after a blank line.
        {"[a]\nx = 1\n", "admin", "k", TomlValue::string("v"), "[a]\nx = 1\n\n[admin]\nk = \"v\"\n"},
        {"[a]\nx = 1\n\n", "admin", "k", TomlValue::string("v"), "[a]\nx = 1\n\n[admin]\nk = \"v\"\n"},
        {"[a]\nx = 1", "admin", "k", TomlValue::string("v"), "[a]\nx = 1\n\n[admin]\nk = \"v\"\n"},
        {"", "admin", "k", TomlValue::string("v"), "[admin]\nk = \"v\"\n"},
        // Line breaks and a byte-order mark as the file has them.
        {"\xEF\xBB\xBF[a]\r\nx = 1\r\n", "a", "k", TomlValue::integer(2),
         "\xEF\xBB\xBF[a]\r\nx = 1\r\nk = 2\r\n"},
        {"\xEF\xBB\xBF[a]\r\nx = 'caf\xC3\xA9'\r\n", "a", "x", TomlValue::string("t\xC3\xA9"),
         "\xEF\xBB\xBF[a]\r\nx = \"t\xC3\xA9\"\r\n"},
        {"\xEF\xBB\xBF", "a", "k", TomlValue::integer(2), "\xEF\xBB\xBF[a]\nk = 2\n"},
        // More than one mark: none may hide the header after them (it once took [a] for a key's table).
        {"\xEF\xBB\xBF\xEF\xBB\xBF[a]\n8 = {}", "a", "", TomlValue::integer(0),
         "\xEF\xBB\xBF\xEF\xBB\xBF[a]\n8 = {}\n\"\" = 0\n"},
        {"\xEF\xBB\xBF\xEF\xBB\xBF\xEF\xBB\xBF", "a", "k", TomlValue::integer(2),
         "\xEF\xBB\xBF\xEF\xBB\xBF\xEF\xBB\xBF[a]\nk = 2\n"},
        // Inline tables and dotted keys.
        {"a = { x = 1 }\n", "a", "k", TomlValue::integer(2), "a = { x = 1, k = 2 }\n"},
        {"a = {}\n", "a", "k", TomlValue::integer(2), "a = { k = 2 }\n"},
        {"a = { }\n", "a", "k", TomlValue::integer(2), "a = { k = 2 }\n"},
        {"a = {    }\n", "a", "k", TomlValue::integer(2), "a = { k = 2    }\n"},
        {"a = { x = 1, k = 9 }\n", "a", "k", TomlValue::integer(2), "a = { x = 1, k = 2 }\n"},
        {"a.x = 1\nb = 2\n\n[c]\n", "a", "k", TomlValue::integer(2),
         "a.x = 1\na.k = 2\nb = 2\n\n[c]\n"},
        // Dotted keys with a sub-table's header below: the new key stays with the dotted ones.
        {"a.b = 1\n[a.sub]\nx = 1\n", "a", "k", TomlValue::integer(2),
         "a.b = 1\na.k = 2\n[a.sub]\nx = 1\n"},
        // A table known only by a header below it gets a header of its own at the end.
        {"[a.sub]\nx = 1\n", "a", "k", TomlValue::integer(2), "[a.sub]\nx = 1\n\n[a]\nk = 2\n"},
        // The next table's header is found whatever stands between.
        {"[a]\nx = 1\n[a.sub]\ny = 2\n", "a", "k", TomlValue::integer(3),
         "[a]\nx = 1\nk = 3\n[a.sub]\ny = 2\n"},
        // Keys and strings written so that TOML reads them back as they were.
        {"", "a", "odd key", TomlValue::string("q\"\\\n\x01"),
         "[a]\n\"odd key\" = \"q\\\"\\\\\\n\\u0001\"\n"},
    };
    for (const auto& c : cases) {
        TomlDocument d = doc_of(c.before);
        auto r = d.set(c.table, c.key, c.value);
        // A failed set stops the test here, since the checks after it would only repeat the
        // failure.
        ASSERT_TRUE(r.has_value()) << c.before << ": " << r.error().message();
        EXPECT_EQ(d.text(), c.after) << c.before;
        // Reads the value back through the document after the edit. This catches an edit whose
        // text looks right but which landed in another table, or which left the document's own
        // view out of step with its text.
        EXPECT_EQ(d.value_text(c.table, c.key), c.value.text()) << c.before;
    }
}

TEST(TomlDocument, RefusesNamesTakenByOtherThings) {
    struct Case {
        std::string text, table, key, want;
    };
    // The name can be taken in three ways: the table's name by a plain value, the table's name by
    // an array of tables, and the key's name by a table. The first two share one message because
    // neither can hold the key directly.
    const Case cases[] = {
        {"admin = 5\n", "admin", "k", "admin is not a table in this file, so admin.k cannot be set in it"},
        {"[[admin]]\nx = 1\n", "admin", "k",
         "admin is not a table in this file, so admin.k cannot be set in it"},
        {"[admin.k]\nx = 1\n", "admin", "k",
         "admin.k is a table in this file, not a value, so it cannot be set"},
    };
    for (const auto& c : cases) {
        TomlDocument d = doc_of(c.text);
        auto r = d.set(c.table, c.key, TomlValue::integer(1));
        ASSERT_FALSE(r.has_value()) << c.text;
        EXPECT_EQ(r.error().message(), c.want);
        // A refused set must not leave half an edit behind: the text is still the one that was
        // parsed.
        EXPECT_EQ(d.text(), c.text);
    }
    auto bad = TomlDocument::parse("[a]\nx = \n");
    ASSERT_FALSE(bad.has_value());
    // The value is missing on the second line, and lines count from 1. The column and the rest of
    // the message are left open here.
    EXPECT_TRUE(bad.error().message().starts_with("TOML parse error at line 2, column "));
}

TEST(TomlDocument, Removes) {
    struct Case {
        std::string before, table, key, after;
        bool was_there;
    };
    // A comment above the entry stays, while one on the same line goes with it. A string spread
    // over several lines is removed as a whole, and in an inline table the comma goes too, whether
    // the entry stood first or last.
    const Case cases[] = {
        {"[a]\n# x's comment stays\nx = 1  # gone with it\ny = 2\n", "a", "x",
         "[a]\n# x's comment stays\ny = 2\n", true},
        {"[a]\r\nx = \"\"\"1\r\n2\"\"\"\r\ny = 2\r\n", "a", "x", "[a]\r\ny = 2\r\n", true},
        {"a.x = 1\na.y = 2\n", "a", "x", "a.y = 2\n", true},
        {"a = { x = 1, y = 2 }\n", "a", "x", "a = { y = 2 }\n", true},
        {"a = { x = 1, y = 2 }\n", "a", "y", "a = { x = 1 }\n", true},
        {"[a]\nx = 1\n", "a", "z", "[a]\nx = 1\n", false},
        {"[a]\nx = 1\n", "b", "x", "[a]\nx = 1\n", false},
    };
    for (const auto& c : cases) {
        TomlDocument d = doc_of(c.before);
        auto r = d.remove(c.table, c.key);
        ASSERT_TRUE(r.has_value()) << c.before << ": " << r.error().message();
        // A key or table that is not there is not an error: the call succeeds, answers false and
        // leaves the text alone.
        EXPECT_EQ(*r, c.was_there) << c.before;
        EXPECT_EQ(d.text(), c.after) << c.before;
    }
}

TEST(ProvisioningKeyHash, ChangesOneLineOfTheDefaultFile) {
    test::TempDir dir;
    fs::path conf = dir / "ostrel-store.conf";
    std::ostringstream problems;
    // Starts from the file the program itself writes, so the test also notices when the default
    // file no longer has the line that the edit expects to replace.
    ASSERT_TRUE(init_settings_file(conf, false, dir / "store", problems).has_value());
    std::string before = test::read_text(conf);

    ASSERT_TRUE(write_provisioning_key_hash(conf, kHash).has_value());
    std::string after = test::read_text(conf);
    auto a = lines_of(before);
    auto b = lines_of(after);
    // This must stop the test on a mismatch, because the loop below uses positions of the first
    // list in the second.
    ASSERT_EQ(a.size(), b.size());
    std::size_t changed = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i] == b[i]) continue;
        ++changed;
        // The default file has the key with an empty value, so the edit replaces a line instead of
        // adding one.
        EXPECT_EQ(a[i], "provisioning_key_sha256 = ''");
        EXPECT_EQ(b[i], "provisioning_key_sha256 = \"" + kHash + "\"");
    }
    EXPECT_EQ(changed, 1u);
    // The old value '' and the new one both have two quotes, so the file grows by exactly the 64
    // digits of the hash.
    EXPECT_EQ(after.size(), before.size() + 64);
    // The new text is written beside the settings file under this name first. After a success
    // nothing of it may remain.
    EXPECT_FALSE(fs::exists(dir / "ostrel-store.conf.part"));

    // Again: the second hash replaces the first where it stands.
    const std::string second(64, 'd');
    ASSERT_TRUE(write_provisioning_key_hash(conf, second).has_value());
    std::string twice = test::read_text(conf);
    // One 64-digit hash takes the place of another, so an equal size rules out a second line being
    // added.
    EXPECT_EQ(twice.size(), after.size());
    // The line break is part of the search, so nothing may follow the closing quote on that line.
    EXPECT_NE(twice.find("provisioning_key_sha256 = \"" + second + "\"\n"), std::string::npos);
    EXPECT_EQ(twice.find(kHash), std::string::npos);
}

TEST(ProvisioningKeyHash, AddsOneSectionWhenThereIsNoAdminTable) {
    test::TempDir dir;
    fs::path conf = dir / "ostrel-store.conf";
    // The file ends in a comment that belongs to no entry. It has to stay where it is, with the
    // new section after it and one blank line between them.
    const std::string before =
        "# mine, by hand\n[store]\nname = 'Harbour'   # what people see\n\n# mail later\n";
    test::write_text(conf, before);
    ASSERT_TRUE(write_provisioning_key_hash(conf, kHash).has_value());
    EXPECT_EQ(test::read_text(conf),
              before + "\n[admin]\nprovisioning_key_sha256 = \"" + kHash + "\"\n");
}

TEST(ProvisioningKeyHash, KeepsModeAndOwnerAndWritesOverALeftover) {
    test::TempDir dir;
    fs::path conf = dir / "settings";
    test::write_text(conf, "[admin]\nlisten = '127.0.0.1:8485'\n");
    ::chmod(conf.c_str(), 0640);
    // Giving a file to another owner takes root. For other users the test checks the mode and
    // skips the ownership part.
    bool root = ::geteuid() == 0;
    if (root) {
        ASSERT_EQ(::chown(conf.c_str(), 12345, 23456), 0);
    }
    // A name without an ending gets .conf.part, while one that already ends in .conf gets just
    // .part after it, so .conf is not doubled.
    EXPECT_EQ(conf_part_path(conf), dir / "settings.conf.part");
    EXPECT_EQ(conf_part_path(dir / "ostrel-store.conf"), dir / "ostrel-store.conf.part");
    // The leftover has to be overwritten from its start. If it were refused or appended to, one
    // failed attempt would spoil the later ones.
    test::write_text(dir / "settings.conf.part", "left from a failed rename");

    ASSERT_TRUE(write_provisioning_key_hash(conf, kHash).has_value());
    EXPECT_EQ(test::read_text(conf), "[admin]\nlisten = '127.0.0.1:8485'\nprovisioning_key_sha256 = \"" +
                                         kHash + "\"\n");
    EXPECT_FALSE(fs::exists(dir / "settings.conf.part"));
    struct stat st {};
    ASSERT_EQ(::stat(conf.c_str(), &st), 0);
    // A freshly written file would have the mode and owner of the process that wrote it, so the
    // edit has to carry both over from the old file. The mask leaves out the bits for the file's
    // type.
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    if (root) {
        EXPECT_EQ(st.st_uid, 12345u);
        EXPECT_EQ(st.st_gid, 23456u);
    }
}

TEST(ProvisioningKeyHash, RefusalsLeaveTheFileAsItWas) {
    test::TempDir dir;
    fs::path conf = dir / "ostrel-store.conf";
    struct Case {
        std::string text;
        std::string want;
    };
    // The first text can be edited without trouble, but the result is then checked as a whole
    // settings file, so a bad admin.listen stops the write although the edit does not touch it.
    // The second fails in the edit itself, and the third while the file is being read: "name = "
    // takes 7 columns, so the line break where a value should be is column 8.
    const Case cases[] = {
        {"[admin]\nlisten = '0.0.0.0:8485'\n",
         "the file would not be one the store accepts: admin.listen is 0.0.0.0:8485, which is not "
         "this machine's own address.  The settings page is served on loopback only; reach it "
         "from elsewhere through an SSH tunnel or a reverse proxy that speaks TLS."},
        {"admin = 'x'\n", "admin is not a table in this file, so admin.provisioning_key_sha256 cannot be set in it"},
        {"[store]\nname = \n",
         conf.string() + " is not a settings file: TOML parse error at line 2, column 8\n  |\n2 | "
                         "name = \n  |        ^\nError while parsing key-value pair: expected "
                         "value, saw '\\n'"},
    };
    for (const auto& c : cases) {
        test::write_text(conf, c.text);
        auto r = write_provisioning_key_hash(conf, kHash);
        ASSERT_FALSE(r.has_value()) << c.text;
        EXPECT_EQ(r.error().message(), c.want);
        EXPECT_EQ(test::read_text(conf), c.text);
        // A refusal must not leave the temporary file behind either, whichever step it came from.
        EXPECT_FALSE(fs::exists(dir / "ostrel-store.conf.part"));
    }

    auto missing = write_provisioning_key_hash(dir / "none.conf", kHash);
    ASSERT_FALSE(missing.has_value());
    // The chain runs from the outside in: first the step that failed, with its path, then the
    // system's own reason.
    EXPECT_EQ(missing.error().chain(), (std::vector<std::string>{"reading " + (dir / "none.conf").string(),
                                                                  "No such file or directory"}));

    // A temporary file that cannot be written leaves the settings file untouched.
    test::write_text(conf, "[admin]\n");
    // A directory at that path makes opening it for writing fail for root as well, which taking
    // away permissions would not do.
    fs::create_directories(dir / "ostrel-store.conf.part");
    auto blocked = write_provisioning_key_hash(conf, kHash);
    ASSERT_FALSE(blocked.has_value());
    // The error names the temporary file and not the settings file, since that is where the write
    // failed.
    EXPECT_EQ(blocked.error().message(), "writing " + (dir / "ostrel-store.conf.part").string());
    EXPECT_EQ(test::read_text(conf), "[admin]\n");
}

}  // namespace
}  // namespace ostrel::config
