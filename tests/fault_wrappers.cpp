// Test helpers: the wrappers of the system calls that tests make fail on demand (see
// fault_wrappers.h), and allocations that go to malloc and free and can run out of memory.
#include "fault_wrappers.h"
#include "captured.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <new>
#include <poll.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

fault_plan read_faults, write_faults, poll_faults;
fault_plan pread_faults, statvfs_faults, tmpfile_faults;
std::optional<std::size_t> write_budget;
std::size_t failing_from = 0;
std::string pread_trigger_path;
std::function<void()> pread_trigger;
std::string read_trigger_path;
int read_trigger_after = 0;
std::function<void()> read_trigger;
file_reads reads_of[2];
fault_plan unlink_faults;
fault_plan random_faults;
fault_plan pipe_size_faults;
std::vector<int> pipe_sizes_asked;
bool random_pool_ready = true;
int random_waits = 0;
std::function<void(const pollfd *fds, nfds_t n, int &timeout)> before_poll;
bool fake_filesystem = false;
struct statvfs64 fake_statvfs {};
std::uint64_t fake_written = 0;

void clear_faults() {
    read_faults = write_faults = poll_faults = fault_plan{};
    reads_of[0] = reads_of[1] = file_reads{};
    pread_faults = statvfs_faults = tmpfile_faults = fault_plan{};
    write_budget.reset();
    failing_from = 0;
    pread_trigger = nullptr;
    read_trigger = nullptr;
    fake_filesystem = false;
    fake_written = 0;
    unlink_faults = fault_plan{};
    random_faults = fault_plan{};
    pipe_size_faults = fault_plan{};
    pipe_sizes_asked.clear();
    random_pool_ready = true;
    random_waits = 0;
    before_poll = nullptr;
    stamped_file.reset();
    fixed_now.reset();
    fixed_tick.reset();
}

namespace {

// True when path names the file open on fd: the same device and inode.
bool names_file(const char *path, int fd) {
    struct stat by_path {
    }, by_fd{};
    return ::stat(path, &by_path) == 0 && ::fstat(fd, &by_fd) == 0 &&
           by_path.st_dev == by_fd.st_dev && by_path.st_ino == by_fd.st_ino;
}

// True when fd is one a test captures the program's output on (see captured.h), which no plan
// touches.
bool is_capture(int fd) {
    if (fd < 0)
        return false;
    for (const std::atomic<int> &place : capture_fds)
        if (place.load() == fd)
            return true;
    return false;
}

// Takes a script entry for a call of n bytes: true, with errno set, when the call fails; a cut
// makes n smaller and lets the call through.
bool fails(int entry, std::size_t &n) {
    if (entry == cut_short)
        n -= n / 2;
    else if (entry == cut_to_one)
        n = std::min<std::size_t>(n, 1);
    else if (entry != 0)
        errno = entry;
    return entry > 0;
}

// What the plans make of a read of n bytes of fd, by read(2) or sendfile(2): runs the trigger
// due before it, counts it, and returns true, with errno set, when it fails; a cut makes n
// smaller.
bool read_fails(int fd, std::size_t &n) {
    if (read_trigger && names_file(read_trigger_path.c_str(), fd) && read_trigger_after-- == 0) {
        std::function<void()> trigger = std::move(read_trigger);
        read_trigger = nullptr;
        trigger();
    }
    for (file_reads &file : reads_of) {
        if (file.path.empty() || !names_file(file.path.c_str(), fd))
            continue;
        ++file.calls;
        if (fails(file.plan.take(-1), n))
            return true;
    }
    return fails(read_faults.take(fd), n);
}

// A write at a place is a write: the same plan and the same budget apply. A write to a capture
// goes straight through.
template <typename Write> ssize_t planned_write(int fd, size_t n, Write write) {
    if (is_capture(fd))
        return write();
    const int entry = write_faults.take(fd);
    if (entry == writes_nothing)
        return 0;
    if (fails(entry, n))
        return -1;
    if (write_budget && n > *write_budget) {
        errno = EFBIG;
        return -1;
    }
    ssize_t written = write();
    if (write_budget && written > 0)
        *write_budget -= static_cast<std::size_t>(written);
    if (fake_filesystem && written > 0)
        fake_written += static_cast<std::uint64_t>(written);
    return written;
}

} // namespace

