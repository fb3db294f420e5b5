#pragma once
// A value behind a mutex named by its role ("db lock", "key lock", ...), reachable only
// while the mutex is held. A lock that cannot be taken is a fatal fault naming the lock.

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

namespace ostrel {

template <class T>
class Guarded {
public:
    class Access {
    public:
        Access(std::unique_lock<std::mutex> lock, T& value) : lock_(std::move(lock)), value_(&value) {}
        T& operator*() const { return *value_; }
        T* operator->() const { return value_; }

    private:
        std::unique_lock<std::mutex> lock_;
        T* value_;
    };

    template <class... Args>
    explicit Guarded(const char* name, Args&&... args) : name_(name), value_(std::forward<Args>(args)...) {}
    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

    [[nodiscard]] Access lock() {
        try {
            return Access(std::unique_lock<std::mutex>(mutex_), value_);
        } catch (const std::system_error& e) {
            std::fprintf(stderr, "fatal: the %s could not be taken: %s\n", name_, e.what());
            std::abort();
        }
    }
    // The value when its mutex is free right now; none when another holds it.
    [[nodiscard]] std::optional<Access> try_lock() {
        std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
        if (!lock.owns_lock()) return std::nullopt;
        return Access(std::move(lock), value_);
    }
    [[nodiscard]] const char* name() const { return name_; }

private:
    const char* name_;
    std::mutex mutex_;
    T value_;
};

}  // namespace ostrel
