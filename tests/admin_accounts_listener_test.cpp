// The Accounts and account pages and their actions through a real listener, with libcurl.

#include <regex>

#include "accounts/listing.h"
#include "admin/accounts.h"
#include "admin_accounts_site.h"

namespace ostrel {
namespace {

using test::query_value;

// Reads the decoded "ok" field of the redirect. A reply that carries an error instead gives "<no
// ok>", so a comparison fails with readable text and no empty optional is dereferenced.
std::string ok_of(const test::PageReply& r) { return query_value(r.location, "ok").value_or("<no ok>"); }
std::string error_of(const test::PageReply& r) { return query_value(r.location, "error").value_or("<no error>"); }

// The two browsers sign in separately and keep their own cookies. That lets the test tell a token
// held for the whole site, given to the first page view from either session, from one held for the
// session that made the account.
TEST(AdminAccounts, TheTokenIsShownOnceToWhicheverSessionAsksFirst) {
    test::AccountsSite site;
    auto first = site.browser();
    auto second = site.browser();

    // The pluses around the name decode to spaces, and the answer says "fleet", so names are
    // trimmed. The passwords a and b differ and are too short, yet nothing complains: token=1 sets
    // them aside.
    auto added = first->post("/accounts/add", "name=+fleet+&password=a&again=b&token=1&quota=&note=");
    EXPECT_EQ(added.status, 303);
    EXPECT_TRUE(added.location.starts_with("/accounts?ok=")) << added.location;
    EXPECT_EQ(ok_of(added), "Added fleet.");

    // The other session asks first and gets it; nobody gets it again.
    auto page = second->get("/accounts");
    // The match holds iterators into page.body, so that string has to stay alive and unchanged
    // until the token is copied out.
    std::smatch m;
    std::regex token_re("<code class=\"token\">([0-9a-f]{64})</code>");
    ASSERT_TRUE(std::regex_search(page.body, m, token_re)) << page.body;
    const std::string token = m[1];
    EXPECT_NE(page.body.find("<div class=\"good\"><p>Added <b>fleet</b>.  Its enrollment token, shown this once"),
              std::string::npos);
    EXPECT_EQ(first->get("/accounts").body.find(token), std::string::npos);
    EXPECT_EQ(second->get("/accounts").body.find(token), std::string::npos);

    // The token must not reach anything that outlasts the one page view: the redirect's address,
    // the log or the credentials file.
    EXPECT_EQ(added.location.find(token), std::string::npos);
    EXPECT_EQ(site.log.str().find(token), std::string::npos);
    // Finding the line about the same add shows that the log capture works, which gives the
    // absence checked just before its meaning.
    EXPECT_NE(site.log.str().find("the account fleet was added from the settings page"), std::string::npos);
    EXPECT_EQ(test::read_text(site.credentials).find(token), std::string::npos);

    // Two adds before the page is shown: only the second token is there.
    first->post("/accounts/add", "name=one&token=1");
    // The notice waiting to be shown is replaced, not queued. After adding one and then two with
    // no page view between them, the next page names two only, and the token of one is never
    // shown.
    first->post("/accounts/add", "name=two&token=1");
    auto shown = first->get("/accounts").body;
    EXPECT_NE(shown.find("Added <b>two</b>."), std::string::npos);
    EXPECT_EQ(shown.find("Added <b>one</b>."), std::string::npos);
}

// A paragraph holds no block: a <div> inside a <p> ends the paragraph early, and the </p>
// after it is a parse error in every HTML5 parser.
TEST(AdminAccounts, TheAddDialogsParagraphsHoldNoBlock) {
    test::AccountsSite site;
    auto page = site.browser()->get("/accounts").body;
    const auto dialog = page.find("<dialog id=\"add\">");
    ASSERT_NE(dialog, std::string::npos) << page;
    // The slice stops at the dialog's own closing tag, so paragraphs elsewhere on the page are not
    // judged.
    const std::string text = page.substr(dialog, page.find("</dialog>", dialog) - dialog);
    for (auto at = text.find("<p>"); at != std::string::npos; at = text.find("<p>", at + 1)) {
        // The first closing tag after the opening one ends the paragraph as written, so a <div
        // between the two is a block inside it.
        const auto end = text.find("</p>", at);
        ASSERT_NE(end, std::string::npos);
        EXPECT_EQ(text.substr(at, end - at).find("<div"), std::string::npos) << text.substr(at, end - at);
    }
}

// The rows run in order against one site and the later ones lean on the earlier: the last row is
// refused only because big was added two rows before it. Reordering them changes the answers.
TEST(AdminAccounts, AddingAnswersEachCaseWithItsSentence) {
    test::AccountsSite site;
    auto b = site.browser();
    // `done` picks which query field is compared with `want`. A row that should succeed but is
    // refused compares "<no ok>" with its sentence and fails, and the other way round.
    struct Case {
        std::string body;
        bool done;
        std::string want;
    };
    // The bodies are form-encoded, so a plus is a space: "secret12+" is secret12 with a trailing
    // space, which differs from secret12 because passwords are not trimmed as names are. "1.5+TB"
    // arrives as "1.5 TB", and "short" has 5 characters where 8 are needed.
    const Case cases[] = {
        {"name=a&password=&again=", false, "Choose a password, or tick the box for a token."},
        {"name=a&password=secret12&again=secret12+", false, "The two passwords differ."},
        {"name=a&password=short&again=short", false, "a password of at least 8 characters, please"},
        {"name=&password=secret12&again=secret12", false, "an account needs a name - an email address, or a word"},
        {"name=lapsed&password=secret12&again=secret12&quota=lapsed", true, "Added lapsed, with a lapsed plan."},
        {"name=big&password=secret12&again=secret12&quota=1.5+TB", true, "Added big, 1.5 TB to hold."},
        {"name=mailed&password=secret12&again=secret12&welcome=1", true,
         "Added mailed.  No welcome letter went: no mail server is set under [mail]."},
        {"name=big&password=secret12&again=secret12", false,
         "big is already an account here.  set-password changes its password; remove takes it away."},
    };
    // The plan is read before the password: its refusal names the plan as typed.
    EXPECT_TRUE(error_of(b->post("/accounts/add", "name=a&password=&again=&quota=lots")).starts_with("\"lots\""));
    for (const auto& c : cases) {
        auto r = b->post("/accounts/add", c.body);
        // Success and refusal both redirect with 303, so the status says only that the form was
        // handled. The outcome is in the Location.
        EXPECT_EQ(r.status, 303) << c.body;
        EXPECT_EQ(c.done ? ok_of(r) : error_of(r), c.want) << c.body;
    }
    // Reads the credentials file itself, so a refused row that had still written an account would
    // show up in the count.
    auto listed = accounts::list_accounts(site.credentials);
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 3u);  // only the three that were added
    // Index 0 is lapsed, the first row added. A lapsed plan is stored as a quota of 0 bytes, which
    // is not the same as having no limit.
    EXPECT_EQ((*listed)[0].quota_bytes, 0u);

