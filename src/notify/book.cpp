/*
 * Remembers when a key was last told and how many deliveries in a row have failed for an address,
 * so that repeats can be held and failing addresses rested. The public methods of HeldBook take
 * the lock, load the book if that has not been done, and work on the copy in memory; those that
 * change it write the whole book out before letting go. The free functions at the end pass their
 * calls to one process-wide book, whose root is fixed by whichever call makes it first.
 */
#include "notify/book.h"

#include <system_error>

#include "base/log.h"
#include "json/json.h"
#include "notify/notifier.h"
#include "platform/files.h"
#include "text/unicode.h"

namespace ostrel::notify {

namespace {

constexpr std::string_view kFileName = "mail-held.json";
// Three failures in a row rest an address until a day after the latest failure.
constexpr std::uint32_t kFailuresToRest = 3;
constexpr std::uint64_t kRestSeconds = 86'400;

// When the clock has been set back this gives 0, where a plain unsigned subtraction would wrap to
// a huge age and end a hold at once. With now 100 and then 160 the age is 0.
std::uint64_t elapsed(std::uint64_t now, std::uint64_t then) { return now > then ? now - then : 0; }

}  // namespace

Result<Book> load_mail_held(const fs::path& root) {
    fs::path path = root / kFileName;
    auto bytes = platform::read_file(path);
    if (!bytes) {
        // A missing file is a book not yet written. Other failures must stay errors, or the next
        // save would replace a book that merely could not be read.
        if (bytes.error() == std::errc::no_such_file_or_directory) return Book{};
        return fail("reading " + path.string() + ": " + bytes.error().message());
    }
    auto book = json::read<Book>(*bytes);
    if (!book) return fail("reading " + path.string() + ": " + book.error().text());
    return std::move(*book);
}

Result<void> save_mail_held(const fs::path& root, const Book& book) {
    fs::path path = root / kFileName;
    std::string text = json::write_pretty(book) + "\n";
    platform::WriteOptions options;
    options.temp_suffix = ".part";
    if (auto w = platform::write_file_atomic(path, text, options); !w) {
        return fail("writing " + path.string() + ": " + w.error().message());
    }
    return {};
}

HeldBook::HeldBook(std::optional<fs::path> root, const Clock& clock) : root_(std::move(root)), clock_(clock) {}

std::uint64_t HeldBook::now() const {
    std::int64_t t = clock_.seconds_since_1970();
    return t > 0 ? static_cast<std::uint64_t>(t) : 0;
}

void HeldBook::load_locked() {
    if (loaded_) return;
    // Set before the reading is tried, so a failure is dealt with and reported once and later
    // calls go on with the book in memory.
    loaded_ = true;
    if (!root_) return;
    auto book = load_mail_held(*root_);
    if (book) {
        book_ = std::move(*book);
        return;
    }
    fs::path path = *root_ / kFileName;
    fs::path aside = *root_ / "mail-held.json.unreadable";
    std::string why = book.error().display();
    if (auto moved = platform::rename_over(path, aside); moved) {
        problem_ = "what was said when could not be read, so repeats are held afresh; the old book is kept as " +
                   aside.string() + ": " + why;
    } else {
        // The unreadable file still has its name here, so the next save would replace it; this
        // makes save_locked return early.
        may_write_ = false;
        problem_ = "what was said when could not be read, and is left as it is; repeats are held in memory "
                   "until the store starts again: " + why;
    }
    log_target("ostrel_store::notify")->warn("{}", *problem_);
}

void HeldBook::save_locked() {
    if (!root_ || !may_write_) return;
    // A failed write is logged and not passed on. The book in memory stays right, and as saves
    // write all of it, the next one that succeeds also carries this change.
    if (auto saved = save_mail_held(*root_, book_); !saved) {
        log_target("ostrel_store::notify")->warn("could not write down what was said when: {}", saved.error().display());
    }
}

HeldBook::Held HeldBook::held(std::string_view key, std::uint64_t interval) {
    std::lock_guard lock(book_lock_);
    load_locked();
    auto it = book_.told.find(key);
    if (it == book_.told.end()) return {};
    std::uint64_t since = elapsed(now(), it->second);
    // The end of the interval is outside the hold: with 600, an age of 599 is held and 600 is not.
    return {since < interval, since};
}

void HeldBook::mark_told(std::string_view key) {
    std::lock_guard lock(book_lock_);
    load_locked();
    book_.told[std::string(key)] = now();
    save_locked();
}

void HeldBook::forget(std::string_view key) {
    std::lock_guard lock(book_lock_);
    load_locked();
    auto it = book_.told.find(key);
    // Nothing changes for an unknown key, so the file is not rewritten.
    if (it == book_.told.end()) return;
    book_.told.erase(it);
    save_locked();
}

HeldBook::Failing HeldBook::address_failing(std::string_view address) {
    std::lock_guard lock(book_lock_);
    load_locked();
    // Lowered here as in note_delivery, so spellings that differ only in ASCII case share one
    // count.
    auto it = book_.failing.find(text::ascii_lower(address));
    if (it == book_.failing.end()) return {};
    std::uint64_t since = elapsed(now(), it->second.at);
    // The count outlives the rest. After a third failure the address rests for 86,400 seconds,
    // then may be tried again; if that fails too the count is 4 and a new day's rest begins.
    return {it->second.count >= kFailuresToRest && since < kRestSeconds, it->second.count, since};
}

// One success removes the address's entry, so the count starts again from 1 at the next failure.
void HeldBook::note_delivery(std::string_view address, bool succeeded) {
    std::lock_guard lock(book_lock_);
    load_locked();
    std::string key = text::ascii_lower(address);
    auto it = book_.failing.find(key);
    if (succeeded) {
        if (it == book_.failing.end()) return;
        book_.failing.erase(it);
    } else {
        std::uint32_t count = it == book_.failing.end() ? 1 : it->second.count + 1;
        book_.failing[key] = ::ostrel::Failing{count, now()};
    }
    save_locked();
}

std::optional<std::string> HeldBook::problem() {
    std::lock_guard lock(book_lock_);
    load_locked();
    return problem_;
}

Book HeldBook::contents() {
    std::lock_guard lock(book_lock_);
    load_locked();
    return book_;
}

namespace {
std::mutex book_slot_lock;
HeldBook* the_book = nullptr;  // kept for the life of the process: the worker may use it at exit
}  // namespace

HeldBook& detail::process_book_in(std::optional<fs::path> root) {
    // The lock keeps two first callers from each making a book. The root counts only for the call
    // that makes it; later callers get the existing book whatever they pass.
    std::lock_guard lock(book_slot_lock);
    if (!the_book) the_book = new HeldBook(std::move(root));
    return *the_book;
}

// Before a notifier with a root is set this makes a book in memory only, and that book then stays
// for the whole process.
HeldBook& process_book() { return detail::process_book_in(notifier_root()); }

HeldBook::Held book_held(std::string_view key, std::uint64_t interval) { return process_book().held(key, interval); }
void book_mark_told(std::string_view key) { process_book().mark_told(key); }
void book_forget(std::string_view key) { process_book().forget(key); }
HeldBook::Failing address_failing(std::string_view address) { return process_book().address_failing(address); }
void note_delivery(std::string_view address, bool succeeded) { process_book().note_delivery(address, succeeded); }

}  // namespace ostrel::notify
