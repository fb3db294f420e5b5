// Pack uploads: the busiest route, and the one the admission limits exist for.
//
// Invariants:
// 1. The checks run in a fixed order: the computer, the account's pack rate, an uploads
//    permit, the account's share of the uploads permits and the computer's share of its
//    account's, the body read (refused, its permit and shares given back, once it brought less
//    than the least pack rate since its last piece), a writers permit,
//    the account's upload slot, the account's store, the key id, the plan, the parse (judged as the body came, when it was taken in
//    piecewise), the quota inside the store. Nothing of the body is read before the uploads
//    permit is held. What others can see of the disk (the pack's flush, its name, its rows)
//    waits for the writers permit and the account's slot; before them a body taken in
//    piecewise goes only to a `.part` file of its own, which no row names.
// 2. Permits and slots are tried, never waited for; the only wait is for the account's gate,
//    inside store_pack. They are taken in the order uploads, account share, computer share, writers, slot,
//    gate.
// 3. Everything taken is given back on every path: each is an RAII value of this coroutine's
//    frame, so a refusal, a failed job or a client that goes away all give it back.
// 4. Into an open account the body is taken in piece by piece and written as it comes: an
//    upload holds its index and a piece or two. Otherwise it is moved into the parse job and
//    from there into the ReceivedPack: one upload holds one copy of its pack, never two.
// 5. Only a stored pack counts toward the account's minute.
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>

#include "api/background.h"
#include "api/operations.h"
#include "base/clock.h"
#include "base/pace.h"
#include "base/log.h"
#include "describe/describe.h"
#include "notify/notifier.h"
#include "pack/pack.h"
#include "serve/state.h"
#include "store/account.h"

namespace ostrel::api {

namespace {

// The account is over its quota: counted, logged, told to the operator, refused 507.
ApiError account_full(ServeState& state, const std::string& account, StoreError e) {
    state.activity->refused_full.fetch_add(1);
    log_target("ostrel_store::api")->warn("{}: full - holds {} of {} bytes, and a pack was refused", account, e.used(), e.quota());
    std::string name = state.accounts->account_name(account).value_or(account);
    // Sizes: the one decimal size_words, not a 1024-based wording, as plans are typed in powers of 1000.
    notify::notify(notify::NotifyEvent::account_full, name,
                   fmt::format("{} holds {} of the {} its plan allows, and a backup was refused.  Nothing more lands "
                               "until something is freed or the plan is raised.",
                               name, describe::size_words(e.used()), describe::size_words(e.quota())));
    return store_error_status(std::move(e));
}

// The uploads permit and the account's and the computer's shares of them, held for a pack
// while its body comes, and given back early, by the pace watch, when the body comes too slowly.
class PacedPermit {
public:
    PacedPermit(Permit permit, KeyedCounts::Held share, KeyedCounts::Held own, RecentPace pace)
        : permit_(std::move(permit)), share_(std::move(share)), own_(std::move(own)), pace_(std::move(pace)) {}

