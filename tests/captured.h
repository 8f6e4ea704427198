// Test helper: what the program writes through one of its sinks, caught in a file in memory and
// read back by the test.
#pragma once

#include <array>
#include <atomic>
#include <cerrno>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

// The descriptors that the captures living now write to, -1 in a free place. The fault wrappers
// hand every write to them and every read of them straight to the system: a fault planned for the
// program's own files never meets what a test captures. Atomic, as the wrappers may look from
// another thread while a capture begins or ends.
inline std::array<std::atomic<int>, 4> capture_fds{-1, -1, -1, -1};

// While it lives, `sink_fd`, the descriptor of a sink (such as out.fd), names a file in memory
// instead of its own.
class captured {
  public:
    explicit captured(int &sink_fd)
        : into(sink_fd), saved_fd(sink_fd), fd(::memfd_create("captured", MFD_CLOEXEC)) {
        for (std::atomic<int> &place : capture_fds) {
            int free = -1;
            if (place.compare_exchange_strong(free, fd))
                break;
        }
        sink_fd = fd;
    }
    ~captured() {
        into = saved_fd;
        for (std::atomic<int> &place : capture_fds) {
            int mine = fd;
            if (place.compare_exchange_strong(mine, -1))
                break;
        }
        if (fd >= 0)
            ::close(fd);
    }
    captured(const captured &) = delete;
    captured &operator=(const captured &) = delete;

    // Every byte the sink has written out so far; what its buffer still holds is not.
    std::string written() const {
        std::string bytes;
        char chunk[65536];
        for (;;) {
            const ssize_t n = ::pread(fd, chunk, sizeof chunk, static_cast<off_t>(bytes.size()));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return bytes;
            bytes.append(chunk, static_cast<std::size_t>(n));
        }
    }

  private:
    int &into;
    int saved_fd;
    int fd;
};
