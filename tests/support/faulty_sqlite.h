#pragma once
// SQLite's own file calls for tests, the counterpart of faulty_files.h: put in as the default
// VFS for as long as the value lives, in front of the real one, it fails the read, the write or
// the sync a test picks, and it can cut the power: from then on every write fails, and power_back()
// puts every file SQLite wrote back as it was at its last sync (what a disk may keep of
// writes never flushed). Databases must be opened after it is made and closed before it goes.

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::test {

class FaultySqlite {
public:
    // A failed read is an I/O error: a short read is not made, since SQLite takes one for the
    // end of the file (zeros beyond it), which no disk answers in the middle of a file.
    enum class Call { Read, Write, Sync };

    FaultySqlite() {
        std::lock_guard held(lock());
        real_ = sqlite3_vfs_find(nullptr);
        vfs_ = *real_;
        vfs_.zName = "faulty";
        vfs_.szOsFile = static_cast<int>(sizeof(Wrapped)) + real_->szOsFile;
        vfs_.xOpen = &open;
        vfs_.xDelete = &remove;
        vfs_.pNext = nullptr;
        current() = this;
        sqlite3_vfs_register(&vfs_, 1);
    }
    ~FaultySqlite() {
        std::lock_guard held(lock());
        sqlite3_vfs_unregister(&vfs_);
        sqlite3_vfs_register(real_, 1);
        current() = nullptr;
    }
    FaultySqlite(const FaultySqlite&) = delete;
    FaultySqlite& operator=(const FaultySqlite&) = delete;

    // The `nth` call of that kind from now on (1 the next) fails with an I/O error.
    void arm(Call call, int nth) {
        std::lock_guard held(lock());
        armed_ = {call, counts_[call] + nth};
        hit_ = false;
    }
    // The `nth` read from now on, when it is of a database file itself (not its log or journal),
    // gives bytes garbled where SQLite reads a page's kind or the file's header: read as
    // damage, though the file on the disk is whole.
    void arm_garbled_read(int nth) {
        std::lock_guard held(lock());
        garble_at_ = counts_[Call::Read] + nth;
        hit_ = false;
    }
    void disarm() {
        std::lock_guard held(lock());
        armed_.reset();
        garble_at_ = 0;
    }
    bool hit() {
        std::lock_guard held(lock());
        return hit_;
    }
    int count(Call call) {
        std::lock_guard held(lock());
        return counts_[call];
    }

    void cut_power() {
        std::lock_guard held(lock());
        dead_ = true;
    }
    void power_back() {
        std::lock_guard held(lock());
        for (auto& [path, undo] : unsynced_) {
            int fd = ::open(path.c_str(), O_WRONLY);
            if (fd < 0) continue;
            for (auto it = undo.before.rbegin(); it != undo.before.rend(); ++it)
                (void)::pwrite(fd, it->second.data(), it->second.size(), it->first);
            (void)::ftruncate(fd, undo.size);
            ::close(fd);
        }
        unsynced_.clear();
        dead_ = false;
    }

private:
    struct Armed {
        Call call;
        int at;
    };
    // What a file held before its first write since its last sync: its size, and the old bytes
    // of every range written over, oldest first.
    struct Undo {
        sqlite3_int64 size = 0;
        std::vector<std::pair<sqlite3_int64, std::string>> before;
    };
    struct Wrapped {
        sqlite3_file base;
        sqlite3_file* real;
        std::string* path;
    };

    static std::mutex& lock() {
        static std::mutex m;
        return m;
    }
    static FaultySqlite*& current() {
        static FaultySqlite* f = nullptr;
        return f;
    }
    static sqlite3_file* real_of(sqlite3_file* f) { return reinterpret_cast<Wrapped*>(f)->real; }

    // Under the lock: whether this call fails.
    bool meets(Call call) {
        if (dead_) return true;
        int n = ++counts_[call];
        if (!armed_ || armed_->call != call || armed_->at != n) return false;
        armed_.reset();
        hit_ = true;
        return true;
    }
    // Under the lock: whether this read fails. Reads go on after a power cut: it is the writes
    // that are lost.
    bool read_fails(const Wrapped* w, bool& garble) {
        int n = ++counts_[Call::Read];
        if (garble_at_ == n) {
            garble_at_ = 0;
            const bool log = w->path == nullptr || w->path->ends_with("-wal") || w->path->ends_with("-journal");
            if (!log) garble = hit_ = true;
        }
        if (!armed_ || armed_->call != Call::Read || armed_->at != n) return false;
        armed_.reset();
        hit_ = true;
        return true;
    }
    // Under the lock: keeps what a write of `n` bytes at `offset` replaces.
    void remember(Wrapped* w, sqlite3_int64 offset, sqlite3_int64 n) {
        if (w->path == nullptr) return;
        auto [at, fresh] = unsynced_.try_emplace(*w->path);
        sqlite3_int64 size = 0;
        w->real->pMethods->xFileSize(w->real, &size);
        if (fresh) at->second.size = size;
        if (offset >= size) return;
        std::string old(static_cast<std::size_t>(std::min(n, size - offset)), '\0');
        if (w->real->pMethods->xRead(w->real, old.data(), static_cast<int>(old.size()), offset) == SQLITE_OK)
            at->second.before.emplace_back(offset, std::move(old));
    }

    static int open(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* out_flags) {
        auto* self = current();
        auto* w = reinterpret_cast<Wrapped*>(file);
        w->base.pMethods = nullptr;
        w->real = reinterpret_cast<sqlite3_file*>(w + 1);
        w->path = nullptr;
        {
            std::lock_guard held(lock());
            if (self->dead_) return SQLITE_IOERR;
        }
        (void)vfs;
        int rc = self->real_->xOpen(self->real_, name, w->real, flags, out_flags);
        if (rc != SQLITE_OK) {
            return rc;
        }
        if (name != nullptr) w->path = new std::string(name);
        w->base.pMethods = &methods();
        return SQLITE_OK;
    }

    static int remove(sqlite3_vfs*, const char* name, int sync_folder) {
        auto* self = current();
        {
            std::lock_guard held(lock());
            if (self->dead_) return SQLITE_IOERR_DELETE;
        }
        return self->real_->xDelete(self->real_, name, sync_folder);
    }

    static const sqlite3_io_methods& methods() {
        static const sqlite3_io_methods m = [] {
            sqlite3_io_methods io{};
            io.iVersion = 2;  // no memory-mapped reads: every read goes through xRead
            io.xClose = [](sqlite3_file* f) {
                auto* w = reinterpret_cast<Wrapped*>(f);
                int rc = w->real->pMethods->xClose(w->real);
                delete w->path;
                w->path = nullptr;
                return rc;
            };
            io.xRead = [](sqlite3_file* f, void* out, int n, sqlite3_int64 at) {
                auto* self = current();
                bool garble = false;
                {
                    std::lock_guard held(lock());
                    if (self->read_fails(reinterpret_cast<Wrapped*>(f), garble)) return SQLITE_IOERR_READ;
                }
                int rc = real_of(f)->pMethods->xRead(real_of(f), out, n, at);
                if (garble && rc == SQLITE_OK) {
                    auto* bytes = static_cast<unsigned char*>(out);
                    if (at == 0 && n > 100) bytes[100] = 0xff;  // the first page's kind
                    else bytes[0] = at == 0 ? 'X' : 0xff;      // the header, or a page's kind
                }
                return rc;
            };
            io.xWrite = [](sqlite3_file* f, const void* bytes, int n, sqlite3_int64 at) {
                auto* self = current();
                auto* w = reinterpret_cast<Wrapped*>(f);
                std::lock_guard held(lock());
                if (self->meets(Call::Write)) return SQLITE_IOERR_WRITE;
                self->remember(w, at, n);
                return w->real->pMethods->xWrite(w->real, bytes, n, at);
            };
            io.xTruncate = [](sqlite3_file* f, sqlite3_int64 size) {
                auto* self = current();
                auto* w = reinterpret_cast<Wrapped*>(f);
                std::lock_guard held(lock());
                if (self->dead_) return SQLITE_IOERR_TRUNCATE;
                sqlite3_int64 now = 0;
                w->real->pMethods->xFileSize(w->real, &now);
                self->remember(w, size, now - size);
                return w->real->pMethods->xTruncate(w->real, size);
            };
            io.xSync = [](sqlite3_file* f, int flags) {
                auto* self = current();
                auto* w = reinterpret_cast<Wrapped*>(f);
                std::lock_guard held(lock());
                if (self->meets(Call::Sync)) return SQLITE_IOERR_FSYNC;
                int rc = w->real->pMethods->xSync(w->real, flags);
                if (rc == SQLITE_OK && w->path != nullptr) self->unsynced_.erase(*w->path);
                return rc;
            };
            io.xFileSize = [](sqlite3_file* f, sqlite3_int64* size) {
                return real_of(f)->pMethods->xFileSize(real_of(f), size);
            };
            io.xLock = [](sqlite3_file* f, int l) { return real_of(f)->pMethods->xLock(real_of(f), l); };
            io.xUnlock = [](sqlite3_file* f, int l) { return real_of(f)->pMethods->xUnlock(real_of(f), l); };
            io.xCheckReservedLock = [](sqlite3_file* f, int* out) {
                return real_of(f)->pMethods->xCheckReservedLock(real_of(f), out);
            };
            io.xFileControl = [](sqlite3_file* f, int op, void* arg) {
                return real_of(f)->pMethods->xFileControl(real_of(f), op, arg);
            };
            io.xSectorSize = [](sqlite3_file* f) { return real_of(f)->pMethods->xSectorSize(real_of(f)); };
            io.xDeviceCharacteristics = [](sqlite3_file* f) {
                return real_of(f)->pMethods->xDeviceCharacteristics(real_of(f));
            };
            io.xShmMap = [](sqlite3_file* f, int region, int size, int extend, void volatile** out) {
                return real_of(f)->pMethods->xShmMap(real_of(f), region, size, extend, out);
            };
            io.xShmLock = [](sqlite3_file* f, int offset, int n, int flags) {
                return real_of(f)->pMethods->xShmLock(real_of(f), offset, n, flags);
            };
            io.xShmBarrier = [](sqlite3_file* f) { real_of(f)->pMethods->xShmBarrier(real_of(f)); };
            io.xShmUnmap = [](sqlite3_file* f, int remove) {
                return real_of(f)->pMethods->xShmUnmap(real_of(f), remove);
            };
            return io;
        }();
        return m;
    }

    sqlite3_vfs* real_ = nullptr;
    sqlite3_vfs vfs_{};
    std::map<Call, int> counts_;
    std::optional<Armed> armed_;
    bool hit_ = false;
    int garble_at_ = 0;
    bool dead_ = false;
    std::map<std::string, Undo> unsynced_;
};

}  // namespace ostrel::test
