// The default settings file of "config init", the default places, and its writing.

#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "config/default_file.h"
#include "config/effective.h"
#include "support/temp_dir.h"

namespace ostrel::config {
namespace {

// The expected text is read from the test data folder, whose place is compiled in as
// OSTREL_TEST_DATA, so a deliberate change to the template needs the matching change in the stored
// copy.
std::string fixture(const std::string& name) {
    return test::read_text(fs::path(OSTREL_TEST_DATA) / name);
}

// Keeps just the nine permission bits, since st_mode also carries the file type. EXPECT is used
// because gtest's ASSERT macros cannot return from a function with a value; if stat fails, the
// zeroed struct gives mode 0 after the failure is recorded.
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
}

TEST(SettingsTemplate, ByteForByte) {
    EXPECT_EQ(settings_template(std::nullopt, Flavour::other), fixture("config_init_default.conf"));
}

TEST(SettingsTemplate, PathsForTheBaseAndTheFlavour) {
    std::string here = settings_template(fs::path("/opt/store"), Flavour::other);
    // The newline at both ends of each string makes the search match a whole line. Without the
    // first one, a commented-out "# root = ..." could pass for the live setting.
    for (std::string_view line :
         {"\nroot = '/opt/store/data'\n", "\naccounts = '/opt/store/accounts.json'\n",
          "\nlog_dir = '/opt/store/logs'\n", "\noutbox = '/opt/store/outbox'\n",
          // The examples stay what they are whatever the base.
          "\n# cert = '/etc/letsencrypt/live/backup.example.com/fullchain.pem'\n"})
        EXPECT_NE(here.find(line), std::string::npos) << line;

    std::string windows = settings_template(std::nullopt, Flavour::windows);
    for (std::string_view line :
         {"\nroot = 'C:\\OstrelStore\\data'\n", "\naccounts = 'C:\\OstrelStore\\accounts.json'\n",
          "\nlog_dir = 'C:\\OstrelStore\\logs'\n", "\noutbox = 'C:\\OstrelStore\\outbox'\n",
          "\n# cert = 'C:\\OstrelStore\\certs\\fullchain.pem'\n",
          "\n# key = 'C:\\OstrelStore\\certs\\privkey.pem'\n"})
        EXPECT_NE(windows.find(line), std::string::npos) << line;
    // The separator has to follow the flavour and not the machine running the test: on POSIX,
    // fs::path would join D:\Store and data with a forward slash.
    EXPECT_EQ(settings_template(fs::path("D:\\Store"), Flavour::windows)
                  .find("\nroot = 'D:\\Store\\data'\n") != std::string::npos,
              true);
    // A folder may be called anything, marks of the template among them: its name is
    // written as it is, and the file reads back.
    std::string odd = settings_template(fs::path("/srv/{{notify}}{{outbox}}"), Flavour::other);
    EXPECT_NE(odd.find("\nroot = '/srv/{{notify}}{{outbox}}/data'\n"), std::string::npos);
    EXPECT_NE(odd.find("\noutbox = '/srv/{{notify}}{{outbox}}/outbox'\n"), std::string::npos);
    // The two marks are ten characters each, the same length as the twenty x's. Equal sizes
    // therefore show that no mark inside the folder name was expanded anywhere in the file, beyond
    // the two lines looked at above.
    EXPECT_EQ(odd.size(), settings_template(fs::path("/srv/xxxxxxxxxxxxxxxxxxxx"), Flavour::other).size());
    EXPECT_TRUE(parse_settings_file(odd).has_value());

    // Vectors compare in order, so the sequence data, logs, outbox, tasks is part of what is
    // checked. The accounts file is not a folder and has its own function.
    EXPECT_EQ(default_folders(std::nullopt, Flavour::windows),
              (std::vector<fs::path>{"C:\\OstrelStore\\data", "C:\\OstrelStore\\logs",
                                     "C:\\OstrelStore\\outbox", "C:\\OstrelStore\\tasks"}));
    EXPECT_EQ(default_folders(fs::path("/"), Flavour::other),
              (std::vector<fs::path>{"/data", "/logs", "/outbox", "/tasks"}));
    // Without a base the two flavours differ in kind: here the accounts go under /etc/ostrel,
    // while on Windows they sit beside the data folders. A given base puts them directly inside
    // it.
    EXPECT_EQ(default_accounts_path(std::nullopt, Flavour::other), fs::path("/etc/ostrel/accounts.json"));
    EXPECT_EQ(default_accounts_path(std::nullopt, Flavour::windows),
              fs::path("C:\\OstrelStore\\accounts.json"));
    EXPECT_EQ(default_accounts_path(fs::path("D:\\Store"), Flavour::windows),
              fs::path("D:\\Store\\accounts.json"));
}

// Sends the generated text through the parser and then the resolver, and looks at both the value
// and the origin of each setting, so that a line silently dropped on the way shows up.
TEST(SettingsTemplate, ReadsBackAtItsDefaults) {
    auto c = parse_settings_file(settings_template(fs::path("/opt/store"), Flavour::other));
    ASSERT_TRUE(c.has_value()) << c.error().message();
    auto e = resolve_settings({}, LoadedConfig{*c, "/etc/ostrel/ostrel-store.conf"});
    std::map<std::string, std::pair<std::string, SettingOrigin>> rows;
    // Keying the rows by name frees the checks from their order. Looking up a key that has no row
    // inserts an empty value, which then fails against texts such as "(none)".
    for (const auto& r : e.rows) rows[r.key] = {r.value, r.origin};
    for (std::string_view key : {"store.name", "store.address", "mail.smtp", "mail.user",
                                 "mail.password", "mail.operator", "admin.user", "admin.time_zone"}) {
        // These settings have no value in the new file, so they must be reported as defaults and
        // not as something the file chose.
        EXPECT_EQ(rows[std::string(key)].first, "(none)") << key;
        EXPECT_EQ(rows[std::string(key)].second, SettingOrigin::default_) << key;
    }
    EXPECT_EQ(rows["admin.password_phc"].first, "(none - the page will ask to be set up)");
    // The origin says who supplied a value, not whether it is unusual: the template writes both
    // listen addresses out, so they count as coming from the file. The store listens on all
    // interfaces, the admin page on loopback alone.
    EXPECT_EQ(rows["store.listen"], (std::pair<std::string, SettingOrigin>{"0.0.0.0:8484", SettingOrigin::file}));
    EXPECT_EQ(rows["admin.listen"], (std::pair<std::string, SettingOrigin>{"127.0.0.1:8485", SettingOrigin::file}));
    EXPECT_EQ(rows["store.uploads"].second, SettingOrigin::default_);
    // With no certificate set, the shown path is derived from the root: /opt/store/data followed
    // by tls/certificate.pem.
    EXPECT_EQ(rows["tls.cert"].first, "the store's own, /opt/store/data/tls/certificate.pem");
    // The row is a summary of counts, so 17 on out of 22 means five events are off in the
    // template. Adding an event or switching one changes this text.
    EXPECT_EQ(rows["notify"], (std::pair<std::string, SettingOrigin>{
                                  "17 of 22 events on, 0 to an address of their own", SettingOrigin::file}));
    EXPECT_EQ(e.serve.feed, std::string(kDefaultFeed));
    // No mail setting has a value, so the resolved settings hold no mail section at all.
    EXPECT_FALSE(e.mail.has_value());
}

TEST(InitSettingsFile, WritesTheFileFoldersAndCredentials) {
    test::TempDir dir;
    // Neither etc/ostrel nor the base is made here, so the call has to create the parent folders
    // itself.
    fs::path conf = dir / "etc/ostrel/ostrel-store.conf";
    fs::path base = dir / "store";
    std::ostringstream problems;
    auto r = init_settings_file(conf, false, base, problems);
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(problems.str(), "");
    EXPECT_EQ(test::read_text(conf), settings_template(base, Flavour::other));
    // The file can come to hold the mail password, and the credentials file password hashes.
    EXPECT_EQ(mode_of(conf), 0600u);
    for (std::string_view name : {"data", "logs", "outbox", "tasks"})
        EXPECT_TRUE(fs::is_directory(base / name)) << name;
    EXPECT_EQ(test::read_text(base / "accounts.json"), "{\n  \"credentials\": []\n}\n");
    // The count is 2 for the opening line, 20 for the indented credentials line with its newline,
    // and 2 for the closing line.
    EXPECT_EQ(kEmptyAccountsFile.size(), 24u);
    EXPECT_EQ(mode_of(base / "accounts.json"), 0600u);

    // A second run is refused and touches nothing.
    test::write_text(base / "accounts.json", "{\"credentials\": [{\"account\": \"a\"}]}");
    // Both files get contents the program would not write, so an overwrite of either would be
    // noticed.
    test::write_text(conf, "# mine\n");
    auto again = init_settings_file(conf, false, base, problems);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().message(),
              conf.string() + " is already there.  Edit it, or pass --force to write it over with the defaults.");
    EXPECT_EQ(test::read_text(conf), "# mine\n");