extern "C" {
ssize_t __wrap_read(int fd, void *buf, size_t n) {
    if (read_fails(fd, n))
        return -1;
    return __real_read(fd, buf, n);
}

// A read that sends its bytes elsewhere is a read: the same plans apply.
ssize_t __wrap_sendfile64(int out_fd, int in_fd, off64_t *offset, size_t n) {
    if (read_fails(in_fd, n))
        return -1;
    return __real_sendfile64(out_fd, in_fd, offset, n);
}

ssize_t __wrap_write(int fd, const void *buf, size_t n) {
    return planned_write(fd, n, [&] { return __real_write(fd, buf, n); });
}

ssize_t __wrap_pwrite64(int fd, const void *buf, size_t n, off64_t at) {
    return planned_write(fd, n, [&] { return __real_pwrite64(fd, buf, n, at); });
}

int __wrap_poll(pollfd *fds, nfds_t n, int timeout) {
    if (before_poll)
        before_poll(fds, n, timeout);
    if (int error = poll_faults.take(n > 0 ? fds[0].fd : -1)) {
        errno = error;
        return -1;
    }
    return __real_poll(fds, n, timeout);
}

ssize_t __wrap_pread64(int fd, void *buf, size_t n, off64_t at) {
    if (is_capture(fd))
        return __real_pread64(fd, buf, n, at);
    if (pread_trigger && names_file(pread_trigger_path.c_str(), fd)) {
        std::function<void()> trigger = std::move(pread_trigger);
        pread_trigger = nullptr;
        read_trigger = nullptr;
        trigger();
    }
    if (int error = pread_faults.take(fd)) {
        errno = error;
        return -1;
    }
    return __real_pread64(fd, buf, n, at);
}

int __wrap_unlink(const char *path) {
    if (int error = unlink_faults.take(-1)) {
        errno = error;
        return -1;
    }
    return __real_unlink(path);
}

ssize_t __wrap_getrandom(void *buf, size_t n, unsigned flags) {
    if (int error = random_faults.take(-1)) {
        errno = error;
        return -1;
    }
    if (!random_pool_ready && (flags & GRND_NONBLOCK) != 0) {
        errno = EAGAIN;
        return -1;
    }
    if (!random_pool_ready) {
        random_pool_ready = true;
        ++random_waits;
    }
    return __real_getrandom(buf, n, flags);
}

void *__wrap_aligned_alloc(size_t alignment, size_t n) {
    if (failing_from != 0 && n >= failing_from) {
        failing_from = 0;
        errno = ENOMEM;
        return nullptr;
    }
    return __real_aligned_alloc(alignment, n);
}

int __wrap_fstatvfs64(int fd, struct statvfs64 *fs) {
    if (int error = statvfs_faults.take(fd)) {
        errno = error;
        return -1;
    }
    if (!fake_filesystem)
        return __real_fstatvfs64(fd, fs);
    *fs = fake_statvfs;
    const std::uint64_t taken = fake_written / std::max<std::uint64_t>(fs->f_frsize, 1);
    fs->f_bavail -= std::min<std::uint64_t>(fs->f_bavail, taken);
    return 0;
}

// Space handed back to the filesystem is free again: the fake one counts it so, by the bytes the
// punched range covered (the copy frees only what it wrote).
int __wrap_fallocate64(int fd, int mode, off64_t at, off64_t n) {
    const int done = __real_fallocate64(fd, mode, at, n);
    if (done == 0 && fake_filesystem && (mode & FALLOC_FL_PUNCH_HOLE) != 0)
        fake_written -= std::min<std::uint64_t>(fake_written, static_cast<std::uint64_t>(n));
    return done;
}

// The mode is there when the file may be created.
int __wrap_open64(const char *path, int flags, ...) {
    const bool unnamed = (flags & O_TMPFILE) == O_TMPFILE;
    unsigned mode = 0;
    if ((flags & O_CREAT) != 0 || unnamed) {
        va_list args;
        va_start(args, flags);
        mode = va_arg(args, unsigned);
        va_end(args);
    }
    if (unnamed) {
        if (int error = tmpfile_faults.take(-1)) {
            errno = error;
            return -1;
        }
    }
    return __real_open64(path, flags, mode);
}

// The argument is there, and is a pointer or an int, as the command says.
int __wrap_fcntl64(int fd, int cmd, ...) {
    switch (cmd) {
    case F_GETFD:
    case F_GETFL:
    case F_GETOWN:
    case F_GETSIG:
    case F_GETLEASE:
    case F_GETPIPE_SZ:
    case F_GET_SEALS:
        return __real_fcntl64(fd, cmd);
    case F_GETLK:
    case F_SETLK:
    case F_SETLKW:
    case F_OFD_GETLK:
    case F_OFD_SETLK:
    case F_OFD_SETLKW:
    case F_GETOWN_EX:
    case F_SETOWN_EX:
    case F_GET_RW_HINT:
    case F_SET_RW_HINT:
    case F_GET_FILE_RW_HINT:
    case F_SET_FILE_RW_HINT: {
        va_list args;
        va_start(args, cmd);
        void *pointer = va_arg(args, void *);
        va_end(args);
        return __real_fcntl64(fd, cmd, pointer);
    }
    default:
        break;
    }
    va_list args;
    va_start(args, cmd);
    const int value = va_arg(args, int);
    va_end(args);
    if (cmd == F_SETPIPE_SZ) {
        pipe_sizes_asked.push_back(value);
        if (int error = pipe_size_faults.take(fd)) {
            errno = error;
            return -1;
        }
    }
    return __real_fcntl64(fd, cmd, value);
}
}

