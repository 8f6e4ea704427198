// Test harness: runs a program as a child process, feeds named pipes, compares what it printed and
// keeps fixture files in a temporary directory.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

// Whether this build runs under AddressSanitizer, which reserves far more address space than a
// limit on it leaves.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool address_sanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool address_sanitizer = true;
#else
constexpr bool address_sanitizer = false;
#endif
#else
constexpr bool address_sanitizer = false;
#endif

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
    // Variables set in the child's environment, each "NAME=value", over those it inherits.
    std::vector<std::string> env = {};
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

// Runs a bash script with program_under_test() as $0 and args as $1..., in cwd, with env set
// over the environment as run_options::env is; otherwise as run_program() does.
run_result run_bash(const std::string &script, const std::vector<std::string> &args,
                    const std::string &cwd, const std::vector<std::string> &env = {});

// Adds a test failure unless actual is expected: one of any size names the sizes and the first
// differing offset instead of printing megabytes; `what` names the output.
void expect_bytes(const std::string &actual, const std::string &expected, const char *what);
// Adds a test failure unless the run exited by itself with `status`, its standard output `out` and
// its standard error `err`.
void expect_run(const run_result &r, const std::string &out, const std::string &err, int status);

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

// Waits until `done` holds; false when `stop` is set or default_time_limit passes first.
bool wait_until(const std::function<bool()> &done, const std::atomic<bool> &stop);
// True when no byte written to the pipe open on fd waits in it: its reader has read them all.
bool read_out(int fd);

// Feeds bytes into a named pipe once the program opens it for reading, then runs `before_end`,
// when given, while the program waits for the pipe's end; it is handed the pipe's descriptor, to
// write more or to see what the program has read, and the flag that the object's end sets.
// Polling the open keeps the test from hanging on a program that never opens the pipe; the
// object's end stops it.
class fifo_writer {
  public:
    fifo_writer(std::string path, std::string bytes,
                std::function<void(int fd, const std::atomic<bool> &stop)> before_end = {});
    ~fifo_writer();
    fifo_writer(const fifo_writer &) = delete;
    fifo_writer &operator=(const fifo_writer &) = delete;

  private:
    void feed();

    std::string path_;
    std::string bytes_;
    std::function<void(int fd, const std::atomic<bool> &stop)> before_end_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// One step of a pipe_producer: one write of the next `size` bytes of one file (0: fa, 1: fb);
// after a step that is `drained` the producer waits until the program has read all it wrote.
struct feed_step {
    int file;
    std::size_t size;
    bool drained = false;
};

class temp_dir;

// One producer of the named pipes fa and fb in a folder: it writes them in the order of its steps.
// After a drained step the program's next read of that file takes the next step whole, when the
// step is no larger than a read: a write that fits in the pipe is in it whole before a reader can
// take any of it. With pipe_size, each pipe holds that many bytes. Opening both pipes by polling
// keeps it from hanging on a program that opens neither, or one before the other; the object's
// end stops it.
class pipe_producer {
  public:
    pipe_producer(const temp_dir &dir, std::string one, std::string two,
                  std::vector<feed_step> steps, int pipe_size = 0);
    ~pipe_producer();
    pipe_producer(const pipe_producer &) = delete;
    pipe_producer &operator=(const pipe_producer &) = delete;

    // Stops the producer, once the run is over; then says whether every step was written, and
    // read when it was to be.
    bool stop();
    // Why a pipe could not be sized as asked; empty when it could.
    const std::string &sizing_error() const { return sizing_error_; }

  private:
    bool open_both(int fds[2]);
    void feed();

    std::string paths_[2];
    std::string bytes_[2];
    std::vector<feed_step> steps_;
    int pipe_size_;
    std::atomic<bool> stop_{false};
    bool fed_ = false;
    std::string sizing_error_;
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
