/*
 * Carries out the three account commands that delete. Each opens the root and the registry, turns
 * the typed account name into a folder name, makes its checks, calls the matching removal function
 * and prints what went. The folder name serves for paths and registry lookups, the typed name for
 * messages. The two commands that remove backups ask first unless told yes, and end in
 * drop_if_empty, which may take the account's folder too. Warnings go to the console's err,
 * reports to its out.
 */
#include "collect/removal_commands.h"

#include <fmt/format.h>

#include "accounts/folder.h"
#include "accounts/listing.h"
#include "collect/removal.h"
#include "describe/describe.h"
#include "registry/registry.h"
#include "store/root.h"
#include "text/plural.h"

namespace ostrel::collect {

namespace fs = std::filesystem;

namespace {

using text::plural;

// These turn a store's error or a plain sentence into the command's Error, so either can be
// returned from a function that answers a Result.
tl::unexpected<Error> failed(const StoreError& e) { return tl::unexpected(e.to_error()); }
tl::unexpected<Error> failed(const std::string& why) { return tl::unexpected(Error(why)); }

// Owns both stores for the length of one command. Members are destroyed in reverse order, so the
// chunk store goes before the registry.
struct Opened {
    std::unique_ptr<Registry> registry;
    ChunkStore chunks;
};

// A root this store made that lost its marker (its disk not mounted) is refused before
// anything is removed from it, as the serve run refuses it.
Result<Opened> open_both(const fs::path& root, const MadeRoots& record) {
    // Opened first, so a refused root returns before its registry is opened.
    auto chunks = open_root_for_command(root, record);
    if (!chunks) return tl::unexpected(chunks.error());
    auto registry = open_registry_for_root(root);
    if (!registry) return failed(registry.error());
    return Opened{std::move(*registry), std::move(*chunks)};
}

// Whether the credentials file still lists an account filed under the folder.
Result<bool> still_listed(const fs::path& accounts_file, const std::string& folder) {
    // A list that cannot be read is an error and not a false: false would let the callers go on to
    // remove the folder of an account that may still have a credential.
    auto listed = accounts::list_accounts(accounts_file);
    if (!listed) return tl::unexpected(listed.error());
    for (const auto& a : *listed) {
        if (a.id == folder) return true;
    }
    return false;
}

// After a removal: the account's folder goes too when nothing of the account is left.
Result<void> drop_if_empty(const fs::path& accounts_file, const fs::path& root, Opened& o, const std::string& folder,
                           const std::string& typed, std::ostream& out) {
    auto listed = still_listed(accounts_file, folder);
    if (!listed) return tl::unexpected(listed.error());
    // A listed account makes this answer false, so its folder stays even when its last computer
    // and archive are gone.
    auto dropped = drop_account_dir_if_empty(o.chunks, root, *o.registry, folder, *listed);
    if (!dropped) return failed(dropped.error());
    if (*dropped) out << fmt::format("Nothing of {} was left, so its directory went too.\n", typed);
    return {};
}

// Checks and asks here, then calls remove_computer_archives, which reads the rows again and
// repeats the check. A change made while the question waits for its answer is therefore judged by
// that second reading.
Result<void> remove_computer(const fs::path& accounts_file, const fs::path& root, const MadeRoots& record,
                             const manage::RemoveComputer& c, manage::Console console) {
    auto o = open_both(root, record);
    if (!o) return tl::unexpected(o.error());
    std::string folder = accounts::account_folder_name(c.name);
    auto rows = o->registry->account_devices(folder);
    if (!rows) return failed(rows.error());
    auto device = manage::find_device_row(*rows, c.computer, c.name);
    if (!device) return tl::unexpected(device.error());
    // The same test as in remove_computer_archives, made here so that a current computer is
    // refused before the operator is asked to type anything.
    if (!device->superseded_by && !device->revoked_at) {
        return failed(fmt::format(
            "{} is still current.  Sign it out first, and remove it once its backups have really stopped.",
            device->label));
    }
    // Serves the count in the warning, but is read even when yes is given, so a registry that
    // cannot answer stops the command before anything is removed.
    auto owned = o->registry->owned_sets(folder, device->device_id);
    if (!owned) return failed(owned.error());
    if (!c.yes) {
        std::size_t n = owned->size();
        console.err << fmt::format(
            "This removes {} ({}) from {}, the computers it took over from, and the {} archive{} it still owns - "
            "every backup in them.  Nothing brings them back.\n",
            device->label, device_standing_text(*device), c.name, n, plural(n));
        auto typed = manage::confirm_typed(console, fmt::format("Type the computer's name, {}, to go on: ", device->label));
        if (!typed) return tl::unexpected(typed.error());
        // The answer has to equal the label, upper and lower case included; anything else ends the
        // command with an error and nothing removed.
        if (*typed != device->label) return failed(std::string("not removed: that is not its name"));
    }
    auto removed = remove_computer_archives(o->chunks, root, *o->registry, folder, device->device_id, c.name);
    if (!removed) return failed(removed.error());
    // Covers the whole chain, while the count in the warning was for this device alone: with
    // folders for 2 archives of its own and 1 of a computer it took over from, this says 3.
    const RemovalSummary& s = removed->summary;
    // Sizes: the one decimal size_words, not a 1024-based wording, as plans are typed in powers of 1000.
    console.out << fmt::format("Removed {} and {} archive{} holding {} run{}, about {}.  The space is freed by the "
                               "next collection.\n",
                               removed->computer.label, s.archives_removed, plural(s.archives_removed),
                               s.runs_removed, plural(s.runs_removed),
                               describe::size_words(static_cast<std::int64_t>(s.about_bytes)));
    // Runs after the report is printed, so if it fails the operator has already read what was
    // removed.
    return drop_if_empty(accounts_file, root, *o, folder, c.name, console.out);
}

// Whether the archive exists is tested in remove_archive, so without yes the question comes before
// that refusal.
Result<void> remove_one_archive(const fs::path& accounts_file, const fs::path& root, const MadeRoots& record,
                                const manage::RemoveArchive& c, manage::Console console) {
    auto o = open_both(root, record);
    if (!o) return tl::unexpected(o.error());
    std::string folder = accounts::account_folder_name(c.name);
    if (!c.yes) {
        console.err << fmt::format("This removes the archive {} from {} - every backup in it.  Nothing brings it "
                                   "back.\n",
                                   c.archive, c.name);
        auto typed = manage::confirm_typed(console, "Type remove to go on: ");
        if (!typed) return tl::unexpected(typed.error());
        // Compared as it stands, so "Remove" with a capital is refused too.
        if (*typed != "remove") return failed(std::string("not removed"));
    }
    auto removed = remove_archive(o->chunks, root, *o->registry, folder, c.archive);
    if (!removed) return failed(removed.error());
    console.out << fmt::format("Removed {}: {} run{}, about {}.  The space is freed by the next collection.\n",
                               c.archive, removed->runs_removed, plural(removed->runs_removed),
                               describe::size_words(static_cast<std::int64_t>(removed->about_bytes)));
    // Removing an archive leaves the computers' rows alone, so the folder goes only when the
    // account has no computer on record either.
    return drop_if_empty(accounts_file, root, *o, folder, c.name, console.out);
}

// Asks nothing, as let_go_account refuses while a computer or an archive is left.
Result<void> let_go(const fs::path& accounts_file, const fs::path& root, const MadeRoots& record, const manage::LetGo& c,
                    manage::Console console) {
    auto o = open_both(root, record);
    if (!o) return tl::unexpected(o.error());
    std::string folder = accounts::account_folder_name(c.name);
    auto listed = still_listed(accounts_file, folder);
    if (!listed) return tl::unexpected(listed.error());
    // let_go_account does not look at credentials, so this test has to stay ahead of it.
    if (*listed) {
        return failed(fmt::format("{} still has a credential; \"accounts remove\" takes that away first.", c.name));
    }
    auto bytes = let_go_account(o->chunks, root, *o->registry, folder);
    if (!bytes) return failed(bytes.error());
    // The figure is 0 when the account could not be counted; the folder went all the same.
    console.out << fmt::format("Let go of {}: its directory, with about {} of chunks nothing referenced.\n", c.name,
                               describe::size_words(static_cast<std::int64_t>(*bytes)));
    return {};
}

}  // namespace

// An empty optional means the command is none of these three. A removal that failed is a filled
// optional holding the error, so a caller has to test the two apart.
std::optional<Result<void>> run_removal_command(const fs::path& accounts_file, const fs::path& root,
                                                const MadeRoots& record, const manage::AccountsCommand& command,
                                                manage::Console console) {
    if (const auto* c = std::get_if<manage::RemoveComputer>(&command)) {
        return remove_computer(accounts_file, root, record, *c, console);
    }
    if (const auto* c = std::get_if<manage::RemoveArchive>(&command)) {
        return remove_one_archive(accounts_file, root, record, *c, console);
    }
    if (const auto* c = std::get_if<manage::LetGo>(&command)) return let_go(accounts_file, root, record, *c, console);
    return std::nullopt;
}

}  // namespace ostrel::collect
