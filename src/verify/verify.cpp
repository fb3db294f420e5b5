#include "verify/verify.h"

#include <algorithm>
#include <atomic>
#include <iterator>
#include <limits>
#include <map>
#include <thread>
#include <chrono>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "base/log.h"
#include "collect/chores.h"
#include "collect/index_scan.h"
#include "crypto/crypto.h"
#include "describe/describe.h"
#include "json/json.h"
#include "platform/files.h"
#include "store/account.h"
#include "store/chunks.h"
#include "store/runs.h"
#include "store/totals.h"
#include "text/unicode.h"
#include "time_words/time_words.h"

namespace ostrel::verify {

namespace fs = std::filesystem;

namespace {

std::string_view plural(std::uint64_t n) { return n == 1 ? "" : "s"; }

bool has_findings(const AccountVerification& a) {
    return !a.missing.empty() || !a.missing_packs.empty() || !a.unreadable.empty() || !a.unreadable_runs.empty();
}

// Where the index places one chunk.
struct Placed {
    ChunkName name;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

constexpr std::uint64_t kSpan = 4u << 20;  // read neighbouring chunks in one go up to this much

// The places of the names (sorted) in the index, by pack.
StoreResult<std::map<std::string, std::vector<Placed>>> places_of(AccountStore& store,
                                                                    const std::vector<ChunkName>& names) {
    std::map<std::string, std::vector<Placed>> by_pack;
    auto scanned = collect::each_index_row(store, [&](const collect::IndexRowView& row) {
        auto name = crypto::digest_from_hex(row.hash);
        if (!name || !std::binary_search(names.begin(), names.end(), *name)) return;
        by_pack[std::string(row.pack)].push_back(
            {*name, static_cast<std::uint64_t>(row.offset), static_cast<std::uint64_t>(row.length)});
    });
    if (!scanned) return tl::unexpected(scanned.error());
    return by_pack;
}

// Reads one pack's chunks in spans of neighbours and hashes each. Chunks that could not be
// read are left in `retry`, to be read again one by one for the store's own words.
void read_pack(AccountStore& store, const std::string& pack, std::vector<Placed>& chunks,
               std::vector<ChunkFinding>& found, std::vector<ChunkName>& retry) {
    auto file = platform::File::open_read(pack_path(store, pack));
    if (!file) {
        for (const auto& c : chunks) retry.push_back(c.name);
        return;
    }
    std::sort(chunks.begin(), chunks.end(), [](const Placed& a, const Placed& b) { return a.offset < b.offset; });
    std::string buffer;
    for (std::size_t i = 0; i < chunks.size();) {
        std::size_t j = i + 1;
        std::uint64_t begin = chunks[i].offset, end = chunks[i].offset + chunks[i].length;
        while (j < chunks.size() && chunks[j].offset >= end && chunks[j].offset + chunks[j].length - begin <= kSpan) {
            end = chunks[j].offset + chunks[j].length;
            ++j;
        }
        buffer.resize(static_cast<std::size_t>(end - begin));
        if (!file->read_at(begin, buffer.data(), buffer.size())) {
            for (std::size_t k = i; k < j; ++k) retry.push_back(chunks[k].name);
        } else {
            for (std::size_t k = i; k < j; ++k) {
                std::string_view bytes(buffer.data() + (chunks[k].offset - begin), chunks[k].length);
                crypto::Digest d = crypto::sha256(bytes);
                if (d != chunks[k].name) {
                    found.push_back({crypto::to_hex(chunks[k].name), "", "", "it reads back as " + crypto::to_hex(d)});
                }
            }
        }
        i = j;
    }
}

// Every depended-on chunk read out of its pack and hashed, packs read side by side; the
// findings in name order.
StoreResult<std::vector<ChunkFinding>> read_back(AccountStore& store, const std::vector<ChunkName>& names) {
    auto placed = places_of(store, names);
    if (!placed) return tl::unexpected(placed.error());
    std::vector<ChunkName> retry;
    {
        std::vector<ChunkName> seen;
        for (const auto& [pack, chunks] : *placed) {
            for (const auto& c : chunks) seen.push_back(c.name);
        }
        std::sort(seen.begin(), seen.end());
        std::set_difference(names.begin(), names.end(), seen.begin(), seen.end(), std::back_inserter(retry));
    }
    std::vector<std::pair<const std::string*, std::vector<Placed>*>> work;
    for (auto& [pack, chunks] : *placed) work.emplace_back(&pack, &chunks);
    unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
    threads = static_cast<unsigned>(std::min<std::size_t>(threads, std::max<std::size_t>(work.size(), 1)));
    std::vector<std::vector<ChunkFinding>> found(threads);
    std::vector<std::vector<ChunkName>> retries(threads);
    std::atomic<std::size_t> next{0};
    auto worker = [&](unsigned t) {
        for (std::size_t i; (i = next.fetch_add(1)) < work.size();) {
            read_pack(store, *work[i].first, *work[i].second, found[t], retries[t]);
        }
    };
    {
        std::vector<std::jthread> pool;
        for (unsigned t = 1; t < threads; ++t) pool.emplace_back(worker, t);
        worker(0);
    }
    std::vector<ChunkFinding> out;
    for (auto& f : found) out.insert(out.end(), std::make_move_iterator(f.begin()), std::make_move_iterator(f.end()));
    for (auto& r : retries) retry.insert(retry.end(), r.begin(), r.end());
    for (const auto& name : retry) {
        std::string hex = crypto::to_hex(name);
        auto bytes = read_chunk(store, hex);
        if (!bytes) {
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
        log_target("verify")->warn(
            "{}: the totals kept for the account ({} chunks, {} bytes) were not what its index adds up to ({} chunks, "
            "{} bytes), and have been put right",
            named.name, recount->kept.chunks, recount->kept.bytes, recount->counted.chunks, recount->counted.bytes);
    }

    std::vector<ChunkName> depended;  // sorted and without repeats up to `merged`
    std::size_t merged = 0;
    for (const auto& set : describe::archive_dirs(store.folder())) {
        ++out.archives;
        auto runs = list_runs(store, set);
        if (!runs) {
            out.unreadable_runs.push_back(fmt::format("{}: {}", set, store_error_text(runs.error())));
            continue;
        }
        for (const auto& run : *runs) {
            ++out.runs;
            std::set<std::string> names;
            for (const auto& h : run.manifest_chunks) names.insert(text::ascii_lower(h));
            for (const auto& h : run.reference_chunks) names.insert(text::ascii_lower(h));
            auto expanded = reference_names(store, run);
            if (expanded) {
                names.insert(std::make_move_iterator(expanded->begin()), std::make_move_iterator(expanded->end()));
            } else {
                out.unreadable_runs.push_back(
                    fmt::format("{} {}: {}", set, run.run_time_utc, store_error_text(expanded.error())));
            }
            std::vector<std::string> asked(names.begin(), names.end());
            auto missing = missing_chunks(store, asked);
            if (!missing) return tl::unexpected(missing.error());
            for (auto& m : *missing) out.missing.push_back({std::move(m), set, run.run_time_utc, "no record of it"});
            for (const auto& n : asked) {
                if (auto d = crypto::digest_from_hex(n)) depended.push_back(*d);
            }
        }
        // Each archive's names merged in sorted, so the set stays free of repeats as it grows.
        std::sort(depended.begin() + static_cast<std::ptrdiff_t>(merged), depended.end());
        std::inplace_merge(depended.begin(), depended.begin() + static_cast<std::ptrdiff_t>(merged), depended.end());
        depended.erase(std::unique(depended.begin(), depended.end()), depended.end());
        merged = depended.size();
    }

    auto packs = pack_totals(store);
    if (!packs) return tl::unexpected(packs.error());
    for (const auto& p : *packs) {
        ++out.packs;
        std::error_code ec;
        if (!fs::exists(pack_path(store, p.pack), ec) || ec) out.missing_packs.push_back(p.pack);
    }

    if (deep) {
        auto damaged = read_back(store, depended);
        if (!damaged) return tl::unexpected(damaged.error());
        out.unreadable = std::move(*damaged);
    }
    out.chunks = depended.size();
    return out;
}

void findings_json(json::Writer& w, std::string_view key, const std::vector<ChunkFinding>& list) {
    w.key(key);
    w.begin_array();
    for (const auto& f : list) {
        w.begin_object();
        w.key("chunk");
        w.string(f.chunk);
        w.key("archive");
        w.string(f.archive);
        w.key("run");
        w.string(f.run);
        w.key("why");
        w.string(f.why);
        w.end_object();
    }
    w.end_array();
}

void strings_json(json::Writer& w, std::string_view key, const std::vector<std::string>& list) {
    w.key(key);
    w.begin_array();
    for (const auto& s : list) w.string(s);
    w.end_array();
}

}  // namespace

StoreResult<VerifyResult> verify_store(const fs::path& root, const accounts::Accounts& accounts, ChunkStore& chunks,
                                       bool deep, const std::optional<std::string>& account) {
    VerifyResult out;
    out.deep = deep;
    std::string wanted = account ? text::ascii_lower(*account) : std::string();
    for (const auto& named : accounts.all_accounts()) {
        if (account && text::ascii_lower(named.folder) != wanted && text::ascii_lower(named.name) != wanted) continue;
        std::error_code ec;
        if (!fs::is_directory(root / "accounts" / named.folder, ec)) continue;
        auto verified = verify_account(chunks, named, deep);
        if (!verified) return tl::unexpected(verified.error());
        out.accounts.push_back(std::move(*verified));
    }
    out.written = time_words::now_utc_stamp();
    out.root = root.string();
    return out;
}

bool verify_is_clean(const VerifyResult& result) {
    return std::none_of(result.accounts.begin(), result.accounts.end(), has_findings);
}

std::string verify_text(const VerifyResult& r) {
    std::string out = fmt::format("Verifying {}\n", r.root);
    out += fmt::format("{}.  {}\n", r.written,
                       r.deep ? "Every chunk read out of its pack and hashed."
                              : "Asking the index; --deep reads and hashes every chunk.");
    std::uint64_t runs = 0, chunks = 0, missing = 0, gone = 0, damaged = 0, unchecked = 0;
    for (const auto& a : r.accounts) {
        out += fmt::format("\n{}   {} archive{}, {} run{}, {} chunks in {} pack{}\n", a.name, a.archives,
                           plural(a.archives), a.runs, plural(a.runs), a.chunks, a.packs, plural(a.packs));
        if (!has_findings(a)) out += "  everything its runs name is here\n";
        for (const auto& p : a.missing_packs) out += "  PACK GONE   " + p + "\n";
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
        unchecked += a.unreadable_runs.size();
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
    w.key("accounts");
    w.begin_array();
    for (const auto& a : r.accounts) {
        w.begin_object();
        w.key("id");
        w.string(a.id);
        w.key("name");
        w.string(a.name);
        w.key("archives");
        w.integer(a.archives);
        w.key("runs");
        w.integer(a.runs);
        w.key("chunks");
        w.integer(a.chunks);
        w.key("packs");
        w.integer(a.packs);
        findings_json(w, "missing", a.missing);
        strings_json(w, "missing_packs", a.missing_packs);
        findings_json(w, "unreadable", a.unreadable);
        strings_json(w, "unreadable_runs", a.unreadable_runs);
        w.end_object();
    }
    w.end_array();
    w.end_object();
    return w.take();
}

Result<bool> run_verify(const config::EffectiveSettings& settings, const VerifyCommand& command, std::ostream& out) {
    if (auto moving = collect::data_move_elsewhere(config::home_folder(settings))) return fail(*moving);
    auto accounts = accounts::load_accounts(settings.serve.accounts);
    if (!accounts) return tl::unexpected(accounts.error());
    const auto& root = settings.serve.root;
    auto chunks = open_root_probing(root);
    if (!chunks) return tl::unexpected(chunks.error().to_error());

    auto started = std::chrono::steady_clock::now();
    const bool chore = !command.account;
    std::optional<collect::ChoreUnderWay> under_way;
    if (chore) under_way.emplace(root, "verification");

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
