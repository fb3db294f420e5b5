// The settings page's look at the service: the state the service manager reports, worded.

#include <sstream>

#include "admin/state.h"
#include "platform/process.h"
#include "unattended/unattended.h"

namespace ostrel::unattended {

namespace {

// Joins the admin side to the service functions, holding only a shared service manager and keeping
// no state between calls. A look asks for the state first and words that same state, so text and
// flags agree. A removal returns its failures side by side instead of stopping at the first.
class Look final : public admin::ServiceLook {
public:
    explicit Look(std::shared_ptr<platform::ServiceManager> services) : services_(std::move(services)) {}

    admin::UnattendedShown look(const std::optional<fs::path>& settings_file) const override {
        auto exe = platform::current_executable();
        // An unknown program path goes in as none here, but as an empty path to the wording below.
        ServiceState state = service_state(*services_, exe ? std::optional<fs::path>(*exe) : std::nullopt);
        UnattendedStatus status = unattended_status_text(state, exe ? *exe : fs::path(), settings_file);
        return {std::move(status.paragraphs), std::move(status.commands), status.can_install, status.can_remove,
                status.needs_administrator, state.is_the_service, state.may_manage, services_->update_request_file()};
    }

    admin::HereRemoval remove_here(const config::EffectiveSettings& settings,
                                   const std::optional<fs::path>& settings_file, bool with_tasks) const override {
        admin::HereRemoval out;
        // Takes the chores' messages, which are then dropped; only errors reach the caller.
        std::ostringstream said;
        if (with_tasks) {
            if (auto removed = remove_weekly_chores(*services_, said, settings, settings_file); !removed)
                out.chores_error = removed.error().joined();
        }
        // Tried even when removing the chores failed, so one error never hides the other.
        if (auto removed = remove_service(*services_); !removed) out.error = removed.error().joined();
        return out;
    }

private:
    std::shared_ptr<platform::ServiceManager> services_;
};

}  // namespace

std::shared_ptr<const admin::ServiceLook> settings_page_look(std::shared_ptr<platform::ServiceManager> services) {
    return std::make_shared<Look>(std::move(services));
}

}  // namespace ostrel::unattended
