// Running as the service. The service manager's stop reaches the serve run only through the
// control handler, which takes the stop out of its slot under "stop lock" before firing it:
// however many Stop and Shutdown controls arrive, the serve run is told once. Here the
// service manager's stop is SIGTERM, taken by the console's stop watcher and handed to the
// handler as Stop.

#include <atomic>
#include <mutex>

#include "base/log.h"
#include "platform/readiness.h"
#include "unattended/unattended.h"

namespace ostrel::unattended {

namespace {

std::atomic<bool> g_running_as_service{false};

std::mutex g_stop_lock;  // "stop lock"
std::optional<std::function<void()>> g_stop_sender;

constexpr std::uint32_t kNotImplemented = 120;

}  // namespace

bool running_as_service() { return g_running_as_service.load(); }

Result<void> check_started_by_service_manager() {
    if (platform::started_by_service_manager()) return {};
    Error e{"this is how the service manager starts the store, not something to run by hand"};
    e.caused_by("systemd was not what started it: neither INVOCATION_ID nor NOTIFY_SOCKET is set.  \"ostrel-store\" "
                "with no subcommand serves from a shell; \"systemctl start ostrel-store\" starts the service");
    return tl::unexpected(std::move(e));
}

std::uint32_t service_control_handler(std::uint32_t control) {
    switch (control) {
        case kControlStop:
        case kControlShutdown: {
            std::optional<std::function<void()>> sender;
            {
                std::lock_guard lock(g_stop_lock);
                sender.swap(g_stop_sender);
            }
            if (sender && *sender) (*sender)();
            return 0;
        }
        case kControlInterrogate:
            return 0;
        default:
            return kNotImplemented;
    }
}

int run_service(const BeginStop& system_stop, const PreparedServeRun& serve) {
    g_running_as_service.store(true);
    auto begin_stop = [&system_stop](std::function<void()> fire) {
        {
            std::lock_guard lock(g_stop_lock);
            g_stop_sender = std::move(fire);
        }
        system_stop([] { (void)service_control_handler(kControlStop); });
    };
    Result<bool> outcome = fail("the serve run did not finish");
    try {
        outcome = serve(begin_stop);
    } catch (const std::exception& e) {
        outcome = fail(e.what());
    }
    if (!outcome) {
        const std::string said = outcome.error().joined();
        log_target("ostrel_store::unattended")->error("{}", said);
        // What "systemctl status" shows of a store that stopped on an error.
        platform::tell_status("the service stopped with an error: " + said);
        return 1;
    }
    return *outcome ? 3 : 0;
}

}  // namespace ostrel::unattended
