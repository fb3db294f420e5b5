#include "api/error.h"

#include <sqlite3.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/log.h"
#include "text/quote.h"

namespace ostrel::api {

namespace {

// What may stand in a header value: visible ASCII, blanks and tabs.
bool header_value_ok(std::string_view v) {
    for (unsigned char c : v)
        if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
    return true;
}

// The database failures that mean the disk is out of reach rather than a fault of ours.
bool disk_like(const db::DbError& e) {
    switch (e.code) {
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
        case SQLITE_IOERR:
        case SQLITE_FULL:
        case SQLITE_CANTOPEN: return true;
        default: return false;
    }
}


ApiError disk_away(const std::string& error) {
    log_target("ostrel_store::api")->warn("the disk could not be used: {}", error);
    return ApiError::of(503, fmt::format("this store cannot reach its disk right now ({}); try again shortly", error))
        .with_retry_after(30);
}

// Out of room: ENOSPC, a quota reached, SQLite's "database or disk is full".
bool full_like(const std::error_code& ec) {
    return ec == std::errc::no_space_on_device || (ec.category() == std::generic_category() && ec.value() == EDQUOT) ||
           (ec.category() == std::system_category() && ec.value() == EDQUOT);
}

}  // namespace

ApiError disk_full_error() {
    return ApiError::of(503, "this store's disk is full, so nothing more can be stored until room is made on it; "
                             "what is stored can still be restored")
        .with_retry_after(300);
}

http::Response api_error_response(const ApiError& e) {
    auto log = log_target("ostrel_store::api");
    auto level = e.status >= 500 && e.status <= 599 && e.status != 507 ? spdlog::level::err : spdlog::level::debug;
    // The answer's one record, written by the router's outer layer, which knows whom it refused
    // and bounds how many such lines a peer can cause; the request trace writes none of its own.
    http::Response::Refusal record{static_cast<int>(level),
                                   fmt::format("{} {}", e.status, std::string_view(e.message).substr(0, 40)),
                                   fmt::format("{} {} {}", e.status, http::reason_phrase(e.status),
                                               text::escape_controls(e.message))};
    if (e.missing_chunk && !header_value_ok(*e.missing_chunk)) {
        log->log(level, "{}", record.line);
        log->error("500 Internal Server Error the x-ostrel-missing-chunk value could not be sent as a header");
        auto r = http::Response::text(500, "the x-ostrel-missing-chunk value could not be sent as a header");
        r.logged = true;
        return r;
    }
    auto r = http::Response::text(e.status, e.message);
    r.logged = true;
    r.refusal = std::move(record);
    if (e.missing_chunk) r.headers.emplace_back("x-ostrel-missing-chunk", *e.missing_chunk);
    if (e.gone) r.headers.emplace_back("x-ostrel-gone", std::string(*e.gone));
    if (e.support) r.headers.emplace_back("x-ostrel-support", std::string(*e.support));
    if (e.needs) r.headers.emplace_back("x-ostrel-needs", std::string(*e.needs));
    if (e.retry_after) r.headers.emplace_back("retry-after", std::to_string(*e.retry_after));
    return r;
}

ApiError store_error_status(StoreError e) {
    using K = StoreError::Kind;
    switch (e.kind()) {
        case K::UnknownAccount: return ApiError::of(403, e.message());
        case K::BadName:
        case K::BadSnapshot:
        case K::BadKey: return ApiError::of(400, e.message());
        case K::NoSuchChunk:
        case K::NoSuchSnapshot:
        case K::NoSuchDevice: return ApiError::of(404, e.message());
        case K::SnapshotIncomplete: {
            auto a = ApiError::of(409, e.message());
            a.missing_chunk = e.text();
            return a;
        }
        case K::AlreadySuperseded:
        case K::SetBelongsElsewhere:
        case K::NoKey:
        case K::KeyMismatch: return ApiError::of(409, e.message());
        case K::GateHeld: return ApiError::of(503, e.message());
        case K::QuotaExceeded: return ApiError::of(507, e.message());
        case K::CompactionRefused:
        case K::NewerFormat:
        case K::NoStoreHere:
        case K::BadFormat: return ApiError::of(500, e.message());
        // Damage is told as such and not as a disk out of reach, with no retry-after: asking
        // again will not mend it. Never 410, which tells a computer its credential is gone. A
        // damaged chunk was struck, so it is not held: 404, and the next backup sends it again.
        case K::ChunkDamaged: return ApiError::of(404, e.message());
        case K::Damaged: return ApiError::of(500, e.message());
        case K::Io:
            if (full_like(e.io_error())) return disk_full_error();
            return disk_away(e.message());
        case K::Db:
            if (e.db_error().full()) return disk_full_error();
            if (e.db_error().damaged())
                return ApiError::of(
                    500, fmt::format("this account's chunk index is damaged on this store's disk ({})", e.message()));
            if (disk_like(e.db_error())) return disk_away(e.message());
            return ApiError::of(500, e.message());
    }
    return ApiError::of(500, e.message());
}

ApiError job_failure(std::string_view what) { return ApiError::of(500, std::string(what)); }

ApiError accounts_edit_status(std::string text) {
    int status = 400;
    if (text.find("there is no account called") != std::string::npos) status = 404;
    else if (text.find("already an account here") != std::string::npos) status = 409;
    else if (text.find("could not read") != std::string::npos) status = 500;
    else if (text.starts_with("writing") || text.starts_with("replacing") || text.starts_with("making")) status = 500;
    return ApiError::of(status, std::move(text));
}

}  // namespace ostrel::api
