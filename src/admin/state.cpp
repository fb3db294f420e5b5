/*
 * Holds the state behind the settings page and the small operations on it. new_admin_state builds
 * it at start-up and makes a setup code if there is no password; handlers then reach the shared
 * values through functions that lock, copy or swap one value, and unlock. AsyncPermit queues
 * coroutines for sign-in, and StopRequest carries a wish to stop from ask_restart to whoever waits
 * for it. read_admin_login keeps no copy of its own and goes back to the settings file at each
 * call.
 */
#include "admin/state.h"

#include <array>

#include "base/log.h"
#include "config/settings_file.h"
#include "crypto/crypto.h"
#include "notify/notifier.h"
#include "platform/files.h"
#include "platform/process.h"
#include "text/unicode.h"

namespace ostrel::admin {

// Several calls before a wait count as one, since only a flag is kept.
void StopRequest::notify() {
    {
        std::lock_guard lock(mu_);
        notified_ = true;
    }
    cv_.notify_all();
}

void StopRequest::wait() {
    std::unique_lock lock(mu_);
    // The predicate lets a notification given before the wait through at once and ignores spurious
    // wake-ups. Clearing the flag afterwards makes the next wait block again.
    cv_.wait(lock, [&] { return notified_; });
    notified_ = false;
}

bool StopRequest::take() {
    std::lock_guard lock(mu_);
    return std::exchange(notified_, false);
}

// Takes a free permit at once, else queues a callback and suspends. Either way the caller gets a
// Held, whose destruction or release gives the permit back.
http::Task<AsyncPermit::Held> AsyncPermit::acquire() {
    {
        std::lock_guard lock(mu_);
        if (!taken_) {
            taken_ = true;
            co_return Held(this);
        }
    }
    // Queued: give_back hands the permit over (taken_ stays true) and resumes us.
    co_await http::Callback<bool>([this](std::function<void(bool)> done) {
        std::unique_lock lock(mu_);
        // Looked at again because the permit may have been given back since the first look.
        // Queueing regardless could leave this waiter asleep with nobody left to wake it.
        if (!taken_) {
            taken_ = true;
            // Unlocked before done runs, as done may resume the coroutine, which could come back
            // to this mutex.
            lock.unlock();
            done(true);
            return;
        }
        waiters_.push_back(std::move(done));
    });
    co_return Held(this);
}

// Only a snapshot: another coroutine may take the permit as soon as the lock is let go.
bool AsyncPermit::free() const {
    std::lock_guard lock(mu_);
    return !taken_;
}

// Passes the permit to the longest waiter. taken_ stays true during the handover, so a newcomer in
// acquire cannot slip in ahead; it turns false only when the queue is empty.
void AsyncPermit::give_back() {
    std::function<void(bool)> next;
    {
        std::lock_guard lock(mu_);
        if (waiters_.empty()) {
            taken_ = false;
            return;
        }
        next = std::move(waiters_.front());
        waiters_.pop_front();
    }
    // The waiter resumes elsewhere, not inside the coroutine that let the permit go.
    if (auto* ex = http::current_executor())
        ex->post([next = std::move(next)] { next(true); });
    else
        next(true);
}

std::string make_setup_code() {
    static constexpr std::string_view kAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
    std::array<std::uint8_t, 8> bytes{};
    crypto::random_bytes(bytes);
    std::string code;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4) code += '-';
        // The alphabet has 32 characters and 256 is a multiple of 32, so each one is equally
        // likely. A byte of 37 gives 37 % 32 = 5, the letter F.
        code += kAlphabet[bytes[i] % 32];
    }
    return code;
}

AdminStatePtr new_admin_state(const config::EffectiveSettings& settings, std::optional<fs::path> settings_path,
                              fs::path home) {
    auto state = std::make_shared<AdminState>();
    state->settings = settings;
    state->home = std::move(home);
    state->settings_path = std::move(settings_path);
    if (auto exe = platform::current_executable()) state->exe_path = *exe;

    // Needs settings and settings_path already in place, because read_admin_login works from both.
    auto login = read_admin_login(*state);
    const fs::path file = config::setup_code_path(state->home, settings.serve.state_folder);
    state->setup_code_file = file;
    if (login.password_phc) {
        (void)platform::remove_name(file);
        return state;
    }
    std::string code = make_setup_code();
    auto log = log_target("ostrel_store::admin");
    // Failing to write the file does not stop the start: the code is still logged, with the
    // reason, and still kept in the state.
    std::error_code failure;
    // The home is never made here: one that is not there is a disk not mounted.
    if (auto made = platform::make_folders(file.parent_path()); !made) failure = made.error();
    if (!failure) {
        // The code lets whoever reads it choose the page's password: only the owner may.
        platform::WriteOptions opts;
        opts.secret = true;
        opts.new_mode = 0600;
        (void)platform::remove_name(file);  // a new file, so it is made 0600 whatever the old one was
        if (auto w = platform::write_file_atomic(file, code + "\n", opts); !w) failure = w.error();
    }
    if (!failure)
        log->warn("the settings page has no password yet.  Open it and give the setup code {} - also in {}", code,
                  file.string());
    else
        log->warn("the settings page has no password yet.  Open it and give the setup code {} (it could not be "
                  "written to {}: {})",
                  code, file.string(), failure.message());
    // admin_set_up compares against this copy, not the file. The move comes last because the log
    // lines above still use the code.
    state->setup_code = std::move(code);
    return state;
}

