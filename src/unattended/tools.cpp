/*
 * Reads and writes whole text files, telling failure by an empty result or an error.
 */
#include "platform/files.h"
#include "text/unicode.h"
#include "unattended/unattended.h"

namespace ostrel::unattended {

std::optional<std::string> read_trimmed_text(const fs::path& path) {
    auto text = platform::read_file(path);
    // Text that is not valid UTF-8 gives none, just like an unreadable file.
    if (!text || !text::is_valid_utf8(*text)) return std::nullopt;
    std::string_view t = text::trim(*text);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

Result<void> write_text(const fs::path& path, std::string_view text) {
    auto file = platform::File::create_truncate(path);
    if (!file) return fail(file.error().message());
    if (auto w = file->write_all(text); !w) return fail(w.error().message());
    // A write can fail as late as closing, when the old text is already gone.
    if (auto c = file->close(); !c) return fail(c.error().message());
    return {};
}

}  // namespace ostrel::unattended
