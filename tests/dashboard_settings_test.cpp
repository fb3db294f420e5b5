// The settings table's writers on their own: how a value's text is read back, the day boxes,
// and the refusals that leave the file as it was.

#include <gtest/gtest.h>

#include "dashboard/settings.h"
#include "support/temp_dir.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;

TEST(DashboardSettings, ValueTextsAsThePageShowsThem) {
    struct Case {
        std::string toml, want;
    };
    const std::vector<Case> cases = {
        {"\"a\\tb \\\"q\\\" \\\\\"", "a\tb \"q\" \\"},
        {"'C:\\data\\n'", "C:\\data\\n"},
        {"\"caf\\u00e9 \\U0001F600\"", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
        {"\"\"\"\nfirst \\\n    second\"\"\"", "first second"},
        {"'''\nkept\\n as is'''", "kept\\n as is"},
        {"\"  spaced  \"", "  spaced  "},
        {"42", "42"},
        {"[1, 2]", "[1, 2]"},
        {"true", "true"},
    };
    for (const auto& c : cases) EXPECT_EQ(dashboard::value_text_of(c.toml), c.want) << c.toml;
}

TEST(DashboardSettings, DayBoxesMondayFirst) {
    schedule::DaySet days{static_cast<std::uint8_t>(1 | 2)};  // Sunday and Monday
    std::string html = dashboard::weekday_checkboxes("p.", days);
    EXPECT_TRUE(html.starts_with("<span class=\"days\"><label class=\"plain\"><input type=\"checkbox\" name=\"p.mon\" "
                                 "value=\"1\" checked> Mon</label> <label class=\"plain\"><input type=\"checkbox\" "
                                 "name=\"p.tue\" value=\"1\"> Tue</label> "))
        << html;
    EXPECT_TRUE(html.ends_with("name=\"p.sun\" value=\"1\" checked> Sun</label> </span>")) << html;

    dashboard::SettingsForm form{{"p.sun", "1"}, {"p.mon", "on"}, {"p.sat", "1"}, {"x.tue", "1"}};
    EXPECT_EQ(dashboard::read_weekday_boxes(form, "p.").bits, 1 | 64);
}

TEST(DashboardSettings, RefusedSavesLeaveTheFile) {
    test::TempDir dir;
    fs::path conf = dir / "ostrel-store.conf";

    // The reader the store starts with refuses an address the page never checked.
    const std::string text = "[notify]\nroot_missing = true # ours\n";
    test::write_text(conf, text);
    auto refused = dashboard::save_notify_choices(conf, {{"disk_low", std::string("no address")}});
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("the file would not be one the store accepts: ")) << refused.error();
    EXPECT_EQ(test::read_text(conf), text);

    // A section the file holds as a plain value cannot take a key.
    test::write_text(conf, "tls = 1\n");
    auto odd = dashboard::save_settings_form(conf, {{"tls.cert", "/etc/c.pem"}});
    ASSERT_FALSE(odd);
    EXPECT_EQ(test::read_text(conf), "tls = 1\n");

    // Not TOML at all: the parser's account, the file as it was.
    test::write_text(conf, "[store\n");
    auto broken = dashboard::save_settings_form(conf, {{"store.name", "x"}});
    ASSERT_FALSE(broken);
    EXPECT_EQ(test::read_text(conf), "[store\n");
    EXPECT_FALSE(fs::exists(dir / "ostrel-store.conf.part"));
    // The page shows the parser's own words, not prefixed with the file's name.
    const std::string parser = config::TomlDocument::parse("[store\n").error().message();
    EXPECT_EQ(broken.error(), parser);
    auto choices = dashboard::save_notify_choices(conf, {});
    ASSERT_FALSE(choices);
    EXPECT_EQ(choices.error(), parser);
}

TEST(DashboardSettings, NotifyKeysKeepTheirPlaceAndComments) {
    test::TempDir dir;
    fs::path conf = dir / "ostrel-store.conf";
    test::write_text(conf, "# above\n[notify]\ndisk_low = true   # to the NAS people\nroot_missing = false\n");
    ASSERT_TRUE(dashboard::save_notify_choices(conf, {{"disk_low", std::string("nas@backups.net")}}));
    const std::string text = test::read_text(conf);
    EXPECT_TRUE(text.starts_with("# above\n[notify]\ndisk_low = \"nas@backups.net\"   # to the NAS people\n"
                                 "root_missing = true\n"))
        << text;
    // The keys the file lacked follow, in event order.
    EXPECT_NE(text.find("root_missing = true\nroot_back = true\ncertificate_expiring = true\n"), std::string::npos)
        << text;
    EXPECT_TRUE(text.ends_with("computer_outdated = true\n")) << text;
}

TEST(DashboardSettings, TheTableAndItsSections) {
    const auto& rows = dashboard::settings_table();
    EXPECT_EQ(rows.front().full_key(), "store.name");
    EXPECT_EQ(rows.back().full_key(), "admin.time_zone");
    // Every row lands in one of the page's sections, so the page draws all 41.
    std::size_t drawn = 0;
    for (const auto& sec : dashboard::settings_sections())
        for (const auto& r : rows) drawn += r.section == sec.section ? 1 : 0;
    EXPECT_EQ(drawn, dashboard::kSettingRows);
}

}  // namespace
}  // namespace ostrel
