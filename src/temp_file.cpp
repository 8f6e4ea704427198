// The temporary files of a run: unnamed files in $TMPDIR, or /tmp, that hold bytes of an input that
// cannot be read again, gone when they close.
#include "temp_file.h"
#include "output.h"
#include "run_end.h"
#include "size_limits.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace {

// $TMPDIR when it names a folder, else /tmp.
std::string temporary_folder() {
    const char *named = std::getenv("TMPDIR");
    return named != nullptr && *named != '\0' ? named : "/tmp";
}

// A filesystem without unnamed files: a named one, unlinked at once. One that stays named would
// outlive the run, so the run stops, naming it, after one more try to remove it.
int named_copy(const temp_copy &c) {
    std::string name = c.folder + "/diff-XXXXXX";
    int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0 || ::unlink(name.c_str()) == 0)
        return fd;
    const int error = errno;
    ::close(fd);
    ::unlink(name.c_str());
    fail_naming("diff: can't remove the temporary file '", name, "': " + system_reason(error));
}

} // namespace

void copy_open(temp_copy &c) {
    c.folder = temporary_folder();
    int fd = ::open(c.folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR))
        fd = named_copy(c);
    fd = above_standard_streams(fd);
    if (fd < 0)
        copy_failed(c, std::strerror(errno));
    c.fd = owned_fd(fd);
}

void copy_failed(const temp_copy &c, std::string_view why) {
    put(err, "diff: can't copy '");
    put(err, c.path);
    put(err, "' to a temporary file in '");
    put(err, c.folder);
    put(err, "': ");
    put(err, why);
    put(err, "\n");
    finish(1);
}

namespace {

// The room on fs past its kept_free_share, which a copy may take. A filesystem that reports no size
// (ramfs, a tmpfs without a limit) has none to keep.
std::uint64_t room_past_share(const struct statvfs &fs) {
    if (fs.f_blocks == 0)
        return UINT64_MAX;
    auto unit = static_cast<std::uint64_t>(fs.f_frsize);
    std::uint64_t free_bytes = static_cast<std::uint64_t>(fs.f_bavail) * unit;
    std::uint64_t kept = static_cast<std::uint64_t>(fs.f_blocks) * unit / kept_free_share;
    return free_bytes > kept ? free_bytes - kept : 0;
}

} // namespace

void copy_check_room(temp_copy &c, std::uint64_t n) {
    if (n <= c.room / 2 && c.asked <= c.room / 2 - n) {
        c.asked += n;
        return;
    }
    struct statvfs fs {};
    if (::fstatvfs(c.fd.fd, &fs) != 0)
        copy_failed(c, std::strerror(errno));
    c.room = room_past_share(fs);
    c.asked = n;
    if (n > c.room)
        copy_failed(c, "that would leave less than a tenth of its filesystem free");
}

bool copy_fits(const temp_copy &c, std::uint64_t n, std::int64_t end) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        static_cast<std::uint64_t>(end) > limit.rlim_cur)
        return false;
    struct statvfs fs {};
    const int known =
        c.fd.fd >= 0 ? ::fstatvfs(c.fd.fd, &fs) : ::statvfs(temporary_folder().c_str(), &fs);
    return known != 0 || n <= room_past_share(fs);
}

// Goes on after a signal or a partial write.
void copy_write(temp_copy &c, std::int64_t at, const char *bytes, std::size_t n) {
    while (n > 0) {
        const ssize_t w = ::pwrite(c.fd.fd, bytes, n, at);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            copy_failed(c, w < 0 ? std::strerror(errno) : "nothing was written");
        bytes += w;
        at += w;
        n -= static_cast<std::size_t>(w);
    }
}

bool copy_free(temp_copy &c, std::int64_t at, std::int64_t n) {
    return ::fallocate(c.fd.fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, at, n) == 0;
}

void copy_empty(temp_copy &c) {
    if (c.fd.fd >= 0 && ::ftruncate(c.fd.fd, 0) != 0)
        copy_failed(c, std::strerror(errno));
}
