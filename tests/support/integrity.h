#pragma once
// What SQLite answers to `PRAGMA integrity_check` on a connection of its own to the file.

#include <filesystem>
#include <string>

#include "db/db.h"

namespace ostrel::test {

inline std::string integrity_of(const std::filesystem::path& file) {
    auto db = db::Database::open(file, {.create = false});
    if (!db) return db.error().message();
    auto answer = db->query_text("PRAGMA integrity_check");
    if (!answer) return answer.error().message();
    return answer->value_or("");
}

}  // namespace ostrel::test
