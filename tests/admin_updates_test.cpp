// The Updates page and its actions through the settings page's router: the sections as a
// store without a serving store shows them, a release taken from an archive served by the
// test, the notes and removals, and the store update started from the page.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "activity/chore.h"
#include "admin/updates.h"
#include "admin_fixture.h"
#include "crypto/crypto.h"
#include "feed/feed.h"
#include "feed_server.h"
#include "json/json.h"
#include "support/wait_file.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;
using test::location;

// Checks the store's Updates page by building a Site, which signs in, shares one cookie and one
// state with the page, and changes settings, files or the service look before asking again. Most
// tests go through requests; the last two call the section renderers directly. Fetches and refused
// store updates answer with a redirect and leave their outcome as a message which the next page
// shows and drops, so the number and order of page reads matters. FixedLook answers in place of a
// real look at the service, which keeps results independent of the machine.
class FixedLook final : public admin::ServiceLook {
public:
    explicit FixedLook(admin::UnattendedShown shown) : shown_(std::move(shown)) {}
    // Gives the same answer whatever path is asked about, so a test decides by itself what the
    // page believes about the service.
    admin::UnattendedShown look(const std::optional<fs::path>&) const override { return shown_; }

private:
    admin::UnattendedShown shown_;
};

// The member order matters: cookie is initialised by calling site.sign_in(), so site has to be
// declared, and therefore built, before it. The constructor body runs after the sign-in, and what
// it sets is seen by later requests because the page reads the same state object.
struct Site {
    test::AdminSite site;
    http::Headers cookie = site.sign_in();
    Site() {
        // The root and the home are separate folders. Releases and the update note sit under home,
        // while the look at the feed and the chore notes are given the root.
        site.state->settings.serve.root = site.dir / "root";
        site.state->settings.serve.home = site.home;
        fs::create_directories(site.dir / "root");
    }
    fs::path releases() const { return site.home / "releases"; }
    // A read uses up any message waiting for the page. To check several things about one message,
    // keep the returned string instead of calling this again. A status other than 200 is recorded
    // as a failure, but the test goes on.
    std::string page() {
        auto r = site.call("GET", "/updates", "", cookie);
        EXPECT_EQ(r.status, 200);
        return r.body;
    }
    // The redirect is handed back and not followed, so callers check where it points and then read
    // the page themselves. The body must already be form-encoded.
    http::Response post(const std::string& path, const std::string& body) { return site.call("POST", path, body, cookie); }
    // Replaces the look held in the state, so it can be called at any point in a test and counts
    // from the next request. Without it the update form is refused, as
    // OnlyAVersionOrAKeptCopyReachesTheUpdater shows first.
    void as_service(bool needs_administrator = false) {
        admin::UnattendedShown shown;
        shown.is_the_service = true;
        shown.may_manage = true;
        shown.needs_administrator = needs_administrator;
        site.state->service_look = std::make_shared<FixedLook>(shown);
    }
};

constexpr auto& release_of = test::release_record;

// Compares exact text, so the expected strings also fix the markup and the double spaces between
// sentences.
bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

using test::wait_for_file;

