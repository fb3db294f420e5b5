#pragma once
// The settings page's shared state: one per run of the store, made before the root is open,
// shared by every handler. Each lock is held only to copy one value in or out; no file,
// database or network work happens under any of them, and none is held with another.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "accounts/penalty.h"
#include "admin/move_desk.h"
#include "config/effective.h"
#include "feed/web.h"
#include "serve/http/task.h"

namespace ostrel::serve {
struct ServeState;
}

namespace ostrel::admin {

namespace fs = std::filesystem;

// A wish to stop the store; one given while nobody waits is kept for the next wait.
class StopRequest {
public:
    void notify();
    // Blocks until notified, then takes the notification.
    void wait();
    // Takes a kept notification without waiting.
    [[nodiscard]] bool take();

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool notified_ = false;
};

// One permit that an action waits for on its coroutine, without blocking a thread.
class AsyncPermit {
public:
    class Held {
    public:
        explicit Held(AsyncPermit* p) : p_(p) {}
        Held(Held&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
        Held& operator=(Held&&) = delete;
        ~Held() { release(); }
        void release() {
            if (p_) std::exchange(p_, nullptr)->give_back();
        }

    private:
        AsyncPermit* p_;
    };
    [[nodiscard]] http::Task<Held> acquire();
    [[nodiscard]] bool free() const;

private:
    void give_back();
    mutable std::mutex mu_;
    bool taken_ = false;
    std::deque<std::function<void(bool)>> waiters_;
};

// How the store runs unattended, in the words of the module that runs it.
struct UnattendedShown {
    std::vector<std::string> paragraphs;
    std::vector<std::string> commands;  // shell lines to show
    bool can_install = false;
    bool can_remove = false;
    bool needs_administrator = false;
    bool is_the_service = false;  // this process is the service
    bool may_manage = false;      // this process holds the rights to manage services
    // Where the service manager runs the store's updater on request (systemd): the file whose
    // writing asks it for an update. None: the store starts the updater itself.
    std::optional<fs::path> update_request;
};

// What removing the service from inside it came to.
struct HereRemoval {
    std::optional<std::string> chores_error;  // the weekly chores stayed; the removal went on
    std::optional<std::string> error;         // the service stayed
};

// That module as the settings page reaches it; main hands it in.
class ServiceLook {
public:
    virtual ~ServiceLook() = default;
    // Asks the service manager: blocking, so run it as a blocking job.
    [[nodiscard]] virtual UnattendedShown look(const std::optional<fs::path>& settings_file) const = 0;
    // Removes the weekly chores when asked, then the service's registration, from inside the
    // running service. Blocking.
    [[nodiscard]] virtual HereRemoval remove_here(const config::EffectiveSettings& settings,
                                                  const std::optional<fs::path>& settings_file, bool with_tasks) const {
        (void)settings, (void)settings_file, (void)with_tasks;
        return HereRemoval{std::nullopt, std::string("this store cannot reach its service manager")};
    }
};

struct AdminLogin {
    std::string name;
    std::optional<std::string> password_phc;
};

struct AdminState {
    config::EffectiveSettings settings;
    fs::path home;
    std::optional<fs::path> settings_path;
    StopRequest stop_request;

    std::shared_mutex code_lock;  // "code lock"
    std::optional<std::string> setup_code;
    fs::path setup_code_file;  // where the code was written, or would have been

    std::mutex sessions_lock;  // "sessions lock"
    std::map<std::string, std::string> sessions;  // token -> the login it was opened under

