// Buffered output of the program's standard output and standard error, and ending a run early.
#include "output.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <unistd.h>

void finish(int status) { throw run_end{status}; }

void fail_naming(std::string_view before, std::string_view path, std::string_view after) {
    put(err, before);
    put(err, path);
    put(err, after);
    finish(1);
}

std::string system_reason(int error) { return std::string(std::strerror(error)) + "\n"; }

alignas(page_size) static char out_bytes[output_buffer];
alignas(page_size) static char err_bytes[output_buffer];
sink out{1, out_bytes};
sink err{2, err_bytes};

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
    if (s.capture) {
        s.capture->append(bytes, n);
        return;
    }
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

static void drain(sink &s) {
    write_out(s, s.buf, s.used);
    s.used = 0;
}

char *make_room(sink &s, std::size_t n) {
    if (n > sizeof s.buf - s.used) {
        drain(s);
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
    drain(s);
    return !s.failed;
}

void reset(sink &s) {
    s.used = 0;
    s.failed = false;
}
