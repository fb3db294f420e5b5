/*
 * Gives each test its own registry, opened before the test body runs, and helpers that reach its
 * data from two sides. Enrolling and row lookups go through the registry, while the SQL helpers
 * open devices.db on a connection of their own at each call, so they see what is really stored and
 * not what the registry holds in memory.
 */
#pragma once
// A registry in a fresh folder with a clock the test sets.

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "db/db.h"
#include "registry/registry.h"
#include "support/temp_dir.h"

namespace ostrel::test {

class RegistryTest : public ::testing::Test {
protected:
    void SetUp() override { open(); }

    // ASSERT_TRUE needs a void function, and a fatal failure here, reached through SetUp, also
    // keeps the test body from running.
    void open() {
        auto r = open_registry(dir.path(), false, clock);
        ASSERT_TRUE(r) << r.error().message();
        reg = std::move(*r);
    }

    // A second connection to the same file, to look at what was written.
    db::Database peek() {
        auto db = db::Database::open(dir / "devices.db");
        EXPECT_TRUE(db);
        return std::move(*db);
    }
    std::optional<std::string> text_of(const std::string& sql) {
        auto db = peek();
        auto v = db.query_text(sql);
        EXPECT_TRUE(v) << sql;
        return v ? *v : std::nullopt;
    }
    std::optional<std::int64_t> int_of(const std::string& sql) {
        auto db = peek();
        auto v = db.query_int(sql);
        EXPECT_TRUE(v) << sql;
        return v ? *v : std::nullopt;
    }

    Enrolled enroll(const std::string& account, const std::string& label,
                    std::optional<std::string_view> group = std::nullopt,
                    std::optional<std::string_view> replaces = std::nullopt) {
        auto r = reg->enroll_device(account, label, group, replaces);
        EXPECT_TRUE(r) << (r ? "" : r.error().message());
        // An answer other than Enrolled comes back as a default Enrolled without failing the test
        // here.
        if (!r || !std::holds_alternative<Enrolled>(*r)) return {};
        return std::get<Enrolled>(*r);
    }

    DeviceRow row_of(const std::string& account, const std::string& id) {
        auto r = reg->find_account_device(account, id);
        EXPECT_TRUE(r && *r) << id;
        return r && *r ? **r : DeviceRow{};
    }

    TempDir dir;
    ManualClock clock{1'700'000'000};
    // Declared last so that it is destroyed first, while the clock and the folder object it was
    // opened with still exist.
    std::unique_ptr<Registry> reg;
};

}  // namespace ostrel::test
