// The Computers page, groups and client roll-outs through a real listener, with libcurl.

#include "admin/accounts.h"
#include "admin_accounts_site.h"

namespace ostrel {
namespace {

using test::query_value;

// Every post here answers with a redirect whose query carries the outcome, so a test reads the
// text back from the location. The fallback marker makes a missing parameter show up as a plain
// mismatch with the wanted sentence.
std::string ok_of(const test::PageReply& r) { return query_value(r.location, "ok").value_or("<no ok>"); }
std::string error_of(const test::PageReply& r) { return query_value(r.location, "error").value_or("<no error>"); }

// Each file holds just its own name. The folder has no 1.0.20, so a computer on that version has
// one release above it and two below, and the zip carries a higher number than any client release
// to show that it is not taken for one.
void put_releases(const fs::path& home) {
    fs::create_directories(home / "releases");
    for (const char* f : {"ostrel-1.0.18.msi", "ostrel-1.0.19.msi", "ostrel-1.0.21.msi", "ostrel-store-9.0.0.zip"})
        test::write_text(home / "releases" / f, f);
}

// Two sites are compared: one with no store behind it, where the page can only warn, and one whose
// store serves but has no computers yet.
TEST(AdminComputers, ThePageWithoutComputersOrStore) {
    test::AccountsSite none(false);
    auto page = none.browser()->get("/computers?ok=");
    EXPECT_NE(page.body.find("<p class=\"warn\">This page reads the store, and there is no store serving behind this "
                             "page.</p>\n</main></body></html>\n"),
              std::string::npos);
    EXPECT_EQ(page.body.find("<p class=\"ok\">"), std::string::npos);  // an empty ok draws nothing
    test::AccountsSite site;
    auto empty = site.browser()->get("/computers").body;
    // Matching the end of the page shows that nothing, such as an empty table, follows the
    // sentence.
    EXPECT_TRUE(empty.ends_with("<p>No computer has signed in yet.</p>\n</main></body></html>\n")) << empty;
    EXPECT_EQ(empty.find("<datalist"), std::string::npos);
}

// The steps share one registry and run in order: the page is read before any offer, then offers
// and groups are posted, and the later checks rely on what those posts left behind.
TEST(AdminComputers, RowsPostTheRightComputer) {
    test::AccountsSite site;
    put_releases(site.home);
    site.add("ann");
    auto laptop = site.enroll("ann", "laptop");
    auto desk = site.enroll("ann", "desk");
    // The laptop on 1.0.20 sits between two releases, so its row can go both ways. The desk
    // already runs the newest, so it is the contrast for the checks below.
    ASSERT_TRUE(site.serving->registry->set_device_version(laptop, "1.0.20"));
    ASSERT_TRUE(site.serving->registry->set_device_version(desk, "1.0.21"));
    // Only the desk gets a group, which makes the page draw both a named heading and the one for
    // computers without a group.
    ASSERT_TRUE(site.serving->registry->set_device_group(desk, std::string_view("Office"), false));
    auto b = site.browser();

    auto page = b->get("/computers").body;
    EXPECT_NE(page.find("<p class=\"applies\">2 computers on 1 account: 2 current, 0 online now, 0 replaced or signed "
                        "out."),
              std::string::npos);
    EXPECT_NE(page.find("Ostrel 1.0.21 is the newest release here, and 1 computer is behind it"), std::string::npos);
    // The laptop is offered 1.0.21, and going back only to 1.0.19 (1.0.18 is below what is served).
    EXPECT_NE(page.find("<form id=\"update-" + laptop + "\" method=\"post\" action=\"/computers/update\"><input "
                        "type=\"hidden\" name=\"device\" value=\"" + laptop +
                        "\"><input type=\"hidden\" name=\"file\" value=\"ostrel-1.0.21.msi\"></form>\n"),
              std::string::npos);
    EXPECT_NE(page.find("<select name=\"file\" form=\"back-" + laptop +
                        "\"><option value=\"ostrel-1.0.19.msi\">1.0.19</option></select>"),
              std::string::npos);
    // The desk is on 1.0.21, the newest here, so its row must have no update form.
    EXPECT_EQ(page.find("<form id=\"update-" + desk), std::string::npos);
    EXPECT_NE(page.find("<td class=\"acts\"><button type=\"submit\" form=\"revoke-" + laptop +
                        "\" class=\"restart\">Sign out</button></td></tr>\n"),
              std::string::npos);
    EXPECT_NE(page.find("<tr class=\"group\"><th colspan=\"11\">Office</th></tr>\n"), std::string::npos);
    EXPECT_NE(page.find("<tr class=\"group\"><th colspan=\"11\">No group</th></tr>\n"), std::string::npos);
    // Named groups come before the computers without one. The two checks above prove that both
    // headings exist, since a missing one would give npos, the largest position, and could make
    // this comparison pass by accident.
    EXPECT_LT(page.find(">Office</th>"), page.find(">No group</th>"));
    EXPECT_NE(page.find("id=\"offer-back\""), std::string::npos);
    EXPECT_NE(page.find("ostrel-offer-back"), std::string::npos);

    // Before any offer, the Updates page's section counts the laptop as behind and offers the lot.
    auto before = admin::render_rollout_section(*site.state);
    // The section is rendered straight from the site's state, with no request in between. It must
    // count one computer behind, the same figure as the Computers page gives.
    EXPECT_NE(before.find("<p>Ostrel 1.0.21 is the newest release here: 1 computer is behind it.  Asked,"),
              std::string::npos)
        << before;
    EXPECT_NE(before.find("<input type=\"hidden\" name=\"file\" value=\"ostrel-1.0.21.msi\"><p><button "
                          "type=\"submit\">Update the 1 computer behind to 1.0.21</button></p></form>\n"),
              std::string::npos);
    EXPECT_NE(before.find("<td>1.0.20</td><td>behind</td></tr>\n"), std::string::npos);

    // A roll-out: only a client release of the folder, to the device id as posted.
    struct Case {
        std::string body;
        bool done;
        std::string want;
    };
    // The cases run in this order on one registry, and accepted offers stay recorded for the
    // checks after the loop. The refusals show that a release name is matched with its case, that
    // a store package in the same folder does not count, and that an encoded path is decoded and
    // then looked up as a name, so the answer repeats it as ../../accounts.json.
    const Case cases[] = {
        {"device=" + laptop + "&file=ostrel-1.0.21.msi", true,
         "Asked.  The computer takes 1.0.21 within a minute, checks it, installs it and starts again; its row says how "
         "it goes."},
        {"device=" + laptop + "&file=OSTREL-1.0.21.MSI", false, "There is no release called OSTREL-1.0.21.MSI here."},
        {"device=" + laptop + "&file=ostrel-store-9.0.0.zip", false,
         "There is no release called ostrel-store-9.0.0.zip here."},
        {"device=" + laptop + "&file=..%2F..%2Faccounts.json", false, "There is no release called ../../accounts.json here."},
        // Recorded as posted, as the row's own forms post it: no computer takes it.
        {"device=nobody&file=ostrel-1.0.21.msi", true,
         "Asked.  The computer takes 1.0.21 within a minute, checks it, installs it and starts again; its row says how "
         "it goes."},
    };
    for (const auto& c : cases) {
        auto r = b->post("/computers/update", c.body);
        // Accepted or refused, the answer leads back to the same page, so only the query tells the
        // two apart.
        EXPECT_TRUE(r.location.starts_with("/computers?")) << r.location;
        EXPECT_EQ(c.done ? ok_of(r) : error_of(r), c.want) << c.body;
    }
    // The lookup wraps an optional offer in a result of its own, so both layers are tested before
    // the offer is read.
    auto stray = site.serving->registry->device_update_of("nobody");
    ASSERT_TRUE(stray && *stray);
    EXPECT_EQ((*stray)->file, "ostrel-1.0.21.msi");
    auto offer = site.serving->registry->device_update_of(laptop);
    ASSERT_TRUE(offer && *offer);
    EXPECT_EQ((*offer)->file, "ostrel-1.0.21.msi");
    EXPECT_EQ((*offer)->asked_by, "the settings page");
    // Once wanted, the row shows it under way and offers no Update.
    page = b->get("/computers").body;
    // The same search found a form before the roll-out. The laptop still reports 1.0.20, so the
    // recorded offer alone is what removes it.
    EXPECT_EQ(page.find("<form id=\"update-" + laptop), std::string::npos);
    EXPECT_NE(page.find("updating to 1.0.21</div>"), std::string::npos);

    // Groups.
    EXPECT_EQ(ok_of(b->post("/computers/group", "device=" + laptop + "&group=++Home++&support=on")),
              "laptop is in the group Home, and is a support computer: its support access reaches every group.");
    // The plus signs decode to spaces and are trimmed away. In the post above that leaves Home,
    // and here it leaves an empty name, which takes the laptop out of its group; the answer then
    // says nothing about support.
    EXPECT_EQ(ok_of(b->post("/computers/group", "device=" + laptop + "&group=+++&support=yes")), "laptop is in no group.");
    EXPECT_EQ(error_of(b->post("/computers/group", "device=nobody&group=x")), "There is no such computer.");
    // The log keeps the entry of the first group post, so it is still found after the laptop has
    // left the group. It names the computer by both name and id.
    EXPECT_NE(site.log.str().find("laptop (" + laptop + ") was put in the group Home from the settings page, as a "
                                                        "support computer"),
              std::string::npos);

    // Update-all: the desk is current already; the laptop was asked again.
    auto all = b->post("/updates/update-all", "file=ostrel-1.0.21.msi");
    EXPECT_TRUE(all.location.starts_with("/updates?ok=")) << all.location;
    // The count stays at one although an offer is also recorded for "nobody", because that id
    // belongs to no computer.
    EXPECT_EQ(ok_of(all), "Asked 1 computer to update to 1.0.21.  Each takes it within a minute; the rows below say how "
                          "it goes.");
    EXPECT_EQ(error_of(b->post("/updates/update-all", "file=nope.msi")), "There is no release called nope.msi here.");
    EXPECT_NE(site.log.str().find("1 computer(s) were asked, from the Updates page, to update to 1.0.21"),
              std::string::npos);

    // The Updates page's section counts the laptop as updating.
    auto section = admin::render_rollout_section(*site.state);
    // The laptop's version has not changed since the section was first rendered; the pending offer
    // moves it from behind to updating.
    EXPECT_NE(section.find("<p>Ostrel 1.0.21 is the newest release here: 1 computer is updating to it now."),
              std::string::npos)
        << section;
    // With one computer current and the other updating, none is left behind, so the section draws
    // no form to ask them all.
    EXPECT_EQ(section.find("/updates/update-all"), std::string::npos);
}

TEST(AdminComputers, RollOutsRefuseWithoutAStore) {
    test::AccountsSite site(false);
    auto b = site.browser();
    // Neither the device nor the file exists, yet the answer is about the store, so that check
    // comes before any look at the form's values.
    EXPECT_EQ(error_of(b->post("/computers/update", "device=d&file=f")), "There is no serving store behind this page.");
    EXPECT_EQ(error_of(b->post("/computers/group", "device=d&group=g")), "There is no serving store behind this page.");
    auto all = b->post("/updates/update-all", "file=f");
    // This action belongs to the Updates page, so its refusal goes back there and not to the
    // Computers page.
    EXPECT_TRUE(all.location.starts_with("/updates?error=")) << all.location;
    // The whole section is compared, which proves that no table or button is drawn without a
    // store.
    EXPECT_EQ(admin::render_rollout_section(*site.state),
              "<h2 id=\"computers\">The computers</h2>\n<p class=\"help\">Rolling a release out takes a store serving "
              "behind this page.</p>\n");
}

}  // namespace
}  // namespace ostrel
