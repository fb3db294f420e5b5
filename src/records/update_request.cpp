/*
 * Writes an update request and reads one back strictly. Reading bounds the length before it
 * parses, and looks at the names only once the text has proved to be in the written form.
 */
#include "records/update_request.h"

#include <algorithm>

#include "records/version.h"

namespace ostrel {

namespace {

bool release_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == '_' || c == '+';
}

}  // namespace

std::string update_request_text(const UpdateRequest& request) { return json::write_pretty(request); }

Worded<UpdateRequest> read_update_request(std::string_view text) {
    if (text.size() > kUpdateRequestMost) return tl::unexpected(std::string("the request is longer than any the store writes"));
    auto read = json::read<UpdateRequest>(text);
    if (!read) return tl::unexpected("the request is not one: " + read.error().text());
    const UpdateRequest& r = *read;
    // Writing the parsed request again refuses what the parser alone would take, such as other
    // spacing. Reader and writer must therefore agree on the layout to the byte.
    if (update_request_text(r) != text) return tl::unexpected(std::string("the request is not written as the store writes one"));
    // Equal emptiness means both are set or neither is.
    if (r.release.empty() == r.back_to.empty())
        return tl::unexpected(std::string("the request names neither a release nor a version to go back to, or both"));
    if (!r.release.empty()) {
        if (r.release.size() > 128 || r.release.front() == '.' ||
            !std::all_of(r.release.begin(), r.release.end(), release_name_char))
            return tl::unexpected("the request names no release file: " + r.release);
    } else if (r.back_to.size() > 32 || !std::all_of(r.back_to.begin(), r.back_to.end(), [](char c) {
                   return (c >= '0' && c <= '9') || c == '.';
               }) || !parse_version(r.back_to)) {
        return tl::unexpected("the request names no version: " + r.back_to);
    }
    return r;
}

}  // namespace ostrel