// No feed, no release, no kept program and no service look are set here, so each section has to
// explain what it lacks instead of showing an empty table or a dead button.
TEST(AdminUpdates, APageWithNothingYet) {
    Site s;
    std::string page = s.page();
    // Both versions are written out, here and in many strings below, so raising the store's
    // version or its oldest client means changing these expectations too.
    EXPECT_TRUE(contains(page, "<p class=\"applies\">This is Ostrel Store 0.2.22, and it serves Ostrel 1.0.19 and newer."));
    EXPECT_TRUE(contains(page, "<h2 id=\"feed\">The archive</h2>\n<p>This store never looks at the archive: the feed under "
                               "Updating on the <a href=\"/settings#update\">settings page</a> is blank."));
    EXPECT_TRUE(contains(page, "<h2 id=\"store\">The store</h2>\n<p>This store is 0.2.22.  The releases folder holds "
                               "nothing newer, and no earlier program is kept beside this one; the store is updated from "
                               "here once it runs as the service from a settings file, and as root (sudo) meanwhile.</p>\n"));
    EXPECT_TRUE(contains(page, "<h2 id=\"computers\">The computers</h2>\n<p class=\"help\">Rolling a release out takes a "
                               "store serving behind this page.</p>\n"));
    EXPECT_TRUE(contains(page, "<h2 id=\"releases\">The releases folder</h2>\n<p>None yet.  Put a release in <code>"));
    // Release files as this build names them, and nothing only Windows has.
    EXPECT_TRUE(contains(page, "<code>ostrel-store-0.2.0-linux-x86_64.zip</code> for the store"));
    // These belong to the wording for the other platform; the file name expected just above ties
    // this test to a Linux x86_64 build.
    for (const char* windows : {"windows-x64", "administrator's prompt", "C:\\"})
        EXPECT_FALSE(contains(page, windows)) << windows;

    // Settings are changed in place and the next request sees them, with no restart and no new
    // Site.
    s.site.state->settings.serve.feed = "https://archive.example/rel/";
    page = s.page();
    EXPECT_TRUE(contains(page, "<p>Looks at <code>https://archive.example/rel/</code> once a day"));
    EXPECT_TRUE(contains(page, "<p>It has not looked yet.</p>\n<p class=\"help\">Looking now takes a store serving behind "
                               "this page.</p>\n"));
    // Even an action that cannot be done answers with a redirect to its section. The reason waits
    // for the next page, and the second read below proves it is shown once.
    auto looked = s.post("/updates/feed", "");
    EXPECT_EQ(location(looked), "/updates#feed");
    page = s.page();
    EXPECT_TRUE(contains(page, "<p class=\"warn\">Looking at the archive takes a store serving behind this page, and there "
                               "is none.</p>"));
    EXPECT_FALSE(contains(s.page(), "Looking at the archive takes"));
}

// Follows one release from offer to folder: a look records what the archive lists, the page offers
// it, a fetch takes it, and a second fetch is turned down.
TEST(AdminUpdates, TakesAnOfferedReleaseOnce) {
    Site s;
    test::FeedServer archive(true);
    // The page's download uses the trust in the state, while the look below is given it through
    // its own inputs. Both are needed, as each makes its own connection to the test's HTTPS
    // server.
    s.site.state->feed_trust = archive.trust();
    const std::string bytes = "client package";
    archive.put("ostrel-1.0.21.msi", bytes);
    // The record is made from the very bytes the server hands out, so the hash check after the
    // download passes. Changing one without the other would turn this into a refusal.
    Release c = release_of(ProductKind::client, "1.0.21", "ostrel-1.0.21.msi", bytes);
    archive.put("releases.json", json::write_pretty(Catalog{{c}}));
    s.site.state->settings.serve.feed = archive.base();
    // The look is made directly, because the page's own button needs a serving store and this Site
    // has none. The catalog must be on the server before this point, since the page shows what
    // this look found.
    feed::LookInputs in = feed::look_inputs(s.site.state->settings.serve, nullptr, s.site.dir / "root");
    in.trust = archive.trust();
    (void)feed::look_at_feed(in);

    std::string page = s.page();
    EXPECT_TRUE(contains(page, "<tr><td><b>Ostrel 1.0.21</b></td><td><a href=\"" + archive.base() +
                                   "ostrel-1.0.21.msi\">ostrel-1.0.21.msi</a>"));
    EXPECT_TRUE(contains(page, "<input type=\"hidden\" name=\"file\" value=\"ostrel-1.0.21.msi\"><button "
                               "type=\"submit\">Download</button>"));
    EXPECT_TRUE(contains(page, "<p>Last looked "));

    // Names are matched with their case, so OSTREL-1.0.21.msi is not the ostrel-1.0.21.msi on
    // offer. The answer speaks of the last look: a fetch goes by what was recorded then.
    EXPECT_EQ(location(s.post("/updates/fetch", "file=OSTREL-1.0.21.msi")), "/updates#feed");
    EXPECT_TRUE(contains(s.page(), "<p class=\"warn\">The archive did not offer a release called OSTREL-1.0.21.msi, the "
                                   "last time it was looked at.</p>"));
    s.post("/updates/fetch", "file=ostrel-1.0.21.msi");
    page = s.page();
    // The apostrophe may come out escaped or plain; either form is accepted, since the browser
    // shows both alike.
    EXPECT_TRUE(contains(page, "<p class=\"ok\">Took ostrel-1.0.21.msi into the releases folder, checked against the "
                               "archive&#39;s hash: it is at ") ||
                contains(page, "<p class=\"ok\">Took ostrel-1.0.21.msi into the releases folder, checked against the "
                               "archive's hash: it is at "))
        << page;
    // The archive still lists one release, but it is no longer newer than the folder's, so the
    // count stays 1 while the offer goes.
    EXPECT_TRUE(contains(page, "<p>Nothing at the archive is newer than what is in the releases folder; it lists 1 "
                               "release.</p>"));
    EXPECT_TRUE(contains(page, "<td><code>ostrel-1.0.21.msi</code>"));
    // The file is now in the folder, so asking again is refused with a message and the copy
    // already there is kept.
    s.post("/updates/fetch", "file=ostrel-1.0.21.msi");
    EXPECT_TRUE(contains(s.page(), "<p class=\"warn\">Not taken: ostrel-1.0.21.msi is in the releases folder already.</p>"));
}

