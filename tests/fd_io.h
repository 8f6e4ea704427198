// Test helpers: writing and reading every byte through a file descriptor.
#pragma once

#include <cerrno>
#include <string>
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

// Everything fd yields from where it stands to its end or its first failure.
inline std::string read_all(int fd) {
    std::string bytes;
    char chunk[65536];
    ssize_t n;
    while ((n = ::read(fd, chunk, sizeof chunk)) > 0)
        bytes.append(chunk, static_cast<std::size_t>(n));
    return bytes;
}
