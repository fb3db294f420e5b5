/*
 * Signs in to the network share a path lies on, using a name and sealed password kept in a JSON
 * file, and words each failure for the operator. In sign_in_for_path, share_of_path finds the
 * share, match_share_name its kept entry, unseal_kept_password the password, and connect_share
 * makes the connection. The outcome is noted in, or cleared from, an in-memory map of troubles,
 * which can stop the next attempt before it reaches the server. That map and the settings folder
 * are process-wide, each under its own mutex. set_share_folder has to run first: without a folder
 * no sign-in is found or kept.
 */
#include "share/share.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "platform/files.h"
#include "platform/netshare.h"
#include "serve/serve.h"
#include "text/case.h"
#include "text/unicode.h"

namespace ostrel::share {

namespace {

auto log() { return log_target("ostrel_store::share"); }

// A clock set before 1970 gives 0; cast as it is, a negative count would wrap to a huge unsigned
// time.
std::uint64_t now_seconds(const Clock& clock) {
    auto s = clock.seconds_since_1970();
    return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && text::ascii_lower(text.substr(0, prefix.size())) == text::ascii_lower(prefix);
}

// Folds case with the same ascii_lower that makes the keys of trouble_map, so a share matches its
// kept entry and its trouble under the same spellings. Change both together.
bool same_share(std::string_view a, std::string_view b) { return text::ascii_lower(a) == text::ascii_lower(b); }

std::mutex g_trouble_lock;  // "trouble lock"
// Hands out a bare reference, so the caller must hold g_trouble_lock for as long as it uses the
// map or an iterator into it.
std::map<std::string, ShareTrouble>& trouble_map() {
    static std::map<std::string, ShareTrouble> map;
    return map;
}

// Nothing here holds this lock and g_trouble_lock at once, so the two have no order to keep.
std::mutex g_folder_lock;  // "share folder lock"
std::optional<fs::path> g_folder;

// Shapes the system's own text to follow "signing in to ... as ...: ". With code 71, "The request
// failed." loses its full stop and its capital and becomes "the request failed (Windows error
// 71)."
std::string explained_other(std::uint32_t code) {
    std::string text(text::trim(platform::share_system()->error_text(code)));
    while (!text.empty() && text.back() == '.') text.pop_back();
    // Trimmed again because taking off the full stops can bare a space that stood before them.
    text = std::string(text::trim(text));
    if (text.empty()) {
        text = "the sign-in failed";
    } else if (text[0] >= 'A' && text[0] <= 'Z') {
        text[0] = static_cast<char>(text[0] - 'A' + 'a');
    }
    return text + " (Windows error " + std::to_string(code) + ").";
}

// Answers -1 for anything that is not a hex digit, which unseal_kept_password takes as a sign that
// the entry is not a sealed password.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string to_hex_text(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    // The unsigned type matters: a byte from 0x80 up held in a signed char would shift to a
    // negative index into kDigits. Byte 0xAF gives 10 and 15, so "af".
    for (unsigned char c : bytes) {
        out += kDigits[c >> 4];
        out += kDigits[c & 15];
    }
    return out;
}

}  // namespace

std::optional<std::string> share_of_path(std::string_view path) {
    std::string text(path);
    // Done before the prefixes are looked at, so `//nas/backups/x` and `//?/unc/nas/backups/x`
    // take the same branches as their backslash forms and both give `\\nas\backups`.
    std::replace(text.begin(), text.end(), '/', '\\');
    std::string_view rest;
    if (text.size() >= 8 && starts_with_ignoring_case(text, "\\\\?\\UNC\\")) {
        // Drops the 8 characters of `\\?\UNC\`, leaving `nas\backups\x`, the same form the plain
        // branch reaches by dropping 2.
        rest = std::string_view(text).substr(8);
    } else if (text.size() >= 2 && text.starts_with("\\\\") && !text.starts_with("\\\\?\\") &&
               !text.starts_with("\\\\.\\")) {
        rest = std::string_view(text).substr(2);
    } else {
        // Drive paths, relative paths, and `\\?\` or `\\.\` paths other than the UNC form end here
        // as lying on no share.
        return std::nullopt;
    }
    auto cut = rest.find('\\');
    // A server alone, such as `\\nas`, names no share.
    if (cut == std::string_view::npos) return std::nullopt;
    std::string_view server = rest.substr(0, cut);
    std::string_view after = rest.substr(cut + 1);
    std::string_view name = after.substr(0, after.find('\\'));
    return "\\\\" + std::string(server) + "\\" + std::string(name);
}