    // The welcome letter again: no such account, and the same refusal without mail.
    EXPECT_EQ(error_of(b->post("/accounts/welcome", "id=BIG")), "There is no such account.");
    // With the id in its exact letter case the account is found, and the refusal moves on to the
    // missing mail server.
    EXPECT_EQ(error_of(b->post("/accounts/welcome", "id=big")),
              "No welcome letter went: no mail server is set under [mail].");
}

// Each step starts from what the one before left in the file: ann is added with a quota of 500,
// left as it was, changed, refused a change, removed, and removed again.
TEST(AdminAccounts, ChangingAndRemovingAnAccount) {
    test::AccountsSite site(false);  // the file is edited without a serving store
    auto b = site.browser();
    ASSERT_EQ(b->post("/accounts/add", "name=ann&password=secret12&again=secret12&quota=500").status, 303);

    // Nothing differs here: the quota is the 500 already set, the note is a lone space that counts
    // as empty, and an empty password means keep the present one.
    EXPECT_EQ(ok_of(b->post("/accounts/update", "id=ann&quota=500&note=+&password=")), "ann: nothing changed.");
    // This has to come before the next update, because the log only grows and that update writes a
    // "was changed" line.
    EXPECT_TRUE(site.log.str().find("was changed") == std::string::npos);
    // An empty quota lifts the limit of 500, unlike the empty password above, which changes
    // nothing. The answer lists the changed parts, and the log line repeats the same list.
    EXPECT_EQ(ok_of(b->post("/accounts/update", "id=ann&quota=&note=hers&password=newpass12")),
              "ann: a new password, no limit, the note.");
    EXPECT_NE(site.log.str().find("the account ann was changed from the settings page: a new password, no limit, the note"),
              std::string::npos);
    // A refused plan stops the change before the password is set.
    auto before = test::read_text(site.credentials);
    // The request also carries an acceptable new password. Comparing the whole file before and
    // after shows that none of the request was applied, not even the part that was valid.
    EXPECT_EQ(error_of(b->post("/accounts/update", "id=ann&quota=-1&password=another12")),
              "\"-1\" is not a quota anybody could hold");
    EXPECT_EQ(test::read_text(site.credentials), before);
    // Ids are matched by exact letter case, so ANN does not find ann.
    EXPECT_EQ(error_of(b->post("/accounts/update", "id=ANN&quota=")), "there is no such account here any more");

    EXPECT_EQ(ok_of(b->post("/accounts/remove", "id=ann")),
              "Removed ann's credentials.  Nothing can sign in as it now; what it stored is still there, and adding an "
              "account of the same name gives it back.");
    // A second removal is an error and not a silent success, since the first one took the entry
    // out of the file.
    EXPECT_EQ(error_of(b->post("/accounts/remove", "id=ann")), "there is no account called ann here");

    // Without a store, the page still lists the file and says what it cannot show.
    auto page = b->get("/accounts");
    // ann was the only account, so after her removal the file is empty and the page says so even
    // with no store behind it.
    EXPECT_NE(page.body.find("No accounts yet, so nothing can sign in."), std::string::npos);
    EXPECT_NE(page.body.find("are shown while the store is serving.</p>"), std::string::npos);
    EXPECT_EQ(error_of(b->post("/accounts/let-go", "account=ann")),
              "an account's directory can be let go only while the store is serving");
    // With no store the account page still answers, under a general heading that does not use the
    // requested id.
    EXPECT_NE(b->get("/account?id=ann").body.find("<h1>An account</h1>\n"), std::string::npos);
}

// The order is the subject of the test: a current computer cannot be removed, signing it out makes
// removal possible, and only then does the same request succeed.
TEST(AdminAccounts, SigningOutAndRemovingComputers) {
    test::AccountsSite site;
    auto b = site.browser();
    site.add("ann");
    auto laptop = site.enroll("ann", "laptop");
    // Requests name the computer by its device id, while the answers name it by its label.
    auto bodies = [&](const std::string& device) { return "account=ann&device=" + device; };

    EXPECT_EQ(error_of(b->post("/accounts/remove-computer", bodies(laptop))),
              "laptop is still current.  Sign it out first, and remove it once its backups have really stopped.");
    EXPECT_EQ(ok_of(b->post("/accounts/revoke", bodies(laptop))),
              "laptop is signed out.  Its next backup is refused, with a message saying so.  Its archives are still "
              "there, and signing in again on it and choosing that it replaces itself gives them back.");
    // The log line gives both the label and the device id, where the sentence on the page gives
    // the label alone.
    EXPECT_NE(site.log.str().find("the computer laptop (" + laptop +
                                  ") on ann was signed out from the settings page; its archives are untouched"),
              std::string::npos);
    // Signing out twice is answered as a success that points back to the first time. Only the
    // start is compared because a date follows it.
    auto again = ok_of(b->post("/accounts/revoke", bodies(laptop)));
    EXPECT_TRUE(again.starts_with("laptop was already signed out on ")) << again;
    EXPECT_EQ(error_of(b->post("/accounts/revoke", bodies("nobody"))),
              "that computer could not be signed out: no machine is enrolled here as nobody");

    // The computer's row on the Accounts page now offers removal, with a prompt for its label.
    auto page = b->get("/accounts").body;
    // The label sits in a data attribute and the prompt's script compares the typed text with
    // this.dataset.label, so the label itself is not written into the script.
    EXPECT_NE(page.find("<form id=\"remove-computer-" + laptop +
                        "\" method=\"post\" action=\"/accounts/remove-computer\" data-label=\"laptop\" "
                        "onsubmit=\"return prompt("),
              std::string::npos);
    // This is the tail of the same form. The wording of the prompt between the two pieces is left
    // unchecked, so it can be reworded without touching this test.
    EXPECT_NE(page.find("Type its name to go on:') === this.dataset.label\"><input type=\"hidden\" name=\"account\" "
                        "value=\"ann\"><input type=\"hidden\" name=\"device\" value=\"" + laptop + "\"></form>"),
              std::string::npos);

    // The request refused at the start now succeeds. The computer was enrolled but never sent a
    // backup, hence the zeros.
    EXPECT_EQ(ok_of(b->post("/accounts/remove-computer", bodies(laptop))),
              "Removed laptop and 0 archives holding 0 runs, about 0 bytes.  The space is freed by the next "
              "collection.");
    // Removing the last computer does not free the account's directory: while ann has a
    // credential, letting go is refused.
    EXPECT_EQ(error_of(b->post("/accounts/let-go", "account=ann")),
              "that account still has a credential; remove the account first");
    // "..%2Fetc" decodes to "../etc", which is turned down as a name. The next request uses a
    // well-formed name and gets a different answer, that no such archive exists.
    EXPECT_EQ(error_of(b->post("/accounts/remove-archive", "account=ann&set=..%2Fetc")),
              "../etc is not the name of an archive here");
    EXPECT_EQ(error_of(b->post("/accounts/remove-archive", "account=ann&set=gone")), "there is no archive gone on ann");
}

// Neither the account a nor the device d exists, yet each answer speaks of the store, so that
// condition is reported ahead of any lookup.
TEST(AdminAccounts, ActionsOnTheStoreRefuseWithoutOne) {
    test::AccountsSite site(false);
    auto b = site.browser();
    EXPECT_EQ(error_of(b->post("/accounts/revoke", "account=a&device=d")),
              "computers can be signed out only while the store is serving");
    EXPECT_EQ(error_of(b->post("/accounts/remove-computer", "account=a&device=d")),
              "computers can be removed only while the store is serving");
    EXPECT_EQ(error_of(b->post("/accounts/remove-archive", "account=a&set=s")),
              "archives can be removed only while the store is serving");
}

// Every name, label and note is shown as text on each page that shows it.
TEST(AdminAccounts, NamesShowAsText) {
    test::AccountsSite site;
    auto b = site.browser();
    const std::string evil = "<img src=x onerror=alert(1)>@x.org";
    auto added = b->post("/accounts/add", "name=" + b->enc(evil) + "&password=secret12&again=secret12&note=" +
                                              b->enc("<script>n</script>"));
    // The redirect carries the name exactly as typed, merely encoded for a query. Turning it into
    // harmless text is the job of the page that later shows it, which the loop below checks.
    EXPECT_EQ(ok_of(added), "Added " + evil + ".");
    (void)site.serving->accounts->reload_accounts();
    // The id is read back from the file because requests address an account by its folder, not by
    // the name typed. front() is enough here, as this is the only account.
    auto id = accounts::list_accounts(site.credentials)->front().id;
    site.enroll(id, "<b>lab'\"</b>");

    auto page = b->post("/accounts/revoke", "account=x&device=y");  // an error in the query, shown escaped
    // Each path puts the markup into a message taken from the query, so all three pages have it to
    // show, whichever accounts or computers they list.
    for (const std::string& path : std::vector<std::string>{std::string("/accounts?ok=") + b->enc(evil), "/computers?error=" + b->enc(evil),
                                   "/account?id=" + b->enc(id) + "&ok=" + b->enc(evil)}) {
        auto body = b->get(path).body;
        EXPECT_EQ(body.find("<img"), std::string::npos) << path;
        EXPECT_EQ(body.find("<script>n"), std::string::npos) << path;
        EXPECT_EQ(body.find("<b>lab"), std::string::npos) << path;
        // The escaped form has to be present. Without this, a page that dropped the text
        // altogether would pass the three absence checks.
        EXPECT_NE(body.find("&lt;img src=x onerror=alert(1)&gt;@x.org"), std::string::npos) << path;
    }
    auto accounts_page = b->get("/accounts").body;
    EXPECT_NE(accounts_page.find("<input type=\"hidden\" name=\"id\" value=\"" + id + "\">"), std::string::npos);
    // The label holds both kinds of quote: the double one becomes &quot; and the single one stays
    // as it is.
    EXPECT_NE(accounts_page.find("&lt;b&gt;lab'&quot;&lt;/b&gt;"), std::string::npos);
    // The note is shown inside a double-quoted value attribute, where its angle brackets are
    // escaped too.
    EXPECT_NE(accounts_page.find("value=\"&lt;script&gt;n&lt;/script&gt;\""), std::string::npos);
    // The account's page is found by its folder, and a wrong letter case finds nothing.
    auto account = b->get("/account?id=" + b->enc(id)).body;
    EXPECT_NE(account.find("<h1>&lt;img src=x onerror=alert(1)&gt;@x.org</h1>\n"), std::string::npos);
    EXPECT_NE(account.find("This account has a credential and has never sent anything"), std::string::npos);
    EXPECT_NE(b->get("/account?id=NOBODY").body.find("There is no account here by that name."), std::string::npos);
    // The row's Remove posts the folder, which finds the account whatever its name holds.
    EXPECT_EQ(ok_of(b->post("/accounts/remove", "id=" + b->enc(id))),
              "Removed " + evil + "'s credentials.  Nothing can sign in as it now; what it stored is still there, and "
              "adding an account of the same name gives it back.");
}

}  // namespace
}  // namespace ostrel

