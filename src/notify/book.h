#pragma once
// The book of what was said when: when each thing was last told, and which addresses have been
// failing. One per process, in memory behind the "book lock", loaded at first use from
// mail-held.json in the root and written back whole after every change.
//
// Invariants:
// 1. mail-held.json is only ever replaced whole, through mail-held.json.part and a rename.
// 2. A book on disk that cannot be read is never read as empty and never written over: it is
//    reported, moved aside as mail-held.json.unreadable (kept for a person to look at), and
//    holding starts afresh. When it cannot even be moved aside, nothing is written this run.
// 3. Every operation is one critical section under the "book lock", the file write included.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "records/chore.h"

namespace ostrel::notify {

namespace fs = std::filesystem;

// The kept book in a root: an empty one when there is no file; an error when the file cannot
// be read or is not a book.
[[nodiscard]] Result<Book> load_mail_held(const fs::path& root);
// Writes the book over mail-held.json in the root, through a .part file.
[[nodiscard]] Result<void> save_mail_held(const fs::path& root, const Book& book);

class HeldBook {
public:
    // `root`: where mail-held.json is kept; none keeps the book in memory only.
    explicit HeldBook(std::optional<fs::path> root, const Clock& clock = SystemClock::instance());

    struct Held {
        bool held = false;
        std::uint64_t since = 0;  // seconds since the key was told
    };
    struct Failing {
        bool failing = false;
        std::uint32_t count = 0;  // failures in a row
        std::uint64_t since = 0;  // seconds since the last one
    };

    [[nodiscard]] Held held(std::string_view key, std::uint64_t interval);
    void mark_told(std::string_view key);
    void forget(std::string_view key);
    [[nodiscard]] Failing address_failing(std::string_view address);
    void note_delivery(std::string_view address, bool succeeded);

    // Why the kept book could not be read at first use, or none.
    [[nodiscard]] std::optional<std::string> problem();
    // A copy of the book as it stands.
    [[nodiscard]] Book contents();

private:
    void load_locked();
    void save_locked();
    std::uint64_t now() const;

    std::optional<fs::path> root_;
    const Clock& clock_;
    std::mutex book_lock_;
    bool loaded_ = false;
    bool may_write_ = true;
    Book book_;
    std::optional<std::string> problem_;
};

// The process-wide book, made at its first use and kept in the notifier's root (memory only
// without one).
[[nodiscard]] HeldBook& process_book();
namespace detail {
// The process-wide book, made now with this root when it does not exist yet.
[[nodiscard]] HeldBook& process_book_in(std::optional<fs::path> root);
}  // namespace detail

[[nodiscard]] HeldBook::Held book_held(std::string_view key, std::uint64_t interval);
void book_mark_told(std::string_view key);
void book_forget(std::string_view key);
[[nodiscard]] HeldBook::Failing address_failing(std::string_view address);
void note_delivery(std::string_view address, bool succeeded);

}  // namespace ostrel::notify
