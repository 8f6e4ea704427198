// Opening the input files, and descriptors that close themselves.
#include "input_file.h"
#include "output.h"
#include "run_end.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

owned_fd::owned_fd(owned_fd &&other) noexcept : fd(std::exchange(other.fd, -1)) {}

owned_fd &owned_fd::operator=(owned_fd &&other) noexcept {
    if (this != &other) {
        owned_fd old(std::move(*this));
        fd = std::exchange(other.fd, -1);
    }
    return *this;
}

owned_fd::~owned_fd() {
    if (fd >= 0)
        ::close(fd);
}

int above_standard_streams(int fd) {
    if (fd < 0 || fd > 2)
        return fd;
    int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    ::close(fd);
    return moved;
}

void cannot_open(const char *path) {
    put(out, "can't open '");
    put(out, path ? path : "(missing operand)");
    put(out, "'\n");
    finish(1);
}

owned_fd openfile(const char *path) {
    if (!path)
        cannot_open(path);
    // A named pipe opens at once, without waiting for a writer: the reading waits for data
    // instead, from whichever file has it.
    int fd = above_standard_streams(::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd < 0)
        cannot_open(path);
    return owned_fd(fd);
}

bool names_file(const char *path, int fd) {
    struct stat named {};
    struct stat opened {};
    if (!path || ::stat(path, &named) != 0 || ::fstat(fd, &opened) != 0)
        return false;
    return named.st_dev == opened.st_dev && named.st_ino == opened.st_ino;
}
