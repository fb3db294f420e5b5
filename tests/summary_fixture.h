#pragma once
// A small store as its overview, built by hand so every figure in a letter is known: one
// account in use with a plan, computers in a group and out of one, one replaced by another
// of the account, an archive nobody owns; an account that stored nothing; a folder whose
// credential was removed.

#include "report/overview.h"

namespace ostrel::test {

inline report::ArchiveOverview archive(std::string id, std::uint64_t runs, std::optional<std::int64_t> bytes = {}) {
    report::ArchiveOverview a;
    a.set_id = std::move(id);
    a.runs = runs;
    a.bytes = bytes;
    return a;
}

inline report::StoreOverview small_overview() {
    using namespace report;
    StoreOverview o;
    o.root = "/srv/ostrel";
    o.written = "2025-03-03T06:00:00Z";
    o.quiet_after_days = 3;

    AccountOverview ann;
    ann.id = "ann";
    ann.name = "ann@home.org";
    ann.used = true;
    ann.has_credential = true;
    ann.bytes = 1932735283;  // 1.8 GB of 2 GB: 90%
    ann.quota_bytes = 2147483648;

    ComputerOverview laptop;
    laptop.device_id = "d1";
    laptop.label = "Laptop <Ann>";
    laptop.days_since_run = 1;
    laptop.last_run = "2025-03-02 21:10";
    laptop.version = "1.2.0";
    laptop.archives = {archive("docs", 3), archive("photos", 2)};

    ComputerOverview desk;
    desk.device_id = "d2";
    desk.label = "Study desk";
    desk.group = "Office";
    desk.days_since_run = 5;
    desk.quiet = true;
    desk.version = "1.1.0";
    desk.archives = {archive("work", 10)};

    ComputerOverview old;
    old.device_id = "d0";
    old.label = "Old laptop";
    old.superseded_at = "2025-01-05T10:00:00Z";
    old.superseded_by = "d1";

    ComputerOverview gone;
    gone.device_id = "d3";
    gone.label = "Kitchen";
    gone.group = "";
    gone.revoked_at = "2025-02-11T08:00:00Z";

    ann.computers = {old, laptop, desk, gone};
    ann.unowned = {archive("music", 4)};

    AccountOverview bob;
    bob.id = "bob";
    bob.name = "bob";
    bob.has_credential = true;

    AccountOverview left;
    left.id = "left";
    left.name = "Left Over";
    left.used = true;
    left.bytes = 1024;

    o.accounts = {ann, bob, left};
    return o;
}

}  // namespace ostrel::test
