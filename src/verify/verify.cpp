#include "verify/verify.h"

#include <algorithm>
#include <atomic>
#include <iterator>
#include <limits>
#include <map>
#include <thread>
#include <chrono>
#include <cstring>
#include <set>
#include <span>
#include <unordered_map>
#include <system_error>

#include <fmt/format.h>

#include "base/log.h"
#include "collect/chores.h"
#include "collect/index_scan.h"
#include "crypto/crypto.h"
#include "describe/describe.h"
#include "json/json.h"
#include "platform/files.h"
#include "registry/registry.h"
#include "store/account.h"
#include "store/chunks.h"
#include "store/runs.h"
#include "store/totals.h"
#include "text/unicode.h"
#include "time_words/time_words.h"

namespace ostrel::verify {

namespace fs = std::filesystem;

// An account's part of the JSON: every member in the order the structs hold them, and the
// reason it was not checked only when there is one.
constexpr auto json_record(json::Tag<ChunkFinding>) {
    using namespace ostrel::json;
    return record("ChunkFinding", required("chunk", &ChunkFinding::chunk), required("archive", &ChunkFinding::archive),
                  required("run", &ChunkFinding::run), required("why", &ChunkFinding::why));
}

constexpr auto json_record(json::Tag<AccountVerification>) {
    using namespace ostrel::json;
    using A = AccountVerification;
    return record("AccountVerification", required("id", &A::id), required("name", &A::name),
                  required("archives", &A::archives), required("runs", &A::runs), required("chunks", &A::chunks),
                  required("packs", &A::packs), required("missing", &A::missing),
                  required("missing_packs", &A::missing_packs), required("unopened_packs", &A::unopened_packs),
                  required("unreadable", &A::unreadable), required("unreadable_runs", &A::unreadable_runs),
                  required("unchecked", &A::unchecked).left_out_when_unset());
}

namespace {

std::string_view plural(std::uint64_t n) { return n == 1 ? "" : "s"; }

bool has_findings(const AccountVerification& a) {
    return !a.missing.empty() || !a.missing_packs.empty() || !a.unopened_packs.empty() || !a.unreadable.empty() ||
           !a.unreadable_runs.empty() || !a.unchecked.empty();
}

// The account's index read once, in rowid order, into compact tables: 32-byte names grouped by
// their leading bits, so a run's chunks are checked against memory rather than one query per
// name, and, for a deep read, where each row places its chunk. Names are SHA-256 digests,
// evenly spread, so each group holds about one name.
struct Place {
    std::int64_t offset = 0;
    std::int64_t length = 0;
};

struct Snapshot {
    static constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
    // Per row whose hash is 64 hex digits, in rowid order:
    std::vector<std::uint32_t> pack;   // into `packs`
    std::vector<Place> places;         // only for a deep read
    std::vector<std::string> packs;    // every pack a row names, as first met
    // The rows' names grouped by `bits`: names[group[k] .. group[k + 1]) lead with the bits k.
    std::vector<ChunkName> names;
    std::vector<std::uint32_t> row_of;  // the row of each of `names`
    std::vector<std::uint32_t> group;
    unsigned bits = 8;

