// Opening the input files, and descriptors that close themselves.
#pragma once

// An open file descriptor, closed when it goes.
struct owned_fd {
    int fd = -1;
    owned_fd() = default;
    explicit owned_fd(int d) : fd(d) {}
    owned_fd(owned_fd &&other) noexcept;
    owned_fd &operator=(owned_fd &&other) noexcept;
    owned_fd(const owned_fd &) = delete;
    owned_fd &operator=(const owned_fd &) = delete;
    ~owned_fd();
};

// fd itself, or when it is 0, 1 or 2 a copy of it above them, fd closed; -1 when fd is -1 or
// cannot be moved. A file opened as a standard stream's descriptor would stand in for that stream
// when it is closed: /dev/stdin would reopen it, and output would be aimed at it.
int above_standard_streams(int fd);

// Reports that path cannot be opened or read, on standard output, and ends the run with status 1.
// A null path is a missing operand.
[[noreturn]] void cannot_open(const char *path);
// Opens path for reading; never returns a failure: see cannot_open().
owned_fd openfile(const char *path);
// True when path names the file open on fd (the same device and inode); false for a null path or
// one that cannot be looked up.
bool names_file(const char *path, int fd);
