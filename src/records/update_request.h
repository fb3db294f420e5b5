#pragma once
// A store update the store asks of its updater, which runs with rights the store has not got
// (under systemd a unit of root's, started when the request file appears). The store writes
// the request; the updater reads it as outside input: only the exact text the store writes is
// taken, naming either a release file of the releases folder or the version of a program kept
// beside the running one, and nothing in it becomes a path or a command until the updater has
// checked it against what it finds itself.

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "json/json.h"

namespace ostrel {

struct UpdateRequest {
    std::string release;  // a store release's file name in the releases folder
    std::string back_to;  // or the version of a kept copy to go back to
    bool operator==(const UpdateRequest&) const = default;
};

constexpr auto json_record(json::Tag<UpdateRequest>) {
    using namespace ostrel::json;
    return record("UpdateRequest", defaulted("release", &UpdateRequest::release),
                  defaulted("back_to", &UpdateRequest::back_to));
}

// The file's name in the updater's request folder.
inline constexpr std::string_view kUpdateRequestName = "request.json";
// No request the store writes is longer.
inline constexpr std::size_t kUpdateRequestMost = 1024;

// The request as the store writes it.
[[nodiscard]] std::string update_request_text(const UpdateRequest& request);
// The request, when `text` is exactly what update_request_text writes for one that names one
// thing: a release file name of letters, digits, ".", "-", "_" and "+" (not beginning with a
// dot, at most 128 bytes), or a version of numbers and dots.
[[nodiscard]] Worded<UpdateRequest> read_update_request(std::string_view text);

}  // namespace ostrel
