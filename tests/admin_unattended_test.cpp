// The settings page's "Running unattended" section, as the service look words it.

#include <gtest/gtest.h>

#include <atomic>

#include "admin/settings_pages.h"
#include "admin_fixture.h"

namespace ostrel {
namespace {

using admin::UnattendedShown;

// Gives the same prepared answer to each look and records how often it was asked and for which
// settings file, so a test can also show that a page did not ask.
class CountingLook final : public admin::ServiceLook {
public:
    explicit CountingLook(UnattendedShown shown) : shown_(std::move(shown)) {}
    UnattendedShown look(const std::optional<std::filesystem::path>& settings_file) const override {
        ++looks;
        file = settings_file;
        return shown_;
    }
    // look() is const, so what it records has to be mutable.
    mutable std::atomic<int> looks{0};
    // Holds the argument of the latest look only, and is empty before the first.
    mutable std::optional<std::filesystem::path> file;

private:
    UnattendedShown shown_;
};

TEST(AdminUnattended, SystemdParagraphsAndCommandsThenTheNoteOnce) {
    test::AdminSite site;
    UnattendedShown shown;
    shown.paragraphs = {"ostrel-store.service is installed but not running.", "done from a <shell>:"};
    shown.commands = {"sudo \"/usr/bin/ostrel-store\" --config \"/etc/a&b.conf\" service uninstall",
                      "sudo \"/usr/bin/ostrel-store\" --config \"/etc/a&b.conf\" tasks uninstall"};
    // The note is kept in the state, and rendering uses it up: the first render below shows it and
    // the second does not.
    admin::set_service_note(*site.state, "Removed <now>.");
    // The whole text is compared, which fixes the order: heading, note, paragraphs, commands. The
    // commands share one block with a line each, and their quotes and ampersands are escaped as
    // well.
    EXPECT_EQ(admin::render_unattended_section(*site.state, shown),
              "<h2 id=\"unattended\">Running unattended</h2>\n"
              "<p class=\"warn\">Removed &lt;now&gt;.</p>\n"
              "<p>ostrel-store.service is installed but not running.</p>\n"
              "<p>done from a &lt;shell&gt;:</p>\n"
              "<pre>sudo &quot;/usr/bin/ostrel-store&quot; --config &quot;/etc/a&amp;b.conf&quot; service uninstall\n"
              "sudo &quot;/usr/bin/ostrel-store&quot; --config &quot;/etc/a&amp;b.conf&quot; tasks uninstall\n"
              "</pre>\n");
    // With nothing looked up and the note already shown, only the heading is left.
    EXPECT_EQ(admin::render_unattended_section(*site.state, std::nullopt), "<h2 id=\"unattended\">Running unattended</h2>\n");
}

TEST(AdminUnattended, WindowsFormsWithThePermissionClause) {
    test::AdminSite site;
    UnattendedShown install;
    install.paragraphs = {"not installed"};
    install.can_install = true;
    // This flag brings in the sentence about Windows asking for permission. The remove question
    // below is rendered without the flag and has no such sentence.
    install.needs_administrator = true;
    std::string html = admin::render_unattended_section(*site.state, install);
    // The question stands inside a script string in single quotes, so the apostrophe in
    // "computer's" needs a backslash in the page. Without it the string would end there and the
    // confirmation would not run.
    EXPECT_NE(html.find("<form method=\"post\" action=\"/service/install\" onsubmit=\"return confirm('Install the store "
                        "as a Windows service?  Windows will ask for permission, on this computer\\'s own screen - so "
                        "do this sitting at it.  This store then stops for a few seconds while the service takes over, "
                        "and this page comes back served by it: sign in again.')\"><p><label><input type=\"checkbox\" "
                        "name=\"tasks\" value=\"1\" checked> and the weekly chores - collecting on Sunday at 3am, the "
                        "letters on Monday at 7am</label></p><p><button type=\"submit\">Install as a Windows "
                        "service</button></p></form>\n"),
              std::string::npos)
        << html;
    EXPECT_EQ(html.find("/service/remove"), std::string::npos);

    // A new value is used so that no flag of the install case carries over.
    UnattendedShown serving;
    serving.can_remove = true;
    // Here the page is served by the very service it offers to remove, which is why the question
    // warns that the page goes with it.
    serving.is_the_service = true;
    html = admin::render_unattended_section(*site.state, serving);
    EXPECT_NE(html.find("<p class=\"help\">Updating the store to a newer release, and going back to an earlier one, are "
                        "on the <a href=\"/updates#store\">Updates page</a>.</p>\n"),
              std::string::npos);
    EXPECT_NE(html.find("confirm('Remove the Windows service?  The store stops, and backups to it stop, until somebody "
                        "starts it again by hand.  This page goes with it.  Nothing anybody stored is touched.')"),
              std::string::npos)
        << html;
    EXPECT_EQ(html.find("/service/install"), std::string::npos);
}

// The look asks the service manager, which costs a program's start: only for a signed-in page.
TEST(AdminUnattended, ThePageLooksOnlyOnceSignedIn) {
    test::AdminSite site;
    UnattendedShown shown;
    shown.paragraphs = {"The store is not installed as a systemd service, so it runs only for as long as whoever "
                        "started it leaves it running."};
    // The test keeps a share of the object that the state also holds, so it can read the counter
    // after each request.
    auto look = std::make_shared<CountingLook>(shown);
    site.state->service_look = look;
    // This request has no cookie and is redirected. The counter is read before sign_in, so a look
    // made for the redirect could not be hidden by later ones.
    EXPECT_EQ(site.call("GET", "/settings").status, 303);
    EXPECT_EQ(look->looks.load(), 0);
    auto cookie = site.sign_in();
    auto page = site.call("GET", "/settings", "", cookie);
    EXPECT_EQ(page.status, 200);
    // One in total means that sign_in caused no look either, and that the page asked once, not
    // once for each part it draws.
    EXPECT_EQ(look->looks.load(), 1);
    // An optional equals a path only if it holds one, so a look made without a settings file would
    // fail here too.
    EXPECT_EQ(look->file, site.conf);
    // The paragraph must follow the heading directly, since no note was set in this test.
    EXPECT_NE(page.body.find("<h2 id=\"unattended\">Running unattended</h2>\n<p>The store is not installed as a systemd "
                             "service, so it runs only for as long as whoever started it leaves it running.</p>\n"),
              std::string::npos);
}

}  // namespace
}  // namespace ostrel
