#include "store/gate.h"

#include <thread>

#include <fmt/format.h>

namespace ostrel {

StoreResult<AccountGate> take_gate(const std::filesystem::path& account_folder,
                                   std::chrono::milliseconds wait) {
    const auto started = std::chrono::steady_clock::now();
    for (;;) {
        auto lock = platform::FileLock::try_lock(account_folder / "gate");
        if (lock) return AccountGate(std::move(*lock));
        if (!platform::FileLock::is_held(lock.error())) return io_fail(lock.error());
        if (std::chrono::steady_clock::now() - started >= wait) {
            auto seconds = std::chrono::duration_cast<std::chrono::seconds>(wait).count();
            return store_fail(StoreError::gate_held(fmt::format(
                "this account is held by something else - a run being recorded, or a collection "
                "under way - and has been for {} seconds; try again shortly",
                seconds)));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace ostrel
