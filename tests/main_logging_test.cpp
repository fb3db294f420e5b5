// Logging set-up in process: the filter language, the line form, the per-target loggers and
// the daily file named by the UTC date of each line.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <sstream>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "base/log.h"
#include "main/logging.h"
#include "support/temp_dir.h"

namespace ostrel::logs {
namespace {

using spdlog::level::level_enum;

// Each text is parsed and then asked for the level of three targets: one that no filter here
// names, the request target "http", and the serve target. The last six texts must be refused
// outright.
TEST(LogFilter, ReadsLevelsAndTargets) {
    // Expected levels for one text; `level` is what a target the text does not name gets. For
    // "ostrel_store::serve=debug", which gives no bare level, that is info, with http still at
    // warn. A bare "debug" replaces both, so http drops to debug too.
    struct Case {
        std::string text;
        bool readable;
        level_enum level;
        level_enum http;
        level_enum serve;
    };
    const std::vector<Case> cases = {
        {"debug", true, level_enum::debug, level_enum::debug, level_enum::debug},
        {"WARN", true, level_enum::warn, level_enum::warn, level_enum::warn},
        {"ostrel_store::serve=debug", true, level_enum::info, level_enum::warn, level_enum::debug},
        {" info , http=info ,", true, level_enum::info, level_enum::info, level_enum::info},
        {"off,ostrel_store::serve=error", true, level_enum::off, level_enum::off, level_enum::err},
        {"warning", true, level_enum::warn, level_enum::warn, level_enum::warn},
        {"", false, {}, {}, {}},
        {"   ", false, {}, {}, {}},
        {"loud", false, {}, {}, {}},
        {"ostrel_store::serve=loud", false, {}, {}, {}},
        {"=debug", false, {}, {}, {}},
        {"info,verbose", false, {}, {}, {}},
    };
    for (const auto& c : cases) {
        auto f = parse_filter(c.text);
        // One bad part refuses the whole text: "info,verbose" gives no filter although "info"
        // alone would be fine. The assertion also guards the dereferences below, which are reached
        // with a filter in hand.
        ASSERT_EQ(f.has_value(), c.readable) << "[" << c.text << "]";
        if (!f) continue;
        EXPECT_EQ(f->level_of("ostrel_store::store"), c.level) << c.text;
        EXPECT_EQ(f->level_of("http"), c.http) << c.text;
        EXPECT_EQ(f->level_of("ostrel_store::serve"), c.serve) << c.text;
    }
    Filter d = default_filter();
    EXPECT_EQ(d.level_of("ostrel_store::store"), level_enum::info);
    EXPECT_EQ(d.level_of(kRequestTraceTarget), level_enum::warn);
}

class Captured : public ::testing::Test {
protected:
    // Runs before `out` is destroyed. The installed sink writes to that stream by reference, so
    // the loggers must be replaced while it still exists.
    void TearDown() override { install_null_logger(); }
    std::ostringstream out;
    void install(const Filter& f) {
        install_loggers({std::make_shared<spdlog::sinks::ostream_sink_mt>(out)}, f);
    }
};

TEST_F(Captured, LinesHaveOneFormAndTheDefaultFilterHoldsBackTheTrace) {
    install(default_filter());
    log_target("ostrel_store::serve")->info("listening on {}", "127.0.0.1:8484");
    log_target("ostrel_store::serve")->debug("a detail");
    log_target("http")->info("a request");
    log_target("http")->warn("a slow request");
    log_target("ostrel_store::store")->error("a pack could not be written");
    log_target("somewhere_else")->warn("not a module of ours, still shown");
    // The time of each line changes from run to run, so it is cut down to "T" and the rest can be
    // compared exactly, including the level padded to five characters. A stamp in another form
    // would stay in the text and fail the comparison.
    std::regex stamp("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z");
    std::string text = std::regex_replace(out.str(), stamp, "T");
    EXPECT_EQ(text,
              "T  INFO ostrel_store::serve: listening on 127.0.0.1:8484\n"
              "T  WARN http: a slow request\n"
              "T ERROR ostrel_store::store: a pack could not be written\n"
              "T  WARN somewhere_else: not a module of ours, still shown\n");
}

TEST_F(Captured, AFilterNamesTargetsOfAnyName) {
    // The bare "warn" covers targets the filter does not name, so serve's info line is held back
    // while the two named targets show debug.
    install(*parse_filter("warn,ostrel_store::api=debug,elsewhere=debug"));
    log_target("ostrel_store::api")->debug("shown");
    log_target("elsewhere")->debug("shown too");
    log_target("ostrel_store::serve")->info("held back");
    std::string text = out.str();
    EXPECT_NE(text.find("DEBUG ostrel_store::api: shown\n"), std::string::npos) << text;
    EXPECT_NE(text.find("DEBUG elsewhere: shown too\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("held back"), std::string::npos);
}

TEST_F(Captured, RecordsBeforeSetUpAreDropped) {
    install_null_logger();
    log_target("ostrel_store::serve")->error("before");
    // Both early records contain "before", so the one search below covers the target's logger and
    // spdlog's default logger, and shows that nothing is kept and replayed once a sink is
    // installed.
    spdlog::error("before, through the default logger");
    install(default_filter());
    log_target("ostrel_store::serve")->info("after");
    EXPECT_EQ(out.str().find("before"), std::string::npos);
    EXPECT_NE(out.str().find("after"), std::string::npos);
}

// Builds a record with a chosen time, which spdlog would otherwise set to now. The message holds
// views of its name and text rather than copies, so the text must outlive it; the callers pass
// literals.
spdlog::details::log_msg message_at(std::chrono::system_clock::time_point when, std::string_view text) {
    spdlog::details::log_msg msg("ostrel_store::serve", level_enum::info, text);
    msg.time = when;
    return msg;
}

TEST(DailyFile, EachLineGoesToTheFileOfItsUtcDay) {
    test::TempDir dir;
    auto opened = UtcDailyFileSink::open(dir.path());
    ASSERT_TRUE(opened);
    auto sink = *opened;
    // With "%v" the files hold the bare text and a line end, so whole files can be compared.
    sink->set_formatter(std::make_unique<spdlog::pattern_formatter>("%v", spdlog::pattern_time_type::utc));
    using namespace std::chrono;
    // 2024-03-09 23:59:59 UTC, then a second later: a new day, whatever the local zone says.
    auto late = system_clock::time_point(seconds(1710028799));
    sink->log(message_at(late, "last of the ninth"));
    sink->log(message_at(late + seconds(1), "first of the tenth"));
    // Logged after the day has turned, yet it belongs in the ninth's file: the line's own time
    // picks the file, and going back to an earlier day must append rather than overwrite.
    sink->log(message_at(late, "late line of the ninth"));
    // Lines are queued, so the files can be read back here because flush returns once they are
    // written.
    sink->flush();
    EXPECT_EQ(test::read_text(dir / "ostrel-store.log.2024-03-09"), "last of the ninth\nlate line of the ninth\n");
    EXPECT_EQ(test::read_text(dir / "ostrel-store.log.2024-03-10"), "first of the tenth\n");
    // Today's file was opened when the sink was, before any line of today.
    EXPECT_TRUE(fs::exists(dir / log_file_name(system_clock::now())));
    EXPECT_EQ(log_file_name(late), "ostrel-store.log.2024-03-09");

    // Stopping writes out what is queued; lines after it are dropped, never waited on.
    for (int i = 0; i < 1000; ++i) sink->log(message_at(late, "queued"));
    sink->stop();
    std::string ninth = test::read_text(dir / "ostrel-store.log.2024-03-09");
    // Two lines from before plus the 1000 queued ones.
    EXPECT_EQ(std::count(ninth.begin(), ninth.end(), '\n'), 1002);
    sink->log(message_at(late, "after the stop"));
    // Exactly 1 also shows that the burst of 1000 lost nothing.
    EXPECT_EQ(sink->dropped(), 1u);
}

TEST(DailyFile, AFullQueueDropsTheNewLine) {
    test::TempDir dir;
    auto sink = std::make_shared<UtcDailyFileSink>(dir.path(), 2);  // no writer runs
    sink->set_formatter(std::make_unique<spdlog::pattern_formatter>("%v"));
    auto now = std::chrono::system_clock::now();
    for (int i = 0; i < 5; ++i) sink->log(message_at(now, "line"));
    EXPECT_EQ(sink->dropped(), 3u);
}

TEST(DailyFile, AFolderWithoutRightsIsAnError) {
    test::TempDir dir;
    auto opened = UtcDailyFileSink::open(dir / "missing");
    ASSERT_FALSE(opened);
    // The expected text stops before the date, which depends on the day of the run. The folder is
    // not created; opening today's file at once is what brings the error out here instead of at
    // the first line.
    EXPECT_TRUE(opened.error().message().starts_with("opening " + (dir / "missing").string() + "/ostrel-store.log."))
        << opened.error().message();
}

}  // namespace
}  // namespace ostrel::logs
