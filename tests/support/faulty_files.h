#pragma once
// A file system for tests that fails the calls a test picks, and that can cut the power:
// every write not flushed is forgotten, as is every name made, changed or removed (a file, or
// an empty folder) in a folder not flushed since. Everything else goes to the real file
// system, io-thread check included. Tests including this link the platform module.
//
// While in use (FaultyFiles::Use) it sees every call of platform/files.h, and so every
// removal, listing and stat the program makes; only SQLite passes it by, and its writes count
// as flushed at once.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/file_system.h"

namespace ostrel::test {

class FaultyFiles final : public platform::FileSystem {
public:
    // Stat: stat, lstat and fstat. Chmod: chmod and setting the modified time.
    enum class Call { Open, Read, Write, Sync, Rename, Link, Unlink, Mkdir, Rmdir, Stat, List, Chmod };
    enum class Fault {
        Fails,      // the call fails with the error given
        Short,      // a read answers half of what was asked (a write: writes half, then fails)
    };

    // `holding` keeps what a rename replaced or an unlink removed until the folder is flushed,
    // so that a power cut can bring it back. It must lie on the file system of the files.
    explicit FaultyFiles(std::filesystem::path holding) : holding_(std::move(holding)) {
        std::filesystem::create_directories(holding_);
    }

    // Puts it in use for as long as the value lives.
    class Use {
    public:
        explicit Use(FaultyFiles& f) : before_(platform::use_file_system(&f)) {}
        ~Use() { platform::use_file_system(before_); }
        Use(const Use&) = delete;
        Use& operator=(const Use&) = delete;

    private:
        platform::FileSystem* before_;
    };

    // The `nth` call of that kind from now on (1 the next) meets the fault.
    void arm(Call call, int nth, Fault fault = Fault::Fails, int error = EIO) {
        std::lock_guard held(lock_);
        armed_ = Armed{call, counts_[call] + nth, fault, error};
        hit_ = false;
    }
    void disarm() {
        std::lock_guard held(lock_);
        armed_.reset();
        failing_opens_.reset();
    }
    // Every open of a path that ends with `end` fails with `error` until disarmed, as a flaky
    // disk or share answers ENOENT for files that are there.
    void fail_opens_ending(std::string end, int error) {
        std::lock_guard held(lock_);
        failing_opens_ = std::pair{std::move(end), error};
    }
    // Whether the armed fault was met.
    bool hit() {
        std::lock_guard held(lock_);
        return hit_;
    }
    int count(Call call) {
        std::lock_guard held(lock_);
        return counts_[call];
    }

    // The power goes: every call from now on fails with EIO (closing excepted), until
    // power_back(), which first forgets what was never flushed.
    void cut_power() {
        std::lock_guard held(lock_);
        dead_ = true;
    }
    // The power goes at the `nth` call of any kind from now on (1 the next): that call and
    // every later one fail, as if the process had stopped just before it.
    void cut_power_at(int nth) {
        std::lock_guard held(lock_);
        power_cut_at_ = all_calls_ + nth;
    }
    // Calls of any kind so far.
    int all_calls() {
        std::lock_guard held(lock_);
        return all_calls_;
    }
    void power_back() {
        std::lock_guard held(lock_);
        for (const auto& [path, f] : files_) {
            struct stat st {};
            if (::stat(path.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) > f.flushed)
                (void)::truncate(path.c_str(), static_cast<off_t>(f.flushed));
        }
        for (auto it = names_.rbegin(); it != names_.rend(); ++it) undo(*it);
        names_.clear();
        files_.clear();
        dead_ = false;
        power_cut_at_ = 0;
    }
    // The process stopped at the cut, not the power (a kill): what it did stays done, as the
    // system keeps it, and the calls work again for the next process.
    void process_back() {
        std::lock_guard held(lock_);
        names_.clear();
        files_.clear();
        dead_ = false;
        power_cut_at_ = 0;
    }
    // What power_back() would undo: names made, changed or removed in folders not flushed.
    std::size_t unflushed_names() {
        std::lock_guard held(lock_);
        return names_.size();
    }