    std::mutex token_lock;  // "token lock"
    std::optional<std::pair<std::string, std::string>> added_token;
    std::mutex chores_lock;  // "chores lock"
    std::map<std::string, std::uint64_t> chores_running;
    std::mutex chore_note_lock;  // "chore note lock"
    std::optional<std::string> chore_note;
    std::mutex move_note_lock;  // "move note lock"
    std::optional<std::string> move_note;
    std::mutex move_user_lock;  // "move user lock"
    std::string move_user;
    std::mutex move_check_lock;  // "move check lock"
    std::optional<PlaceCheck> move_check;
    // The sign-in the last test made with a typed name: the share, and the name and password.
    std::mutex move_sign_in_lock;  // "move sign-in lock"
    std::optional<std::pair<std::string, ShareSignIn>> move_sign_in;
    std::mutex update_note_lock;  // "update note lock"
    std::optional<std::string> update_note;
    // Whom the Updates page's download trusts for the archive's HTTPS: the platform's roots
    // unless a test names its own.
    feed::WebTrust feed_trust;
    std::mutex note_lock;  // "note lock"
    std::optional<std::string> service_note;
    // Set before the state is shared; without it the unattended section shows its heading alone.
    std::shared_ptr<const ServiceLook> service_look;
    // Set before the state is shared; without them the Maintenance page has no chores and the
    // move page says the move is not in this build.
    std::shared_ptr<const ChoreLook> chore_look;
    std::shared_ptr<MoveDesk> move_desk;
    fs::path exe_path;

    AsyncPermit sign_in_permit;
    // What refused sign-ins and setup codes cost the address they came from, as on the client
    // listener: an address that keeps guessing waits, without a hash, and nobody else does.
    accounts::SignInPenalties sign_in_penalties;
    std::atomic<bool> restart_asked{false};
    std::mutex restart_by_lock;  // "restart by lock"
    std::string restart_by;      // who asked for the restart, for the log
    std::atomic<bool> certificate_remade{false};      // served only from the next start
    std::atomic<bool> certificate_served_now{false};  // served from the moment it was made
    std::mutex certificate_lock;                      // "certificate lock"
    std::optional<std::string> fingerprint_served;    // with certificate_remade, when one is served

    // The running store, filled once serving has begun.
    std::atomic<bool> serving_set{false};
    std::mutex serving_lock;
    std::shared_ptr<const serve::ServeState> serving;
    // Why the store does not serve yet, while it waits for its root; behind serving_lock.
    std::optional<std::string> waiting_why;
};

using AdminStatePtr = std::shared_ptr<AdminState>;

// Builds the state; makes the setup code (and setup-code.txt, mode 0600) when no admin
// password is set, else removes a setup-code.txt left from an earlier run.
[[nodiscard]] AdminStatePtr new_admin_state(const config::EffectiveSettings& settings,
                                            std::optional<fs::path> settings_path, fs::path home);

// The admin name ("admin" when none is set) and password hash, read afresh from the
// settings file with the start-up settings behind it.
[[nodiscard]] AdminLogin read_admin_login(const AdminState& state);


void attach_serving_store(AdminState& state, std::shared_ptr<const serve::ServeState> serve_state);
[[nodiscard]] std::shared_ptr<const serve::ServeState> serving_store(AdminState& state);
// Why the store waits for its root before it serves; none once it serves, or before it tried.
void note_waiting_for_root(AdminState& state, std::string why);
[[nodiscard]] std::optional<std::string> waiting_for_root(AdminState& state);

// The service as the state's look finds it, asked on a blocking job; nothing known without a
// look, or when the look fails.
[[nodiscard]] http::Task<UnattendedShown> look_at_service(std::shared_ptr<AdminState> state);

[[nodiscard]] std::optional<std::string> read_setup_code(AdminState& state);
void clear_setup_code(AdminState& state);
void set_update_note(AdminState& state, std::string text);
void set_service_note(AdminState& state, std::string text);
// Takes a one-shot note out, so it is shown once.
[[nodiscard]] std::optional<std::string> take_note(std::mutex& lock, std::optional<std::string>& note);

// The move's restart step: sets restart_asked, then notifies the stop request.
// `by` names who asks, as the log says it ("the settings page").
[[nodiscard]] std::function<void()> ask_restart(AdminStatePtr state, std::string by);

// A fresh setup code: 8 characters of "ABCDEFGHJKLMNPQRSTUVWXYZ23456789", shown as 4-4.
[[nodiscard]] std::string make_setup_code();

}  // namespace ostrel::admin
