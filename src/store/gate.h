#pragma once
// The account gate: one writer at a time on an account's data, across processes too. It is
// an exclusive lock on the file `gate` in the account's folder; the kernel frees it when the
// holder's process dies. Within one process the waiters for an account queue on a condition
// and only the one at the front waits for the file lock, in the kernel: each wakes when the
// gate is let go, not on a timer.

#include <chrono>
#include <filesystem>
#include <memory>

#include "platform/lock.h"
#include "store/error.h"

namespace ostrel {

// The waits callers give.
inline constexpr std::chrono::seconds kGateWaitWriter{8};     // storing a pack, recording a run
inline constexpr std::chrono::seconds kGateWaitCollection{60}; // sweep, compaction, archive removal

namespace detail {
struct GateQueue;
}

// Holding the value is holding the account; dropping it releases the lock.
class AccountGate {
public:
    AccountGate(platform::FileLock lock, std::shared_ptr<detail::GateQueue> queue);
    AccountGate(AccountGate&& o) noexcept = default;
    AccountGate& operator=(AccountGate&& o) noexcept;
    AccountGate(const AccountGate&) = delete;
    AccountGate& operator=(const AccountGate&) = delete;
    ~AccountGate() { release(); }
    void release();

private:
    platform::FileLock lock_;
    std::shared_ptr<detail::GateQueue> queue_;
};

// Waits up to `wait` for the gate (a wait of 0 tries once): GateHeld when it ran out, Io for
// any other failure.
[[nodiscard]] StoreResult<AccountGate> take_gate(const std::filesystem::path& account_folder,
                                                 std::chrono::milliseconds wait);

}  // namespace ostrel
