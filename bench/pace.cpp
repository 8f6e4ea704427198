// Producers and a watcher for the benchmark's rows on two streams: one producer that keeps one
// named pipe a steady distance ahead of the other, one that writes them a block at a time in turn,
// and the peak size of a run's temporary copies.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

// Writes n bytes of `line` repeated to fd, from where `done` stands in that repetition.
bool write_lines(int fd, std::size_t n, std::size_t &done) {
    static const std::string block = [] {
        std::string b;
        while (b.size() < (std::size_t{1} << 17))
            b += "some log line of the producer\n";
        return b;
    }();
    constexpr std::size_t period = 30; // the line's length
    while (n > 0) {
        const std::size_t at = done % period;
        const std::size_t k = std::min(n, std::size_t{65536});
        const ssize_t w = ::write(fd, block.data() + at, k);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        n -= static_cast<std::size_t>(w);
        done += static_cast<std::size_t>(w);
    }
    return true;
}

// feed LEAD PIPE TOTAL fa fb: one producer writes TOTAL bytes of log lines to each named pipe, fa
// LEAD bytes ahead of fb, 64 KiB at a time to each in turn, each pipe PIPE bytes large.
int feed(char **argv) {
    const std::size_t lead = std::strtoull(argv[0], nullptr, 10);
    const long pipe = std::strtol(argv[1], nullptr, 10);
    const std::size_t total = std::strtoull(argv[2], nullptr, 10);
    const int a = ::open(argv[3], O_WRONLY);
    const int b = ::open(argv[4], O_WRONLY);
    if (a < 0 || b < 0 || ::fcntl(a, F_SETPIPE_SZ, pipe) < 0 || ::fcntl(b, F_SETPIPE_SZ, pipe) < 0)
        return 1;
    std::size_t done[2] = {0, 0};
    if (!write_lines(a, std::min(lead, total), done[0]))
        return 1;
    while (done[1] < total) {
        if (done[0] < total &&
            !write_lines(a, std::min<std::size_t>(65536, total - done[0]), done[0]))
            return 1;
        if (!write_lines(b, std::min<std::size_t>(65536, total - done[1]), done[1]))
            return 1;
    }
    return 0;
}

// alternate BLOCK TOTAL fa fb: one producer writes TOTAL bytes of log lines to each named pipe,
// BLOCK bytes to fa, then the same BLOCK bytes to fb, and so on: the program must read the whole
// block of fa before fb has anything.
int alternate(char **argv) {
    const std::size_t block = std::strtoull(argv[0], nullptr, 10);
    const std::size_t total = std::strtoull(argv[1], nullptr, 10);
    const int a = ::open(argv[2], O_WRONLY);
    const int b = ::open(argv[3], O_WRONLY);
    if (a < 0 || b < 0 || block == 0)
        return 1;
    std::size_t done[2] = {0, 0};
    while (done[1] < total) {
        const std::size_t k = std::min(block, total - done[1]);
        if (!write_lines(a, k, done[0]) || !write_lines(b, k, done[1]))
            return 1;
    }
    return 0;
}

// The bytes of disk that process pid's unlinked regular files take, all told: its temporary copies.
long long copies_of(const std::string &fds) {
    DIR *dir = ::opendir(fds.c_str());
    if (!dir)
        return -1;
    long long sum = 0;
    while (dirent *e = ::readdir(dir)) {
        struct stat st {};
        if (e->d_name[0] == '.' || ::stat((fds + "/" + e->d_name).c_str(), &st) != 0)
            continue;
        if (S_ISREG(st.st_mode) && st.st_nlink == 0)
            sum += static_cast<long long>(st.st_blocks) * 512;
    }
    ::closedir(dir);
    return sum;
}

// watch PID: prints, once pid has ended, the most disk its temporary copies took at once, in
// bytes, looking every half millisecond.
int watch(char **argv) {
    const std::string fds = std::string("/proc/") + argv[0] + "/fd";
    long long peak = 0;
    for (long long now; (now = copies_of(fds)) >= 0;) {
        peak = std::max(peak, now);
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    std::printf("%lld\n", peak);
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "feed" && argc == 7)
        return feed(argv + 2);
    if (mode == "alternate" && argc == 6)
        return alternate(argv + 2);
    if (mode == "watch" && argc == 3)
        return watch(argv + 2);
    std::fputs(
        "usage: bench_pace feed LEAD PIPE TOTAL fa fb | alternate BLOCK TOTAL fa fb | watch PID\n",
        stderr);
    return 2;
}
