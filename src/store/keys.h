#pragma once
// The account's key, which the store never holds in the clear: its id, recorded once and
// never changed, and the wrapped copies the clients make, kept as sent.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "json/json.h"
#include "store/account.h"

namespace ostrel {

// Records the key id (32 lower-case hex characters): true when this call recorded it, false
// when the same id was recorded already (by this process or another); KeyMismatch for another.
[[nodiscard]] StoreResult<bool> record_key(AccountStore& store, std::string_view id);
// The recorded key id, or none.
[[nodiscard]] std::optional<std::string> recorded_key_id(AccountStore& store);
// Keeps a wrapped copy of the key: a JSON object of at most 4096 bytes whose `key_id` is the
// recorded id. Its name carries the clock's time, which orders the copies.
[[nodiscard]] StoreResult<void> keep_wrapped_key(AccountStore& store, std::string_view body,
                                                 const Clock& clock = SystemClock::instance());
// The wrapped copies kept, newest first; copies that are not JSON are passed over.
[[nodiscard]] StoreResult<std::vector<json::Value>> list_wrapped_keys(AccountStore& store);

}  // namespace ostrel
