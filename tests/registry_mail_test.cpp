/*
 * Checks the mail settings from both directions: values set through the registry are compared with
 * the raw columns, and raw rows planted by SQL are read back through the registry. The first tests
 * deal with an account's wishes in account_mail, the next with a computer's choice in device_mail,
 * and the last with splitting an address list. The fixture's clock supplies the stored times, so
 * they can be compared exactly.
 */
#include "registry_fixture.h"

namespace ostrel::test {
namespace {

class Mail : public RegistryTest {
protected:
    AccountMailRow wishes(LetterFrequency f) {
        AccountMailRow row;
        row.frequency = f;
        row.address = "alice@example.com";
        return row;
    }
    // Tells three states apart: a stored text as it is, "NULL" for an SQL NULL, and "(no row)"
    // when the account has no row. The column name goes into the SQL unquoted, so it can be any
    // expression over the row.
    std::string stored(const std::string& column, const std::string& account = "alice") {
        return text_of("SELECT coalesce(" + column + ", 'NULL') FROM account_mail WHERE account = '" + account + "'")
            .value_or("(no row)");
    }
};

TEST_F(Mail, AccountWishesAreWrittenAndReadBack) {
    AccountMailRow row = wishes(LetterFrequency::schedule);
    row.cc = {"bob@example.com", "carol@example.com"};
    // The set is a bit mask with Sunday as bit 0: 42 is 2 + 8 + 32, so bits 1, 3 and 5, which are
    // stored as "mon, wed, fri".
    row.days = schedule::DaySet{42};
    row.at = text::TimeOfDay{7, 5};
    // The name passed as the last argument of set_account_mail is what gets stored; the one in the
    // row has no effect.
    row.set_by = "ignored";
    ASSERT_TRUE(reg->set_account_mail("alice", row, "the computer"));
    EXPECT_EQ(stored("wants"), "1");
    EXPECT_EQ(stored("frequency"), "schedule");
    EXPECT_EQ(stored("cc"), "bob@example.com, carol@example.com");
    EXPECT_EQ(stored("days"), "mon, wed, fri");
    EXPECT_EQ(stored("at"), "07:05");
    EXPECT_EQ(stored("set_by"), "the computer");

    auto back = reg->account_mail_of("alice").value();
    ASSERT_TRUE(back);
    EXPECT_EQ(back->cc, row.cc);
    EXPECT_EQ(back->days, row.days);
    EXPECT_EQ(back->at, (text::TimeOfDay{7, 5}));
    EXPECT_EQ(back->set_by, "the computer");
    EXPECT_EQ(back->set_at, "1700000000");
    EXPECT_EQ(back->last_letter_at, std::nullopt);
    EXPECT_EQ(reg->account_mail_of("nobody").value(), std::nullopt);

    // The old wants column is kept in step with the frequency: never writes 0, schedule wrote 1
    // above. An empty cc list is stored as empty text, while unset days and time are stored as
    // NULL.
    ASSERT_TRUE(reg->set_account_mail("bob", wishes(LetterFrequency::never), "the settings page"));
    EXPECT_EQ(stored("wants", "bob"), "0");
    EXPECT_EQ(stored("cc", "bob"), "");
    EXPECT_EQ(stored("days", "bob"), "NULL");
    EXPECT_EQ(stored("at", "bob"), "NULL");
    EXPECT_TRUE(reg->account_mail_of("bob").value()->cc.empty());
    EXPECT_EQ(reg->all_account_mail().value().size(), 2u);
}

TEST_F(Mail, TheLastLetterIsKeptAcrossChanges) {
    ASSERT_TRUE(reg->note_letter_sent("alice"));  // no row: nothing made
    EXPECT_EQ(stored("account"), "(no row)");
    ASSERT_TRUE(reg->set_account_mail("alice", wishes(LetterFrequency::daily), "x"));
    clock.set(1'700'000'500);
    ASSERT_TRUE(reg->note_letter_sent("alice"));
    // Three different times are used, so the end of the test can tell the letter's time from the
    // time of the second change.
    clock.set(1'700'000'900);
    AccountMailRow changed = wishes(LetterFrequency::weekly);
    // A caller cannot move the time of the last letter: this "1" is dropped and the value from
    // note_letter_sent stays, while set_at follows the new write.
    changed.last_letter_at = "1";
    ASSERT_TRUE(reg->set_account_mail("alice", changed, "y"));
    auto back = reg->account_mail_of("alice").value();
    EXPECT_EQ(back->last_letter_at, "1700000500");
    EXPECT_EQ(back->set_at, "1700000900");
}

TEST_F(Mail, StoredTextsAreReadLeniently) {
    struct Case {
        // These are SQL fragments, not plain values: texts carry their own quotes, so a case can
        // also store a real NULL.
        std::string wants, frequency, cc, days, at;
        LetterFrequency want_frequency;
        std::vector<std::string> want_cc;
        std::optional<schedule::DaySet> want_days;
        std::optional<text::TimeOfDay> want_at;
    };
    // With no frequency, wants decides: 1 gives weekly and 0 gives never. A readable frequency
    // wins over it, as ' daily ' does beside wants 0. Days or times that cannot be read, such as
    // 'mo' and '25:00', become unset and do not fail the read. 'Weekend' gives 65, which is 1 +
    // 64, Sunday and Saturday.
    const Case cases[] = {
        {"1", "NULL", "NULL", "NULL", "NULL", LetterFrequency::weekly, {}, std::nullopt, std::nullopt},
        {"0", "NULL", "''", "'daily'", "'7:5'", LetterFrequency::never, {}, schedule::DaySet{127},
         text::TimeOfDay{7, 5}},
        {"1", "'Weekly'", "' a@x.org ;; b@y.org , '", "'mo'", "'25:00'", LetterFrequency::weekly,
         {"a@x.org", "b@y.org"}, std::nullopt, std::nullopt},
        {"0", "' daily '", "NULL", "'Weekend'", "'07:30'", LetterFrequency::daily, {}, schedule::DaySet{65},
         text::TimeOfDay{7, 30}},
    };
    for (const auto& c : cases) {
        // OR REPLACE drops the row of the case before, so no value carries over. The coalesce
        // makes a NULL cc the same as empty text.
        ASSERT_TRUE(peek().exec("INSERT OR REPLACE INTO account_mail (account, wants, address, set_by, set_at, "
                                "frequency, cc, days, at) VALUES ('alice', " +
                                c.wants + ", 'a@b', 'x', '1', " + c.frequency + ", coalesce(" + c.cc + ", ''), " +
                                c.days + ", " + c.at + ")"));
        auto row = reg->account_mail_of("alice");
        ASSERT_TRUE(row && *row) << c.frequency;
        EXPECT_EQ((*row)->frequency, c.want_frequency) << c.frequency;
        EXPECT_EQ((*row)->cc, c.want_cc) << c.cc;
        EXPECT_EQ((*row)->days, c.want_days) << c.days;
        EXPECT_EQ((*row)->at, c.want_at) << c.at;
    }
    // A value of the wrong type fails the read.
    ASSERT_TRUE(peek().exec("UPDATE account_mail SET wants = 'yes'"));
    // SQLite keeps 'yes' as text even in an INTEGER column because it does not look like a number.
    auto bad = reg->account_mail_of("alice");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind(), StoreError::Kind::Db);
}

TEST_F(Mail, ComputerChoices) {
    std::string a = enroll("alice", "a").device_id;
    ASSERT_TRUE(reg->set_device_mail(a, DeviceMailMode::quiet, "a@example.com"));
    EXPECT_EQ(reg->device_mail_of(a).value(), (DeviceMail{DeviceMailMode::quiet, "a@example.com"}));
    EXPECT_EQ(text_of("SELECT mode || '|' || set_at FROM device_mail").value(), "quiet|1700000000");
    EXPECT_EQ(reg->device_mail_of("nobody").value(), std::nullopt);
    // An empty address is kept as empty text, however the caller holds it.
    ASSERT_TRUE(reg->set_device_mail(a, DeviceMailMode::off, std::string_view{}));
    // A default string_view has a null pointer, and SQLite binds a null text pointer as NULL, so
    // the empty text has to be kept on purpose.
    EXPECT_EQ(reg->device_mail_of(a).value(), (DeviceMail{DeviceMailMode::off, ""}));

    struct Case {
        std::string stored;
        DeviceMailMode mode;
    };
    // Modes are trimmed but matched by exact case: " every " is read as every, while "Quiet" and
    // the unknown "loud" both fall back to off.
    for (const Case& c : {Case{"Quiet", DeviceMailMode::off}, Case{"loud", DeviceMailMode::off},
                          Case{" every ", DeviceMailMode::every}, Case{"off", DeviceMailMode::off}}) {
        // No WHERE is needed, as only one computer has a choice at this point.
        ASSERT_TRUE(peek().exec("UPDATE device_mail SET mode = '" + c.stored + "'"));
        EXPECT_EQ(reg->device_mail_of(a).value()->mode, c.mode) << c.stored;
    }

    // A replaced computer still comes back; a choice without a computer does not.
    ASSERT_TRUE(reg->set_device_mail(a, DeviceMailMode::every, "a@example.com"));
    std::string b = enroll("alice", "b", std::nullopt, a).device_id;
    ASSERT_TRUE(reg->set_device_mail("no-such-computer", DeviceMailMode::every, "x@example.com"));
    auto rows = reg->devices_with_mail().value();
    // Three computers are named but one row is expected: b has made no choice and does not inherit
    // the one of a, and the unknown id was accepted when set but is left out here.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].first.device_id, a);
    EXPECT_EQ(rows[0].first.superseded_by, b);
    EXPECT_EQ(rows[0].second.mode, DeviceMailMode::every);
}

TEST(SplitAddressList, Cases) {
    EXPECT_EQ(split_address_list(""), std::vector<std::string>{});
    // Commas and semicolons both separate, spaces around an address are trimmed, and empty pieces,
    // as between the two commas at the end, are dropped.
    EXPECT_EQ(split_address_list(" a@x.org ; b@y.org,c@z.org,, ;"),
              (std::vector<std::string>{"a@x.org", "b@y.org", "c@z.org"}));
}

}  // namespace
}  // namespace ostrel::test
