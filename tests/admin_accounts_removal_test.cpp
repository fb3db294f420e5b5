// Removing archives and letting go of what is left of an account, through a real listener,
// over archives put in with the store's own functions.

#include "admin_accounts_site.h"
#include "crypto/crypto.h"
#include "pack/pack.h"
#include "store/runs.h"
#include "store/store.h"
#include "support/account.h"
#include "support/packs.h"

namespace ostrel {
namespace {

using test::query_value;

// One run of `set` on `account`, referring to one stored chunk of 2000 bytes.
void put_run(test::AccountsSite& site, const std::string& account, const std::string& set) {
    // Opening an account here asks for no credential. That is how these tests get an account that
    // holds archives but that nobody can sign in to.
    auto store = site.serving->chunk_store.open_account(account);
    ASSERT_TRUE(store);
    // There are two chunks: the data, and a list that refers to it. The run names the list and the
    // list leads to the data, so both go into the pack.
    const std::string piece(2000, 'a'), list = test::reference_list({piece});
    auto pack = parse_pack(test::pack_body({piece, list}));
    ASSERT_TRUE(pack);
    // The chunks are stored before the run is recorded, so the run never points at something that
    // has not arrived yet.
    ASSERT_TRUE(store_pack(**store, *pack, std::nullopt));
    // ReferenceChunks holds the hash of the list, not of the 2000-byte piece.
    std::string body = R"({"RunTimeUtc":"2026-12-01T10:00:00Z","FileCount":3,"TotalBytes":2000,"ReferenceChunks":[")" +
                       crypto::sha256_hex(list) + "\"]}";
    ASSERT_TRUE(record_run(**store, set, body));
}

TEST(AdminAccountsRemoval, TheLastArchiveTakesTheFolderOfAnAccountWithoutCredential) {
    test::AccountsSite site;
    put_run(site, "gone", "docs");
    auto b = site.browser();

    auto page = b->get("/accounts").body;
    // The archive was put in directly and no computer was enrolled, hence "its 0 computers" here
    // and "Owned by nobody" on the account's page.
    EXPECT_NE(page.find("<h2>Accounts without a credential</h2>\n<p class=\"warn\"><b>gone</b> has no credential any "
                        "more, so nothing can sign in to it - but its 0 computers and everything it stored are still "
                        "here."),
              std::string::npos)
        << page;
    // The word to type is the fixed "remove", and the form's id joins the account and the archive.
    EXPECT_NE(page.find("<form id=\"remove-archive-gone-docs\" method=\"post\" action=\"/accounts/remove-archive\" "
                        "onsubmit=\"return prompt('This removes the archive - every backup in it.  Nothing brings it "
                        "back.  Type remove to go on:') === 'remove'\">"),
              std::string::npos);
    auto account = b->get("/account?id=gone").body;
    EXPECT_NE(account.find("<p class=\"warn\">Nothing can sign in to this account: its credential is gone"),
              std::string::npos);
    EXPECT_NE(account.find("<h3>Owned by nobody</h3>\n"), std::string::npos);
    EXPECT_NE(account.find("<h4><code>docs</code></h4>\n"), std::string::npos);

    auto removed = b->post("/accounts/remove-archive", "account=gone&set=docs");
    auto ok = query_value(removed.location, "ok").value_or("<none>");
    // The size depends on how the chunks are stored, so only the text before and after it is
    // compared.
    EXPECT_TRUE(ok.starts_with("Removed the archive docs: 1 run, about ")) << ok;
    EXPECT_TRUE(ok.ends_with(".  The space is freed by the next collection.  Nothing of the account was left, so its "
                             "directory went too."))
        << ok;
    EXPECT_FALSE(fs::exists(site.dir / "accounts" / "gone"));
    EXPECT_NE(site.log.str().find("the archive docs was removed from the settings page: 1 run(s)"), std::string::npos);
    // The folder went with its last archive, so there is nothing left to let go of and the request
    // is an error.
    EXPECT_EQ(query_value(b->post("/accounts/let-go", "account=gone").location, "error"),
              "there is no directory for gone here");
}

// Two accounts show the two sides of the rule: left has a folder and no credential, ann has a
// credential and one archive.
TEST(AdminAccountsRemoval, LettingGoOfAnEmptyFolderAndKeepingACredentialedOne) {
    test::AccountsSite site;
    site.add("ann");
    put_run(site, "ann", "docs");
    ASSERT_TRUE(site.serving->chunk_store.open_account("left"));
    auto b = site.browser();

    auto page = b->get("/accounts").body;
    // The button stands outside its form and submits it through the form attribute, so its value
    // must match the id of a form on the page.
    EXPECT_NE(page.find("<p class=\"warn\"><b>left</b> has no credential and nothing left in it that anybody could "
                        "reach: only its directory, with about 0 bytes of chunks nothing references.  <button "
                        "type=\"submit\" form=\"let-go-left\" class=\"restart\">Let it go</button></p>\n"),
              std::string::npos);
    EXPECT_EQ(query_value(b->post("/accounts/let-go", "account=left").location, "ok"),
              "Let go of left: its directory, with about 0 bytes of chunks nothing referenced.");
    EXPECT_FALSE(fs::exists(site.dir / "accounts" / "left"));

    // An account with a credential keeps its folder when its last archive goes.
    auto removed = query_value(b->post("/accounts/remove-archive", "account=ann&set=docs").location, "ok");
    // Stops here when the redirect carries no "ok", since the next line dereferences the optional.
    ASSERT_TRUE(removed);
    // ann is now as empty as gone was in the test above. The credential alone keeps her folder.
    EXPECT_EQ(removed->find("directory went too"), std::string::npos) << *removed;
    EXPECT_TRUE(fs::exists(site.dir / "accounts" / "ann"));
}

}  // namespace
}  // namespace ostrel
