// Chunk queries and chunk reads: which chunks of a list the account lacks, and one chunk's
// bytes read back for a restore.
#include <optional>
#include <utility>

#include "api/background.h"
#include "api/operations.h"
#include "api/support_reach.h"
#include "serve/state.h"
#include "store/account.h"
#include "store/chunks.h"
#include "store/runs.h"

namespace ostrel::api {

http::Task<http::Response> post_missing_chunks(Call& call) {
    // The computer first: a list from a signed-in computer may be long (a first backup asks
    // about every chunk at once), and is counted as its account's once the credential is known.
    auto who = require_computer(call.request.headers, call.state, true, call.request.peer);
    if (!who) co_return api_error_response(who.error());
    if (call.request.body_owner_known) call.request.body_owner_known(who->account);
    auto body = co_await read_json_body<MissingRequest>(call.request);
    if (!body) co_return std::move(body.error());
    auto store = call.state.chunk_store.open_account(who->account);
    if (!store) co_return api_error_response(store_error_status(std::move(store.error())));
    const json::TextList& hashes = body->hashes;
    auto places = missing_places(**store, hashes.size(), [&hashes](std::size_t i) { return hashes[i]; });
    if (!places) co_return api_error_response(store_error_status(std::move(places.error())));
    MissingAnswer answer;
    for (std::size_t i : *places) answer.missing.push_back(hashes[i]);
    co_return json_answer(answer);
}

http::Task<http::Response> get_chunk(Call& call) {
    ServeState& state = call.state;
    auto who = require_computer(call.request.headers, state, true, call.request.peer);
    if (!who) co_return api_error_response(who.error());
    const bool under_support = call.request.header("x-ostrel-support").has_value();
    if (under_support) {
        if (auto ok = require_support(state, who->account, who->device_id,
                                      "a chunk, for a restore from another computer's archive");
            !ok)
            co_return api_error_response(ok.error());
    }
    auto opened = state.chunk_store.open_account(who->account);
    if (!opened) co_return api_error_response(store_error_status(std::move(opened.error())));
    const std::shared_ptr<AccountStore>& store = *opened;
    const std::string_view hash = call.param("hash");

    // Every chunk is read once, checked, and answered with the very bytes checked, so that
    // damage or a failed read gets its refusal before any byte of a 200 and no 200 ends short.
    // A chunk is held whole until the computer has taken it, within what chunk answers may
    // hold together: past that the store is busy, as for an upload without a permit.
    struct Read {
        StoreResult<std::optional<std::string>> chunk;
        std::shared_ptr<const void> held;
        bool bookkeeping = false;
    };
    auto chunk_read_job = [&store, &state, hash] {
        Read r{std::optional<std::string>(), nullptr, false};
        r.chunk = read_chunk_within(*store, hash, [&](std::uint64_t length) {
            r.held = state.chunk_answers.try_take(length);
            return r.held != nullptr;
        });
        if (r.chunk && *r.chunk) r.bookkeeping = is_referenced(*store, hash);
        return r;
    };
    auto read = co_await run_job(chunk_read_job);
    if (!read) co_return api_error_response(read.error());
    if (!read->chunk) co_return api_error_response(store_error_status(std::move(read->chunk.error())));
    if (!*read->chunk) co_return api_error_response(ApiError::of(503, "this store is busy; try again shortly"));
    std::string& bytes = **read->chunk;
    state.activity->note_chunk_read(who->account, who->device_id, bytes.size(), read->bookkeeping, under_support);
    auto answer = http::Response::text(200, std::move(bytes), "application/octet-stream");
    answer.keep = std::move(read->held);
    co_return answer;
}

}  // namespace ostrel::api