// Every allocation goes to malloc and every release to free, so that AddressSanitizer sees
// matching pairs whichever form of new or delete the program and the libraries use. GCC, once
// it inlines a release, takes the free for a mismatch with the new it came from.
void *operator new(std::size_t n) {
    if (failing_from != 0 && n >= failing_from) {
        failing_from = 0;
        throw std::bad_alloc();
    }
    if (void *at = std::malloc(n == 0 ? 1 : n))
        return at;
    throw std::bad_alloc();
}
void *operator new[](std::size_t n) { return operator new(n); }
void *operator new(std::size_t n, const std::nothrow_t &) noexcept {
    try {
        return operator new(n);
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}
void *operator new[](std::size_t n, const std::nothrow_t &tag) noexcept {
    return operator new(n, tag);
}
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void *at) noexcept { std::free(at); }
void operator delete[](void *at) noexcept { std::free(at); }
void operator delete(void *at, std::size_t) noexcept { std::free(at); }
void operator delete[](void *at, std::size_t) noexcept { std::free(at); }
void operator delete(void *at, const std::nothrow_t &) noexcept { std::free(at); }
void operator delete[](void *at, const std::nothrow_t &) noexcept { std::free(at); }
#pragma GCC diagnostic pop

std::optional<file_times> stamped_file;
std::optional<timespec> fixed_now;
std::optional<timespec> fixed_tick;

extern "C" {
int __real_fstat64(int fd, struct stat64 *st);
int __wrap_fstat64(int fd, struct stat64 *st) {
    const int result = __real_fstat64(fd, st);
    if (result != 0 || !stamped_file || st->st_dev != stamped_file->dev ||
        st->st_ino != stamped_file->ino)
        return result;
    if (stamped_file->whole_seconds)
        for (timespec *at : {&st->st_atim, &st->st_mtim, &st->st_ctim})
            at->tv_nsec = 0;
    if (stamped_file->modified)
        st->st_mtim = *stamped_file->modified;
    if (stamped_file->changed)
        st->st_ctim = *stamped_file->changed;
    return result;
}

int __real_clock_gettime(clockid_t clock, timespec *at);
int __wrap_clock_gettime(clockid_t clock, timespec *at) {
    if (clock != CLOCK_REALTIME || !fixed_now)
        return __real_clock_gettime(clock, at);
    *at = *fixed_now;
    return 0;
}

int __real_clock_getres(clockid_t clock, timespec *tick);
int __wrap_clock_getres(clockid_t clock, timespec *tick) {
    if (clock != CLOCK_REALTIME_COARSE || !fixed_tick)
        return __real_clock_getres(clock, tick);
    *tick = *fixed_tick;
    return 0;
}
}
