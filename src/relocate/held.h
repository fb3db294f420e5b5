#pragma once
// The move's process-wide state: the slot of the move in progress, the removal flag, and what a
// switched move holds until the next serve run's start (or the end of the process).

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "relocate/relocate.h"
#include "store/gate.h"

namespace ostrel::relocate {

struct MoveSlot {
    std::mutex lock;  // "move lock"
    std::shared_ptr<MoveHandle> handle;
};
[[nodiscard]] MoveSlot& move_slot();
void empty_move_slot();

[[nodiscard]] std::atomic<bool>& removal_flag();

// Keeps the gates and the registry's hold until `let_go_of_held`.
void hold_until_restart(std::vector<AccountGate> gates, std::shared_ptr<void> registry_hold);
void let_go_of_held();

}  // namespace ostrel::relocate
