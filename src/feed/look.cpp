// The daily look at the release archive: what it offers, written down in offered.json; what
// is newer than what is here; what the policies take; and the notifications.

#include <chrono>
#include <mutex>

#include <fmt/format.h>

#include "activity/chore.h"
#include "base/log.h"
#include "base/version.h"
#include "feed/feed.h"
#include "feed/internal.h"
#include "feed/web.h"
#include "notify/notifier.h"
#include "platform/files.h"
#include "platform/lock.h"
#include "registry/registry.h"
#include "text/unicode.h"

namespace ostrel::feed {

namespace {

// In bytes, 4,194,304; fetch_catalog keeps no more of the answer than this.
constexpr std::size_t kManifestLimit = 4 * 1024 * 1024;
// Both waits are in seconds, the unit of the times feed_look_due compares.
constexpr std::uint64_t kGoodLookWait = 86'400;
constexpr std::uint64_t kTroubledLookWait = 3'600;

auto log() { return log_target("ostrel_store::feed"); }

// "offered lock": two looks at once never write one offered.json.part.
std::mutex offered_lock;

// Only 1 goes without the "s"; 0 takes it, as in "0 computers".
std::string plural(std::uint64_t n) { return n == 1 ? "" : "s"; }

// The folder is made first because the lock file, the .part file and the result all lie in it. A
// failure at any step before the rename leaves the earlier offered.json as it was.
Worded<void> write_offered(const fs::path& home, const Offered& offered) {
    const fs::path folder = releases_folder(home);
    if (auto made = platform::make_folders(folder); !made)
        return tl::unexpected(fmt::format("making {}: {}", folder.string(), made.error().message()));
    const fs::path path = folder / "offered.json";
    const fs::path part = folder / "offered.json.part";
    // Taken before the file lock, so looks within this process queue here and the limited wait for
    // the file lock is not spent on one another. Both are held until the return, because the .part
    // name is fixed and a second writer would write into the same file.
    std::lock_guard lock(offered_lock);
    auto held = hold_write_lock(folder / "offered.json.lock");
    if (!held) return tl::unexpected(fmt::format("writing {}: {}", part.string(), held.error().message()));
    if (auto w = platform::write_replacement(part, path, json::write_pretty(offered)); !w)
        return tl::unexpected(fmt::format("writing {}: {}", part.string(), w.error().message()));
    // A failed rename leaves a finished .part file behind, so it is removed; whether that works
    // does not change the error reported.
    if (auto r = platform::rename_over(part, path); !r) {
        (void)platform::remove_name(part);
        return tl::unexpected(fmt::format("replacing offered.json: {}", r.error().message()));
    }
    (void)platform::sync_parent(path);
    // The new file is in place once renamed, so a failed sync of the folder is not counted as a
    // failure to write.
    return {};
}

}  // namespace

// With 2.0.0 as the oldest served and versions of none, 1.9.0, 2.0.0 and an unreadable text, the
// count is 2: the one that never reported and 1.9.0. When the oldest version itself cannot be
// read, only the computers that never reported are counted.
std::size_t computers_turned_away(std::string_view oldest_client,
                                  const std::vector<std::optional<std::string>>& versions) {
    auto floor = parse_version(oldest_client);
    std::size_t count = 0;
    for (const auto& v : versions) {
        if (!v) {
            ++count;
        } else if (floor) {
            auto got = parse_version(*v);
            if (got && *got < *floor) ++count;
        }
    }
    return count;
}

// A failed read looks the same as a store without computers, and releases_offered then adds no
// note about computers being turned away.
std::vector<std::optional<std::string>> current_client_versions(Registry* registry) {
    std::vector<std::optional<std::string>> out;
    if (!registry) return out;
    auto devices = registry->current_devices();
    if (!devices) return out;
    for (const auto& d : *devices) out.push_back(d.version);
    return out;
}

Worded<Catalog> fetch_catalog(std::string_view feed, const WebTrust& trust, const GetLimits& limits) {
    const std::string address = feed_manifest_url(feed);
    std::string body;
    auto got = http_get(address, limits,
                        [&](std::string_view piece) {
                            // The body never grows past the limit, so this subtraction cannot wrap
                            // below zero. With 4,194,300 bytes held and a piece of 10, room is 4:
                            // four bytes are kept, the limit is reached and the sink answers
                            // false.
                            std::size_t room = kManifestLimit - body.size();
                            body.append(piece.substr(0, std::min(room, piece.size())));
                            return body.size() < kManifestLimit;
                        },
                        trust);
    if (!got) return tl::unexpected(fmt::format("{} could not be read: {}", address, got.error()));
    // Checked before parsing, so that an error page is reported by its status and not as a
    // malformed manifest.
    if (*got >= 400) return tl::unexpected(fmt::format("{} answered {}", address, *got));
    auto catalog = json::read<Catalog>(body);
    if (!catalog) return tl::unexpected(fmt::format("{} is not a releases manifest: {}", address, catalog.error().text()));
    return std::move(*catalog);
}

// Takes no lock: write_offered renames a finished file into place, so a reader meets the old text
// or the new one.
std::optional<Offered> read_offered(const fs::path& home) {
    auto text = platform::read_file(releases_folder(home) / "offered.json");
    if (!text) return std::nullopt;
    auto offered = json::read<Offered>(*text);
    if (!offered) return std::nullopt;
    return std::move(*offered);
}

// The two halves measure against different things: a store release against the version now
// running, a client release against the newest client in the folder. The notes are warnings only;
// a release with a note is still offered.
FeedOffer releases_offered(const std::vector<Release>& archive, const std::vector<Release>& folder,
                           std::string_view own, const std::vector<std::optional<std::string>>& versions) {
    FeedOffer offer;
    if (const Release* s = newest_release_of_kind(archive, ProductKind::store)) {
        // The second test keeps a release that is already in the folder but not yet installed from
        // being offered again at each look.
        if (is_newer_version(s->version, own) && !release_by_file(folder, s->file)) {
            offer.store = *s;
            if (!s->oldest_client.empty() && !versions.empty()) {
                // The note has to open with "Ostrel Store" and the version, because look_at_feed
                // picks it out by that beginning through offer_notes_text. With different opening
                // words it would drop out of the notification.
                if (auto n = computers_turned_away(s->oldest_client, versions); n > 0) {
                    offer.notes.push_back(fmt::format(
                        "Ostrel Store {} serves Ostrel {} and newer, and would turn away {} computer{} on this store "
                        "running something older - update them first",
                        s->version, s->oldest_client, n, plural(n)));
                }
            }
        }
    }
    if (const Release* c = newest_release_of_kind(archive, ProductKind::client)) {
        const Release* f = newest_release_of_kind(folder, ProductKind::client);
        // With no client in the folder, whatever the archive has counts as newer.
        bool newer = f ? is_newer_version(c->version, f->version) : true;
        if (newer && !release_by_file(folder, c->file)) {
            offer.client = *c;
            // Example: a client whose oldest_store is 3.1.0 on a store running 3.0.0 gets the
            // note; on 3.1.0 it does not. The opening "Ostrel" and version are matched later, as
            // with the store's note.
            if (!c->oldest_store.empty() && is_newer_version(c->oldest_store, own)) {
                offer.notes.push_back(fmt::format(
                    "Ostrel {} needs a store of {} or newer, and this store is {} - update the store first", c->version,
                    c->oldest_store, own));
            }
        }
    }
    return offer;
}

// The folder must be the listing the offer was worked out from, or the version named here would
// not be the one compared. Two offers give, for example, "Ostrel Store 3.1.0 is newer than this
// store (3.0.0); Ostrel 2.1.0 is newer than the 2.0.0 in the releases folder".
std::string feed_look_summary(const FeedOffer& offer, std::string_view own, const std::vector<Release>& folder) {
    const Release* f = newest_release_of_kind(folder, ProductKind::client);
    std::vector<std::string> pieces;
    if (offer.store) pieces.push_back(fmt::format("Ostrel Store {} is newer than this store ({})", offer.store->version, own));
    if (offer.client) {
        pieces.push_back(f ? fmt::format("Ostrel {} is newer than the {} in the releases folder", offer.client->version,
                                         f->version)
                           : fmt::format("Ostrel {} is there, and the releases folder holds no Ostrel at all",
                                         offer.client->version));
    }
    if (!pieces.empty()) {
        std::string out;
        // The separator goes in front of each piece but the first, so a single offer has none.
        for (const auto& p : pieces) out += (out.empty() ? "" : "; ") + p;
        return out;
    }
    return fmt::format("nothing newer than what is here: this store is {}{}", own,
                       f ? fmt::format(", Ostrel {} in the folder", f->version) : std::string());
}

// Adds to the caller's summary and only ever sets `problem`, never clears it, so a failed store
// take still counts after a client take that succeeds. When nothing is to be taken, both are left
// untouched.
TakeOutcome take_offered_release(const Release& release, text::UpdatePolicy policy, std::string_view feed,
                                 const fs::path& home, std::string& summary, bool& problem, const WebTrust& trust) {
    // A digest read over plain HTTP proves nothing: the operator takes such a file by hand.
    if (policy == text::UpdatePolicy::notify || is_plain_http(feed)) return TakeOutcome{TakeOutcome::NotTaken, {}};
    auto taken = take_release(feed, release, home, trust);
    if (taken) {
        summary += fmt::format("; took {} into the releases folder", release.file);
        // The kind only tells the caller that the policy was apply; nothing is installed here.
        return TakeOutcome{policy == text::UpdatePolicy::apply ? TakeOutcome::TakenToApply : TakeOutcome::Taken, {}};
    }
    log()->warn("{} could not be taken from the archive: {}", release.file, taken.error());
    summary += fmt::format("; could not take {}: {}", release.file, taken.error());
    problem = true;
    return TakeOutcome{TakeOutcome::Failed, taken.error()};
}

// `closing` is a clause without a capital or full stop, since it is set after "and" or before
// "sooner". A failure uses neither it nor the file and address.
std::string take_release_outcome_text(const TakeOutcome& outcome, std::string_view file, std::string_view folder_address,
                                      std::string_view closing) {
    switch (outcome.kind) {
        case TakeOutcome::NotTaken:
            return fmt::format(
                "Nothing is taken by itself: download {} on the Maintenance page, or put it there from {} yourself, and "
                "{}.",
                file, folder_address, closing);
        case TakeOutcome::Taken:
            return fmt::format("It has been taken into the releases folder, and {}.", closing);
        case TakeOutcome::TakenToApply:
            return fmt::format(
                "It has been taken into the releases folder, and the store puts it in place by itself at the hour set, "
                "unless it would turn computers away; {} sooner.",
                closing);
        // The promised hour rests on take_offered_release having set `problem`: the chore note
        // then carries it, and feed_look_due waits kTroubledLookWait.
        case TakeOutcome::Failed:
            return fmt::format(
                "Taking it into the releases folder failed - {} - and is tried again in an hour; or download it on the "
                "Maintenance page.",
                outcome.error);
    }
    // Reached only by a kind outside the enumeration.
    return {};
}

// Notes must come without a closing full stop, which is added here. The two leading spaces set the
// result off from the sentence before it, and an empty result leaves no stray gap.
std::string offer_notes_text(const std::vector<std::string>& notes, std::string_view name) {
    std::string kept;
    for (const auto& n : notes) {
        if (!std::string_view(n).starts_with(name)) continue;
        kept += (kept.empty() ? "" : ".  ") + n;
    }
    if (kept.empty()) return {};
    return "  " + kept + ".";
}

bool feed_look_due(const fs::path& folder, std::uint64_t now) {
    auto note = read_chore_note(folder, "feed");
    if (!note) return true;
    // A note dated in the future, after the clock was set back, counts as just made; the unsigned
    // subtraction would otherwise wrap to a huge number and make a look due at once. With a
    // troubled note at 1000, a look is due from 4600; with a good one, from 87400.
    std::uint64_t elapsed = note->when > now ? 0 : now - note->when;
    return note->problem ? elapsed >= kTroubledLookWait : elapsed >= kGoodLookWait;
}

// Fetches the manifest, writes down what it offers, compares it with the folder, takes what the
// policies allow, notifies, and leaves the chore note last. Only an unreadable manifest ends the
// look early; failing to write offered.json or to list the folder is logged and the look goes on.
// A blank feed returns before any chore note is made.
std::string look_at_feed(const LookInputs& in) {
    if (!in.feed || text::trim(*in.feed).empty()) return "this store never looks at the archive: the feed is blank";
    const std::string& feed = *in.feed;
    const auto started = std::chrono::steady_clock::now();
    // Measured on the steady clock, so a change of the system time during the look does not
    // distort it; part seconds are dropped.
    auto took = [&] {
        return static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count());
    };
    auto manifest = fetch_catalog(feed, in.trust);
    if (!manifest) {
        log()->warn("the archive could not be read: {}", manifest.error());
        // Marked as a problem, so the next look comes after an hour and not a day.
        note_chore_done_now(in.notes_folder, "feed", manifest.error(), took(), true);
        return manifest.error();
    }
    // Holds everything the manifest lists, not only what turns out to be newer.
    Offered offered{feed, unix_now(), manifest->releases};
    if (auto w = write_offered(in.home, offered); !w)
        log()->warn("what the archive offers could not be written down: {}", w.error());
    std::vector<Release> folder;
    if (auto listed = read_releases(in.home); listed) {
        folder = std::move(*listed);
    } else {
        log()->warn("the releases folder could not be read: {}", listed.error());
    }
    const auto versions = current_client_versions(in.registry);
    const std::string own(kStoreVersion);
    // The listing predates any take below, so the offer, the summary and the notifications all
    // speak of the folder as this look found it.
    FeedOffer offer = releases_offered(manifest->releases, folder, own, versions);
    std::string summary = feed_look_summary(offer, own, folder);
    // Logged before the takes, so this line lacks what they add to the summary.
    log()->info("looked at the archive: {}", summary);

