// Test helper: writes every byte of a text to a file descriptor.
#pragma once

#include <cerrno>
#include <string_view>
#include <unistd.h>

// Writes all of data to fd, going on after a signal; stops at the first failure.
inline void write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}
