// Refusals as answers: the store error table, the headers of an ApiError, what is logged.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include "api_fixture.h"

namespace ostrel::test {
namespace {

// One row of the table below: a store error and the whole answer it must become. The last three
// members default to "absent", and the test compares them in each row, so a row that leaves them
// out still asserts that there is no wait, no chunk named and nothing logged. Rows are filled by
// position, which is why one that sets a later member spells out std::nullopt for those before it.
struct StoreCase {
    std::string name;
    StoreError error;
    int status;
    std::string message;
    std::optional<std::uint64_t> retry_after = std::nullopt;
    std::optional<std::string> missing_chunk = std::nullopt;
    bool warns = false;
};

// The one code goes into both numeric fields of DbError, so no row here shows an error where the
// two differ.
db::DbError dberr(int code, std::string text) { return db::DbError{code, code, std::move(text)}; }

// Runs each StoreError through store_error_status and compares status, message, wait, missing
// chunk and log. The messages are compared in full, so rewording one in the store means changing
// its row here.
TEST(ApiErrors, StoreErrorTable) {
    const std::string h(64, 'a');
    // Only the start of the sentence: each row that uses it adds the cause, closes the bracket and
    // ends with "; try again shortly".
    const std::string disk = "this store cannot reach its disk right now (";
    // Shared by three causes, SQLite's own full error, no space on the device and a disk quota
    // reached, which must read alike to the client. They ask for a wait of 300 rather than 30 and
    // log no warning.
    const std::string full =
        "this store's disk is full, so nothing more can be stored until room is made on it; what is stored can "
        "still be restored";
    // In the quota row the error is given 900 held, 1000 allowed and 200 more, and the message
    // must show the sum, 900 + 200 = 1100. The io row takes its cause from the error code's own
    // message(), since that text differs between platforms. EDQUOT is built by number because
    // std::errc has no name for it. Database errors split by code: busy, locked, cannot open and
    // I/O errors are a 503 worth retrying, while a damaged index, a constraint or a code of 0 is a
    // 500 with no wait.
    const std::vector<StoreCase> cases = {
        {"unknown account", StoreError::unknown_account("zed"), 403, "no account is named zed"},
        {"bad name", StoreError::bad_name("a/b"), 400, "a/b is not a name this store will accept"},
        {"no chunk", StoreError::no_such_chunk(h), 404, "this account does not hold the chunk " + h},
        {"no snapshot", StoreError::no_such_snapshot(), 404, "no such snapshot"},
        {"incomplete", StoreError::snapshot_incomplete(h), 409,
         "the snapshot names a chunk this account does not hold: " + h, std::nullopt, h},
        {"bad snapshot", StoreError::bad_snapshot("why"), 400, "the snapshot could not be read: why"},
        {"no device", StoreError::no_such_device("d1"), 404, "no machine is enrolled here as d1"},
        {"superseded", StoreError::already_superseded("d1"), 409, "the machine d1 has already been replaced"},
        {"elsewhere", StoreError::set_belongs_elsewhere("s1", "d2"), 409,
         "the set s1 belongs to another machine on this account, d2"},
        {"no key", StoreError::no_key(), 409, "this account has no key yet"},
        {"key mismatch", StoreError::key_mismatch("K1"), 409, "this account's backups are kept under another key, K1"},
        {"bad key", StoreError::bad_key("the key is odd"), 400, "the key is odd"},
        {"compaction", StoreError::compaction_refused("x"), 500, "this pack was left as it is: x"},
        {"gate held", StoreError::gate_held("the account is busy"), 503, "the account is busy"},
        {"quota", StoreError::quota_exceeded(900, 1000, 200), 507,
         "this account holds 900 bytes of the 1000 bytes it may hold, and this would take it to 1100 bytes.  Nothing more "
         "can be "
         "stored until some is freed or the plan is raised."},
        {"bad format", StoreError::bad_format("x"), 500, "the root's format file holds \"x\", which is not a format number"},
        {"io", StoreError::io(std::make_error_code(std::errc::io_error)), 503,
         disk + std::make_error_code(std::errc::io_error).message() + "); try again shortly", 30, std::nullopt, true},
        {"db busy", StoreError::db(dberr(SQLITE_BUSY, "database is locked")), 503,
         disk + "database is locked); try again shortly", 30, std::nullopt, true},
        {"db locked", StoreError::db(dberr(SQLITE_LOCKED, "database table is locked")), 503,
         disk + "database table is locked); try again shortly", 30, std::nullopt, true},
        {"db full", StoreError::db(dberr(SQLITE_FULL, "database or disk is full")), 503, full, 300},
        {"io full", StoreError::io(std::make_error_code(std::errc::no_space_on_device)), 503, full, 300},
        {"io quota", StoreError::io(std::error_code(EDQUOT, std::generic_category())), 503, full, 300},
        {"db cannot open", StoreError::db(dberr(SQLITE_CANTOPEN, "unable to open database file")), 503,
         disk + "unable to open database file); try again shortly", 30, std::nullopt, true},
        {"db ioerr", StoreError::db(dberr(SQLITE_IOERR, "disk I/O error")), 503,
         disk + "disk I/O error); try again shortly", 30, std::nullopt, true},
        {"chunk damaged", StoreError::chunk_damaged("the chunk x is damaged"), 404, "the chunk x is damaged"},
        {"run damaged", StoreError::damaged("the run r of s is damaged"), 500, "the run r of s is damaged"},
        {"db notadb", StoreError::db(dberr(SQLITE_NOTADB, "file is not a database")), 500,
         "this account's chunk index is damaged on this store's disk (file is not a database)"},
        {"db corrupt", StoreError::db(dberr(SQLITE_CORRUPT, "database disk image is malformed")), 500,
         "this account's chunk index is damaged on this store's disk (database disk image is malformed)"},
        {"db constraint", StoreError::db(dberr(SQLITE_CONSTRAINT, "UNIQUE constraint failed")), 500,
         "UNIQUE constraint failed"},
        {"db not sqlite's", StoreError::db(dberr(0, "a query that returned no row")), 500,
         "a query that returned no row"},
    };
    for (const auto& c : cases) {
        // Names the row in a failure, as all rows share the same expectation lines.
        SCOPED_TRACE(c.name);
        // Made anew for each row and before the call, so the counts below start from zero and hold
        // this row's lines only.
        LogCatcher log;
        auto e = api::store_error_status(c.error);
        EXPECT_EQ(e.status, c.status);
        EXPECT_EQ(e.message, c.message);
        EXPECT_EQ(e.retry_after, c.retry_after);
        EXPECT_EQ(e.missing_chunk, c.missing_chunk);
        // The first count checks how the warning begins, the second that nothing else was logged
        // beside it. With warns false both must be 0, so a line at another level fails the row
        // too.
        EXPECT_EQ(log.count("[warning] the disk could not be used: "), c.warns ? 1u : 0u);
        EXPECT_EQ(log.lines().size(), c.warns ? 1u : 0u);
    }
}

// Sets every optional field at once and compares the complete headers, so one that is extra,
// repeated or lost fails. retry_after is set first here yet its header is expected last.
TEST(ApiErrors, AnswerCarriesEveryHeaderOnceInOrder) {
    api::ApiError e = api::ApiError::of(409, "all of them");
    e.retry_after = 7;
    e.missing_chunk = std::string(64, 'b');
    e.gone = "replaced";
    e.support = "lapsed";
    e.needs = "1.0.19";
    auto r = api::api_error_response(e);
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.body, "all of them");
    http::Headers want = {{"content-type", "text/plain; charset=utf-8"},
                          {"x-ostrel-missing-chunk", std::string(64, 'b')},
                          {"x-ostrel-gone", "replaced"},
                          {"x-ostrel-support", "lapsed"},
                          {"x-ostrel-needs", "1.0.19"},
                          {"retry-after", "7"}};
    EXPECT_EQ(r.headers, want);