    int open(const char* path, int flags, unsigned mode) override {
        std::lock_guard held(lock_);
        if (int e = meet(Call::Open)) return fail(e);
        if (failing_opens_ && std::string_view(path).ends_with(failing_opens_->first))
            return fail(failing_opens_->second);
        const bool writes = (flags & (O_WRONLY | O_RDWR)) != 0;
        struct stat before {};
        const bool existed = ::stat(path, &before) == 0;
        int fd = real().open(path, flags, mode);
        if (fd < 0) return fd;
        const std::string p = absolute(path);
        open_[fd] = p;
        if (writes && !S_ISDIR(before.st_mode)) {
            if (!existed) made(p, Name::Made);
            auto [at, fresh] = files_.try_emplace(p);
            if (fresh) at->second.flushed = existed && (flags & O_TRUNC) == 0 ? static_cast<std::uint64_t>(before.st_size) : 0;
            else if ((flags & O_TRUNC) != 0) at->second.flushed = 0;
        }
        return fd;
    }
    ssize_t read(int fd, void* out, std::size_t n) override {
        std::lock_guard held(lock_);
        if (int e = meet(Call::Read)) return e < 0 ? real().read(fd, out, half(n)) : fail(e);
        return real().read(fd, out, n);
    }
    ssize_t pread(int fd, void* out, std::size_t n, off_t offset) override {
        std::lock_guard held(lock_);
        if (int e = meet(Call::Read)) return e < 0 ? real().pread(fd, out, half(n), offset) : fail(e);
        return real().pread(fd, out, n, offset);
    }
    ssize_t write(int fd, const void* bytes, std::size_t n) override {
        std::lock_guard held(lock_);
        if (int e = meet(Call::Write)) {
            // A disk that fills part way: half the bytes land, then the error.
            if (e < 0) {
                (void)real().write(fd, bytes, half(n));
                e = armed_error_;
            }
            return fail(e);
        }
        return real().write(fd, bytes, n);
    }
    int fsync(int fd) override {
        std::lock_guard held(lock_);
        if (int e = meet(Call::Sync)) return fail(e);
        if (real().fsync(fd) != 0) return -1;
        auto it = open_.find(fd);
        if (it == open_.end()) return 0;
        struct stat st {};
        if (::fstat(fd, &st) != 0) return 0;
        if (S_ISDIR(st.st_mode)) {
            for (auto& n : names_) n.folders.erase(it->second);
            std::erase_if(names_, [](const Name& n) { return n.folders.empty(); });
        } else if (auto f = files_.find(it->second); f != files_.end()) {
            f->second.flushed = static_cast<std::uint64_t>(st.st_size);
        }
        return 0;
    }
    int close(int fd) override {
        std::lock_guard held(lock_);
        open_.erase(fd);
        return ::close(fd);
    }
    int rename(const char* from, const char* to) override { return renamed(from, to, false); }
    int rename_noreplace(const char* from, const char* to) override { return renamed(from, to, true); }
    int link(const char* from, const char* to) override {
        std::lock_guard held(lock_);
        if (int e = meet(Call::Link)) return fail(e);
        if (real().link(from, to) != 0) return -1;
        const std::string t = absolute(to);
        made(t, Name::Made);
        // The new name's bytes are the old name's: as flushed as they are.
        if (auto f = files_.find(absolute(from)); f != files_.end()) files_[t] = f->second;
        return 0;
    }
    int unlink(const char* path) override {
        std::lock_guard held(lock_);
        if (int e = meet(Call::Unlink)) return fail(e);
        const std::string p = absolute(path);
        std::string kept = keep(p);
        if (real().unlink(path) != 0) {
            if (!kept.empty()) ::unlink(kept.c_str());
            return -1;
        }
        files_.erase(p);
        Name n{Name::Removed, p, {}, std::move(kept), {parent(p)}};
        names_.push_back(std::move(n));
        return 0;
    }
    int mkdir(const char* path, unsigned mode) override {
        std::lock_guard held(lock_);
        if (int e = meet(Call::Mkdir)) return fail(e);
        if (real().mkdir(path, mode) != 0) return -1;
        made(absolute(path), Name::Made);
        return 0;
    }
    int rmdir(const char* path) override {
        std::lock_guard held(lock_);
        if (int e = meet(Call::Rmdir)) return fail(e);
        struct stat st {};
        const unsigned mode = ::stat(path, &st) == 0 ? st.st_mode & 07777 : 0755;
        if (real().rmdir(path) != 0) return -1;
        const std::string p = absolute(path);
        names_.push_back(Name{Name::RemovedFolder, p, {}, {}, {parent(p)}, mode});
        return 0;
    }
    int stat(const char* path, platform::FileStatus& out) override {
        std::lock_guard held(lock_);
        if (int e = meet(Call::Stat)) return fail(e);
        return real().stat(path, out);
    }
    int lstat(const char* path, platform::FileStatus& out) override {
        std::lock_guard held(lock_);
        if (int e = meet(Call::Stat)) return fail(e);
        return real().lstat(path, out);
    }
    int fstat(int fd, platform::FileStatus& out) override {
        std::lock_guard held(lock_);
        if (int e = meet(Call::Stat)) return fail(e);
        return real().fstat(fd, out);
    }
    int list(const char* path, std::vector<platform::FolderEntry>& out) override {
        std::lock_guard held(lock_);
        if (int e = meet(Call::List)) return fail(e);
        return real().list(path, out);
    }
    // Kept as done at once: a power cut in these tests undoes names and bytes, not modes.
    int chmod(const char* path, unsigned mode) override {
        std::lock_guard held(lock_);
        if (int e = meet(Call::Chmod)) return fail(e);
        return real().chmod(path, mode);
    }
    int set_modified(const char* path, std::filesystem::file_time_type when) override {
        std::lock_guard held(lock_);
        if (int e = meet(Call::Chmod)) return fail(e);
        return real().set_modified(path, when);
    }

private:
    std::optional<std::pair<std::string, int>> failing_opens_;
    struct Armed {
        Call call;
        int at;  // the count at which it fires
        Fault fault;
        int error;
    };
    struct File {
        std::uint64_t flushed = 0;  // bytes that would outlive a power cut
    };
    // A change of names a power cut would undo, until every folder it touched is flushed.
    struct Name {
        enum Kind { Made, Renamed, Removed, RemovedFolder } kind;
        std::string path;          // made or removed; renamed: the new name
        std::string from;          // renamed: the old name
        std::string kept;          // what was there before (renamed over, removed), in holding
        std::set<std::string> folders;
        unsigned mode = 0;         // a removed folder's
    };

