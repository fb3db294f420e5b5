#pragma once
// The account gate: one writer at a time on an account's data, across processes too. It is
// an exclusive lock on the file `gate` in the account's folder; the kernel frees it when the
// holder's process dies.

#include <chrono>
#include <filesystem>

#include "platform/lock.h"
#include "store/error.h"

namespace ostrel {

// The waits callers give.
inline constexpr std::chrono::seconds kGateWaitWriter{8};     // storing a pack, recording a run
inline constexpr std::chrono::seconds kGateWaitCollection{60}; // sweep, compaction, archive removal

// Holding the value is holding the account; dropping it releases the lock.
class AccountGate {
public:
    explicit AccountGate(platform::FileLock lock) : lock_(std::move(lock)) {}
    void release() { lock_.release(); }

private:
    platform::FileLock lock_;
};

// Tries the gate every 20 ms until it is taken or `wait` has passed (a wait of 0 tries once):
// GateHeld when it ran out, Io for any other failure.
[[nodiscard]] StoreResult<AccountGate> take_gate(const std::filesystem::path& account_folder,
                                                 std::chrono::milliseconds wait);

}  // namespace ostrel