    // With --force the file is written again, keeping its mode, and the credentials stay.
    ::chmod(conf.c_str(), 0640);
    // Mode 0640 differs from the 0600 of a newly made file, which lets the check below tell a kept
    // mode from a reset one.
    ASSERT_TRUE(init_settings_file(conf, true, base, problems).has_value());
    EXPECT_EQ(test::read_text(conf), settings_template(base, Flavour::other));
    EXPECT_EQ(mode_of(conf), 0640u);
    // Force covers the settings file alone. Replacing the accounts as well would lose the stored
    // credentials.
    EXPECT_EQ(test::read_text(base / "accounts.json"), "{\"credentials\": [{\"account\": \"a\"}]}");
    // The same stream served all three runs, so folders and accounts that already exist are not
    // reported as problems.
    EXPECT_EQ(problems.str(), "");
}

TEST(InitSettingsFile, RefusesBasesThatWouldBreakTheFile) {
    test::TempDir dir;
    fs::path conf = dir / "ostrel-store.conf";
    std::ostringstream problems;
    // Paths are written between single quotes, so the apostrophe in "it's here" would end the
    // value after "it".
    auto apostrophe = init_settings_file(conf, false, dir / "it's here", problems);
    ASSERT_FALSE(apostrophe.has_value());
    EXPECT_EQ(apostrophe.error().message(),
              (dir / "it's here").string() +
                  " has a ' in it, which a path in the settings file cannot hold.  Put the exe "
                  "somewhere without one.");
    // A line break, a tab and the byte 0xff, which cannot occur in UTF-8, share one refusal.
    for (std::string bad : {std::string("line\nbreak"), std::string("tab\there"), std::string("bad\xff")}) {
        auto r = init_settings_file(conf, false, dir / bad, problems);
        ASSERT_FALSE(r.has_value()) << bad;
        EXPECT_NE(r.error().message().find(
                      "has a line break or another control character in it, or is not UTF-8 "
                      "text, which a path in the settings file cannot hold."),
                  std::string::npos);
        // The message names a folder that may itself hold a line break, yet it must stay on one
        // line.
        EXPECT_EQ(r.error().message().find('\n'), std::string::npos);
    }
    // All four refusals happened before the settings file was created.
    EXPECT_FALSE(fs::exists(conf));
}