// A look over plain HTTP still works and records the offer; it is the download that is refused.
// That is why the catalog is served and looked at here before the fetch is tried.
TEST(AdminUpdates, ADownloadFromAPlainHttpFeedIsRefusedAndSaysWhy) {
    Site s;
    test::FeedServer archive(false);
    const std::string bytes = "#!/bin/sh\necho 'ostrel-store 99.0.2'\n";
    archive.put("ostrel-store-99.0.2.zip", bytes);
    // 99.0.2 is far above the store's 0.2.22, so the release counts as newer and the refusal
    // cannot be put down to its version.
    Release r = release_of(ProductKind::store, "99.0.2", "ostrel-store-99.0.2.zip", bytes);
    archive.put("releases.json", json::write_pretty(Catalog{{r}}));
    s.site.state->settings.serve.feed = archive.base();
    (void)feed::look_at_feed(feed::look_inputs(s.site.state->settings.serve, nullptr, s.site.dir / "root"));

    EXPECT_EQ(location(s.post("/updates/fetch", "file=ostrel-store-99.0.2.zip")), "/updates#feed");
    const std::string page = s.page();
    EXPECT_TRUE(contains(page, "<p class=\"warn\">Not taken: the feed " + archive.base() +
                                   " is plain HTTP, and a release is taken from an archive only over HTTPS"))
        << page;
    EXPECT_FALSE(fs::exists(s.releases() / "ostrel-store-99.0.2.zip"));
    // The server's own record shows that the package was not requested: the refusal comes before
    // the download, not after the bytes have arrived.
    for (const auto& asked : archive.asked()) EXPECT_EQ(asked, "/releases.json");
}

TEST(AdminUpdates, NotesAndRemovals) {
    Site s;
    fs::create_directories(s.releases());
    // The file is put there by hand with no catalog record beside it, and it can still be given
    // notes.
    test::write_text(s.releases() / "ostrel-1.0.20.msi", "package");
    // In a form body a plus sign stands for a space, so the notes are stored as "for the office",
    // which is how the page shows them below.
    auto noted = s.post("/updates/release-notes", "file=ostrel-1.0.20.msi&notes=for+the+office");
    // Notes and removals carry their outcome in the redirect's query, as ok or error, unlike the
    // fetches, whose message is kept for the next page.
    EXPECT_EQ(location(noted), "/updates?ok=Noted%2C+beside+ostrel-1.0.20.msi.");
    std::string page = s.page();
    // The field stands outside its form and is joined to it by the form attribute. The id is built
    // from the file name and must be the same in both places, or the notes would not be sent with
    // the file.
    EXPECT_TRUE(contains(page, "<input name=\"notes\" form=\"notes-ostrel-1.0.20.msi\" value=\"for the office\""));
    EXPECT_TRUE(contains(page, "<form id=\"notes-ostrel-1.0.20.msi\" method=\"post\" action=\"/updates/release-notes\">"
                               "<input type=\"hidden\" name=\"file\" value=\"ostrel-1.0.20.msi\"></form>"));
    auto missing = s.post("/updates/release-notes", "file=ostrel-1.0.9.msi&notes=x");
    EXPECT_TRUE(location(missing).starts_with("/updates?error=there+is+no+release+called+ostrel-1.0.9.msi"));
    // The %2F decodes to a slash, giving ../ostrel-1.0.20.msi, which is refused as not being a
    // name at all. The genuine removal that follows still finds its file.
    auto sneaky = s.post("/updates/release-remove", "file=..%2Fostrel-1.0.20.msi");
    EXPECT_TRUE(location(sneaky).starts_with("/updates?error=..%2Fostrel-1.0.20.msi+is+not+the+name"));
    auto removed = s.post("/updates/release-remove", "file=ostrel-1.0.20.msi");
    EXPECT_TRUE(location(removed).starts_with("/updates?ok=Removed+ostrel-1.0.20.msi"));
    EXPECT_FALSE(fs::exists(s.releases() / "ostrel-1.0.20.msi"));
}

