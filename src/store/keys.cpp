/*
 * Keeps an account's key id and the wrapped copies of its key as files in the store's `key`
 * folder. record_key fixes the id by publishing a file that can be made only once, and puts the id
 * in the value that store.key_id() gives out, which the other calls check against.
 * keep_wrapped_key refuses every body until an id is recorded, so record_key has to succeed first.
 * list_wrapped_keys reads the folder back without looking at the id.
 */
#include "store/keys.h"

#include <algorithm>
#include <chrono>
#include <system_error>

#include <fmt/format.h>

#include "crypto/crypto.h"
#include "platform/files.h"
#include "text/unicode.h"

namespace ostrel {

namespace {

// In bytes and inclusive: a body of 4096 is kept, one of 4097 is refused.
constexpr std::size_t kMaxWrappedKey = 4096;

// Capitals are refused, so two ids can be compared byte for byte.
bool is_key_id(std::string_view id) {
    return id.size() == 32 && std::all_of(id.begin(), id.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

fs::path key_folder(const AccountStore& store) { return store.folder() / "key"; }

// <time>-<tag>.json: nanoseconds since 1970 in 20 digits, so names sort in the order kept.
std::string wrapped_key_name() {
    using namespace std::chrono;
    auto ns = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
    // A clock set before 1970 counts as 0, since a minus sign would break the order of the names.
    // The largest 64-bit count has 19 digits, so 20 are enough.
    return fmt::format("{:020}-{}.json", std::max<std::int64_t>(ns, 0), crypto::new_id().substr(0, 8));
}

}  // namespace

StoreResult<bool> record_key(AccountStore& store, std::string_view id) {
    if (!is_key_id(id))
        return store_fail(StoreError::bad_key(
            fmt::format("{} is not a key id: it should be 32 lowercase hex characters", id)));
    auto held = store.key_id();
    if (*held) {
        if (**held == id) return false;
        return store_fail(StoreError::key_mismatch(**held));
    }
    // Makes `key` as well as `wrapped`, and the id file below needs `key` to be there.
    if (auto m = platform::make_folders_within(store.folder(), key_folder(store) / "wrapped"); !m)
        return io_fail(m.error());
    const fs::path path = key_folder(store) / "key_id";
    // Written whole under a temporary name and given its name only when the name is free, so
    // a crash never leaves an empty or partial key id that would refuse every later run.
    auto made = platform::publish_new_file(path, id);
    // The value in memory is set only once the file has its name, so a failed call leaves no id
    // held that the disk lacks.
    if (made) {
        *held = std::string(id);
        return true;
    }
    if (made.error() != std::errc::file_exists) return io_fail(made.error());
    // Another process recorded a key first: its id is the account's.
    auto bytes = platform::read_file(path);
    if (!bytes) return io_fail(bytes.error());
    if (!text::is_valid_utf8(*bytes)) return io_fail(std::make_error_code(std::errc::illegal_byte_sequence));
    *held = std::string(text::trim(*bytes));
    // By now the other process's id is held in memory even when it differs, so later calls compare
    // with it.
    if (**held == id) return false;
    return store_fail(StoreError::key_mismatch(**held));
}

std::optional<std::string> recorded_key_id(AccountStore& store) { return *store.key_id(); }

StoreResult<void> keep_wrapped_key(AccountStore& store, std::string_view body) {
    auto recorded = recorded_key_id(store);
    if (!recorded) return store_fail(StoreError::no_key());
    // Checked before parsing, so an oversized body costs no parse.
    if (body.size() > kMaxWrappedKey)
        return store_fail(StoreError::bad_key(
            fmt::format("a wrapped key of {} bytes is far larger than one ever is", body.size())));
    auto value = json::read<json::Value>(body);
    if (!value)
        return store_fail(StoreError::bad_key(fmt::format("a wrapped key has to be JSON: {}", value.error().text())));
    const json::Value* key_id = value->find("key_id");
    if (key_id == nullptr || !key_id->is_string())
        return store_fail(StoreError::bad_key("a wrapped key has to say which key it holds"));
    if (*key_id->as_string() != *recorded) return store_fail(StoreError::key_mismatch(*recorded));
    const fs::path folder = key_folder(store) / "wrapped";
    if (auto m = platform::make_folders_within(store.folder(), folder); !m) return io_fail(m.error());
    if (auto w = platform::create_new_file(folder / wrapped_key_name(), body, true); !w)
        return io_fail(w.error());
    return {};
}

StoreResult<std::vector<json::Value>> list_wrapped_keys(AccountStore& store) {
    const fs::path folder = key_folder(store) / "wrapped";
    auto names = platform::list_folder(folder);
    // No folder means that no copy was kept yet, which is an empty list and not a failure.
    if (!names && names.error() == std::errc::no_such_file_or_directory) return std::vector<json::Value>{};
    if (!names) return io_fail(names.error());
    std::vector<fs::path> paths;
    for (const platform::FolderEntry& e : *names) {
        if (fs::path p = folder / e.name; p.extension() == ".json") paths.push_back(std::move(p));
    }
    // The digits have a fixed width, so the greatest name is the newest copy.
    std::sort(paths.begin(), paths.end(),
              [](const fs::path& a, const fs::path& b) { return a.filename() > b.filename(); });
    std::vector<json::Value> keys;
    for (const auto& p : paths) {
        auto bytes = platform::read_file(p);
        if (!bytes) continue;
        if (auto v = json::read<json::Value>(*bytes)) keys.push_back(std::move(*v));
    }
    return keys;
}

}  // namespace ostrel