// A folder or accounts file that cannot be made is reported on the stream, and the call still
// succeeds, because the settings file itself was written.
TEST(InitSettingsFile, ProblemsWithFoldersDoNotStopIt) {
    test::TempDir dir;
    test::write_text(dir / "blocker", "a file where a folder should be");
    std::ostringstream problems;
    // The blocker is a regular file, so anything below it fails with "Not a directory". The good
    // folder comes after the bad one to show that the loop carries on.
    auto r = write_new_settings_file(dir / "ostrel-store.conf", false, "# x\n",
                                     {dir / "blocker/data", dir / "ok"},
                                     dir / "blocker/accounts.json", problems);
    ASSERT_TRUE(r.has_value());
    // One line for each failure, folders first and the accounts file last.
    EXPECT_EQ(problems.str(), "could not make " + (dir / "blocker/data").string() +
                                  ": Not a directory\ncould not write " +
                                  (dir / "blocker/accounts.json").string() + ": Not a directory\n");
    EXPECT_TRUE(fs::is_directory(dir / "ok"));
    EXPECT_EQ(test::read_text(dir / "ostrel-store.conf"), "# x\n");
}

// Failure to make the settings file's own folder is an error, unlike the failures above. The
// accounts path here is writable, so its absence afterwards shows that the call gave up before
// reaching it.
TEST(InitSettingsFile, TheFilesFolderMustBeMade) {
    test::TempDir dir;
    test::write_text(dir / "blocker", "a file where a folder should be");
    std::ostringstream problems;
    auto r = write_new_settings_file(dir / "blocker/sub/ostrel-store.conf", false, "# x\n", {},
                                     dir / "accounts.json", problems);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "making " + (dir / "blocker/sub").string());
    EXPECT_FALSE(fs::exists(dir / "accounts.json"));
}

}  // namespace
}  // namespace ostrel::config