TEST(AdminUpdates, TheStoreSectionShowsTheLastUpdateOnceAndEscapesItsQuestion) {
    Site s;
    // With an administrator needed, the question gains the sentence about Windows asking for
    // permission, which is expected below.
    s.as_service(true);
    // The updater's outcome is left in this file for the page to tell. Showing it also deletes it,
    // so the page is read once into a string and that string is checked.
    test::write_text(s.site.home / "service-update.txt", "failed: stopping the service - refused\n");
    fs::create_directories(s.releases());
    test::write_text(s.releases() / "ostrel-store-0.2.23.zip", "zip");
    auto listed = feed::read_releases(s.site.home);
    ASSERT_TRUE(listed);
    auto records = *listed;
    // The folder holds a single release, so index 0 is the zip. If this version were pasted into a
    // quoted string in the handler, the quote and bracket would end the call and run alert(1).
    records[0].version = "0.2.23.');alert(1)//";
    ASSERT_TRUE(feed::write_catalog(s.releases(), records));
    std::string page = s.page();
    EXPECT_TRUE(contains(page, "<p class=\"warn\">The last update of the store: failed: stopping the service - "
                               "refused.</p>\n"));
    // The version stands in the question, escaped, and never in the handler, which is fixed.
    EXPECT_TRUE(contains(page, "data-ask=\"Update the store to 0.2.23.');alert(1)//?  Windows will ask for permission"))
        << page.substr(page.find("<h2 id=\"store\">"), 600);
    // The handler reads the question from the data-ask attribute, so text from a catalog stays
    // data. A single quote cannot end that attribute, as it is enclosed in double quotes.
    EXPECT_TRUE(contains(page, "\" onsubmit=\"return confirm(this.dataset.ask)\"><input type=\"hidden\" "
                               "name=\"version\""));
    EXPECT_FALSE(fs::exists(s.site.home / "service-update.txt"));
    EXPECT_FALSE(contains(s.page(), "The last update of the store"));
}

