/*
 * Reads and writes the JSON records of a move. The three readers share one template that turns a
 * reader's error into its text, while of the writers only the one for the move record can refuse.
 */
#include "records/move.h"

#include "text/unicode.h"

namespace ostrel {

namespace {

template <class T>
Worded<T> read_whole(std::string_view text) {
    auto r = json::read<T>(text);
    if (!r) return tl::unexpected(r.error().text());
    return std::move(*r);
}

}  // namespace

bool PathText::read(json::Reader& r, std::filesystem::path& p) {
    std::string s;
    if (!r.read_string(s)) return false;
    p = std::filesystem::path(std::move(s));
    return true;
}

// Passes the path's bytes on as they are and has no way to report a failure, so write_move_record
// checks them beforehand.
void PathText::write(json::Writer& w, const std::filesystem::path& p) { w.string(p.native()); }

Worded<Record> read_move_record(std::string_view text) { return read_whole<Record>(text); }
Worded<TargetMark> read_target_mark(std::string_view text) {
    return read_whole<TargetMark>(text);
}
Worded<Kept> read_kept(std::string_view text) { return read_whole<Kept>(text); }

Worded<std::string> write_move_record(const Record& record) {
    // A Linux path may hold any bytes but JSON text must be UTF-8; leftover is optional and looked
    // at only when set.
    bool text_paths = text::is_valid_utf8(record.from.native()) && text::is_valid_utf8(record.to.native()) &&
                      (!record.leftover || text::is_valid_utf8(record.leftover->path.native()));
    if (!text_paths) return tl::unexpected(std::string("path contains invalid UTF-8 characters"));
    return json::write_pretty(record);
}

std::string write_target_mark(const TargetMark& mark) { return json::write_pretty(mark); }
std::string write_kept(const Kept& kept) { return json::write_pretty(kept); }

}  // namespace ostrel