std::optional<std::string> share_root_of_path(std::string_view path) {
    auto share = share_of_path(path);
    if (!share) return std::nullopt;
    return *share + "\\";
}

// Keeps the leading backslashes, so a share name can be added straight after it, as connect_share
// does with IPC$. For `\\nas\backups` the search starts at 2, finds the cut at 5 and gives
// `\\nas`; text with no later backslash comes back whole.
std::string server_of_share(std::string_view share) {
    std::size_t start = 0;
    while (start < share.size() && share[start] == '\\') ++start;
    auto cut = share.find('\\', start);
    if (cut == std::string_view::npos) return std::string(share);
    return std::string(share.substr(0, cut));
}

// A code listed here makes sign_in_for_path stop trying that sign-in until another is kept or the
// process restarts. Failures that can pass by themselves, such as 53 for a server that does not
// answer, therefore have to stay out.
bool is_lasting_error(std::uint32_t code) {
    static constexpr std::uint32_t kLasting[] = {86, 1326, 1327, 1328, 1329, 1330, 1331, 1385, 1907, 1909, 2202, 2242};
    return std::find(std::begin(kLasting), std::end(kLasting), code) != std::end(kLasting);
}

// Every sentence ends with a full stop and reads on from "signing in to ... as ...: ", because
// note_share_trouble puts that in front and sign_in_for_path may add another sentence behind. For
// `\\nas\backups`, server is `\\nas` and name is `backups`.
std::string explain_share_error(std::uint32_t code, std::string_view share, std::string_view user) {
    const std::string server = server_of_share(share);
    const std::string s(share);
    const std::string u(user);
    auto name_at = share.rfind('\\');
    const std::string name(name_at == std::string_view::npos ? share : share.substr(name_at + 1));
    const std::string n = std::to_string(code);
    switch (code) {
    case 5:
        return server + " knows " + u + ", but " + u + " has no rights to " + s +
               ".  Give that account rights to read and write there, on the server.";
    case 50:
        return "signing in to a share is not something the store does on this system: mount the share, and name "
               "where it is mounted.";
    // Many codes share this sentence, so the number is put in to tell them apart.
    case 51: case 53: case 59: case 64: case 121: case 1203: case 1222: case 1231: case 1232:
        return server + " cannot be found, or does not answer (Windows error " + n +
               ").  Is the name right, the server up, and file sharing reachable from this machine?";
    case 58:
        return server + " answered that it cannot do what was asked (Windows error 58).  That is what a server and "
               "this Windows say when they cannot agree on how to sign in: an older NAS that speaks only a version "
               "of file sharing Windows no longer does, or one that wants its traffic unsigned.";
    case 67:
        return server + " cannot be found, or has no share called " + name + ".";
    case 86: case 1326:
        return server + " refused the name " + u + " or its password.";
    // By way of connect_share this is reached only when the connection is still refused after its
    // own cancelling and retrying.
    case 1219:
        return "Windows already holds a connection to " + server +
               " under another name, and allows one name per server at a time.  Something else running as the "
               "store's account is using " +
               server + "; starting the store's service again lets go of what the store itself held.";
    case 1272:
        return "Windows on this machine will not sign in to " + server + " as a guest, which is what " + server +
               " offered.  The name and password have to be an account's of its own on the server.";
    case 1311:
        return "nothing could be found to check the name " + u +
               " with (Windows error 1311).  For an account in a domain, is the domain reachable?";
    case 1327: case 1328: case 1329: case 1385:
        return server + " knows " + u + " but will not let that account sign in this way, or from here, or at this "
               "hour (Windows error " + n + ").";
    case 1330: case 1907:
        return "the password of " + u + " on " + server + " has run out, or has to be changed before it can be used.";
    case 1331:
        return "the account " + u + " on " + server + " is switched off.";
    case 1909:
        return "the account " + u + " on " + server +
               " is locked out, after too many wrong passwords.  It has to be let in again on the server.";
    case 2202:
        return u + " is not a name " + server +
               " can make sense of.  Write it as the server knows it: ostrel, or NAS\\ostrel, or ostrel@example.org.";
    case 2242:
        return "the password of " + u + " on " + server + " has run out.";
    default:
        return explained_other(code);
    }
}