// A small script takes the place of the store program and writes down the arguments it was started
// with, one to a line. That shows exactly what a posted form can put on the updater's command
// line.
TEST(AdminUpdates, OnlyAVersionOrAKeptCopyReachesTheUpdater) {
    Site s;
    const fs::path bin = s.site.dir / "bin";
    fs::create_directories(bin);
    const fs::path said = s.site.dir / "asked";
    s.site.state->exe_path = bin / "ostrel-store";
    // Written whole, then renamed: the test reads it as soon as it is there.
    test::write_text(s.site.state->exe_path, "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > '" + said.string() +
                                                 ".part' && mv '" + said.string() + ".part' '" + said.string() + "'\n");
    // The leading zero makes this octal: read, write and run for the owner, read and run for
    // others. Without the run bits the script could not be started.
    fs::permissions(s.site.state->exe_path, fs::perms(0755));
    // A kept copy is recognised by its name, the program's own followed by a dot and its version,
    // in the same folder.
    test::write_text(bin / "ostrel-store.0.2.21", "kept");
    const std::string conf = s.site.conf.string();
    const std::string note = (s.site.home / "service-update.txt").string();

    // This comes before as_service() on purpose: a well-formed version is still refused while the
    // store is not the service.
    auto refused = s.post("/service/update", "version=0.2.23");
    EXPECT_EQ(location(refused), "/updates#store");
    EXPECT_TRUE(contains(s.page(), "The store can be updated from here only when it runs as the service."));

    s.as_service();
    // Each body is refused with its own words. Version 0.2.22 is the running store, not a kept
    // copy, so there is nothing to go back to. When both fields are filled, back_to is judged
    // first: abc is refused although 0.2.23 would pass. A path given as a version is refused as
    // well.
    for (const auto& [body, words] : std::vector<std::pair<std::string, std::string>>{
             {"version=abc", "Not updated: abc is not a version of the store."},
             {"back_to=0.2.22", "There is no store 0.2.22 kept beside this one to go back to."},
             {"back_to=abc&version=0.2.23", "There is no store abc kept beside this one to go back to."},
             {"version=%2Ftmp%2Fother-program", "Not updated: /tmp/other-program is not a version of the store."},
         }) {
        EXPECT_EQ(location(s.post("/service/update", body)), "/updates#store") << body;
        EXPECT_TRUE(contains(s.page(), words)) << body;
        EXPECT_FALSE(fs::exists(said)) << body;
    }

    struct Case {
        std::string body;
        // The lines expected between "update" and "--note"; empty when neither field held
        // anything.
        std::string args;
    };
    // The first body decodes to 1.2.3.x" --force and only 1.2.3 is passed on, so nothing after the
    // numbers becomes an argument. Blanks around a version are dropped. Going back passes the kept
    // copy's full path with --force, which the page adds itself. With both fields empty no version
    // is named.
    for (const auto& c : std::vector<Case>{
             {"version=1.2.3.x%22+--force", "1.2.3\n"},
             {"version=+0.2.23+", "0.2.23\n"},
             {"version=&back_to=0.2.21", (bin / "ostrel-store.0.2.21").string() + "\n--force\n"},
             {"version=&back_to=", ""},
         }) {
        std::error_code ec;
        // The last round's file has to go first, or the wait below would end at once on old
        // arguments. The error code keeps a failed removal from throwing.
        fs::remove(said, ec);
        // An accepted update answers with a page of its own and status 200, where a refusal
        // redirects.
        auto r = s.post("/service/update", c.body);
        EXPECT_EQ(r.status, 200) << c.body;
        EXPECT_TRUE(contains(r.body, "<h1>Updating the store</h1>")) << c.body;
        // The script runs beside the request, so its file may appear after the answer. Stopping
        // here on a timeout avoids comparing against a file that is not there.
        ASSERT_TRUE(wait_for_file(said)) << c.body;
        // The whole list is compared, so an extra argument fails as surely as a missing one. The
        // note path is the file from which the page later tells the outcome.
        EXPECT_EQ(test::read_text(said), "--config\n" + conf + "\nservice\nupdate\n" + c.args + "--note\n" + note + "\n")
            << c.body;
    }
}

