/*
 * Runs the registry of computers against a real database: enrolling, replacing, signing out,
 * limits, listings, removal, and who owns which archive. Tests act through the registry and then
 * look at the result through its own reads or by direct SQL, where the stored form matters. A
 * computer is current until it is replaced or signed out, and that standing decides what its
 * credential gives and whether it counts toward the limit. Archives and settings follow a
 * replacement, so the order of calls within a test matters.
 */
#include <thread>

#include "crypto/crypto.h"
#include "registry_fixture.h"

namespace ostrel::test {
namespace {

using Kind = CredentialState::Kind;

class Devices : public RegistryTest {};

// The credential is handed out once, in the result, and the table keeps its SHA-256 only. It
// consists of "ost_" and 32 lower-case hex digits, 36 characters in all.
TEST_F(Devices, EnrolmentKeepsOnlyTheHashAndTrimsTheGroup) {
    Enrolled e = enroll("alice", "  laptop  ");
    EXPECT_EQ(e.device_id.size(), 32u);
    ASSERT_EQ(e.credential.size(), 36u);
    EXPECT_TRUE(e.credential.starts_with("ost_"));
    EXPECT_EQ(e.credential.find_first_not_of("0123456789abcdef", 4), std::string::npos);
    EXPECT_EQ(text_of("SELECT credential_hash FROM devices").value(), crypto::sha256_hex(e.credential));
    // Looks for the hex part of the credential inside the stored column, to show that the hash did
    // not take the plain text along.
    EXPECT_EQ(int_of("SELECT count(*) FROM devices WHERE credential_hash LIKE '%" + e.credential.substr(4) + "%'"),
              0);
    DeviceRow row = row_of("alice", e.device_id);
    EXPECT_EQ(row.label, "  laptop  ");  // stored as given
    EXPECT_EQ(row.enrolled, "1700000000");
    EXPECT_EQ(row.computer_group, std::nullopt);
    EXPECT_FALSE(row.support_computer);

    struct Case {
        std::optional<std::string_view> group;
        std::optional<std::string> stored;
    };
    // The é takes two bytes, so cutting to 60 characters keeps 2 + 59 = 61 bytes. A cut that
    // counted bytes would give a different text.
    const std::string sixty_one = "\u00e9" + std::string(60, 'g');  // 61 characters, 62 bytes
    // A group of blanks alone is stored as no group, and a real one loses its outer blanks, unlike
    // the label, which keeps them.
    const Case cases[] = {
        {std::nullopt, std::nullopt},
        {"   ", std::nullopt},
        {"  office  ", "office"},
        {sixty_one, sixty_one.substr(0, 61)},  // its first 60 characters
    };
    for (const auto& c : cases) {
        Enrolled g = enroll("alice", "pc", c.group);
        EXPECT_EQ(row_of("alice", g.device_id).computer_group, c.stored);
    }
}

// The new computer takes over the group, the support flag and the archives in the same call that
// enrols it, and the old row then points to its successor.
TEST_F(Devices, ReplacementPassesGroupSupportFlagAndArchives) {
    Enrolled a = enroll("alice", "old", std::string_view("office"));
    ASSERT_TRUE(reg->set_device_group(a.device_id, std::string_view("office"), true).value());
    ASSERT_TRUE(reg->claim_set("alice", "documents", a.device_id));
    ASSERT_TRUE(reg->claim_set("alice", "photos", a.device_id));
    ASSERT_TRUE(reg->set_device_mail(a.device_id, DeviceMailMode::every, "a@example.com"));
    // Moved on so that the time of the replacement differs from that of the first enrolment.
    clock.set(1'700'000'500);

    Enrolled b = enroll("alice", "new", std::nullopt, a.device_id);
    DeviceRow nb = row_of("alice", b.device_id);
    EXPECT_EQ(nb.computer_group, "office");
    EXPECT_TRUE(nb.support_computer);
    DeviceRow old = row_of("alice", a.device_id);
    EXPECT_EQ(old.superseded_by, b.device_id);
    EXPECT_EQ(old.superseded_at, "1700000500");
    auto sets = reg->owned_sets("alice", b.device_id).value();
    // Sorted here, so the test does not depend on the order owned_sets returns.
    std::sort(sets.begin(), sets.end());
    EXPECT_EQ(sets, (std::vector<std::string>{"documents", "photos"}));
    EXPECT_EQ(reg->set_owner("alice", "documents").value(), b.device_id);
    // The mail choice stays with the old id.
    EXPECT_TRUE(reg->device_mail_of(a.device_id).value());
    EXPECT_FALSE(reg->device_mail_of(b.device_id).value());

    // A given group wins; the support flag still passes on.
    Enrolled c = enroll("alice", "newer", std::string_view("lab"), b.device_id);
    EXPECT_EQ(row_of("alice", c.device_id).computer_group, "lab");
    EXPECT_TRUE(row_of("alice", c.device_id).support_computer);
}

// A computer can be replaced once only, and only from within its own account. The error carries
// the id that was refused.
TEST_F(Devices, ReplacementRefusals) {
    Enrolled a = enroll("alice", "old");
    Enrolled bob = enroll("bob", "bob's");
    enroll("alice", "new", std::nullopt, a.device_id);
    auto count = int_of("SELECT count(*) FROM devices");

    auto twice = reg->enroll_device("alice", "again", std::nullopt, a.device_id);
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().kind(), StoreError::Kind::AlreadySuperseded);
    EXPECT_EQ(twice.error().text(), a.device_id);

    // Bob's computer and an id that does not exist give the same error, so the answer does not
    // reveal that another account has such a computer.
    for (const std::string& id : {bob.device_id, std::string(32, 'f')}) {
        auto other = reg->enroll_device("alice", "x", std::nullopt, id);
        ASSERT_FALSE(other);
        EXPECT_EQ(other.error().kind(), StoreError::Kind::NoSuchDevice);
        EXPECT_EQ(other.error().text(), id);
    }
    EXPECT_EQ(int_of("SELECT count(*) FROM devices"), count);  // nothing written
    EXPECT_EQ(row_of("bob", bob.device_id).superseded_by, std::nullopt);
}

// Each state fills only its own members: the account when active, the time when signed out, the
// successor's id when replaced. A credential that matches no row is an empty optional, not an
// error.
TEST_F(Devices, CredentialStates) {
    Enrolled a = enroll("alice", "a");
    EXPECT_EQ(reg->device_by_credential(a.credential).value(),
              (CredentialState{Kind::Active, a.device_id, "alice", "", ""}));
    // The credential is matched by case, so its upper-case form belongs to nobody.
    std::string upper = a.credential;
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_EQ(reg->device_by_credential(upper).value(), std::nullopt);
    EXPECT_EQ(reg->device_by_credential("ost_nothing").value(), std::nullopt);

    clock.set(1'700'000'100);
    ASSERT_EQ(reg->revoke_device("alice", a.device_id, "itself")->kind, SignOutOutcome::Kind::SignedOut);
    EXPECT_EQ(reg->device_by_credential(a.credential).value(),
              (CredentialState{Kind::Revoked, a.device_id, "", "", "1700000100"}));

    // Signed out and later replaced: Replaced wins.
    Enrolled b = enroll("alice", "b", std::nullopt, a.device_id);
    EXPECT_EQ(reg->device_by_credential(a.credential).value(),
              (CredentialState{Kind::Replaced, a.device_id, "", b.device_id, ""}));
    EXPECT_EQ(row_of("alice", a.device_id).revoked_at, "1700000100");  // kept
    EXPECT_EQ(reg->device_by_credential(b.credential)->value().kind, Kind::Active);
}

// The first sign-out is final: a later one, at another time and by another hand, reports
// AlreadySignedOut and returns the row with its first time and name.
TEST_F(Devices, SignOut) {
    Enrolled a = enroll("alice", "a");
    Enrolled b = enroll("alice", "b");
    auto first = reg->revoke_device_by_operator("alice", a.device_id);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->kind, SignOutOutcome::Kind::SignedOut);
    EXPECT_EQ(first->row.revoked_at, "1700000000");
    EXPECT_EQ(first->row.revoked_by, "operator");
    clock.set(1'700'009'999);
    auto second = reg->revoke_device("alice", a.device_id, "itself");
    EXPECT_EQ(second->kind, SignOutOutcome::Kind::AlreadySignedOut);
    EXPECT_EQ(second->row.revoked_at, "1700000000");
    EXPECT_EQ(second->row.revoked_by, "operator");

    enroll("alice", "c", std::nullopt, b.device_id);
    // Being replaced comes before being signed out, and the call leaves the replaced row without a
    // sign-out time.
    EXPECT_EQ(reg->revoke_device("alice", b.device_id, "operator")->kind, SignOutOutcome::Kind::AlreadyReplaced);
    EXPECT_EQ(row_of("alice", b.device_id).revoked_at, std::nullopt);

    auto other = reg->revoke_device("bob", a.device_id, "operator");
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().kind(), StoreError::Kind::NoSuchDevice);
}

// Being over the limit is not an error: the call succeeds and its value holds OverLimit in place
// of Enrolled, with the current count and the limit.
TEST_F(Devices, ComputerLimitCountsOnlyCurrentComputers) {
    Enrolled a = enroll("alice", "a");
    Enrolled b = enroll("alice", "b");
    auto full = reg->enroll_device("alice", "c", std::nullopt, std::nullopt, 2);
    ASSERT_TRUE(full);
    ASSERT_TRUE(std::holds_alternative<OverLimit>(*full));
    EXPECT_EQ(std::get<OverLimit>(*full).current, 2u);
    EXPECT_EQ(std::get<OverLimit>(*full).limit, 2u);
    EXPECT_EQ(int_of("SELECT count(*) FROM devices"), 2);

    // The replacement of a current computer takes its place.
    auto replacing = reg->enroll_device("alice", "a2", std::nullopt, a.device_id, 2);
    ASSERT_TRUE(replacing && std::holds_alternative<Enrolled>(*replacing));
    // Replacing a signed-out one does not lift the limit, but signing out makes room.
    ASSERT_TRUE(reg->revoke_device("alice", b.device_id, "operator"));
    // After the sign-out of b only a2 is current, so d brings the count to 2 and the limit is
    // reached again.
    Enrolled d = std::get<Enrolled>(reg->enroll_device("alice", "d", std::nullopt, std::nullopt, 2).value());
    // b no longer counts, so replacing it frees no place and b2 would be the third. The refusal
    // also leaves b unmarked, as the next check but one shows.
    auto over = reg->enroll_device("alice", "b2", std::nullopt, b.device_id, 2);
    ASSERT_TRUE(over);
    EXPECT_TRUE(std::holds_alternative<OverLimit>(*over));
    EXPECT_EQ(row_of("alice", b.device_id).superseded_by, std::nullopt);
    // Another account's computers do not count.
    EXPECT_TRUE(std::holds_alternative<Enrolled>(reg->enroll_device("bob", "x", std::nullopt, std::nullopt, 1).value()));
    (void)d;
}

// Counting the current computers and adding the new one must be a single step for the database,
// across both handles; otherwise two threads could each see 2 and both enrol.
TEST_F(Devices, ParallelEnrolmentsNeverPassTheLimit) {
    // Two handles on one file, as a serving store and a command beside it would have.
    auto second = open_registry(dir.path(), false, clock);
    ASSERT_TRUE(second);
    Registry* handles[] = {reg.get(), second->get()};
    std::atomic<int> enrolled{0}, refused{0}, failed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // t is captured by value, as the loop changes it while the thread runs; the counters are
        // atomic because the eight threads share them.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 5; ++i) {
                auto r = handles[t % 2]->enroll_device("alice", "pc", std::nullopt, std::nullopt, 3);
                if (!r) ++failed;
                else if (std::holds_alternative<Enrolled>(*r)) ++enrolled;
                else ++refused;
            }
        });
    }
    // The counters are final only when all threads have ended.
    for (auto& th : threads) th.join();
    EXPECT_EQ(enrolled.load(), 3);
    EXPECT_EQ(failed.load(), 0);
    // Eight threads with five tries each make 40, of which 3 enrol and 37 are refused. No try may
    // fail, so waiting for the other handle's lock must not surface as an error.
    EXPECT_EQ(refused.load(), 37);
    EXPECT_EQ(int_of("SELECT count(*) FROM devices WHERE account = 'alice'"), 3);
}

