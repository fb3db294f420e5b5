// The mail wordings: the files written when missing, edited and read back, and rendering.

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "wording/wording.h"

namespace ostrel::wording {
namespace {

using test::read_text;
using test::write_text;

// GoogleTest builds a new fixture for each TEST_F, so every test starts with its own temporary
// folder and sees no files from another test.
class WordingFiles : public ::testing::Test {
protected:
    // Must run before any wording call in a test body, since those calls take no folder argument
    // and depend on this setting.
    void SetUp() override { set_wording_folder(home_.path()); }
    // Mirrors the on-disk layout the library is expected to use: "welcome" becomes
    // mail/welcome.txt under the temporary folder.
    std::filesystem::path file(std::string_view kind) { return home_.path() / "mail" / (std::string(kind) + ".txt"); }
    test::TempDir home_;
};

TEST_F(WordingFiles, MissingFilesAreWrittenAndOthersLeftAlone) {
    write_text(file("notification"), "Subject: mine\n\nmine\n");
    write_text(file("welcome"), "Subject: hello\n\nhello\n");
    write_text(file("backup-done"), "Subject: done\n\ndone\n");
    auto written = write_default_wording();
    ASSERT_TRUE(written) << written.error().message();
    // Counts files created, not mail kinds. Three files were put in place above, so adding a mail
    // kind raises this number.
    EXPECT_EQ(*written, 3u);
    EXPECT_EQ(read_text(file("notification")), "Subject: mine\n\nmine\n");
    EXPECT_EQ(read_text(file("operator-letter")),
              "Subject: {store}: {standing}\n\n{report}\n\nThe store's settings page has the rest: the dashboard, "
              "and each account's computers.\n");
    // A second run finds every file present and writes none.
    EXPECT_EQ(*write_default_wording(), 0u);
    for (MailKind k : all_kinds()) EXPECT_TRUE(std::filesystem::exists(file(kind_name(k)))) << kind_name(k);
}

TEST_F(WordingFiles, ASavedWordingIsReadBackAndRendered) {
    // The input mixes CRLF line ends with a missing final newline; the file must come out with
    // plain LF and one newline at the end.
    ASSERT_TRUE(save_wording(MailKind::notification, "Subject: {store} says {about}\r\n\r\n{detail}\r\n({when})"));
    EXPECT_EQ(read_text(file("notification")), "Subject: {store} says {about}\n\n{detail}\n({when})\n");
    EXPECT_FALSE(wording_is_builtin(MailKind::notification));
    // Two rules meet here: a line break inside a value becomes a space in the subject, so it stays
    // one line, and a value is not scanned again, so the {store} inside detail stays as typed.
    Split r = render_wording(MailKind::notification,
                             {{"store", "Home"}, {"about", "two\nlines"}, {"detail", "It {store} went."}, {"when", "now"}});
    EXPECT_EQ(r.subject, "Home says two lines");
    EXPECT_EQ(r.body, "It {store} went.\n(now)\n");

    auto refused = save_wording(MailKind::notification, "Hello,\n\nno subject here\n");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "The first line must be the subject, written as \"Subject: ...\", with a blank line after it.");

