// The welcome letter from the Accounts page, sent to a real SMTP peer started by the test.

#include "admin_accounts_site.h"
#include "mail_smtp_peer.h"

namespace ostrel {
namespace {

using test::query_value;

TEST(AdminAccountsWelcome, TheLetterGoesAndItsFailuresAreWorded) {
    // The peer is declared before the site, so it is destroyed after it and is still there while
    // the site's listener shuts down.
    test::SmtpPeer peer(test::SmtpPeer::Mode::plain);
    // The settings are changed through the callback because the site builds its state from them in
    // its constructor.
    test::AccountsSite site(true, [&](config::EffectiveSettings& s) {
        s.serve.address = "store.example.net:8484";
        s.mail = config::MailSettings{peer.server(), "store@mail.example.net", std::nullopt, std::nullopt,
                                      std::nullopt, text::MailSecurity::none};
    });
    auto b = site.browser();

    auto added = b->post("/accounts/add", "name=ann%40mail.example.net&password=secret-word&again=secret-word&welcome=1");
    EXPECT_EQ(query_value(added.location, "ok"),
              "Added ann@mail.example.net.  A welcome letter went to ann@mail.example.net.");
    // The peer receives on its own time, so the test waits for one letter before reading what
    // arrived.
    ASSERT_TRUE(peer.wait_for(1));
    auto got = peer.received();
    ASSERT_EQ(got.size(), 1u);
    // The account's name doubles as the address; the angle brackets come from the SMTP recipient
    // command.
    EXPECT_EQ(got[0].rcpt, std::vector<std::string>{"<ann@mail.example.net>"});
    EXPECT_EQ(got[0].data.find("secret-word"), std::string::npos);  // never the password

    // Its row offers the letter again; a name that is not an address gets no button.
    ASSERT_EQ(b->post("/accounts/add", "name=plain&password=secret-word&again=secret-word").status, 303);
    auto page = b->get("/accounts").body;
    EXPECT_NE(page.find("title=\"Send the welcome letter: how to sign in, without the password\">Welcome letter"),
              std::string::npos);
    EXPECT_NE(page.find("disabled title=\"No welcome letter: plain is not an email address\""), std::string::npos);

    // Posting directly gets past the disabled button, and the server still refuses a name that is
    // not an address.
    auto again = b->post("/accounts/welcome", "id=plain");
    auto error = query_value(again.location, "error").value_or("<none>");
    EXPECT_TRUE(error.starts_with("The welcome letter could not be sent: ")) << error;

    // From here the address is good and the peer turns it down, so the failure comes from the mail
    // exchange itself.
    peer.refuse_recipients(true);
    // ann was added first, so front() is her entry.
    auto id = accounts::list_accounts(site.credentials)->front().id;
    auto refused = query_value(b->post("/accounts/welcome", "id=" + b->enc(id)).location, "error").value_or("<none>");
    EXPECT_TRUE(refused.starts_with("The welcome letter could not be sent: ")) << refused;
    EXPECT_TRUE(refused.ends_with(".  The Notifications page has it.")) << refused;
}

}  // namespace
}  // namespace ostrel
