// Test helpers: system calls that fail on demand. A test binary linked with fault_wrappers.cpp and
// with --wrap for read, write, poll, pread64, fstatvfs64, fallocate64, open64, unlink, getrandom,
// aligned_alloc, fstat64, fcntl64, clock_gettime and clock_getres (see CMakeLists.txt) sends every
// call of those, the program's included, through the wrappers there, which hand them on to the
// system unless a fault below is planned; allocations by new and aligned_alloc can be made to run
// out of memory. Writes to and reads of the files a test captures output in (captured.h) meet no
// plan.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <vector>

// The system's own calls, past the wrappers: for a test that must not meet its own faults.
extern "C" {
ssize_t __real_read(int fd, void *buf, size_t n);
// With 64-bit file offsets, sendfile is sendfile64.
ssize_t __real_sendfile64(int out_fd, int in_fd, off64_t *offset, size_t n);
ssize_t __real_write(int fd, const void *buf, size_t n);
ssize_t __real_pwrite64(int fd, const void *buf, size_t n, off64_t at);
int __real_poll(pollfd *fds, nfds_t n, int timeout);
// With 64-bit file offsets, which the build asks for everywhere, the C library's pread and
// fstatvfs are these two.
ssize_t __real_pread64(int fd, void *buf, size_t n, off64_t at);
int __real_fstatvfs64(int fd, struct statvfs64 *fs);
int __real_fallocate64(int fd, int mode, off64_t at, off64_t n);
// And open is open64.
int __real_open64(const char *path, int flags, ...);
int __real_unlink(const char *path);
ssize_t __real_getrandom(void *buf, size_t n, unsigned flags);
void *__real_aligned_alloc(size_t alignment, size_t n);
// And fcntl is fcntl64.
int __real_fcntl64(int fd, int cmd, ...);
}

// Script entries that let a read or a write through with only part of its bytes, as a signal or
// a full filesystem may leave it: the first half rounded up, or one byte.
constexpr int cut_short = -1;
constexpr int cut_to_one = -2;
// A script entry that makes a write return 0, having written nothing.
constexpr int writes_nothing = -3;

// The planned failures of one system call: the calls on fd (any descriptor when -1) take the
// errno values of script in turn, 0 letting a call through; with repeat the script starts over.
struct fault_plan {
    int fd = -1;
    std::vector<int> script;
    bool repeat = false;
    std::size_t next = 0;
    int injected = 0; // failures made so far

    // The errno the call on call_fd fails with, or 0 when it goes to the system.
    int take(int call_fd) {
        if (fd != -1 && call_fd != fd)
            return 0;
        if (next == script.size() && repeat)
            next = 0;
        if (next == script.size())
            return 0;
        int error = script[next++];
        if (error != 0)
            ++injected;
        return error;
    }
};

extern fault_plan read_faults, write_faults, poll_faults;
// pread(2) and fstatvfs(2) on any descriptor, and open(2) of an unnamed temporary file (O_TMPFILE).
extern fault_plan pread_faults, statvfs_faults, tmpfile_faults;

// While set, the bytes that writes may still hand to the system; past them a write fails with
// EFBIG, so that a temporary copy that never stops growing fails its test instead of filling the
// disk.
extern std::optional<std::size_t> write_budget;

// The first allocation of at least this many bytes fails, by new or aligned_alloc (which the
// program's buffers on a page come from); 0: none does. Only the program's own buffers are this
// large, whatever the standard library.
extern std::size_t failing_from;

// Runs once, before the first pread(2) of a descriptor open on this file, then is cleared.
extern std::string pread_trigger_path;
extern std::function<void()> pread_trigger;
// Runs once, before the read of a descriptor open on this file that follows read_trigger_after
// reads of it, then is cleared.
extern std::string read_trigger_path;
extern int read_trigger_after;
extern std::function<void()> read_trigger;

// Reads of the descriptors open on one file, by its path: planned failures, and how many reads
// there were.
struct file_reads {
    std::string path;
    fault_plan plan;
    int calls = 0;
};
extern file_reads reads_of[2];

// Removals of files (unlink(2)).
extern fault_plan unlink_faults;

// Draws of random bytes (getrandom(2)). While the system's pool is not ready, a draw that may not
// wait (GRND_NONBLOCK) fails with EAGAIN, and one that may wait waits until it is: here it makes
// the pool ready at once, and counts the waits.
extern fault_plan random_faults;
extern bool random_pool_ready;
extern int random_waits;

// Pipes grown or shrunk (fcntl(2) with F_SETPIPE_SZ), on any descriptor: planned failures, and the
// size each call asked for, in turn, whether it failed or not.
extern fault_plan pipe_size_faults;
extern std::vector<int> pipe_sizes_asked;

// Runs before each poll(2), with its descriptors and its timeout, which it may change: a producer
// that feeds pipes as the program waits for them, and sees how long it would wait.
extern std::function<void(const pollfd *fds, nfds_t n, int &timeout)> before_poll;

// What fstatvfs(2) says of every filesystem while set, less the room taken by the bytes written
// since, in units of f_frsize.
extern bool fake_filesystem;
extern struct statvfs64 fake_statvfs;
extern std::uint64_t fake_written;

// A file whose times are kept as a test says: fstat(2) of a descriptor open on the file of
// `stamped_file` (its device and inode) reports its times cut to whole seconds when
// `whole_seconds`, as a filesystem that keeps seconds does, then its modification and change times
// as `modified` and `changed` where those are set, whatever a write did to them: a change time
// frozen as a write in the same second as the last change leaves it, or times of any value.
struct file_times {
    dev_t dev = 0;
    ino_t ino = 0;
    bool whole_seconds = false;
    std::optional<timespec> modified;
    std::optional<timespec> changed;
};
extern std::optional<file_times> stamped_file;

// While set, what clock_gettime(2) says of CLOCK_REALTIME, the time files are judged recent
// against; every other clock is the system's. A clock that stands still, so that times set
// before it are exact to the nanosecond.
extern std::optional<timespec> fixed_now;
// While set, what clock_getres(2) says of CLOCK_REALTIME_COARSE: the tick of the kernel's clock.
extern std::optional<timespec> fixed_tick;

// Sets every plan above back to none, as before any test.
void clear_faults();
