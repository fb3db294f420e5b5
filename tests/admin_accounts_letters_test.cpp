// The account page's Letters section and the letters sent by hand, through a real listener.

#include "accounts/folder.h"
#include "admin_accounts_site.h"

namespace ostrel {
namespace {

using test::query_value;

// Each form post is answered with a 303 back to the account page, and the outcome travels in the
// address as "ok" or "error". The posts run in order against one store, so the row read at the end
// is the one left by the last save.
TEST(AdminAccountLetters, SavingAWishAnswersEachCaseWithItsSentence) {
    test::AccountsSite site;
    site.add("ann@x.org");
    site.add("plain");
    const std::string ann = accounts::account_folder_name("ann@x.org");
    auto b = site.browser();
    const std::string all_days = "&day.sun=1&day.mon=1&day.tue=1&day.wed=1&day.thu=1&day.fri=1&day.sat=1";
    std::string eleven;
    // The letters a to k make eleven addresses, one more than is allowed.
    for (char c = 'a'; c < 'l'; ++c) {
        eleven.push_back(c);
        eleven += "@x.org,";
    }
    struct Case {
        std::string body;
        bool done;
        std::string want;  // the whole message, or for a save its start
    };
    const Case cases[] = {
        {"id=nobody&mode=store", false, "There is no such account."},
        {"id=" + ann + "&mode=Schedule", false, "Choose when the letter goes."},
        {"id=" + ann + "&mode=daily", false, "Choose when the letter goes."},
        {"id=" + ann + "&mode=schedule&at=07:00", false,
         "Tick at least one day for the account's own schedule, or choose never."},
        {"id=" + ann + "&mode=schedule&day.mon=on", false,
         "Tick at least one day for the account's own schedule, or choose never."},
        {"id=" + ann + "&mode=schedule&day.mon=1&at=24:00", false, "The hour: 24:00 is not a time of day"},
        {"id=plain&mode=attention", false, "The letter needs an address: the account's name is not one."},
        {"id=plain&mode=never&address=nope", false, "nope is not an email address"},
        {"id=" + ann + "&mode=store&cc=" + eleven, false, "At most ten other addresses."},
        {"id=plain&mode=never", true, "Saved: the letter goes never."},
        {"id=" + ann + "&mode=attention", true, "Saved: the letter goes only when something needs attention."},
        {"id=" + ann + "&mode=schedule" + all_days + "&cc=b%40x.org%2C+%3Bc%40x.org", true, "Saved: the letter goes "},
    };
    for (const auto& c : cases) {
        auto r = b->post("/account/mail", c.body);
        EXPECT_EQ(r.status, 303) << c.body;
        EXPECT_TRUE(r.location.starts_with("/account?id=")) << r.location;
        auto got = query_value(r.location, c.done ? "ok" : "error").value_or("<none>");
        // A wanted text ending in a space marks a sentence whose rest isn't spelled out in the
        // table, so only its start is compared.
        if (c.done && c.want.ends_with(' '))
            EXPECT_TRUE(got.starts_with(c.want)) << got;
        else
            EXPECT_EQ(got, c.want) << c.body;
    }
    auto row = site.serving->registry->account_mail_of(ann);
    // The outer value says that the registry could be read, the inner one that this account has a
    // row. Both are needed before the fields are used.
    ASSERT_TRUE(row && *row);
    EXPECT_EQ((*row)->frequency, LetterFrequency::schedule);
    EXPECT_TRUE((*row)->days && (*row)->days->is_daily());
    EXPECT_EQ((*row)->cc, (std::vector<std::string>{"b@x.org", "c@x.org"}));
    EXPECT_EQ((*row)->set_by, "the settings page");
    // The log names the account as it was added, not by the folder name that the form sends as its
    // id.
    EXPECT_NE(site.log.str().find("ann@x.org: the account's letter was set from the settings page: "), std::string::npos);
}

TEST(AdminAccountLetters, TheSectionAndSendingWithoutMail) {
    test::AccountsSite site;
    site.add("ann@x.org");
    const std::string ann = accounts::account_folder_name("ann@x.org");
    auto b = site.browser();
    // The account has sent nothing, so its page holds the Letters section and then says so.
    auto page = b->get("/account?id=" + ann).body;
    EXPECT_NE(page.find("<h2>Letters</h2>\n"), std::string::npos);
    EXPECT_NE(page.find("  Nothing has been chosen for it yet, so it follows the store.</p>\n"), std::string::npos);
    EXPECT_NE(page.find("<input type=\"radio\" name=\"mode\" value=\"store\" checked>"), std::string::npos);
    EXPECT_NE(page.find("placeholder=\"ann@x.org\""), std::string::npos);
    EXPECT_NE(page.find("Not offered: no mail server is set under [mail] on the settings page."), std::string::npos);

    // The address is encoded so that its quotes and angle brackets arrive intact. The page must
    // then show them escaped inside the attribute, where a raw quote would end the value early.
    auto saved = b->post("/account/mail", "id=" + ann + "&mode=never&address=" + b->enc("\"q\"<b>@x.org"));
    EXPECT_EQ(query_value(saved.location, "ok"), "Saved: the letter goes never.") << saved.location;
    page = b->get("/account?id=" + ann).body;
    EXPECT_NE(page.find("value=\"&quot;q&quot;&lt;b&gt;@x.org\""), std::string::npos);
    EXPECT_EQ(page.find("<b>@x.org"), std::string::npos);
    EXPECT_NE(page.find("  Set "), std::string::npos);
    EXPECT_NE(page.find(" by the settings page."), std::string::npos);

    auto sent = b->post("/account/send-letter", "id=" + ann);
    EXPECT_EQ(query_value(sent.location, "error"),
              "The letter could not be sent: no mail server is set under [mail] on the settings page.");
    auto store = b->post("/maintenance/send-letter", "");
    // Unlike the account's letter, the store's letter puts nothing in the redirect. Its message
    // waits in the shared state, and take_note fetches it under the lock passed with it.
    EXPECT_EQ(store.location, "/maintenance");
    auto note = admin::take_note(site.state->chore_note_lock, site.state->chore_note);
    EXPECT_EQ(note, "The store's letter could not be sent: no mail server is set under [mail] on the settings page.");

    // With no store behind the page, both forms must answer with a sentence of their own. No
    // account was added here, yet the reply names the missing store and not an unknown account.
    test::AccountsSite none(false);
    auto nb = none.browser();
    EXPECT_EQ(query_value(nb->post("/account/mail", "id=ann&mode=store").location, "error"),
              "This page reads the store, and there is no store serving behind this page.");
    nb->post("/maintenance/send-letter", "");
    EXPECT_EQ(admin::take_note(none.state->chore_note_lock, none.state->chore_note),
              "The store's letter needs a store serving behind this page.");
}

}  // namespace
}  // namespace ostrel
