#pragma once
// The one general error of the program: a message and the chain of causes under it.
// Each layer adds a short context ("reading {path}") as the error travels up; main prints
// the whole chain. Typed errors (StoreError, PackError, ...) live where callers act on the kind.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

namespace ostrel {

class Error {
public:
    Error() = default;
    explicit Error(std::string message) : chain_{std::move(message)} {}

    // The outermost message.
    [[nodiscard]] const std::string& message() const { return chain_.front(); }
    // The causes under the outermost message, nearest first.
    [[nodiscard]] std::vector<std::string> causes() const {
        return {chain_.begin() + 1, chain_.end()};
    }
    // Every message, outermost first.
    [[nodiscard]] const std::vector<std::string>& chain() const { return chain_; }

    // Puts a new outermost message over this one, which becomes its cause.
    Error& context(std::string outer) & {
        chain_.insert(chain_.begin(), std::move(outer));
        return *this;
    }
    Error&& context(std::string outer) && { return std::move(context(std::move(outer))); }

    // Adds a cause below the innermost one.
    Error& caused_by(std::string inner) & {
        chain_.push_back(std::move(inner));
        return *this;
    }

    // The form main prints after "Error: ": the message; then, with causes, a blank line,
    // "Caused by:" and the causes, one indented by four spaces, several numbered
    // ("    0: cause\n    1: cause"); a cause's further lines line up with its first.
    [[nodiscard]] std::string display() const;

    // Every message on one line, outermost first, joined by ": "; empty ones are left out.
    [[nodiscard]] std::string joined() const;

private:
    std::vector<std::string> chain_{std::string{}};
};

template <class T>
using Result = tl::expected<T, Error>;

// A value, or the words saying why there is none. For a module with no error type of its own
// whose callers only show the text (a page, a letter, a command's answer) and never act on
// the kind; where a caller acts on the kind, give it a typed error, and where layers add
// context on the way up, use Result.
template <class T>
using Worded = tl::expected<T, std::string>;

inline tl::unexpected<Error> fail(std::string message) {
    return tl::unexpected<Error>(Error(std::move(message)));
}

// Wraps a failed result's error with a context; passes a success through.
template <class T>
Result<T> with_context(Result<T> r, std::string outer) {
    if (!r) r.error().context(std::move(outer));
    return r;
}

}  // namespace ostrel