    static platform::FileSystem& real() { return platform::real_file_system(); }

    static std::string absolute(const char* path) {
        return std::filesystem::absolute(path).lexically_normal().string();
    }
    static std::string parent(const std::string& path) {
        return std::filesystem::path(path).parent_path().string();
    }
    static std::size_t half(std::size_t n) { return n > 1 ? n / 2 : n; }

    // 0 to go on; an error to fail with; -1 for a short call.
    int meet(Call call) {
        if (power_cut_at_ != 0 && ++all_calls_ >= power_cut_at_) dead_ = true;
        else if (power_cut_at_ == 0) ++all_calls_;
        if (dead_) return EIO;
        int n = ++counts_[call];
        if (!armed_ || armed_->call != call || armed_->at != n) return 0;
        hit_ = true;
        Armed a = *armed_;
        armed_.reset();
        armed_error_ = a.error;
        return a.fault == Fault::Short ? -1 : a.error;
    }
    int fail(int e) const {
        errno = e < 0 ? armed_error_ : e;
        return -1;
    }
    void made(const std::string& path, Name::Kind kind) { names_.push_back(Name{kind, path, {}, {}, {parent(path)}}); }

    // A hard link in holding to what `path` names now, if anything.
    std::string keep(const std::string& path) {
        std::string kept = (holding_ / std::to_string(next_kept_++)).string();
        if (::link(path.c_str(), kept.c_str()) != 0) return {};
        return kept;
    }

    int renamed(const char* from, const char* to, bool no_replace) {
        std::lock_guard held(lock_);
        if (int e = meet(Call::Rename)) return fail(e);
        const std::string f = absolute(from), t = absolute(to);
        std::string kept = no_replace ? std::string() : keep(t);
        int rc = no_replace ? real().rename_noreplace(from, to) : real().rename(from, to);
        if (rc != 0) {
            int e = errno;
            if (!kept.empty()) ::unlink(kept.c_str());
            errno = e;
            return -1;
        }
        if (auto it = files_.find(f); it != files_.end()) {
            files_[t] = it->second;
            files_.erase(f);
        } else {
            files_.erase(t);
        }
        names_.push_back(Name{Name::Renamed, t, f, std::move(kept), {parent(t), parent(f)}});
        return 0;
    }

    static void undo(const Name& n) {
        std::error_code ec;
        switch (n.kind) {
        case Name::Made:
            std::filesystem::remove_all(n.path, ec);
            break;
        case Name::Renamed:
            ::rename(n.path.c_str(), n.from.c_str());
            if (!n.kept.empty()) ::link(n.kept.c_str(), n.path.c_str());
            break;
        case Name::Removed:
            if (!n.kept.empty()) ::link(n.kept.c_str(), n.path.c_str());
            break;
        case Name::RemovedFolder:
            ::mkdir(n.path.c_str(), n.mode);
            break;
        }
    }

    std::mutex lock_;
    std::filesystem::path holding_;
    std::map<Call, int> counts_;
    std::optional<Armed> armed_;
    int armed_error_ = EIO;
    bool hit_ = false;
    bool dead_ = false;
    int all_calls_ = 0;
    int power_cut_at_ = 0;  // 0: not armed
    std::map<int, std::string> open_;      // fd -> the path it was opened by
    std::map<std::string, File> files_;    // files written since the last power cut
    std::vector<Name> names_;              // unflushed changes of names, oldest first
    std::uint64_t next_kept_ = 0;
};

// Every way a write can fail, for tests that try each at every call.
struct FileFault {
    FaultyFiles::Call call;
    FaultyFiles::Fault fault;
    const char* name;
};
inline const std::vector<FileFault> kWriteFaults = {
    {FaultyFiles::Call::Open, FaultyFiles::Fault::Fails, "a failed open"},
    {FaultyFiles::Call::Write, FaultyFiles::Fault::Fails, "a failed write"},
    {FaultyFiles::Call::Write, FaultyFiles::Fault::Short, "a half write"},
    {FaultyFiles::Call::Sync, FaultyFiles::Fault::Fails, "a failed fsync"},
    {FaultyFiles::Call::Rename, FaultyFiles::Fault::Fails, "a failed rename"},
    {FaultyFiles::Call::Link, FaultyFiles::Fault::Fails, "a failed link"},
    {FaultyFiles::Call::Mkdir, FaultyFiles::Fault::Fails, "a failed mkdir"},
};

}  // namespace ostrel::test