std::uint32_t add_share_connection(const std::string& share, const ShareSignIn& sign_in) {
    return platform::share_system()->add_connection(share, sign_in.user, sign_in.password);
}

std::uint32_t cancel_share_connection(const std::string& name, bool force) {
    return platform::share_system()->cancel_connection(name, force);
}

tl::expected<void, ShareFailure> connect_share(const std::string& share, const ShareSignIn& sign_in,
                                               const Pause& pause) {
    static constexpr std::uint32_t kOtherName = 1219;
    std::uint32_t answer = add_share_connection(share, sign_in);
    // Four attempts at most: one before the loop, then one at once, one after 2 s and one after 4
    // s. Any answer other than 1219, success or failure, ends the loop, so a refused password is
    // sent only once.
    for (int retry = 0; retry < 3 && answer == kOtherName; ++retry) {
        if (retry > 0) {
            std::chrono::seconds wait(retry * 2);
            if (pause) {
                pause(wait);
            } else {
                std::this_thread::sleep_for(wait);
            }
        }
        (void)cancel_share_connection(share, false);
        (void)cancel_share_connection(server_of_share(share) + "\\IPC$", false);
        answer = add_share_connection(share, sign_in);
    }
    if (answer == 0) return {};
    return tl::unexpected(ShareFailure{explain_share_error(answer, share, sign_in.user), answer});
}

// The key has to be the share in lower case, since share_trouble and clear_share_trouble lower the
// name they look for; under another spelling the trouble would never be found or cleared.
std::string note_share_trouble(const std::string& key, std::string_view share, std::string_view user,
                               std::string sealed, std::string sentence, bool lasting, const Clock& clock) {
    // Put together before the sentence is moved into the map below.
    std::string text = "signing in to " + std::string(share) + " as " + std::string(user) + ": " + sentence;
    std::lock_guard lock(g_trouble_lock);
    trouble_map()[key] = ShareTrouble{std::move(sentence), std::move(sealed), now_seconds(clock), lasting};
    return text;
}

std::optional<ShareTrouble> share_trouble(std::string_view share) {
    std::lock_guard lock(g_trouble_lock);
    auto at = trouble_map().find(text::ascii_lower(share));
    if (at == trouble_map().end()) return std::nullopt;
    // A copy, so the caller can read it after the lock is let go.
    return at->second;
}

void clear_share_trouble(std::string_view share) {
    std::lock_guard lock(g_trouble_lock);
    trouble_map().erase(text::ascii_lower(share));
}

