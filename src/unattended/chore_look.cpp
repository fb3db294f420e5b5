// The weekly chores as the Maintenance page reads and runs them.

#include "admin/move_desk.h"
#include "unattended/unattended.h"

namespace ostrel::unattended {

namespace {

// Bridges the admin site's interface and this module's functions. Its one field is the service
// manager, so settings, file and clock come from the caller on each call.
class Look final : public admin::ChoreLook {
public:
    explicit Look(std::shared_ptr<platform::ServiceManager> services) : services_(std::move(services)) {}
    std::vector<admin::Chore> chores(const config::EffectiveSettings& settings,
                                     const std::optional<fs::path>& settings_file) const override {
        std::vector<admin::Chore> out;
        // The page gets the chores in the table's order, collect before summarize.
        for (auto& c : weekly_chores(settings, settings_file))
            out.push_back(admin::Chore{c.kind, c.title, c.name, c.log, c.steps, c.day, c.time, c.notes});
        return out;
    }
    std::optional<bool> scheduled(const std::string& name) const override {
        // A const method may still pass the manager on as non-const, because constness stops at
        // the pointer.
        return query_scheduled_task(*services_, name);
    }
    std::optional<std::time_t> next_run(std::string_view day, std::string_view time, std::time_t now) const override {
        return next_weekly_run(day, time, now);
    }

private:
    // Shared, so the manager lives at least as long as this look.
    std::shared_ptr<platform::ServiceManager> services_;
};

}  // namespace

std::shared_ptr<const admin::ChoreLook> maintenance_chore_look(std::shared_ptr<platform::ServiceManager> services) {
    return std::make_shared<Look>(std::move(services));
}

}  // namespace ostrel::unattended
