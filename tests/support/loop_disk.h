#pragma once
// A small ext4 file system on a loop device (1 KiB blocks, as mkfs.ext4 makes a small disk),
// for tests of a disk that fills for real. Needs root and loop devices.

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/run_program.h"

namespace ostrel::test {

// A small ext4 file system on a loop device, detached again when dropped.
class LoopDisk {
public:
    LoopDisk(const std::filesystem::path& image, int mib) : image_(image) {
        std::ofstream(image_).close();
        std::filesystem::resize_file(image_, static_cast<std::uintmax_t>(mib) << 20);
        auto made = test::run_program("/usr/sbin/mkfs.ext4", {"-q", "-F", image_.string()});
        if (made.status != 0) {
            why_ = "mkfs.ext4: " + made.err;
            return;
        }
        auto attached = test::run_program("/usr/sbin/losetup", {"--find", "--show", image_.string()});
        if (attached.status != 0) {
            why_ = "losetup: " + attached.err;
            return;
        }
        device_ = attached.out.substr(0, attached.out.find('\n'));
    }
    ~LoopDisk() {
        if (!device_.empty()) (void)test::run_program("/usr/sbin/losetup", {"-d", device_});
        std::error_code ec;
        std::filesystem::remove(image_, ec);
    }
    LoopDisk(const LoopDisk&) = delete;
    LoopDisk& operator=(const LoopDisk&) = delete;

    [[nodiscard]] bool ready() const { return !device_.empty(); }
    [[nodiscard]] const std::string& why() const { return why_; }
    [[nodiscard]] const std::string& device() const { return device_; }

private:
    std::filesystem::path image_;
    std::string device_;
    std::string why_;
};

// Whether a loop disk can be made here; the reason when not.
inline bool loop_devices_here(const std::filesystem::path& dir, std::string& why) {
    if (::geteuid() != 0) {
        why = "not root";
        return false;
    }
    LoopDisk probe(dir / "probe.img", 8);
    why = probe.why();
    return probe.ready();
}

}  // namespace ostrel::test