// Without a pause function, the waits in connect_share are slept on the calling thread, up to 6 s
// in all while the answer stays 1219.
Worded<std::optional<std::string>> sign_in_for_path(const fs::path& path, const Pause& pause) {
    auto share = share_of_path(path);
    if (!share) return std::optional<std::string>();
    auto kept = match_share_name(read_kept_sign_ins(), *share);
    if (!kept) return std::optional<std::string>();
    const std::string key = text::ascii_lower(*share);
    {
        // Held for this look-up only. note_share_trouble and clear_share_trouble take the same
        // non-recursive mutex further down, and a slow server must not hold up others asking for a
        // trouble.
        std::lock_guard lock(g_trouble_lock);
        auto at = trouble_map().find(key);
        // The sealed text ties the trouble to the very sign-in that failed: once the kept entry
        // holds other sealed text, the old refusal no longer stands in the way.
        if (at != trouble_map().end() && at->second.lasting && at->second.sealed == kept->sealed) {
            return tl::unexpected("signing in to " + *share + " as " + kept->user + ": " + at->second.said +
                                  "  It is not tried again until a name and password are given afresh, so the "
                                  "account is not locked out.");
        }
    }
    auto unsealed = unseal_kept_password(*kept);
    if (!unsealed) {
        std::string sentence = "the password kept for it cannot be read on this machine (" + unsealed.error() +
                               ").  It is sealed for the machine it was given on; give it again on the Maintenance "
                               "page, under Moving the data.";
        // Noted as lasting, so later calls answer from the map and do not try to unseal the same
        // text again.
        return tl::unexpected(note_share_trouble(key, *share, kept->user, kept->sealed, std::move(sentence), true));
    }
    auto connected = connect_share(*share, *unsealed, pause);
    if (connected) {
        clear_share_trouble(*share);
        return std::optional<std::string>(*share + " as " + kept->user);
    }
    // A passing failure such as 53 is noted too, so share_trouble can show it, but the next call
    // still tries to connect; 1326 is lasting and blocks it.
    return tl::unexpected(note_share_trouble(key, *share, kept->user, kept->sealed, connected.error().sentence,
                                             is_lasting_error(connected.error().code)));
}

void set_share_folder(const std::optional<fs::path>& settings_file) {
    std::optional<fs::path> folder;
    // A bare file name has no parent path and so counts as no folder, the same as no settings
    // file.
    if (settings_file && settings_file->has_parent_path()) folder = settings_file->parent_path();
    std::lock_guard lock(g_folder_lock);
    g_folder = std::move(folder);
}

std::optional<fs::path> sign_ins_path() {
    std::lock_guard lock(g_folder_lock);
    if (!g_folder) return std::nullopt;
    return *g_folder / "share-sign-ins.json";
}

// No folder, a file that cannot be read and text that read_kept does not accept all give an empty
// list, not an error.
std::vector<Entry> read_kept_sign_ins() {
    auto path = sign_ins_path();
    if (!path) return {};
    auto bytes = platform::read_file(*path);
    if (!bytes) return {};
    auto kept = read_kept(*bytes);
    if (!kept) return {};
    return std::move(kept->shares);
}

Worded<void> write_kept_sign_ins(const std::vector<Entry>& entries) {
    auto path = sign_ins_path();
    if (!path) return tl::unexpected(std::string("this store has no settings file to keep a sign-in beside"));
    const std::string text = write_kept(Kept{entries});
    auto made = platform::make_folders(path->parent_path());
    // Only this store's account may read it: sealed or not, a password is kept in it.
    platform::WriteOptions options;
    options.temp_suffix = ".new";
    options.unique_temp = false;
    options.secret = true;
    // When the folder could not be made, its error takes the place of the write's, so both
    // failures leave through the one sentence below.
    auto written = made ? platform::write_file_atomic(*path, text, options) : tl::unexpected(made.error());
    if (!written) return tl::unexpected(path->string() + " could not be written: " + written.error().message());
    return {};
}

Worded<std::string> seal_password(std::string_view password) {
    return platform::share_system()->seal(password);
}

// Takes the raw sealed bytes, not the hex kept in an Entry; unseal_kept_password undoes the hex
// first.
Worded<std::string> unseal_password(std::string_view sealed) {
    return platform::share_system()->unseal(sealed);
}

Worded<void> keep_sign_in(const std::string& share, const ShareSignIn& sign_in, const Clock& clock) {
    // Sealed before anything is changed, so a failure here leaves the file and the noted trouble
    // as they were.
    auto sealed = seal_password(sign_in.password);
    if (!sealed) return tl::unexpected("the password could not be sealed for keeping: " + sealed.error());
    auto entries = read_kept_sign_ins();
    // Removes the share's earlier entry under any capitals, so that match_share_name, which takes
    // the first match, cannot find the old password.
    std::erase_if(entries, [&](const Entry& e) { return same_share(e.share, share); });
    entries.push_back(Entry{share, sign_in.user, to_hex_text(*sealed), now_seconds(clock)});
    auto written = write_kept_sign_ins(entries);
    if (!written) return written;
    // Only after the file is written: if the write fails, the old sign-in is still the kept one
    // and its trouble still holds.
    clear_share_trouble(share);
    return {};
}

