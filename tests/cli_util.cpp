// Test harness: child processes with captured output, producers of named pipes, comparisons of
// outputs, and temporary fixture directories.
#include "cli_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <pthread.h>
#include <stdexcept>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <utility>

namespace {

// Call this directly after the failing call, because errno is read only here and later calls may
// overwrite it.
[[noreturn]] void throw_errno(const std::string &what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// Owns both ends of a pipe, so an exception thrown between fork and the end of a run still closes
// them. Copying is ruled out because two owners would close the same descriptor number twice.
// O_CLOEXEC keeps these descriptors out of the started program; only the copies made with dup2
// reach it.
struct pipe_pair {
    int fds[2] = {-1, -1};
    pipe_pair() {
        if (pipe2(fds, O_CLOEXEC) != 0)
            throw_errno("pipe2");
    }
    ~pipe_pair() {
        close_read();
        close_write();
    }
    pipe_pair(const pipe_pair &) = delete;
    pipe_pair &operator=(const pipe_pair &) = delete;
    void close_read() { close_fd(fds[0]); }
    void close_write() { close_fd(fds[1]); }
    // Resetting to -1 makes a second close do nothing, which the destructor relies on after an
    // explicit close_read or close_write.
    static void close_fd(int &fd) {
        if (fd >= 0)
            close(fd);
        fd = -1;
    }
};

// In the child between fork and exec only async-signal-safe calls are allowed; a failure is
// reported to the parent as an errno value and a step number through the status pipe.
[[noreturn]] void child_fail(int status_fd, int step) {
    // errno is copied first, since the write below may change it. The report is far smaller than
    // PIPE_BUF, so the parent gets both numbers in one read.
    int report[2] = {errno, step};
    ssize_t ignored = write(status_fd, report, sizeof report);
    (void)ignored;
    // _exit skips the exit handlers and stdio buffers the child copied from the test process,
    // which would otherwise run or be flushed twice.
    _exit(127);
}

// The opened descriptor closes itself at exec, while the copy that dup2 makes on target does not
// carry that flag and stays open for the program.
void redirect(const char *path, int flags, int target, int status_fd, int step) {
    int fd = open(path, flags | O_CLOEXEC, 0644);
    if (fd < 0 || dup2(fd, target) < 0)
        child_fail(status_fd, step);
}

// Everything the child needs, built before the fork because allocating afterwards is not allowed.
// It holds only pointers: the strings belong to run_program and its options and must outlive the
// exec. Both vectors end with a null pointer, as execve requires.
struct child_setup {
    std::vector<char *> argv;
    std::vector<char *> envp;
    const char *cwd;
    const char *in;
    const char *out; // null: stdout goes to the capture pipe
};

// The child leads a process group, so that a limit ends the pipelines of a shell script with it,
// and dies with the test, so that no broken program outlives the run that started it.
[[noreturn]] void exec_child(const child_setup &c, int out_fd, int err_fd, int status_fd) {
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // An ignored signal stays ignored across exec, so the default is restored whatever the test
    // process has set.
    signal(SIGPIPE, SIG_DFL);
    // The directory changes before the redirections and the exec, so relative paths for stdin,
    // stdout and the program are resolved against cwd.
    if (c.cwd != nullptr && chdir(c.cwd) != 0)
        child_fail(status_fd, 1);
    redirect(c.in, O_RDONLY, STDIN_FILENO, status_fd, 2);
    if (c.out != nullptr)
        redirect(c.out, O_WRONLY | O_CREAT | O_TRUNC, STDOUT_FILENO, status_fd, 3);
    else if (dup2(out_fd, STDOUT_FILENO) < 0)
        child_fail(status_fd, 3);
    if (dup2(err_fd, STDERR_FILENO) < 0)
        child_fail(status_fd, 4);
    // execve does not search PATH, and it returns only on failure, so the line after it is reached
    // only then.
    execve(c.argv[0], c.argv.data(), c.envp.data());
    child_fail(status_fd, 5);
}

using clock_type = std::chrono::steady_clock;

// Milliseconds until the deadline, 0 once it has passed.
int ms_until(clock_type::time_point deadline) {
    // The cast drops fractions, so with 0.9 ms left the result is 0 and callers treat the deadline
    // as reached. The upper clamp is there because poll takes its timeout as an int.
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now()).count();
    return static_cast<int>(std::clamp<decltype(left)>(left, 0, INT_MAX));
}

enum class ending { finished, too_much_output, too_long };

// Reads both pipes until each reaches end of file, or until what they gave passes the limit or
// the deadline passes; polling both keeps a child that fills one pipe while the other is unread
// from blocking.
ending drain(int out_fd, int err_fd, run_result &r, std::size_t limit,
             clock_type::time_point deadline) {
    // poll skips entries with a negative descriptor and sets their revents to 0, so -1 marks a
    // pipe that has reached end of file. The descriptors themselves stay owned by the caller.
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    std::string *dest[2] = {&r.out, &r.err};
    char chunk[65536];
    while (fds[0].fd >= 0 || fds[1].fd >= 0) {
        int wait_ms = ms_until(deadline);
        if (wait_ms == 0)
            return ending::too_long;
        // A timeout returns 0 with no revents set; the loop then falls through to the deadline
        // check at its top.
        if (poll(fds, 2, wait_ms) < 0) {
            if (errno == EINTR)
                continue;
            throw_errno("poll");
        }
        for (int i = 0; i < 2; ++i) {
            // Any event counts, not just POLLIN: a hang-up with no data left arrives as POLLHUP,
            // and the read then returns 0 to mark the end.
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            ssize_t n = read(fds[i].fd, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                throw_errno("read");
            if (n == 0)
                fds[i].fd = -1;
            else
                dest[i]->append(chunk, static_cast<std::size_t>(n));
        }
        // The limit covers both streams together and is tested after each round, so up to two
        // chunks may be held beyond it. With a limit of 1000, 600 and 400 bytes pass, while 600
        // and 401 end the run.
        if (r.out.size() + r.err.size() > limit)
            return ending::too_much_output;
    }
    return ending::finished;
}

// An exit with code 2 gives status 2 and leaves r.signal untouched; a death by SIGKILL gives
// status -1 and signal 9.
void record_status(int wstatus, run_result &r) {
    if (WIFEXITED(wstatus)) {
        r.status = WEXITSTATUS(wstatus);
        return;
    }
    r.status = -1;
    r.signal = WIFSIGNALED(wstatus) ? WTERMSIG(wstatus) : 0;
}

// Blocks without a limit, so it is used only for a child that has been killed or is already
// exiting. It also reaps the child, after which the pid must not be signalled again.
void wait_child(pid_t pid, run_result &r) {
    int wstatus = 0;
    while (waitpid(pid, &wstatus, 0) < 0) {
        if (errno != EINTR)
            throw_errno("waitpid");
    }
    record_status(wstatus, r);
}

// Waits for the child to end until the deadline; false when it is still running then.
bool wait_child_until(pid_t pid, run_result &r, clock_type::time_point deadline) {
    for (;;) {
        int wstatus = 0;
        // With WNOHANG the result is 0 while the child runs. The status is looked at before the
        // deadline, so a child that has ended is reported as ended even when time is up.
        pid_t ended = waitpid(pid, &wstatus, WNOHANG);
        if (ended < 0 && errno == EINTR)
            continue;
        if (ended < 0)
            throw_errno("waitpid");
        if (ended == pid) {
            record_status(wstatus, r);
            return true;
        }
        if (ms_until(deadline) == 0)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// The command line of a child, shortened, for the message that says why it was killed.
std::string command_line(const run_options &opts) {
    std::string line = opts.program;
    for (const std::string &arg : opts.args)
        line += " '" + arg + "'";
    return line.size() > 300 ? line.substr(0, 300) + "..." : line;
}

[[noreturn]] void kill_child(pid_t pid, const run_options &opts, const std::string &why) {
    // The negative pid addresses the whole process group. The kill has to come before the wait,
    // which would otherwise last as long as the child does.
    kill(-pid, SIGKILL);
    run_result ignored;
    wait_child(pid, ignored);
    throw std::runtime_error("killed the child " + command_line(opts) + ": " + why);
}

// Throws when the child reported a failure before its exec; an exec that succeeded closes the
// status pipe (close-on-exec) without a word.
void check_start(int status_fd, pid_t pid) {
    // Blocks until the child execs or fails. The parent must have closed its own write end by now,
    // or end of file would never arrive.
    int report[2] = {0, 0};
    ssize_t n;
    do {
        n = read(status_fd, report, sizeof report);
    } while (n < 0 && errno == EINTR);
    if (n <= 0)
        return;
    run_result ignored;
    wait_child(pid, ignored);
    static const char *const steps[] = {"", "chdir", "stdin", "stdout", "stderr", "execv"};
    // A step outside 1 to 5 falls back to the empty name, so the table is never read out of
    // bounds.
    int step = report[1] >= 1 && report[1] <= 5 ? report[1] : 0;
    throw std::system_error(report[0], std::generic_category(),
                            std::string("starting child: ") + steps[step]);
}

// The caller's environment with `set` ("NAME=value" each) over it, kept in `strings`.
std::vector<char *> environment(const std::vector<std::string> &set,
                                std::vector<std::string> &strings) {
    for (char **at = environ; *at != nullptr; ++at) {
        const std::string_view entry(*at);
        const std::string_view name = entry.substr(0, entry.find('='));
        // For the entry PATH=/bin the name is PATH: PATH=/opt in set replaces it, but PATHS=1 does
        // not, since the character after the name is S. The size test comes first to keep that
        // index in range.
        const bool replaced = std::ranges::any_of(set, [&](const std::string &s) {
            return s.size() > name.size() && s.starts_with(name) && s[name.size()] == '=';
        });
        if (!replaced)
            strings.emplace_back(entry);
    }
    strings.insert(strings.end(), set.begin(), set.end());
    std::vector<char *> envp;
    // Pointers are taken only once strings is complete, because growing the vector may move the
    // strings. The caller must keep strings alive and unchanged while the result is in use.
    for (std::string &s : strings)
        envp.push_back(s.data());
    envp.push_back(nullptr);
    return envp;
}

std::string shown(std::string_view bytes) {
    std::string s;
    for (char c : bytes.substr(0, 80)) {
        // The cast keeps bytes above 127 from turning negative where char is signed.
        auto u = static_cast<unsigned char>(c);
        s += u >= ' ' && u <= '~' ? std::string(1, c) : "\\x" + std::to_string(u);
    }
    return s;
}

} // namespace

// The path is worked out once, on the first call. With DIFF_TEST_PREFIX set, it names a small
// script that runs the binary behind that prefix, so callers can treat both cases as a single
// executable.
const std::string &program_under_test() {
    static const std::string path = [] {
        const char *prefix = std::getenv("DIFF_TEST_PREFIX");
        if (prefix == nullptr || *prefix == '\0')
            return std::string(DIFF_BINARY);
        // It goes with the test process, and the script with it.
        static const temp_dir folder;
        // The prefix is left unquoted so that the shell splits it: "nice -n 5" becomes three
        // words. exec replaces the shell, so the pid, exit status and signals seen by the parent
        // are not those of a shell in between, and "$@" passes arguments on unsplit.
        const std::string script = folder.write("diff", "#!/bin/sh\nexec " + std::string(prefix) +
                                                            " '" DIFF_BINARY "' \"$@\"\n");
        // A file made through ofstream has no execute permission, which execve needs.
        if (chmod(script.c_str(), 0755) != 0)
            throw_errno("chmod " + script);
        return script;
    }();
    return path;
}

// Runs one child from start to reaping: build its arguments, fork, learn whether the exec worked,
// collect the output, then wait for the end. A child that exits or dies by itself is returned as a
// result; failure to start and exceeded limits are thrown.
run_result run_program(const run_options &opts) {
    child_setup c;
    std::vector<std::string> argv_strings{opts.program};
    argv_strings.insert(argv_strings.end(), opts.args.begin(), opts.args.end());
    // As in environment(), the pointers are taken after the last insertion, so none of them
    // dangles.
    for (std::string &s : argv_strings)
        c.argv.push_back(s.data());
    c.argv.push_back(nullptr);
    std::vector<std::string> env_strings;
    c.envp = environment(opts.env, env_strings);
    c.cwd = opts.cwd.empty() ? nullptr : opts.cwd.c_str();
    c.in = opts.stdin_path.empty() ? "/dev/null" : opts.stdin_path.c_str();
    c.out = opts.stdout_path.empty() ? nullptr : opts.stdout_path.c_str();

    pipe_pair out_pipe, err_pipe, status_pipe;
    // One deadline covers both the reading and the final wait, so the two together cannot take
    // twice the time limit.
    const clock_type::time_point deadline = clock_type::now() + opts.time_limit;
    pid_t pid = fork();
    if (pid < 0)
        throw_errno("fork");
    if (pid == 0)
        exec_child(c, out_pipe.fds[1], err_pipe.fds[1], status_pipe.fds[1]);
    // Set here as well, so that the group exists whichever of the two runs first.
    setpgid(pid, pid);

    // The parent's write ends must go before anything is read: while one is open, neither
    // check_start nor drain can see end of file.
    out_pipe.close_write();
    err_pipe.close_write();
    status_pipe.close_write();
    check_start(status_pipe.fds[0], pid);

    run_result r;
    const std::string too_long =
        "it was still running after " + std::to_string(opts.time_limit.count()) + " s";
    switch (drain(out_pipe.fds[0], err_pipe.fds[0], r, opts.capture_limit, deadline)) {
    case ending::too_much_output:
        kill_child(pid, opts,
                   "it printed more than " + std::to_string(opts.capture_limit) + " bytes");
    case ending::too_long:
        kill_child(pid, opts, too_long);
    case ending::finished:
        break;
    }
    // End of file on both pipes does not prove that the child has ended, since it may close its
    // outputs and go on running.
    if (!wait_child_until(pid, r, deadline))
        kill_child(pid, opts, too_long);
    return r;
}

run_result run_bash(const std::string &script, const std::vector<std::string> &args,
                    const std::string &cwd, const std::vector<std::string> &env) {
    // bash gives the first argument after the script to $0, so a script starts the tested program
    // as "$0" and finds args in $1 onwards.
    std::vector<std::string> bash_args{"-c", script, program_under_test()};
    bash_args.insert(bash_args.end(), args.begin(), args.end());
    run_options opts{"/bin/bash", bash_args, cwd, "", ""};
    opts.env = env;
    return run_program(opts);
}

void expect_bytes(const std::string &actual, const std::string &expected, const char *what) {
    if (actual == expected)
        return;
    // When one string is a prefix of the other, the loop stops at the shorter length, and that is
    // the offset reported.
    std::size_t at = 0;
    while (at < actual.size() && at < expected.size() && actual[at] == expected[at])
        ++at;
    // Shows 20 bytes of context before the difference: at offset 50 the excerpt starts at 30 and,
    // with the cap of 80 in shown(), reaches offset 109 at most.
    std::size_t from = at > 20 ? at - 20 : 0;
    ADD_FAILURE() << what << ": " << actual.size() << " bytes, expected " << expected.size()
                  << "; first difference at offset " << at << "\n  actual:   \""
                  << shown(std::string_view(actual).substr(std::min(from, actual.size())))
                  << "\"\n  expected: \""
                  << shown(std::string_view(expected).substr(std::min(from, expected.size())))
                  << "\"";
}

// These checks do not stop the test, so a wrong status is reported together with the output that
// may explain it.
void expect_run(const run_result &r, const std::string &out, const std::string &err, int status) {
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, status);
    expect_bytes(r.out, out, "stdout");
    expect_bytes(r.err, err, "stderr");
}

// stop is tested before done(), so a false result can also mean that the condition was not looked
// at again. Callers that care must test it once more themselves.
bool wait_until(const std::function<bool()> &done, const std::atomic<bool> &stop) {
    const auto deadline = clock_type::now() + default_time_limit;
    while (!stop && clock_type::now() < deadline) {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// True when the pipe holds no unread bytes. That shows the reader has taken them, not that it has
// finished working on them. A failed ioctl counts as not read out.
bool read_out(int fd) {
    int waiting = -1;
    return ::ioctl(fd, FIONREAD, &waiting) == 0 && waiting == 0;
}

namespace {

// A reader that leaves early makes a write fail with EPIPE rather than end the test.
void block_pipe_signal() {
    // The mask belongs to the calling thread, so each feeding thread calls this before its first
    // write and the other threads keep their own setting.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
}

// Writes all of bytes to fd; false when a write fails.
bool write_whole(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // A write may take only part of the bytes; the loop carries on with the rest. Both callers
        // clear O_NONBLOCK beforehand, so a full pipe makes this wait rather than fail.
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n <= 0)
            return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

} // namespace

// The thread starts inside the initialiser list, and members are initialised in declaration order,
// so thread_ must be declared after everything feed() uses, stop_ included.
fifo_writer::fifo_writer(std::string path, std::string bytes,
                         std::function<void(int fd, const std::atomic<bool> &stop)> before_end)
    : path_(std::move(path)), bytes_(std::move(bytes)), before_end_(std::move(before_end)),
      thread_([this] { feed(); }) {}

fifo_writer::~fifo_writer() {
    stop_ = true;
    thread_.join();
}

void fifo_writer::feed() {
    block_pipe_signal();
    int fd = -1;
    // A non-blocking open for writing fails with ENXIO until a reader has the pipe open. Polling
    // this way lets stop_ end the wait, where a blocking open would hang if no reader came. The
    // flag is cleared afterwards so that writes block.
    while ((fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0) {
        if (errno != ENXIO || stop_)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ::fcntl(fd, F_SETFL, 0);
    // before_end_ runs while the descriptor is still open, so the reader sees no end of file until
    // it returns.
    if (write_whole(fd, bytes_) && before_end_)
        before_end_(fd, stop_);
    ::close(fd);
}

// The pipes fa and fb must already exist in dir, as the thread opens them without creating them.
// The rule about declaring thread_ last holds here too.
pipe_producer::pipe_producer(const temp_dir &dir, std::string one, std::string two,
                             std::vector<feed_step> steps, int pipe_size)
    : paths_{dir.file("fa"), dir.file("fb")}, bytes_{std::move(one), std::move(two)},
      steps_(std::move(steps)), pipe_size_(pipe_size), thread_([this] { feed(); }) {}

pipe_producer::~pipe_producer() { stop(); }

// fed_ is read only after the join, when the thread can no longer change it. The joinable test
// allows an explicit stop() to be followed by the one in the destructor.
bool pipe_producer::stop() {
    stop_ = true;
    if (thread_.joinable())
        thread_.join();
    return fed_;
}

// Tries both pipes in turn, because a reader may open them in either order or one well after the
// other. On false, a descriptor may still be open in fds; feed() closes it.
bool pipe_producer::open_both(int fds[2]) {
    while (fds[0] < 0 || fds[1] < 0) {
        for (int i = 0; i < 2; ++i) {
            if (fds[i] < 0)
                fds[i] = ::open(paths_[i].c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fds[i] < 0 && errno != ENXIO)
                return false;
        }
        if (stop_)
            return false;
        if (fds[0] < 0 || fds[1] < 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    for (int i = 0; i < 2; ++i) {
        ::fcntl(fds[i], F_SETFL, 0);
        // The kernel may round the size up and returns what it set, so only a smaller value is an
        // error: with 4096-byte pages, a request for 5000 gives 8192.
        if (pipe_size_ > 0 && ::fcntl(fds[i], F_SETPIPE_SZ, pipe_size_) < pipe_size_)
            sizing_error_ = std::strerror(errno);
    }
    return sizing_error_.empty();
}

void pipe_producer::feed() {
    block_pipe_signal();
    int fds[2] = {-1, -1};
    std::size_t at[2] = {0, 0};
    bool ok = open_both(fds);
    for (const feed_step &step : steps_) {
        if (!ok)
            break;
        const int fd = fds[step.file];
        // at holds how far each file has been sent. Steps of 4 for file 0, 3 for file 1 and 2 for
        // file 0 send bytes 0 to 3 of the first, 0 to 2 of the second, then 4 and 5 of the first.
        ok = write_whole(fd, std::string_view(bytes_[step.file]).substr(at[step.file], step.size));
        at[step.file] += step.size;
        // The run may end, and stop the wait, as it reads the last step.
        if (ok && step.drained)
            ok = wait_until([fd] { return read_out(fd); }, stop_) || read_out(fd);
    }
    // True only if the steps of each file add up to exactly its size and every write and wait
    // succeeded.
    fed_ = ok && at[0] == bytes_[0].size() && at[1] == bytes_[1].size();
    // Both pipes stay open until the last step, so neither reader meets an early end of file while
    // the other file is still being fed.
    for (int fd : fds)
        if (fd >= 0)
            ::close(fd);
}

run_watchdog::run_watchdog(std::string what, std::vector<int> fds, std::size_t capture_limit,
                           std::chrono::seconds time_limit)
    : what_(std::move(what)), fds_(std::move(fds)), capture_limit_(capture_limit),
      deadline_(clock_type::now() + time_limit), thread_([this] { watch(); }) {}

// done_ is set under the mutex so that the change cannot fall between the thread's check and its
// sleep, where the notification would be lost.
run_watchdog::~run_watchdog() {
    {
        std::lock_guard lock(mutex_);
        done_ = true;
    }
    done_changed_.notify_one();
    thread_.join();
}

void run_watchdog::watch() {
    std::unique_lock lock(mutex_);
    // Wakes every 10 ms to check the limits, and at once when done_ is set, so a finished run is
    // not held up.
    while (!done_changed_.wait_for(lock, std::chrono::milliseconds(10), [this] { return done_; })) {
        for (int fd : fds_) {
            struct stat st {};
            // Each file is measured on its own, unlike in drain, where both streams share the
            // limit. The descriptors are only borrowed and must stay open as long as this object
            // lives.
            if (fstat(fd, &st) == 0 && static_cast<std::size_t>(st.st_size) > capture_limit_) {
                std::fprintf(stderr, "ending the test: %s wrote more than %zu bytes\n",
                             what_.c_str(), capture_limit_);
                // The watched code runs in this same process and cannot be interrupted from here,
                // so the process ends at once, without destructors or exit handlers.
                std::_Exit(1);
            }
        }
        if (clock_type::now() > deadline_) {
            std::fprintf(stderr, "ending the test: %s was still running at its time limit\n",
                         what_.c_str());
            std::_Exit(1);
        }
    }
}

temp_dir::temp_dir() {
    const char *base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/diff-test-XXXXXX";
    // mkdtemp replaces the X characters in place, so pattern holds the real name only after this
    // call.
    if (mkdtemp(pattern.data()) == nullptr)
        throw_errno("mkdtemp " + pattern);
    root = pattern;
}

temp_dir::~temp_dir() {
    std::error_code ignored;
    // The error_code overload reports failure without a filesystem_error, which must not leave a
    // destructor.
    std::filesystem::remove_all(root, ignored);
}

std::string temp_dir::file(std::string_view name) const { return root + "/" + std::string(name); }

// The name may contain directories: "a/b" creates a first. A file that already exists is replaced.
std::string temp_dir::write(std::string_view name, std::string_view bytes) const {
    std::filesystem::path full = file(name);
    std::filesystem::create_directories(full.parent_path());
    std::ofstream f(full, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closing flushes the buffer, so the state is tested only afterwards; a full disk may not show
    // before that.
    f.close();
    if (!f)
        throw std::runtime_error("cannot write fixture " + full.string());
    return full.string();
}

// A directory that already exists is not an error, so repeated calls with one name return the same
// path.
std::string temp_dir::make_dir(std::string_view name) const {
    std::string full = file(name);
    std::filesystem::create_directories(full);
    return full;
}
