// The settings page as the serve run is handed it: its router on admin.listen, the running
// store attached to its state, and its requests to stop or start again.

#include <thread>

#include "admin/admin.h"
#include "serve/serve.h"

namespace ostrel::admin {

namespace {

class SettingsPagePiece final : public serve::SettingsPage {
public:
    SettingsPagePiece(AdminStatePtr state, text::SocketAddr address)
        : state_(std::move(state)), address_(std::move(address)) {}

    text::SocketAddr address() const override { return address_; }
    http::Handler router() override { return admin_router(state_); }
    void attach(const std::shared_ptr<serve::ServeState>& serving) override { attach_serving_store(*state_, serving); }
    void waiting_for_root(const std::string& why) override { note_waiting_for_root(*state_, why); }
    // The wait blocks a thread of its own; it ends with the process when no stop is asked.
    void watch_stop_asked(std::function<void(bool, std::string)> asked) override {
        std::thread([state = state_, asked = std::move(asked)] {
            state->stop_request.wait();
            std::string by;
            {
                std::lock_guard lock(state->restart_by_lock);
                by = state->restart_by;
            }
            asked(state->restart_asked.load(), std::move(by));
        }).detach();
    }
    bool restart_asked() const override { return state_->restart_asked.load(); }

private:
    AdminStatePtr state_;
    text::SocketAddr address_;
};

}  // namespace

std::shared_ptr<serve::SettingsPage> settings_page_piece(AdminStatePtr state, text::SocketAddr address) {
    return std::make_shared<SettingsPagePiece>(std::move(state), std::move(address));
}

}  // namespace ostrel::admin