    std::size_t key(const ChunkName& n) const {
        std::uint32_t lead = (std::uint32_t{n[0]} << 16) | (std::uint32_t{n[1]} << 8) | n[2];
        return lead >> (24 - bits);
    }
    // The row of that name, or kNone.
    std::uint32_t find(const ChunkName& name) const {
        std::size_t k = key(name);
        for (std::uint32_t i = group[k]; i < group[k + 1]; ++i)
            if (std::memcmp(names[i].data(), name.data(), name.size()) == 0) return row_of[i];
        return kNone;
    }
};

StoreResult<Snapshot> read_snapshot(AccountStore& store, bool deep) {
    Snapshot snap;
    std::vector<ChunkName> read;
    if (auto totals = account_totals(store); totals && totals->chunks > 0) {
        auto n = static_cast<std::size_t>(totals->chunks);
        read.reserve(n);
        snap.pack.reserve(n);
        if (deep) snap.places.reserve(n);
    }
    std::unordered_map<std::string, std::uint32_t> pack_ids;
    std::string last_pack;
    std::uint32_t last_id = 0;
    bool any = false;
    auto scanned = collect::each_index_row(store, [&](const collect::IndexRowView& row) {
        if (!any || row.pack != last_pack) {
            any = true;
            last_pack.assign(row.pack);
            auto [it, added] = pack_ids.try_emplace(last_pack, static_cast<std::uint32_t>(snap.packs.size()));
            if (added) snap.packs.push_back(last_pack);
            last_id = it->second;
        }
        if (auto name = crypto::digest_from_hex(row.hash)) {
            read.push_back(*name);
            snap.pack.push_back(last_id);
            if (deep) snap.places.push_back({row.offset, row.length});
        }
    });
    if (!scanned) return tl::unexpected(scanned.error());
    // About one name per group: a counting pass places every name, and no sort is needed.
    while (snap.bits < 24 && (std::size_t{1} << snap.bits) < read.size()) ++snap.bits;
    const std::size_t groups = std::size_t{1} << snap.bits;
    snap.group.assign(groups + 1, 0);
    for (const auto& n : read) ++snap.group[snap.key(n) + 1];
    for (std::size_t k = 0; k < groups; ++k) snap.group[k + 1] += snap.group[k];
    snap.names.resize(read.size());
    snap.row_of.resize(read.size());
    {
        std::vector<std::uint32_t> at(snap.group.begin(), snap.group.end() - 1);
        for (std::uint32_t r = 0; r < read.size(); ++r) {
            std::uint32_t i = at[snap.key(read[r])]++;
            snap.names[i] = read[r];
            snap.row_of[i] = r;
        }
    }
    return snap;
}

constexpr std::uint64_t kSpan = 4u << 20;  // read neighbouring chunks in one go up to this much

// Reads one pack's chunks (sorted by offset) in spans of neighbours, front to back, and hashes
// each. Chunks that could not be read or hash wrong are left in `retry`, to be read again one
// by one for the store's own words.
struct Wanted {
    const ChunkName* name;
    Place place;
};

// A chunk to read again through the store, with the digest of what the first read gave when it
// read whole but was not the chunk.
struct Retry {
    ChunkName name;
    std::string digest;
};

void read_pack(AccountStore& store, const std::string& pack, std::span<const Wanted> chunks,
               std::vector<Retry>& retry) {
    auto file = platform::File::open_read(pack_path(store, pack));
    if (!file) {
        for (const auto& c : chunks) retry.push_back({*c.name, {}});
        return;
    }
    std::string buffer;
    for (std::size_t i = 0; i < chunks.size();) {
        std::size_t j = i + 1;
        const Place& first = chunks[i].place;
        auto begin = static_cast<std::uint64_t>(first.offset);
        std::uint64_t end = begin + static_cast<std::uint64_t>(first.length);
        while (j < chunks.size() && static_cast<std::uint64_t>(chunks[j].place.offset) >= end &&
               static_cast<std::uint64_t>(chunks[j].place.offset + chunks[j].place.length) - begin <= kSpan) {
            end = static_cast<std::uint64_t>(chunks[j].place.offset + chunks[j].place.length);
            ++j;
        }
        bool odd = first.offset < 0 || first.length < 0;
        buffer.resize(odd ? 0 : static_cast<std::size_t>(end - begin));
        if (odd || !file->read_at(begin, buffer.data(), buffer.size())) {
            for (std::size_t k = i; k < j; ++k) retry.push_back({*chunks[k].name, {}});
        } else {
            for (std::size_t k = i; k < j; ++k) {
                const Place& p = chunks[k].place;
                std::string_view bytes(buffer.data() + (static_cast<std::uint64_t>(p.offset) - begin),
                                       static_cast<std::size_t>(p.length));
                // A chunk that hashes wrong is read again through the store, which stops
                // counting it as held; what it read back as is what the operator is told.
                if (auto digest = crypto::sha256(bytes); digest != *chunks[k].name)
                    retry.push_back({*chunks[k].name, crypto::to_hex(digest)});
            }
        }
        i = j;
    }
}

// Every depended-on chunk read out of its pack and hashed: each pack walked once, front to
// back, packs read side by side on a bounded pool. `used` marks the snapshot's rows depended
// on; `unplaced` (sorted) are depended-on names the snapshot lacks. The findings in name order.
std::vector<ChunkFinding> read_back(AccountStore& store, const Snapshot& snap, const std::vector<bool>& used,
                                    const std::vector<ChunkName>& unplaced) {
    // The used rows grouped by pack (each group sorted by offset when it is read).
    std::vector<const ChunkName*> name_of(snap.pack.size(), nullptr);
    for (std::size_t i = 0; i < snap.names.size(); ++i) name_of[snap.row_of[i]] = &snap.names[i];
    std::vector<std::uint32_t> start(snap.packs.size() + 1, 0);
    for (std::size_t r = 0; r < snap.pack.size(); ++r)
        if (used[r]) ++start[snap.pack[r] + 1];
    for (std::size_t p = 0; p < snap.packs.size(); ++p) start[p + 1] += start[p];
    std::vector<Wanted> grouped(start.back());
    {
        std::vector<std::uint32_t> at(start.begin(), start.end() - 1);
        for (std::size_t r = 0; r < snap.pack.size(); ++r)
            if (used[r]) grouped[at[snap.pack[r]]++] = {name_of[r], snap.places[r]};
    }
    name_of = {};
    std::vector<std::uint32_t> work;
    for (std::uint32_t p = 0; p < snap.packs.size(); ++p)
        if (start[p + 1] > start[p]) work.push_back(p);

    unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
    threads = static_cast<unsigned>(std::min<std::size_t>(threads, std::max<std::size_t>(work.size(), 1)));
    std::vector<std::vector<Retry>> retries(threads);
    std::atomic<std::size_t> next{0};
    auto worker = [&](unsigned t) {
        for (std::size_t w; (w = next.fetch_add(1)) < work.size();) {
            std::uint32_t p = work[w];
            std::span<Wanted> chunks(grouped.data() + start[p], start[p + 1] - start[p]);
            std::sort(chunks.begin(), chunks.end(),
                      [](const Wanted& a, const Wanted& b) { return a.place.offset < b.place.offset; });
            read_pack(store, snap.packs[p], chunks, retries[t]);
        }
    };
    {
        std::vector<std::jthread> pool;
        for (unsigned t = 1; t < threads; ++t) pool.emplace_back(worker, t);
        worker(0);
    }
    std::vector<ChunkFinding> out;
    std::vector<Retry> retry;
    for (const auto& name : unplaced) retry.push_back({name, {}});
    for (auto& r : retries) retry.insert(retry.end(), r.begin(), r.end());
    for (const auto& [name, first_digest] : retry) {
        std::string hex = crypto::to_hex(name);
        auto bytes = read_chunk(store, hex);
        if (!bytes && bytes.error().kind() == StoreError::Kind::ChunkDamaged && !first_digest.empty()) {
            out.push_back({hex, "", "", "it reads back as " + first_digest});
        } else if (!bytes) {
            out.push_back({hex, "", "", store_error_text(bytes.error())});
        } else if (std::string digest = crypto::sha256_hex(*bytes); digest != hex) {
            out.push_back({hex, "", "", "it reads back as " + digest});
        }
    }
    std::sort(out.begin(), out.end(), [](const ChunkFinding& a, const ChunkFinding& b) { return a.chunk < b.chunk; });
    return out;
}

StoreResult<AccountVerification> verify_account(ChunkStore& chunks, const accounts::NamedAccount& named, bool deep) {
    auto opened = chunks.open_account(named.folder);
    if (!opened) return tl::unexpected(opened.error());
    AccountStore& store = **opened;
    AccountVerification out;
    out.id = named.folder;
    out.name = named.name;

    auto recount = recount_totals(store);
    if (!recount) return tl::unexpected(recount.error());
    if (recount->changed) {
        log_target("ostrel_store::verify")->warn(
            "{}: the totals kept for the account ({} chunks, {} bytes) were not what its index adds up to ({} chunks, "
            "{} bytes), and have been put right",
            named.name, recount->kept.chunks, recount->kept.bytes, recount->counted.chunks, recount->counted.bytes);
    }

    auto snapshot = read_snapshot(store, deep);
    if (!snapshot) return tl::unexpected(snapshot.error());
    const Snapshot& snap = *snapshot;
    std::vector<bool> used(snap.pack.size(), false);  // rows some run depends on
    std::uint64_t used_count = 0;
    std::vector<ChunkName> unplaced;  // depended-on names the snapshot lacks, sorted up to `merged`
    std::size_t merged = 0;

    std::vector<ChunkName> names, lacking;
    std::vector<std::string> odd, asked;
    for (const auto& set : describe::archive_dirs(store.folder())) {
        ++out.archives;
        auto survey = survey_runs(store, set);
        if (!survey) {
            out.unreadable_runs.push_back(fmt::format("{}: {}", set, store_error_text(survey.error())));
            continue;
        }
        for (const auto& u : survey->unreadable) out.unreadable_runs.push_back(fmt::format("{} {}", set, u));
        for (const auto& run : survey->runs) {
            ++out.runs;
            // The run's set: names that are 64 hex digits as raw bytes, anything else as text.
            names.clear();
            odd.clear();
            for (const auto* list : {&run.manifest_chunks, &run.reference_chunks}) {
                for (const auto& h : *list) {
                    if (auto d = crypto::digest_from_hex(h)) names.push_back(*d);
                    else odd.push_back(text::ascii_lower(h));
                }
            }
            auto expanded = reference_chunk_names(store, run);
            if (expanded) {
                names.insert(names.end(), expanded->begin(), expanded->end());
            } else {
                out.unreadable_runs.push_back(
                    fmt::format("{} {}: {}", set, run.run_time_utc, store_error_text(expanded.error())));
            }

            // What the snapshot lacks is asked of the index itself, in one call in name order,
            // so a chunk stored since the snapshot was read is still found.
            lacking.clear();
            for (const auto& n : names) {
                if (std::uint32_t i = snap.find(n); i != Snapshot::kNone) {
                    if (!used[i]) {
                        used[i] = true;
                        ++used_count;
                    }
                } else {
                    lacking.push_back(n);
                }
            }
            std::sort(lacking.begin(), lacking.end());
            lacking.erase(std::unique(lacking.begin(), lacking.end()), lacking.end());
            asked.clear();
            for (const auto& n : lacking) asked.push_back(crypto::to_hex(n));
            unplaced.insert(unplaced.end(), lacking.begin(), lacking.end());
            if (!odd.empty()) {
                std::sort(odd.begin(), odd.end());
                odd.erase(std::unique(odd.begin(), odd.end()), odd.end());
                std::size_t hex_end = asked.size();
                asked.insert(asked.end(), odd.begin(), odd.end());
                std::inplace_merge(asked.begin(), asked.begin() + static_cast<std::ptrdiff_t>(hex_end), asked.end());
            }
            if (asked.empty()) continue;
            auto missing = missing_chunks(store, asked);
            if (!missing) return tl::unexpected(missing.error());
            for (auto& m : *missing) out.missing.push_back({std::move(m), set, run.run_time_utc, "no record of it"});
        }
        std::sort(unplaced.begin() + static_cast<std::ptrdiff_t>(merged), unplaced.end());
        std::inplace_merge(unplaced.begin(), unplaced.begin() + static_cast<std::ptrdiff_t>(merged), unplaced.end());
        unplaced.erase(std::unique(unplaced.begin(), unplaced.end()), unplaced.end());
        merged = unplaced.size();
    }

    // The packs the index places chunks in, in name order.
    std::vector<std::string> packs(snap.packs);
    std::sort(packs.begin(), packs.end());
    std::vector<std::string> unfound;
    std::vector<std::string> unfound_why;
    for (const auto& p : packs) {
        ++out.packs;
        auto opened = platform::File::open_read(pack_path(store, p));
        if (opened) continue;
        const std::error_code why = opened.error();
        if (why != std::errc::no_such_file_or_directory && why != std::errc::not_a_directory) {
            out.unopened_packs.push_back(fmt::format("{} - it would not open ({})", p, why.message()));
            continue;
        }
        unfound.push_back(p);
        unfound_why.push_back(why.message());
    }
    // Their chunks stop counting as held, so the next backup that has them sends them again;
    // but only once two listings of their folders leave them out on a root that is there.
    if (!unfound.empty()) {
        auto lost = forget_lost_packs(store, unfound);
        if (!lost) {
            log_target("ostrel_store::verify")->warn("{}: the chunks of the lost packs could not be struck from the index: {}",
                                       named.name, lost.error().message());
            out.missing_packs.insert(out.missing_packs.end(), unfound.begin(), unfound.end());
        } else {
            for (std::size_t i = 0; i < unfound.size(); ++i) {
                const PackLoss found = (*lost)[i].found;
                if (found == PackLoss::Lost) {
                    out.missing_packs.push_back(unfound[i]);
                    continue;
                }
                const std::string though =
                    found == PackLoss::Listed       ? std::string("its folder lists it")
                    : found == PackLoss::FolderAway ? fmt::format("its folder packs/{} is out of sight", unfound[i].substr(0, 2))
                                                    : std::string("the disk under it could not be told sound");
                out.unopened_packs.push_back(fmt::format(
                    "{} - it would not open ({}) though {}; its chunks are still counted as held", unfound[i],
                    unfound_why[i], though));
            }
        }
    }

    if (deep) out.unreadable = read_back(store, snap, used, unplaced);
    out.chunks = used_count + unplaced.size();
    return out;
}

}  // namespace

StoreResult<VerifyResult> verify_store(const fs::path& root, const accounts::Accounts& accounts, ChunkStore& chunks,
                                       bool deep, const std::optional<std::string>& account) {
    VerifyResult out;
    out.deep = deep;
    // Who owns which archive and who may write lives there: it is read through first.
    if (auto registry = check_registry(root); !registry) {
        out.registry_problem = registry_problem_words(root, registry.error());
        log_target("ostrel_store::verify")->error("{}", out.registry_problem);
    }
    std::string wanted = account ? text::ascii_lower(*account) : std::string();
    for (const auto& named : accounts.all_accounts()) {
        if (account && text::ascii_lower(named.folder) != wanted && text::ascii_lower(named.name) != wanted) continue;
        if (!platform::is_folder(root / "accounts" / named.folder).value_or(false)) continue;
        // One account that cannot be read stops only its own check: it is named, and the
        // others are checked still.
        auto verified = verify_account(chunks, named, deep);
        if (!verified) {
            log_target("ostrel_store::verify")->error("{} could not be checked: {}", named.name, verified.error().message());
            AccountVerification failed;
            failed.id = named.folder;
            failed.name = named.name;
            failed.unchecked = verified.error().message();
            out.accounts.push_back(std::move(failed));
            continue;
        }
        out.accounts.push_back(std::move(*verified));
    }
    out.written = time_words::now_utc_stamp();
    out.root = root.string();
    return out;
}

bool verify_is_clean(const VerifyResult& result) {
    return result.registry_problem.empty() &&
           std::none_of(result.accounts.begin(), result.accounts.end(), has_findings);
}

std::string verify_text(const VerifyResult& r) {
    std::string out = fmt::format("Verifying {}\n", r.root);
    out += fmt::format("{}.  {}\n", r.written,
                       r.deep ? "Every chunk read out of its pack and hashed."
                              : "Asking the index; --deep reads and hashes every chunk.");
    std::uint64_t runs = 0, chunks = 0, missing = 0, gone = 0, damaged = 0, unchecked = 0;
    if (!r.registry_problem.empty()) {
        out += "\nThe registry of computers   devices.db\n  DAMAGED     " + r.registry_problem + "\n";
        ++damaged;
    }
    for (const auto& a : r.accounts) {
        out += fmt::format("\n{}   {} archive{}, {} run{}, {} chunks in {} pack{}\n", a.name, a.archives,
                           plural(a.archives), a.runs, plural(a.runs), a.chunks, a.packs, plural(a.packs));
        if (!has_findings(a)) out += "  everything its runs name is here\n";
        if (!a.unchecked.empty()) out += "  NOT CHECKED could not be read: " + a.unchecked + "\n";
        for (const auto& p : a.missing_packs) out += "  PACK GONE   " + p + "\n";
        for (const auto& p : a.unopened_packs) out += "  PACK UNREAD " + p + "\n";
        for (const auto& u : a.unreadable_runs) out += "  UNCHECKED   " + u + "\n";
        for (const auto& m : a.missing) {
            out += fmt::format("  MISSING     {} - {} of {}, run {}\n", m.chunk, m.why, m.archive, m.run);
        }
        for (const auto& d : a.unreadable) out += fmt::format("  DAMAGED     {} - {}\n", d.chunk, d.why);
        runs += a.runs;
        chunks += a.chunks;
        missing += a.missing.size();
        gone += a.missing_packs.size();
        damaged += a.unreadable.size();
        unchecked += a.unreadable_runs.size() + a.unopened_packs.size() + (a.unchecked.empty() ? 0 : 1);
    }
    out += fmt::format("\n{} account{}, {} run{}, {} chunk{} depended on.\n", r.accounts.size(),
                       plural(r.accounts.size()), runs, plural(runs), chunks, plural(chunks));
    if (verify_is_clean(r)) {
        out += "Nothing missing.\n";
    } else {
        out += fmt::format("{} missing, {} pack(s) gone, {} damaged, {} unchecked.\n", missing, gone, damaged,
                           unchecked);
    }
    return out;
}

std::string verify_json(const VerifyResult& r) {
    json::Writer w(true);
    w.begin_object();
    w.key("root");
    w.string(r.root);
    w.key("written");
    w.string(r.written);
    w.key("deep");
    w.boolean(r.deep);
    if (!r.registry_problem.empty()) {
        w.key("registry");
        w.begin_object();
        w.key("file");
        w.string((std::filesystem::path(r.root) / "devices.db").string());
        w.key("problem");
        w.string(r.registry_problem);
        w.end_object();
    }
    w.key("accounts");
    w.write(r.accounts);
    w.end_object();
    return w.take();
}

Result<bool> run_verify(const config::EffectiveSettings& settings, const VerifyCommand& command, std::ostream& out) {
    if (auto moving = collect::data_move_elsewhere(config::home_folder(settings))) return fail(*moving);
    auto accounts = accounts::load_accounts(settings.serve.accounts);
    if (!accounts) return tl::unexpected(accounts.error());
    if (command.account) {
        if (auto named = accounts::check_account_named(**accounts, *command.account); !named)
            return tl::unexpected(named.error());
    }
    const auto& root = settings.serve.root;
    auto chunks = open_root_for_command(root, config::made_roots(settings));
    if (!chunks) return tl::unexpected(chunks.error());

    auto started = std::chrono::steady_clock::now();
    const bool chore = !command.account;
    std::optional<collect::ChoreUnderWay> under_way = chore ? collect::begin_verification_chore(root) : std::nullopt;

    auto result = verify_store(root, **accounts, *chunks, command.deep, command.account);
    if (!result) return tl::unexpected(result.error().to_error());
    out << (command.json ? verify_json(*result) + "\n" : verify_text(*result));
    out.flush();

    bool clean = verify_is_clean(*result);
    if (chore) {
        std::uint64_t runs = 0;
        for (const auto& a : result->accounts) runs += a.runs;
        std::size_t n = result->accounts.size();
        std::string said = clean ? fmt::format("{} run{} in {} account{}, all sound", runs, plural(runs), n, plural(n))
                                 : "something is missing or unreadable - see the verification's output";
        auto took = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
        collect::note_chore_done(root, "verification", said, static_cast<std::uint64_t>(took.count()), !clean);
    }
    return clean;
}

}  // namespace ostrel::verify
