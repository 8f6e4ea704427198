// Test harness: runs a program as a child process and keeps fixture files in a temporary directory.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

// What a child may print and how long it may run unless its test says otherwise: a broken build
// that prints without end or never ends fails its tests instead of taking the machine down.
constexpr std::size_t default_capture_limit = std::size_t{64} << 20;
constexpr std::chrono::seconds default_time_limit{20};

// How to start one child process.
struct run_options {
    std::string program;           // path handed to execv; not searched for in PATH
    std::vector<std::string> args; // the arguments after the program name
    std::string cwd;               // working directory of the child; empty: the caller's
    std::string stdin_path;        // file opened as standard input; empty: /dev/null
    std::string stdout_path;       // file opened for writing as standard output; empty: captured
    // The most bytes of standard output and error together that are captured, and the longest the
    // child may run; past either, it is killed with its whole process group.
    std::size_t capture_limit = default_capture_limit;
    std::chrono::seconds time_limit = default_time_limit;
};

// What a child process left behind.
struct run_result {
    std::string out; // captured standard output; empty when it went to stdout_path
    std::string err; // captured standard error
    int status = -1; // exit status, or -1 when a signal ended the process
    int signal = 0;  // the signal that ended the process, or 0 when it exited
};

// The program under test as the tests start it: the built program, or, when $DIFF_TEST_PREFIX
// holds a command (shell words, such as "qemu-x86_64 -cpu Westmere" for an emulated processor), a
// script, made once per test process, that runs the built program under that command with the
// arguments it is given, in its own process.
const std::string &program_under_test();

// Runs opts.program to its end and collects its output. SIGPIPE is set back to its default in
// the child, which leads a process group of its own. Throws std::system_error when the child
// cannot be started (fork, redirection, exec), and std::runtime_error, saying which limit it
// passed, when it was killed for printing too much or running too long.
run_result run_program(const run_options &opts);

// Watches a run inside the test process, which cannot be stopped from outside: when it is still
// going after time_limit, or a file it writes to (one of fds) grows past capture_limit bytes, the
// whole test process ends with status 1 and a message naming `what`.
class run_watchdog {
  public:
    run_watchdog(std::string what, std::vector<int> fds,
                 std::size_t capture_limit = default_capture_limit,
                 std::chrono::seconds time_limit = default_time_limit);
    ~run_watchdog();
    run_watchdog(const run_watchdog &) = delete;
    run_watchdog &operator=(const run_watchdog &) = delete;

  private:
    void watch();

    std::string what_;
    std::vector<int> fds_;
    std::size_t capture_limit_;
    std::chrono::steady_clock::time_point deadline_;
    std::mutex mutex_;
    std::condition_variable done_changed_;
    bool done_ = false;
    std::thread thread_;
};

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it when the object goes.
class temp_dir {
  public:
    temp_dir();
    ~temp_dir();
    temp_dir(const temp_dir &) = delete;
    temp_dir &operator=(const temp_dir &) = delete;

    const std::string &path() const { return root; }
    // The full path of name inside the directory.
    std::string file(std::string_view name) const;
    // Writes exactly these bytes to name (creating parent directories) and returns its full path.
    std::string write(std::string_view name, std::string_view bytes) const;
    // Creates the directory name (and its parents) and returns its full path.
    std::string make_dir(std::string_view name) const;

  private:
    std::string root;
};
