// Buffered output of the program's standard output and standard error.
#include "output.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

alignas(page_size) static char out_bytes[output_buffer];
alignas(page_size) static char err_bytes[output_buffer];
sink out{1, out_bytes};
sink err{2, err_bytes};

// The most that the system lets a process without privilege grow a pipe to, as its file in /proc
// says; 0 when it does not say.
static int pipe_max_size() {
    const int fd = ::open("/proc/sys/fs/pipe-max-size", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    char text[24];
    ssize_t got = 0;
    do
        got = ::read(fd, text, sizeof text);
    while (got < 0 && errno == EINTR);
    ::close(fd);
    long long most = 0;
    for (ssize_t i = 0; i < got && text[i] >= '0' && text[i] <= '9' && most <= INT_MAX; ++i)
        most = most * 10 + (text[i] - '0');
    return static_cast<int>(std::min<long long>(most, INT_MAX));
}

// A pipe that holds several buffers lets the program and its reader each go on for a while; one
// that holds less than a buffer makes each write wait for the reader several times, and hands the
// processor back and forth at each wait. Root could grow a pipe past the system's most, but is
// held to it like any other user. Any process may be refused once its user's pipes hold their
// share, and is then left with the pipe as it is.
void grow_pipe(int fd) {
    const int size_now = ::fcntl(fd, F_GETPIPE_SZ);
    if (size_now < 0 || size_now >= grown_pipe)
        return;
    int want = grown_pipe;
    if (const int most = pipe_max_size(); most > 0 && most < want)
        want = most;
    if (want > size_now)
        (void)::fcntl(fd, F_SETPIPE_SZ, want);
}

// Standard output may have been left non-blocking by whoever set it up; a full pipe is then no
// failure, only a reason to wait.
static bool wait_writable(int fd) {
    pollfd want{fd, POLLOUT, 0};
    while (::poll(&want, 1, -1) < 0)
        if (errno != EINTR)
            return false;
    return true;
}

static void write_out(sink &s, const char *bytes, std::size_t n) {
    if (s.failed)
        return;
    while (n > 0) {
        ssize_t w = ::write(s.fd, bytes, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && wait_writable(s.fd))
            continue;
        if (w <= 0) {
            s.failed = true;
            return;
        }
        bytes += w;
        n -= static_cast<std::size_t>(w);
    }
}

char *make_room(sink &s, std::size_t n) {
    if (n > sizeof s.buf - s.used) {
        // The pipe is grown here rather than at the start, so that an output that fits in the
        // buffer, and so in the pipe, leaves a pipe as it is.
        if (!s.written_midway && !s.failed)
            grow_pipe(s.fd);
        s.written_midway = true;
        write_out(s, s.buf, s.used);
        s.used = 0;
        if (n > sizeof s.buf)
            return nullptr;
    }
    char *at = s.buf + s.used;
    s.used += n;
    return at;
}

void put(sink &s, std::string_view text) {
    if (text.empty())
        return;
    if (char *at = room(s, text.size())) {
        std::memcpy(at, text.data(), text.size());
        return;
    }
    write_out(s, text.data(), text.size());
}

bool flush(sink &s) {
    write_out(s, s.buf, s.used);
    s.used = 0;
    return !s.failed;
}

void reset(sink &s) {
    s.used = 0;
    s.failed = false;
    s.written_midway = false;
}