    // Counts a piece come at `now`; false once the permit was given back.
    [[nodiscard]] bool arrived(RecentPace::Instant now) {
        std::lock_guard lock(mutex_);
        pace_.arrived(now);
        return held_;
    }
    // The whole body is in: the pace no longer matters; false when it was given back before.
    [[nodiscard]] bool arrived_whole() {
        std::lock_guard lock(mutex_);
        whole_ = true;
        return held_;
    }
    // The upload has its answer: everything is given back now, not when the watch next looks.
    void end() {
        std::lock_guard lock(mutex_);
        whole_ = true;
        give_back();
    }
    // Gives the permit back when the body came too slowly lately; true once the watch has
    // nothing more to do.
    bool judge(RecentPace::Instant now) {
        std::lock_guard lock(mutex_);
        if (whole_ || !held_) return true;
        if (!pace_.too_slow(now)) return false;
        held_ = false;
        give_back();
        return true;
    }

private:
    void give_back() {
        permit_.reset();
        share_.reset();
        own_.reset();
    }
    std::mutex mutex_;  // "paced permit lock"
    std::optional<Permit> permit_;
    std::optional<KeyedCounts::Held> share_;
    std::optional<KeyedCounts::Held> own_;
    RecentPace pace_;
    bool held_ = true;
    bool whole_ = false;
};

// One look at an upload's pace, then the next one armed, while the upload lasts. Plain timers
// holding only a weak reference, not a sleeping coroutine: a timer the runtime drops at its
// stop takes nothing with it.
void watch_pace(http::Executor* ex, std::weak_ptr<PacedPermit> weak, const Clock* clock, std::chrono::milliseconds step) {
    {
        std::shared_ptr<PacedPermit> paced = weak.lock();
        if (!paced) return;  // the upload ended
        if (paced->judge(clock->steady_now())) return;
    }
    ex->after(step, [=] { watch_pace(ex, weak, clock, step); });
}

// A refusal for want of one of the account's places, counted busy.
http::Response share_taken(Activity& activity, std::string_view holder, std::uint64_t most, std::string_view whose) {
    activity.refused_busy.fetch_add(1);
    return api_error_response(ApiError::of(503, fmt::format("this {} has {} upload{} in flight already, which is its "
                                                            "share of {}; try again shortly",
                                                            holder, most, most == 1 ? "" : "s", whose))
                                  .with_retry_after(10));
}

}  // namespace

http::Task<http::Response> upload_pack(Call& call) {
    ServeState& state = call.state;
    Activity& activity = *state.activity;

    auto who = require_computer(call.request.headers, state, true, call.request.peer);
    if (!who) co_return api_error_response(who.error());
    const std::string& account = who->account;
    if (auto ok = require_room(state); !ok) co_return api_error_response(ok.error());

    if (auto rate = activity.pack_rate_wait(account, state.packs_per_minute); rate.refused) {
        activity.refused_rate.fetch_add(1);
        log_target("ostrel_store::api")->debug("{}: over its {} packs a minute, told to wait {}s", account, state.packs_per_minute,
                                 rate.wait_seconds);
        co_return api_error_response(
            ApiError::of(429, fmt::format("this account has sent as many packs this minute as its plan allows ({}); "
                                          "try again in {} seconds",
                                          state.packs_per_minute, rate.wait_seconds))
                .with_retry_after(rate.wait_seconds));
    }

    std::optional<Permit> uploads_permit = state.uploads_semaphore.try_acquire();
    if (!uploads_permit) {
        activity.refused_busy.fetch_add(1);
        co_return api_error_response(
            ApiError::of(503, fmt::format("this store is receiving {} packs already, which is as many as it holds at "
                                          "once; try again in a moment",
                                          state.uploads))
                .with_retry_after(15));
    }
    // Then the account's share of them, so that one account's computers never hold them all,
    // and the computer's share of its account's, so that one computer never holds the place
    // another computer of its account is asking for.
    const std::uint64_t share = state.uploads_per_account();
    std::optional<KeyedCounts::Held> account_share = state.uploads_by_account.try_take(account, share);
    if (!account_share) co_return share_taken(activity, "account", share, "this store");
    const std::uint64_t own_share = state.uploads_per_computer(account);
    std::optional<KeyedCounts::Held> computer_share = state.uploads_by_computer.try_take(who->device_id, own_share);
    if (!computer_share) co_return share_taken(activity, "computer", own_share, "this account's places");
    const Clock& clock = activity.clock();
    const ServeState::PackPace pace = state.pack_pace;
    auto paced = std::make_shared<PacedPermit>(
        std::move(*uploads_permit), std::move(*account_share), std::move(*computer_share),
        RecentPace(clock.steady_now(), pace.grace, pace.bytes_per_second, http::kBodyPiece));
    uploads_permit.reset();
    account_share.reset();
    computer_share.reset();
    struct EndPaced {
        std::shared_ptr<PacedPermit> paced;
        ~EndPaced() { paced->end(); }
    } end_paced{paced};
    if (http::Executor* ex = http::current_executor()) {
        const auto step = std::min<std::chrono::milliseconds>(pace.grace, std::chrono::milliseconds(1000));
        ex->after(pace.grace, [ex, weak = std::weak_ptr<PacedPermit>(paced), clock = &clock, step] {
            watch_pace(ex, weak, clock, step);
        });
    }
    auto too_slow = [&state] {
        return api_error_response(
            ApiError::of(503, fmt::format("this pack came more slowly than {} bytes a second, so its place was given "
                                          "to another upload; send it again",
                                          state.pack_pace.bytes_per_second))
                .with_retry_after(15));
    };

    // The body. Into an account open already the pack is taken in as it comes, its chunks
    // hashed and written on the way, so that storing it leaves only the flush; into one not
    // yet open it is read whole first, since opening an account makes its folders, which an
    // upload refused for its body must not.
    std::optional<PackIntake> intake;
    std::string whole;
    std::uint64_t bytes = 0;
    std::optional<http::BodyFailure> failed;
    if (auto open = state.chunk_store.opened_account(account)) intake.emplace(std::move(open));
    // Piece by piece either way, so that a body too slow to keep its permit is let go of early.
    for (;;) {
        auto piece = co_await call.request.read_body_piece();
        if (!piece) {
            failed = piece.error();
            break;
        }
        if (piece->empty()) break;
        if (!paced->arrived(clock.steady_now())) co_return too_slow();
        bytes += piece->size();
        if (intake) intake->take(*piece);
        else whole += *piece;
    }
    if (!failed && !paced->arrived_whole()) co_return too_slow();
    if (failed) {
        if (*failed == http::BodyFailure::TooLarge)
            co_return api_error_response(
                ApiError::of(413, "the pack is larger than this store accepts; see max_pack_mb"));
        co_return api_error_response(ApiError::of(
            400, "the pack did not arrive whole: the connection ended before the whole body came"));
    }

    std::optional<Permit> writers_permit = state.writers_semaphore.try_acquire();
    if (!writers_permit) {
        activity.refused_busy.fetch_add(1);
        co_return api_error_response(ApiError::of(503, "this store is busy; try again shortly"));
    }

    std::optional<UploadSlot> slot = activity.take_upload_slot(account, state.writers_per_account);
    if (!slot) co_return share_taken(activity, "account", state.writers_per_account, "this store");

    auto opened = state.chunk_store.open_account(account);
    if (!opened) co_return api_error_response(store_error_status(std::move(opened.error())));
    std::shared_ptr<AccountStore> store = std::move(*opened);
    if (auto ok = require_key_id(call.request.headers, *store); !ok) co_return api_error_response(ok.error());
    if (auto ok = require_plan(state, account); !ok) co_return api_error_response(ok.error());

    std::optional<std::int64_t> quota;
    if (auto q = state.accounts->account_quota(account))
        quota = static_cast<std::int64_t>(std::min<std::uint64_t>(*q, std::numeric_limits<std::int64_t>::max()));

    tl::expected<tl::expected<std::int64_t, StoreError>, ApiError> stored;
    std::uint64_t chunks = 0;
    if (intake) {
        // Still on the pool, where the last piece was taken in.
        if (auto fault = intake->finish()) co_return api_error_response(ApiError::of(400, fault->message()));
        chunks = intake->entries().size();
        auto store_pack_job = [&store, &intake, quota] { return store_pack(*store, *intake, quota); };
        stored = co_await run_job(store_pack_job);
    } else {
        // Invariant 4: the body goes into the job whole, and the job hands it on into the pack.
        auto parse_pack_job = [body = std::move(whole)]() mutable { return parse_pack(std::move(body)); };
        auto parsed = co_await run_job(std::move(parse_pack_job));
        if (!parsed) co_return api_error_response(parsed.error());
        if (!*parsed) co_return api_error_response(ApiError::of(400, parsed->error().message()));
        const ReceivedPack& pack = **parsed;
        chunks = pack.entries().size();
        auto store_pack_job = [&store, &pack, quota] { return store_pack(*store, pack, quota); };
        stored = co_await run_job(store_pack_job);
    }
    if (!stored) co_return api_error_response(stored.error());
    if (!*stored) {
        if (stored->error().kind() == StoreError::Kind::QuotaExceeded)
            co_return api_error_response(account_full(state, account, std::move(stored->error())));
        co_return api_error_response(store_error_status(std::move(stored->error())));
    }

    activity.note_pack_arrival(account);
    activity.release_upload_slot(*slot);
    activity.note_activity(account, who->device_id, ActivityKind::PackReceived, bytes);
    writers_permit.reset();
    PackAnswer answer{chunks, static_cast<std::uint64_t>(**stored), bytes};
    co_return json_answer(answer);
}

}  // namespace ostrel::api