namespace {
bool usable(const std::optional<std::string>& s) { return s && !text::is_blank(*s); }
}  // namespace

// A value in the file wins over the one from start-up, even when it is blank. With "keeper" as the
// start-up name, a file without a user gives "keeper", but one with a blank user gives "admin";
// likewise a blank hash in the file means no password, not the start-up one.
AdminLogin read_admin_login(const AdminState& state) {
    const auto& started = state.settings.admin;
    std::optional<std::string> start_name = started ? started->user : std::nullopt;
    std::optional<std::string> start_hash = started ? started->password_phc : std::nullopt;
    if (state.settings_path) {
        auto text = platform::read_file(*state.settings_path);
        if (text) {
            auto file = config::parse_settings_file(*text);
            if (file) {
                AdminLogin out;
                const auto& a = file->admin;
                if (a.user)
                    out.name = text::is_blank(*a.user) ? "admin" : *a.user;
                else
                    out.name = usable(start_name) ? *start_name : "admin";
                auto hash = a.password_phc ? a.password_phc : start_hash;
                if (usable(hash)) out.password_phc = hash;
                return out;
            }
        }
    }
    // Reached without a settings path, or when the file cannot be read or parsed; the start-up
    // values then stand alone.
    AdminLogin out;
    out.name = usable(start_name) ? *start_name : "admin";
    if (usable(start_hash)) out.password_phc = start_hash;
    return out;
}

// The first store attached stays; later calls change nothing.
void attach_serving_store(AdminState& state, std::shared_ptr<const serve::ServeState> serve_state) {
    std::lock_guard lock(state.serving_lock);
    if (state.serving) return;
    state.serving = std::move(serve_state);
    // Set after the pointer, with release order, so a reader in serving_store that sees the flag
    // also finds the store.
    state.serving_set.store(true, std::memory_order_release);
}

std::shared_ptr<const serve::ServeState> serving_store(AdminState& state) {
    if (!state.serving_set.load(std::memory_order_acquire)) return nullptr;
    std::lock_guard lock(state.serving_lock);
    return state.serving;
}

void note_waiting_for_root(AdminState& state, std::string why) {
    std::lock_guard lock(state.serving_lock);
    state.waiting_why = std::move(why);
}

std::optional<std::string> waiting_for_root(AdminState& state) {
    std::lock_guard lock(state.serving_lock);
    // The reason may still be stored once serving has begun, so the store is checked first and an
    // outdated reason is not shown.
    if (state.serving) return std::nullopt;
    return state.waiting_why;
}

std::optional<std::string> read_setup_code(AdminState& state) {
    std::shared_lock lock(state.code_lock);
    return state.setup_code;
}

void clear_setup_code(AdminState& state) {
    std::unique_lock lock(state.code_lock);
    state.setup_code.reset();
}

// A newer note replaces one that has not been shown yet.
void set_update_note(AdminState& state, std::string text) {
    std::lock_guard lock(state.update_note_lock);
    state.update_note = std::move(text);
}

void set_service_note(AdminState& state, std::string text) {
    std::lock_guard lock(state.note_lock);
    state.service_note = std::move(text);
}

// The caller must pass the mutex that belongs to the note. Reading and emptying happen under one
// lock, so two page loads cannot both get the same note.
std::optional<std::string> take_note(std::mutex& lock, std::optional<std::string>& note) {
    std::lock_guard guard(lock);
    return std::exchange(note, std::nullopt);
}

// Nothing happens until the returned function is called. It records who asked, then sets the flag,
// then notifies, so whoever wakes finds both in place. It also keeps the state alive for as long
// as it exists.
std::function<void()> ask_restart(AdminStatePtr state, std::string by) {
    return [state = std::move(state), by = std::move(by)] {
        {
            std::lock_guard lock(state->restart_by_lock);
            state->restart_by = by;
        }
        state->restart_asked.store(true);
        state->stop_request.notify();
    };
}

http::Task<UnattendedShown> look_at_service(std::shared_ptr<AdminState> state) {
    if (!state->service_look) co_return UnattendedShown{};
    auto job = [look = state->service_look, path = state->settings_path] { return look->look(path); };
    std::optional<UnattendedShown> shown;
    try {
        shown.emplace(co_await http::blocking(job));
    } catch (...) {
        // A look that throws is shown as the default: no paragraphs and every flag false, so no
        // install or removal is offered.
        shown.emplace();
    }
    co_return std::move(*shown);
}

}  // namespace ostrel::admin
