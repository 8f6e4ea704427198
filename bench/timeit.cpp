// Runs a command several times with its output thrown away; prints the median wall time in
// seconds and the median peak resident memory in KiB.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

struct sample {
    double seconds;
    long peak_kib;
};

// The monotonic clock doesn't jump when the system's time is set, so the difference of two calls
// is a true duration.
double now() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Fills s once the child is reaped; true only if the command exited with status 0, so death by a
// signal counts as failure.
bool run_once(char **command, sample &s) {
    double start = now();
    pid_t child = fork();
    if (child < 0)
        return false;
    if (child == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        execvp(command[0], command);
        // Reached only when execvp fails; _exit skips the atexit handlers and stdio buffers
        // inherited from the parent, which sees 127 as a failure.
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    // wait4 reports this child's usage alone, where RUSAGE_CHILDREN would give the largest peak of
    // all runs so far.
    if (wait4(child, &status, 0, &usage) != child)
        return false;
    s.seconds = now() - start;
    s.peak_kib = usage.ru_maxrss;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Needs at least one value; an even count gives the upper middle one: of 4, index 2, the third
// smallest.
template <class T> T median(std::vector<T> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

// timeit RUNS COMMAND [ARG...]
int main(int argc, char **argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: timeit RUNS COMMAND [ARG...]\n");
        return 2;
    }
    // Text that is no number reads as 0 and so means one run, which keeps the medians' input
    // non-empty.
    int runs = std::max(1, std::atoi(argv[1]));
    std::vector<double> seconds;
    std::vector<long> peaks;
    sample warmup{};
    if (!run_once(argv + 2, warmup)) {
        std::fprintf(stderr, "timeit: %s failed\n", argv[2]);
        return 1;
    }
    for (int i = 0; i < runs; ++i) {
        sample s{};
        if (!run_once(argv + 2, s)) {
            std::fprintf(stderr, "timeit: %s failed\n", argv[2]);
            return 1;
        }
        seconds.push_back(s.seconds);
        peaks.push_back(s.peak_kib);
    }
    std::printf("%.6f %ld\n", median(seconds), median(peaks));
    return 0;
}