TEST(AdminUpdates, TheArchiveSectionUnderEachPolicy) {
    Site s;
    auto& st = *s.site.state;
    st.settings.serve.feed = "https://archive.example/rel/";
    st.settings.serve.update_store = text::UpdatePolicy::apply;
    fs::create_directories(s.releases());
    test::write_text(s.releases() / "ostrel-store-0.2.23.zip", "zip");
    test::write_text(s.releases() / "ostrel-1.0.9.msi", "msi");
    auto listed = feed::read_releases(s.site.home);
    ASSERT_TRUE(listed);
    const Release store = *release_by_file(*listed, "ostrel-store-0.2.23.zip");
    // Copies the store's record and changes just the version and file; the other fields still
    // describe the 0.2.23 zip, which does no harm as nothing is downloaded here.
    Release older = store;
    older.version = "0.2.21";
    older.file = "ostrel-store-0.2.21.zip";
    Release client = older;
    client.product = ProductKind::client;
    client.version = "1.0.9";
    client.file = "ostrel-1.0.9.msi";
    // Writes the result of a look straight into the folder, so no server is needed. Its address is
    // the same as the feed set above.
    test::write_text(s.releases() / "offered.json",
                     json::write_pretty(Offered{"https://archive.example/rel/", 1, {store, older, client}}));
    std::string section = admin::render_feed_section(st);
    EXPECT_TRUE(contains(section, "A newer store release is taken into the releases folder by itself and put in place at "
                                  "04:00, unless it would turn computers away; a newer Ostrel is said here and as a "
                                  "notification, and taken into the releases folder when asked below."));
    // None of the three counts as newer: store 0.2.23 and client 1.0.9 are in the folder already,
    // and store 0.2.21 is older than the 0.2.23 there.
    EXPECT_TRUE(contains(section, "<p>Nothing at the archive is newer than what is in the releases folder; it lists 3 "
                                  "releases.</p>\n"));
    EXPECT_TRUE(contains(section, "<p>Ostrel Store 0.2.23 is in the releases folder, and this store is 0.2.22: <a "
                                  "href=\"#store\">below</a>, this page offers to update the store to it.  It is applied "
                                  "by itself at 04:00.</p>\n"));
    EXPECT_TRUE(contains(section, "<p>A store release in the folder is applied by itself at 04:00; none has been yet.</p>\n"));

    // Marks an update from 0.2.22 to 0.2.23 as under way; the warning near the end about one being
    // put in the other's place comes from this.
    test::write_text(s.site.home / "apply-pending.json",
                     json::write_pretty(Pending{"0.2.22", "0.2.23", "ostrel-store-0.2.23.zip", 1'766'000'000}));
    // Records a failed run of the apply chore, whose text "held: for a reason" the section repeats
    // in its last warning.
    note_chore_done(s.site.dir / "root", "apply", ChoreNote{1'766'000'000, "held: for a reason", 0, true});
    st.settings.serve.update_store = text::UpdatePolicy::notify;
    section = admin::render_feed_section(st);
    // Under notify the sentence ends at the offer; the added promise of 04:00 seen under apply
    // must be gone.
    EXPECT_TRUE(contains(section, "this page offers to update the store to it.</p>\n"));

    // Over a plain-HTTP feed nothing is taken by itself, whatever the policy.
    st.settings.serve.feed = "http://archive.example/rel/";
    st.settings.serve.update_store = text::UpdatePolicy::apply;
    st.settings.serve.update_clients = text::UpdatePolicy::fetch;
    section = admin::render_feed_section(st);
    EXPECT_TRUE(contains(section, "A newer store release is said here and as a notification; nothing is taken into the "
                                  "releases folder over plain HTTP, and one put there by hand is put in place at 04:00, "
                                  "unless it would turn computers away; a newer Ostrel is said here and as a "
                                  "notification; nothing is taken into the releases folder over plain HTTP.  "))
        << section;
    // Guards against wording left over from the HTTPS case, where a release is taken by itself and
    // then put in place.
    EXPECT_FALSE(contains(section, "by itself and"));
    // Nor when asked below: the page's download is refused over plain HTTP too.
    st.settings.serve.update_clients = text::UpdatePolicy::notify;
    section = admin::render_feed_section(st);
    EXPECT_TRUE(contains(section, "a newer Ostrel is said here and as a notification; nothing is taken into the "
                                  "releases folder over plain HTTP.  "))
        << section;
    EXPECT_FALSE(contains(section, "when asked below"));
    st.settings.serve.feed = "https://archive.example/rel/";
    st.settings.serve.update_store = text::UpdatePolicy::notify;
    st.settings.serve.update_clients = text::UpdatePolicy::notify;
    EXPECT_TRUE(contains(section, "<p class=\"warn\">Ostrel Store 0.2.23 is being put in the place of 0.2.22, since "));
    EXPECT_TRUE(contains(section, "<p class=\"warn\">Applying a store release by itself, "));
    EXPECT_TRUE(contains(section, ": held: for a reason.</p>\n"));
}

// Two copies are kept, 0.2.21 and 0.2.19. The button goes to the newer one, and the other is just
// mentioned in the help text.
TEST(AdminUpdates, GoingBackOffersTheNewestKeptCopy) {
    Site s;
    s.as_service();
    const fs::path bin = s.site.dir / "bin";
    fs::create_directories(bin);
    s.site.state->exe_path = bin / "ostrel-store";
    // The copies are found by name, so their contents do not matter; the program's own file has no
    // version after its name and is not offered.
    for (const char* name : {"ostrel-store", "ostrel-store.0.2.21", "ostrel-store.0.2.19"}) test::write_text(bin / name, "x");
    // The fields are given by position, so a change to their order in UnattendedShown changes the
    // meaning of this line.
    std::string section = admin::render_store_update_section(*s.site.state, admin::UnattendedShown{{}, {}, false, false, false, true, true, std::nullopt});
    EXPECT_TRUE(contains(section, "<input type=\"hidden\" name=\"back_to\" value=\"0.2.21\"><p><button type=\"submit\" "
                                  "class=\"restart\">Go back to 0.2.21</button> <span class=\"help\">The store that ran "
                                  "before the last update is kept beside this one, as are 0.2.19.</span></p></form>\n"));
    EXPECT_TRUE(contains(section, "data-ask=\"Go back to Ostrel Store 0.2.21?  The service stops, this program (0.2.22)"));
    EXPECT_FALSE(contains(section, "This store is 0.2.22."));
}

}  // namespace
}  // namespace ostrel
