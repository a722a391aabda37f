#pragma once

#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <vector>

#include <temp_dir.hpp>

namespace zandor_test {

// A tmpfs of a given size on a fresh folder for the length of a scope, so
// that a test can run a disk out of space. Mounting needs CAP_SYS_ADMIN,
// which `make test` run as root has: where it is refused, mounted() is false
// and reason() says why, for the test to fail with.
class small_fs {
public:
    explicit small_fs(std::size_t bytes)
    {
        const std::string options = "size=" + std::to_string(bytes);
        if (::mount("tmpfs", dir_.path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0)
            mounted_ = true;
        else
            reason_ = std::string("cannot mount a tmpfs: ") + std::strerror(errno);
    }
    ~small_fs()
    {
        if (mounted_) ::umount2(dir_.path().c_str(), MNT_DETACH);
    }
    small_fs(const small_fs&) = delete;
    small_fs& operator=(const small_fs&) = delete;

    bool mounted() const noexcept { return mounted_; }
    const std::string& reason() const noexcept { return reason_; }
    const std::string& path() const { return dir_.path(); }
    std::string operator/(const std::string& name) const { return dir_ / name; }

    // Takes every byte left with the file "filler"; false when it cannot.
    bool fill()
    {
        const int fd = ::open((dir_ / "filler").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd < 0) return false;
        const std::vector<char> zeros(1 << 20);
        for (std::size_t chunk = zeros.size(); chunk > 0; chunk /= 16) {
            while (::write(fd, zeros.data(), chunk) > 0) {
            }
        }
        const bool full = errno == ENOSPC;
        ::close(fd);
        return full;
    }
    // Gives the space back.
    void unfill() { ::unlink((dir_ / "filler").c_str()); }

private:
    temp_dir dir_;
    bool mounted_ = false;
    std::string reason_;
};

}  // namespace zandor_test