namespace ostrel {
namespace {

TEST(AdminAccounts, TheAccountPageAndOneComputerAlone) {
    test::AccountsSite site;
    site.add("ann");
    auto old = site.enroll("ann", "old");
    // The last argument names the computer being replaced. The site's own enroll helper passes
    // nothing there, so this test calls the registry directly.
    auto taken = site.serving->registry->enroll_device("ann", "new", std::nullopt, old);
    ASSERT_TRUE(taken);
    // The outer result only says that the call worked; what it holds is a variant, and std::get
    // throws unless the answer was an enrolment.
    auto now = std::get<Enrolled>(*taken).device_id;
    ASSERT_TRUE(site.serving->chunk_store.open_account("ann"));  // the account's folder
    auto b = site.browser();

    auto whole = b->get("/account?id=ann").body;
    EXPECT_NE(whole.find("<h1>ann</h1>\n"), std::string::npos);
    EXPECT_NE(whole.find("<h2>Letters</h2>\n"), std::string::npos);
    EXPECT_NE(whole.find("<h2>What it is storing</h2>\n"), std::string::npos);
    EXPECT_NE(whole.find("<h2>Computers and their archives</h2>\n"), std::string::npos);
    EXPECT_NE(whole.find("<h3><a href=\"/account?id=ann&amp;computer=" + now + "\">new</a></h3>\n"), std::string::npos);
    EXPECT_NE(whole.find("<p class=\"applies\">Took over from old, replaced on "), std::string::npos);
    // The replaced computer gets no heading of its own. It appears only in the "Took over from"
    // line under its successor.
    EXPECT_EQ(whole.find("<h3><a href=\"/account?id=ann&amp;computer=" + old), std::string::npos);

    // Asking for the replaced computer shows the one that took over, alone.
    auto alone = b->get("/account?id=ann&computer=" + old).body;
    EXPECT_NE(alone.find("<p class=\"applies\">Showing <b>new</b> alone.  <a href=\"/account?id=ann\">Show the whole "
                         "account</a>.</p>\n"),
              std::string::npos);
    EXPECT_NE(alone.find("<h2>What this computer is storing</h2>\n"), std::string::npos);
    EXPECT_NE(alone.find("<h2>Its archives</h2>\n"), std::string::npos);
    // Letters belong to the account as a whole, so the view of a single computer leaves them out.
    EXPECT_EQ(alone.find("<h2>Letters</h2>"), std::string::npos);

    auto unknown = b->get("/account?id=ann&computer=nobody").body;
    EXPECT_NE(unknown.find("No computer here has that name.  Everything on the account is below."), std::string::npos);
    // An empty value is neither an unknown name nor an absent one: there is no complaint, but the
    // Letters section of the whole-account view is missing as well.
    auto empty = b->get("/account?id=ann&computer=").body;
    EXPECT_EQ(empty.find("No computer here has that name."), std::string::npos);
    EXPECT_EQ(empty.find("<h2>Letters</h2>"), std::string::npos);

    // On the Accounts page the replaced computer folds under the one that took over.
    auto page = b->get("/accounts").body;
    // Two computers were enrolled, but the button counts 1, because a replaced one is folded into
    // its successor.
    EXPECT_NE(page.find("data-account=\"ann\" onclick=\"toggleComputers(this.dataset.account)\">1</button>"),
              std::string::npos);
    EXPECT_NE(page.find("<tr class=\"computers-of\" data-account=\"ann\" hidden><td colspan=\"7\">"), std::string::npos);
    EXPECT_NE(page.find(">took over from old</div>"), std::string::npos);
}

// A job that throws, whatever it throws, comes back as a sentence rather than leaving the job.
TEST(AdminAccounts, AThrowingJobIsWorded) {
    // The explicit int return type is needed: a lambda that only throws would otherwise be deduced
    // to return void.
    auto thrown = admin::run_job([]() -> int { throw std::runtime_error("the disk went away"); });
    ASSERT_FALSE(thrown);
    EXPECT_EQ(thrown.error(), "the job could not finish: the disk went away");
    // An int is not a std::exception and has no message to quote, so the sentence stops before the
    // colon.
    auto odd = admin::run_job([]() -> int { throw 7; });
    ASSERT_FALSE(odd);
    EXPECT_EQ(odd.error(), "the job could not finish");
    EXPECT_EQ(admin::run_job([] { return 3; }), 3);
}

}  // namespace
}  // namespace ostrel