    // With no optional field set, only the content type may remain: an unset field must not turn
    // into an empty header.
    auto plain = api::api_error_response(api::ApiError::of(404, "x"));
    EXPECT_EQ(plain.headers, (http::Headers{{"content-type", "text/plain; charset=utf-8"}}));
}

// 500 and 503 are recorded as errors. 507 is recorded at debug like the 4xx answers, although it
// is a 5xx too, so the level cannot be worked out from the status class alone.
TEST(ApiErrors, LevelsOfTheRefusalRecord) {
    struct Level {
        int status;
        std::string want;
    };
    for (const auto& c : std::vector<Level>{{503, "[error] 503 Service Unavailable busy"},
                                            {500, "[error] 500 Internal Server Error busy"},
                                            {507, "[debug] 507 Insufficient Storage busy"},
                                            {404, "[debug] 404 Not Found busy"},
                                            {426, "[debug] 426 Upgrade Required busy"}}) {
        // Carried on the answer, for the router's outer layer to write at the refusal log's pace.
        auto r = api::api_error_response(api::ApiError::of(c.status, "busy"));
        // ASSERT rather than EXPECT, because the lines below read through refusal.
        ASSERT_TRUE(r.refusal);
        // The record keeps its level as a plain value, so it is cast back to spdlog's enum to get
        // the name that the expected text uses.
        const auto level = spdlog::level::to_string_view(static_cast<spdlog::level::level_enum>(r.refusal->level));
        std::string seen = "[";
        // Appended by pointer and length, as spdlog's string view type need not be
        // std::string_view.
        seen.append(level.data(), level.size());
        seen += "] ";
        seen += r.refusal->line;
        EXPECT_EQ(seen, c.want);
    }
}

// A carriage return and line feed inside the value would end the header and begin another, here a
// set-cookie. The answer must become a 500 instead of the 409 asked for, with the header left out
// and its name given in the body.
TEST(ApiErrors, MissingChunkThatCannotBeAHeaderIsA500) {
    api::ApiError e = api::ApiError::of(409, "x");
    e.missing_chunk = "a\r\nset-cookie: y";
    auto r = api::api_error_response(e);
    EXPECT_EQ(r.status, 500);
    EXPECT_FALSE(r.header("x-ostrel-missing-chunk"));
    // Only the header's name is looked for, so the rest of the sentence may change without
    // breaking this test.
    EXPECT_NE(r.body.find("x-ostrel-missing-chunk"), std::string::npos);
}

}  // namespace
}  // namespace ostrel::test