    bool problem = false;
    // Each is filled exactly when its offer is present, which is what lets the notifications below
    // dereference it under the same test.
    std::optional<TakeOutcome> store_taken, client_taken;
    if (offer.store) store_taken = take_offered_release(*offer.store, in.store, feed, in.home, summary, problem, in.trust);
    if (offer.client)
        client_taken = take_offered_release(*offer.client, in.clients, feed, in.home, summary, problem, in.trust);

    const std::string folder_address = feed_folder_url(feed);
    // Brings its own commas on both sides, so the sentence reads properly with or without a
    // publication date.
    auto published = [](const Release& r) {
        return r.published.empty() ? std::string() : fmt::format(", published {},", r.published);
    };
    if (offer.store) {
        const Release& s = *offer.store;
        // Serves both as the opening of the message and as the prefix that selects this release's
        // notes, so it must match the wording in releases_offered.
        std::string name = "Ostrel Store " + s.version;
        notify::notify(notify::NotifyEvent::release_available, s.file,
                       fmt::format("{}{} is at the archive, and this store is {}.  {}{}", name, published(s), own,
                                   take_release_outcome_text(*store_taken, s.file, folder_address,
                                                             "the Updates page offers to update the store to it"),
                                   offer_notes_text(offer.notes, name)));
    }
    if (offer.client) {
        const Release& c = *offer.client;
        // Looked up in the listing made before the take, so it names the version the new client
        // was compared with, not the file just taken.
        const Release* f = newest_release_of_kind(folder, ProductKind::client);
        std::string name = "Ostrel " + c.version;
        std::string in_folder = f ? fmt::format(", and the newest in the releases folder is {}", f->version)
                                  : std::string(", and the releases folder holds no Ostrel");
        notify::notify(notify::NotifyEvent::release_available, c.file,
                       fmt::format("{}{} is at the archive{}.  {}{}", name, published(c), in_folder,
                                   take_release_outcome_text(*client_taken, c.file, folder_address,
                                                             "the Computers page offers it to every computer that is "
                                                             "behind"),
                                   offer_notes_text(offer.notes, name)));
    }
    // Comes last so that the summary and the problem mark include both takes; the mark decides
    // whether the next look waits an hour or a day.
    note_chore_done_now(in.notes_folder, "feed", summary, took(), problem);
    return summary;
}

// The registry is passed on as a bare pointer, so it must outlive the looks made with these
// inputs. `trust` keeps its default value.
LookInputs look_inputs(const config::ServeSettings& settings, Registry* registry, const fs::path& notes_folder) {
    LookInputs in;
    in.feed = settings.feed;
    in.store = settings.update_store;
    in.clients = settings.update_clients;
    in.home = config::home_folder(settings);
    in.registry = registry;
    in.notes_folder = notes_folder;
    return in;
}

}  // namespace ostrel::feed
