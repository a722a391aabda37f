#pragma once

#include <unistd.h>

namespace cutl {

// Owns one file descriptor and closes it when it goes; -1 holds nothing.
class unique_fd {
public:
    explicit unique_fd(int fd = -1) noexcept : fd_(fd) {}
    unique_fd(const unique_fd&) = delete;
    unique_fd& operator=(const unique_fd&) = delete;
    ~unique_fd()
    {
        if (fd_ >= 0) ::close(fd_);
    }

    int get() const noexcept { return fd_; }
    // Closes the one held (unless it is fd) and holds fd.
    void reset(int fd = -1) noexcept
    {
        if (fd_ >= 0 && fd_ != fd) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

}  // namespace cutl
