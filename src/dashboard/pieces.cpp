#include "dashboard/pieces.h"

#include <exception>

#include "activity/chore.h"
#include "base/log.h"
#include "dashboard/dashboard.h"
#include "notify/notify.h"
#include "serve/serve.h"
#include "serve/tasks.h"
#include "tls/tls.h"
#include "wording/wording.h"

namespace ostrel::dashboard {

namespace {

constexpr std::chrono::seconds kHourly{3'600};
constexpr std::chrono::seconds kMinute{60};

// What these pieces say goes where the serve run's own lines go.
auto log() { return log_target("serve"); }

using State = std::shared_ptr<serve::ServeState>;

void hourly_look_of(const serve::ServeState& state) {
    letters::HourlyLook look;
    look.root = state.root;
    look.certificate = state.served_certificate;
    look.certificate_expiry = [](const std::filesystem::path& p) { return tls::certificate_expiry(p); };
    look.low_disk_text = [](std::uint64_t free, std::uint64_t total) { return serve::low_disk_text(free, total); };
    auto link = letters_store_link(state, state.root);
    look.look = [link](std::uint64_t quiet_days) { return link.look(quiet_days); };
    look.read_note = link.read_note;
    look.now = unix_now();
    letters::hourly_look(look);
}

class MailAndLetters final : public serve::Piece {
public:
    void begin_service(const serve::ServeState&) override {
        if (notify::notifier_is_set()) notify::start_notify_task();
        auto wrote = wording::write_default_wording();
        if (!wrote) {
            log()->warn("the wording files could not be written: {}", wrote.error().message());
        } else if (*wrote > 0) {
            log()->info("wrote the store's own wording for {} kinds of mail under {}", *wrote,
                        wording::wording_folder().value_or(std::filesystem::path()).string());
        }
    }

    std::vector<http::Task<void>> tasks(const State& state) override {
        std::vector<http::Task<void>> out;
        out.push_back(serve::periodic(kHourly, [state] {
            // Each step logs its own troubles.
            hourly_look_of(*state);
            letters::send_quiet_computer_letters(*state->registry, unix_now());
        }));
        const std::uint64_t quiet_days = notify::notifier_quiet_days();
        out.push_back(serve::periodic(kMinute, [state, quiet_days] {
            auto outcome = letters::letters_run(letters_store_link(*state, state->root), quiet_days);
            if (!outcome) return;
            log()->info("letters: {} sent, {} not due, {} could not be sent", outcome->sent, outcome->not_due,
                        outcome->failed);
        }));
        return out;
    }
};

class Chores final : public serve::Piece {
public:
    std::vector<http::Task<void>> tasks(const State& state) override {
        std::vector<http::Task<void>> out;
        out.push_back(serve::periodic(kHourly, [state] {
            Result<void> written;
            try {
                written = record_daily_figures(*state, state->root);
            } catch (const std::exception& e) {
                log()->warn("could not write today's row of the history: the job failed: {}", e.what());
                return;
            } catch (...) {
                log()->warn("could not write today's row of the history: the job failed");
                return;
            }
            if (!written) {
                log()->warn("could not write today's row of the history: {}", written.error().message());
            } else {
                log()->debug("today's row of the history is written");
            }
        }));
        return out;
    }
};

}  // namespace

std::pair<summary::StoreFigures, summary::StoreNeeds> letter_store_parts(const report::StoreOverview& overview,
                                                                         Activity* activity,
                                                                         const std::filesystem::path& root,
                                                                         bool plain_http) {
    auto f = sum_store_figures(overview, activity, root);
    auto needs = list_needs_attention(f, root, plain_http);
    summary::StoreFigures figures{f.accounts, f.computers, f.up_to_date, f.archives,    f.runs,
                                  f.chunks,   f.bytes,     f.plan_bytes, f.free_bytes, f.total_bytes};
    return {figures, summary::StoreNeeds{needs.lines, needs.help}};
}

letters::StoreLink letters_store_link(const serve::ServeState& state, const std::filesystem::path& root) {
    letters::StoreLink link;
    link.root = root;
    link.chunks = &state.chunk_store;
    link.registry = state.registry.get();
    link.accounts = state.accounts.get();
    Activity* activity = state.activity.get();
    link.store_parts = [activity, root](const report::StoreOverview& overview) {
        return letter_store_parts(overview, activity, root, false);
    };
    link.read_note = [root](std::string_view chore) { return read_chore_note(root, chore); };
    link.note_done = [root](std::string_view chore, std::string said, std::uint64_t took) {
        note_chore_done_now(root, chore, std::move(said), took, false);
    };
    return link;
}

std::shared_ptr<serve::Piece> mail_and_letters_piece() { return std::make_shared<MailAndLetters>(); }
std::shared_ptr<serve::Piece> chores_piece() { return std::make_shared<Chores>(); }

}  // namespace ostrel::dashboard