// Builds four rows in which b is replaced by d and c is signed out, which leaves d and a as the
// current ones. The account listing and the total count include the others too.
TEST_F(Devices, ListingsAndGroups) {
    Enrolled a = enroll("bob", "a", std::string_view("Beta"));
    clock.set(1'700'000'010);
    Enrolled b = enroll("alice", "b", std::string_view("alpha"));
    clock.set(1'700'000'020);
    Enrolled c = enroll("alice", "c", std::string_view("gamma"));
    Enrolled d = enroll("alice", "d", std::nullopt, b.device_id);
    ASSERT_TRUE(reg->revoke_device("alice", c.device_id, "operator"));

    auto ids = [](const std::vector<DeviceRow>& rows) {
        std::vector<std::string> out;
        for (const auto& r : rows) out.push_back(r.device_id);
        return out;
    };
    EXPECT_EQ(ids(reg->account_devices("alice").value()).size(), 3u);
    EXPECT_EQ(ids(reg->current_devices().value()), (std::vector<std::string>{d.device_id, a.device_id}));
    EXPECT_EQ(reg->count_devices().value(), 4);
    // Sorted without regard to case, as "Beta" would otherwise come before "alpha". d took over
    // "alpha" from b, yet it is listed once, and "gamma" stays although its only computer is
    // signed out.
    EXPECT_EQ(reg->computer_groups().value(), (std::vector<std::string>{"alpha", "Beta", "gamma"}));
    EXPECT_EQ(reg->device_account(a.device_id).value(), "bob");
    EXPECT_EQ(reg->device_account("nobody").value(), std::nullopt);
    // An id is looked up within the account given, so alice does not find bob's computer.
    EXPECT_EQ(reg->find_account_device("alice", a.device_id).value(), std::nullopt);

    clock.set(1'700'000'900);
    ASSERT_TRUE(reg->set_last_seen(a.device_id));
    // Noting an unknown id as seen succeeds and changes nothing, while setting its group answers
    // false.
    ASSERT_TRUE(reg->set_last_seen("nobody"));
    EXPECT_EQ(row_of("bob", a.device_id).last_seen, "1700000900");
    EXPECT_FALSE(reg->set_device_group("nobody", std::string_view("x"), false).value());
    // A group of blanks clears the stored one, as it does on enrolment.
    EXPECT_TRUE(reg->set_device_group(a.device_id, std::string_view("  "), true).value());
    EXPECT_EQ(row_of("bob", a.device_id).computer_group, std::nullopt);
}

// One column of the wrong type fails the whole listing instead of giving a row with a hole in it.
// The message names "version", not "last_seen", because the number 5 was turned into text when it
// was stored.
TEST_F(Devices, AReadThatDoesNotFitFailsWithTheDatabaseError) {
    Enrolled a = enroll("alice", "a");
    {
        auto db = peek();
        ASSERT_TRUE(db.exec("UPDATE devices SET last_seen = 5"));  // text affinity keeps it as text
        ASSERT_TRUE(db.exec("UPDATE devices SET version = x'00'"));  // a blob where text belongs
    }
    auto rows = reg->account_devices("alice");
    ASSERT_FALSE(rows);
    EXPECT_EQ(rows.error().kind(), StoreError::Kind::Db);
    EXPECT_NE(rows.error().message().find("version"), std::string::npos) << rows.error().message();
    (void)a;
}

// Removing a computer also removes its ownership of archives and the restore requests that name
// it. Ids that are unknown or belong to another account are passed over and not counted.
TEST_F(Devices, RemovingRows) {
    Enrolled a = enroll("alice", "a");
    Enrolled b = enroll("alice", "b");
    ASSERT_TRUE(reg->claim_set("alice", "docs", a.device_id));
    ASSERT_TRUE(reg->create_restore_request("alice", std::string(32, '1'), row_of("alice", b.device_id),
                                            row_of("alice", a.device_id), "sealed"));
    ASSERT_TRUE(reg->grant_support("alice", a.device_id));
    EXPECT_EQ(reg->remove_device_rows("alice", {}).value(), 0);
    EXPECT_EQ(reg->remove_device_rows("bob", {a.device_id}).value(), 0);  // not bob's
    EXPECT_EQ(reg->remove_device_rows("alice", {a.device_id, "nobody"}).value(), 1);
    EXPECT_EQ(reg->set_owner("alice", "docs").value(), std::nullopt);
    EXPECT_EQ(int_of("SELECT count(*) FROM restore_requests"), 0);
    EXPECT_EQ(int_of("SELECT count(*) FROM support_access"), 1);  // the history stays
    EXPECT_EQ(reg->count_devices().value(), 1);
}

// The row keeps its sign-out members when the replacement is added, so the last check shows which
// standing is put first. "itself" changes the wording; "operator" is not mentioned.
TEST(DeviceStanding, Words) {
    DeviceRow r;
    EXPECT_EQ(device_standing_text(r), "current");
    r.revoked_at = "1709284500";
    r.revoked_by = "operator";
    EXPECT_EQ(device_standing_text(r), "signed out on 2024-03-01T09:15:00Z");
    r.revoked_by = "itself";
    EXPECT_EQ(device_standing_text(r), "signed itself out on 2024-03-01T09:15:00Z");
    r.superseded_by = "x";
    r.superseded_at = "0";
    EXPECT_EQ(device_standing_text(r), "replaced on 1970-01-01T00:00:00Z");
}

// Groups rows into one chain for each computer that has no successor in the list, with the
// replaced ones after it, nearest first: C, then B, then A. E heads a chain of its own because its
// successor is not among the rows.
TEST(ReplacementChains, EveryRowOnce) {
    auto row = [](std::string id, std::optional<std::string> by) {
        DeviceRow r;
        r.device_id = std::move(id);
        r.superseded_by = std::move(by);
        return r;
    };
    // A replaced by B, B by C; D alone; E replaced by an id not in the list.
    std::vector<DeviceRow> rows = {row("A", "B"), row("B", "C"), row("C", std::nullopt), row("D", std::nullopt),
                                   row("E", "gone")};
    auto chains = replacement_chains(rows);
    ASSERT_EQ(chains.size(), 3u);
    EXPECT_EQ(chains[0].head.device_id, "C");
    ASSERT_EQ(chains[0].replaced.size(), 2u);
    EXPECT_EQ(chains[0].replaced[0].device_id, "B");
    EXPECT_EQ(chains[0].replaced[1].device_id, "A");
    EXPECT_EQ(chains[1].head.device_id, "D");
    EXPECT_TRUE(chains[1].replaced.empty());
    EXPECT_EQ(chains[2].head.device_id, "E");
    // A loop never runs for ever: each row is taken once.
    auto looped = replacement_chains({row("X", "Y"), row("Y", "X"), row("Z", std::nullopt)});
    // X and Y name each other and so have no natural head, yet neither is lost: three rows give
    // three chains.
    EXPECT_EQ(looped.size(), 3u);
}

class Ownership : public RegistryTest {};

// An archive is known by its account and name together and has one owner. Claiming it again from
// the same computer succeeds without adding a row; a claim from another one fails and tells whose
// it is.
TEST_F(Ownership, ClaimsAndOwners) {
    Enrolled a = enroll("alice", "a");
    Enrolled b = enroll("alice", "b");
    ASSERT_TRUE(reg->claim_set("alice", "docs", a.device_id));
    ASSERT_TRUE(reg->claim_set("alice", "docs", a.device_id));  // the same computer again
    EXPECT_EQ(int_of("SELECT count(*) FROM set_ownership"), 1);
    auto other = reg->claim_set("alice", "docs", b.device_id);
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().kind(), StoreError::Kind::SetBelongsElsewhere);
    EXPECT_EQ(other.error().text(), "docs");
    EXPECT_EQ(other.error().device_id(), a.device_id);
    EXPECT_EQ(reg->set_owner("alice", "docs").value(), a.device_id);

    // The same name in another account is another archive.
    ASSERT_TRUE(reg->claim_set("bob", "docs", b.device_id));
    EXPECT_TRUE(reg->owned_sets("alice", b.device_id).value().empty());

    // Replacing a moves alice's "docs" to c, after which a is treated like any other computer and
    // its claim is refused. Bob's "docs" is untouched.
    Enrolled c = enroll("alice", "c", std::nullopt, a.device_id);
    EXPECT_EQ(reg->set_owner("alice", "docs").value(), c.device_id);
    EXPECT_TRUE(reg->claim_set("alice", "docs", c.device_id));
    EXPECT_EQ(reg->claim_set("alice", "docs", a.device_id).error().kind(), StoreError::Kind::SetBelongsElsewhere);
    EXPECT_EQ(reg->set_owner("bob", "docs").value(), b.device_id);

    ASSERT_TRUE(reg->release_set("alice", "docs"));
    // Releasing a name that has no owner succeeds too, and the archive is then free for another
    // computer.
    ASSERT_TRUE(reg->release_set("alice", "docs"));
    EXPECT_TRUE(reg->claim_set("alice", "docs", b.device_id));
}

}  // namespace
}  // namespace ostrel::test
