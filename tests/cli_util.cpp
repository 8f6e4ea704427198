// Test harness: child processes with captured output, and temporary fixture directories.
#include "cli_util.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <stdexcept>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>

namespace {

[[noreturn]] void throw_errno(const std::string &what) {
    throw std::system_error(errno, std::generic_category(), what);
}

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
    static void close_fd(int &fd) {
        if (fd >= 0)
            close(fd);
        fd = -1;
    }
};

// In the child between fork and exec only async-signal-safe calls are allowed; a failure is
// reported to the parent as an errno value and a step number through the status pipe.
[[noreturn]] void child_fail(int status_fd, int step) {
    int report[2] = {errno, step};
    ssize_t ignored = write(status_fd, report, sizeof report);
    (void)ignored;
    _exit(127);
}

void redirect(const char *path, int flags, int target, int status_fd, int step) {
    int fd = open(path, flags | O_CLOEXEC, 0644);
    if (fd < 0 || dup2(fd, target) < 0)
        child_fail(status_fd, step);
}

struct child_setup {
    std::vector<char *> argv;
    const char *cwd;
    const char *in;
    const char *out; // null: stdout goes to the capture pipe
};

[[noreturn]] void exec_child(const child_setup &c, int out_fd, int err_fd, int status_fd) {
    signal(SIGPIPE, SIG_DFL);
    if (c.cwd != nullptr && chdir(c.cwd) != 0)
        child_fail(status_fd, 1);
    redirect(c.in, O_RDONLY, STDIN_FILENO, status_fd, 2);
    if (c.out != nullptr)
        redirect(c.out, O_WRONLY | O_CREAT | O_TRUNC, STDOUT_FILENO, status_fd, 3);
    else if (dup2(out_fd, STDOUT_FILENO) < 0)
        child_fail(status_fd, 3);
    if (dup2(err_fd, STDERR_FILENO) < 0)
        child_fail(status_fd, 4);
    execv(c.argv[0], c.argv.data());
    child_fail(status_fd, 5);
}

// Reads both pipes until each reaches end of file; polling both keeps a child that fills one
// pipe while the other is unread from blocking.
void drain(int out_fd, int err_fd, std::string &out, std::string &err) {
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    std::string *dest[2] = {&out, &err};
    char chunk[65536];
    while (fds[0].fd >= 0 || fds[1].fd >= 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            throw_errno("poll");
        }
        for (int i = 0; i < 2; ++i) {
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
    }
}

void wait_child(pid_t pid, run_result &r) {
    int wstatus = 0;
    while (waitpid(pid, &wstatus, 0) < 0) {
        if (errno != EINTR)
            throw_errno("waitpid");
    }
    if (WIFEXITED(wstatus)) {
        r.status = WEXITSTATUS(wstatus);
        return;
    }
    r.status = -1;
    r.signal = WIFSIGNALED(wstatus) ? WTERMSIG(wstatus) : 0;
}

// Throws when the child reported a failure before its exec; an exec that succeeded closes the
// status pipe (close-on-exec) without a word.
void check_start(int status_fd, pid_t pid) {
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
    int step = report[1] >= 1 && report[1] <= 5 ? report[1] : 0;
    throw std::system_error(report[0], std::generic_category(),
                            std::string("starting child: ") + steps[step]);
}

} // namespace

run_result run_program(const run_options &opts) {
    child_setup c;
    std::vector<std::string> argv_strings{opts.program};
    argv_strings.insert(argv_strings.end(), opts.args.begin(), opts.args.end());
    for (std::string &s : argv_strings)
        c.argv.push_back(s.data());
    c.argv.push_back(nullptr);
    c.cwd = opts.cwd.empty() ? nullptr : opts.cwd.c_str();
    c.in = opts.stdin_path.empty() ? "/dev/null" : opts.stdin_path.c_str();
    c.out = opts.stdout_path.empty() ? nullptr : opts.stdout_path.c_str();

    pipe_pair out_pipe, err_pipe, status_pipe;
    pid_t pid = fork();
    if (pid < 0)
        throw_errno("fork");
    if (pid == 0)
        exec_child(c, out_pipe.fds[1], err_pipe.fds[1], status_pipe.fds[1]);

    out_pipe.close_write();
    err_pipe.close_write();
    status_pipe.close_write();
    check_start(status_pipe.fds[0], pid);

    run_result r;
    drain(out_pipe.fds[0], err_pipe.fds[0], r.out, r.err);
    wait_child(pid, r);
    return r;
}

temp_dir::temp_dir() {
    const char *base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/diff-test-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr)
        throw_errno("mkdtemp " + pattern);
    root = pattern;
}

temp_dir::~temp_dir() {
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
}

std::string temp_dir::file(std::string_view name) const { return root + "/" + std::string(name); }

std::string temp_dir::write(std::string_view name, std::string_view bytes) const {
    std::filesystem::path full = file(name);
    std::filesystem::create_directories(full.parent_path());
    std::ofstream f(full, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    f.close();
    if (!f)
        throw std::runtime_error("cannot write fixture " + full.string());
    return full.string();
}

std::string temp_dir::make_dir(std::string_view name) const {
    std::string full = file(name);
    std::filesystem::create_directories(full);
    return full;
}