    // Saving only white space restores the default: the built-in text is written back to the file
    // rather than leaving it blank or deleting it.
    ASSERT_TRUE(save_wording(MailKind::notification, "  \n\n"));
    EXPECT_TRUE(wording_is_builtin(MailKind::notification));
    EXPECT_EQ(read_text(file("notification")),
              "Subject: [{store}] {about}\n\n{detail}\n\n{when}\n\n-- \nFrom the {store}.  Which of these are sent, "
              "and to whom, is chosen on its Notifications page.\n");
}

TEST_F(WordingFiles, UnusableFilesFallBackToTheBuiltInText) {
    // One file is blank, the other holds bytes that can't occur in UTF-8. Both stay on disk, yet
    // reading, the built-in check and rendering must all act as if the default were there.
    for (std::string bad : {std::string(" \n\n  \n"), std::string("Subject: \xff\xfe\n\nbody\n")}) {
        write_text(file("welcome"), bad);
        EXPECT_EQ(read_wording(MailKind::welcome), builtin_wording(MailKind::welcome));
        EXPECT_TRUE(wording_is_builtin(MailKind::welcome));
        EXPECT_EQ(render_wording(MailKind::welcome, {{"store", "Home"}}).subject, "Your backup account on Home");
    }
    // Text without a subject line is still usable: the subject comes from the built-in wording,
    // while the body is the file's own with its leading blank lines dropped.
    write_text(file("backup-done"), "\n\n{computer} is done.\n");
    Split r = render_wording(MailKind::backup_done, {{"store", "Home"}, {"computer", "laptop"}});
    EXPECT_EQ(r.subject, "[Home] laptop backed up");
    EXPECT_EQ(r.body, "laptop is done.\n");
}

TEST(Wording, SubjectLines) {
    struct Case {
        std::string_view text;
        std::optional<std::string> want;
    };
    // An empty subject ("Subject:") differs from no subject (nullopt). The first letter may be
    // either case, but all capitals is not accepted.
    for (const Case& c : std::vector<Case>{{"Subject: Hi\n\nbody", "Hi"},
                                           {"subject:  Hi  \r\nbody", "Hi"},
                                           {"Subject:Hi", "Hi"},
                                           {"Subject:", ""},
                                           {"SUBJECT: Hi\n", std::nullopt},
                                           {"Subjec", std::nullopt},
                                           {"", std::nullopt}}) {
        EXPECT_EQ(subject_line(c.text), c.want) << c.text;
    }
    // Only one blank line is taken as the separator; the second belongs to the body.
    auto split = split_wording("Subject: Hi\n\n\nbody\n");
    ASSERT_TRUE(split);
    EXPECT_EQ(split->body, "\nbody\n");
    EXPECT_EQ(split_wording("Subject: Hi")->body, "");
}

TEST(Wording, Placeholders) {
    struct Case {
        std::string_view text;
        std::string want;
    };
    // The repeated "store" shows that the first pair wins, and the empty name is what lets "{}" be
    // filled.
    Pairs pairs{{"store", "Home"}, {"n_1", "one"}, {"", "empty"}, {"store", "second"}};
    // Unknown names and unclosed braces stay as written. In "{ {store}" the first brace is kept as
    // text and the second still opens a placeholder.
    for (const Case& c : std::vector<Case>{{"[{store}]", "[Home]"},
                                           {"{nothing} {a b} {n_1}", "{nothing} {a b} one"},
                                           {"{{store}}", "{Home}"},
                                           {"{} {store", "empty {store"},
                                           {"{ {store}", "{ Home"},
                                           {"no braces", "no braces"}}) {
        EXPECT_EQ(fill_placeholders(c.text, pairs), c.want) << c.text;
    }
    // A store whose name begins with "The" is not "the The ...".
    for (const Case& c : std::vector<Case>{
             {"From the {store}.", "From The Hendersons' backups."},
             {"From The {store}.", "From The Hendersons' backups."},
             {"Bathe {store}", "Bathe The Hendersons' backups"},
             {"the{store}", "theThe Hendersons' backups"},
         }) {
        EXPECT_EQ(fill_placeholders(c.text, Pairs{{"store", "The Hendersons' backups"}}), c.want) << c.text;
    }
    // "Theatre" merely starts with those letters, so the article before it must stay.
    EXPECT_EQ(fill_placeholders("From the {store}.", Pairs{{"store", "Theatre Club"}}), "From the Theatre Club.");
}

TEST(Wording, KindsByName) {
    EXPECT_EQ(mail_kind_by_name("not-backed-up"), MailKind::not_backed_up);
    EXPECT_EQ(mail_kind_by_name("account-letter"), MailKind::account_letter);
    // Names match exactly: case, extension, leading space and underscore for hyphen each make the
    // lookup fail.
    for (std::string_view bad : {"Notification", "welcome.txt", " welcome", "backup_done"}) {
        EXPECT_FALSE(mail_kind_by_name(bad)) << bad;
    }
    // Each default needs its own subject, because files lacking one fall back on it.
    for (MailKind k : all_kinds()) {
        EXPECT_TRUE(subject_line(builtin_wording(k))) << kind_name(k);
        EXPECT_TRUE(builtin_wording(k).ends_with("\n")) << kind_name(k);
    }
}

}  // namespace
}  // namespace ostrel::wording