// Answers with a copy, since callers pass the temporary list from read_kept_sign_ins, which is
// gone once the statement ends.
std::optional<Entry> match_share_name(const std::vector<Entry>& entries, std::string_view share) {
    for (const auto& e : entries)
        if (same_share(e.share, share)) return e;
    return std::nullopt;
}

std::optional<KeptShown> kept_sign_in(std::string_view share) {
    auto e = match_share_name(read_kept_sign_ins(), share);
    if (!e) return std::nullopt;
    return KeptShown{e->share, e->user, e->set};
}

Worded<ShareSignIn> unseal_kept_password(const Entry& entry) {
    static const std::string kNotSealed = "what is kept is not a sealed password";
    if (entry.sealed.size() % 2 != 0) return tl::unexpected(kNotSealed);
    std::string bytes;
    bytes.reserve(entry.sealed.size() / 2);
    for (std::size_t i = 0; i < entry.sealed.size(); i += 2) {
        int hi = hex_digit(entry.sealed[i]);
        int lo = hex_digit(entry.sealed[i + 1]);
        if (hi < 0 || lo < 0) return tl::unexpected(kNotSealed);
        // Two digits make one byte: "4f" is 4 * 16 + 15 = 79.
        bytes += static_cast<char>(hi * 16 + lo);
    }
    auto password = unseal_password(bytes);
    if (!password) return tl::unexpected(password.error());
    if (!text::is_valid_utf8(*password)) return tl::unexpected(kNotSealed);
    return ShareSignIn{entry.user, std::move(*password)};
}

// None means nothing is kept for the share; an error inside means an entry is kept but its
// password cannot be had.
std::optional<Worded<ShareSignIn>> kept_sign_in_unsealed(std::string_view share) {
    auto e = match_share_name(read_kept_sign_ins(), share);
    if (!e) return std::nullopt;
    return unseal_kept_password(*e);
}

// Paths that lie on no share add nothing to the list, so with only local paths in use every kept
// sign-in is dropped. With `//NAS/a/store` in use, an entry for `\\nas\a` stays and one for
// `\\nas\b` goes.
void forget_unneeded_sign_ins(const std::vector<fs::path>& in_use) {
    std::vector<std::string> shares;
    for (const auto& p : in_use)
        if (auto s = share_of_path(p)) shares.push_back(*s);
    auto entries = read_kept_sign_ins();
    auto before = entries.size();
    std::erase_if(entries, [&](const Entry& e) {
        return std::none_of(shares.begin(), shares.end(), [&](const std::string& s) { return same_share(e.share, s); });
    });
    // The file is rewritten only when an entry was dropped.
    if (entries.size() == before) return;
    auto written = write_kept_sign_ins(entries);
    if (!written) log()->warn("a sign-in that is no longer needed could not be forgotten: {}", written.error());
}

namespace {

class RootSharePiece final : public serve::RootShare {
public:
    serve::ShareSignIn sign_in(const fs::path& root) override {
        auto signed_in = sign_in_for_path(root);
        if (!signed_in) return {serve::ShareSignIn::Kind::Problem, signed_in.error()};
        // The sign-in went without error but there was nothing to sign in to; the default value
        // says so. The first star opens the result, the second, below, the optional inside it.
        if (!*signed_in) return {};
        return {serve::ShareSignIn::Kind::SignedIn, **signed_in};
    }
    // Only reads what was last noted and never contacts the server, so it is quick to ask.
    std::optional<std::pair<std::string, std::string>> trouble(const fs::path& root) override {
        auto share = share_of_path(root);
        if (!share) return std::nullopt;
        auto t = share_trouble(*share);
        if (!t) return std::nullopt;
        return std::make_pair(*share, t->said);
    }
};

}  // namespace

// The object holds no state of its own: every piece made here sees the same troubles and kept
// sign-ins.
std::shared_ptr<serve::RootShare> root_share_piece() { return std::make_shared<RootSharePiece>(); }

}  // namespace ostrel::share
