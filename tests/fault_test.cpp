// Faults the program must survive or report: interrupted and failing system calls, memory that
// runs out after the files are read. The binary is linked with --wrap for read, write and poll,
// so that every call of those, the program's included, passes through the wrappers below.
#include "cli_util.h"
#include "diff.h"
#include "expected.h"
#include "fd_io.h"
#include "pa.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <new>
#include <ostream>
#include <poll.h>
#include <string>
#include <sys/types.h>
#include <unistd.h>
#include <vector>

namespace {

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

fault_plan read_faults, write_faults, poll_faults;

// An allocation of exactly this many bytes throws std::bad_alloc, once; 0: none does.
std::size_t failing_size = 0;

} // namespace

extern "C" {
ssize_t __real_read(int fd, void *buf, size_t n);
ssize_t __real_write(int fd, const void *buf, size_t n);
int __real_poll(pollfd *fds, nfds_t n, int timeout);

ssize_t __wrap_read(int fd, void *buf, size_t n) {
    if (int error = read_faults.take(fd)) {
        errno = error;
        return -1;
    }
    return __real_read(fd, buf, n);
}

ssize_t __wrap_write(int fd, const void *buf, size_t n) {
    if (int error = write_faults.take(fd)) {
        errno = error;
        return -1;
    }
    return __real_write(fd, buf, n);
}

int __wrap_poll(pollfd *fds, nfds_t n, int timeout) {
    if (int error = poll_faults.take(n > 0 ? fds[0].fd : -1)) {
        errno = error;
        return -1;
    }
    return __real_poll(fds, n, timeout);
}
}

// Every allocation goes to malloc and every release to free, so that AddressSanitizer sees
// matching pairs whichever form of new or delete the program and the libraries use. GCC, once
// it inlines a release, takes the free for a mismatch with the new it came from.
void *operator new(std::size_t n) {
    if (failing_size != 0 && n == failing_size) {
        failing_size = 0;
        throw std::bad_alloc();
    }
    if (void *at = std::malloc(n == 0 ? 1 : n))
        return at;
    throw std::bad_alloc();
}
void *operator new[](std::size_t n) { return operator new(n); }
void *operator new(std::size_t n, const std::nothrow_t &) noexcept {
    try {
        return operator new(n);
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}
void *operator new[](std::size_t n, const std::nothrow_t &tag) noexcept {
    return operator new(n, tag);
}
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void *at) noexcept { std::free(at); }
void operator delete[](void *at) noexcept { std::free(at); }
void operator delete(void *at, std::size_t) noexcept { std::free(at); }
void operator delete[](void *at, std::size_t) noexcept { std::free(at); }
void operator delete(void *at, const std::nothrow_t &) noexcept { std::free(at); }
void operator delete[](void *at, const std::nothrow_t &) noexcept { std::free(at); }
#pragma GCC diagnostic pop

namespace {

using namespace expected;

// Two files of the same first paragraph, over a megabyte, so that each is read in several
// pieces and the listing is written in many buffers.
std::string first_paragraph() {
    std::string text;
    for (int i = 0; i < 40000; ++i)
        text += "Line " + std::to_string(i) + " of the first paragraph.\n";
    return text + "\n";
}

struct outcome {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs the program in-process; standard error is captured, and so is standard output unless
// out_fd names a descriptor for it. An allocation of failing bytes during the run fails.
outcome run_in_process(std::vector<std::string> args, int out_fd = -1, std::size_t failing = 0) {
    std::vector<char *> argv;
    std::string program = "diff";
    argv.push_back(program.data());
    for (std::string &arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    outcome o;
    const int saved_fd = out.fd;
    out.capture = out_fd < 0 ? &o.out : nullptr;
    out.fd = out_fd < 0 ? saved_fd : out_fd;
    err.capture = &o.err;
    failing_size = failing;
    o.status = run(static_cast<int>(argv.size() - 1), argv.data());
    out.capture = nullptr;
    out.fd = saved_fd;
    err.capture = nullptr;
    return o;
}

// The whole content of the file at path, read after every fault is disarmed.
std::string file_bytes(const std::string &path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    std::string bytes = read_all(fd);
    ::close(fd);
    return bytes;
}

class Faults : public testing::Test {
  protected:
    void SetUp() override {
        one = dir.write("one", first_paragraph() + "Only in one.\n");
        two = dir.write("two", first_paragraph() + "Only in two.\n");
        listing = boths(first_paragraph()) + "\n";
        target = dir.file("listing");
        out_fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(out_fd, 0);
    }
    void TearDown() override {
        read_faults = write_faults = poll_faults = fault_plan{};
        failing_size = 0;
        ::close(out_fd);
    }

    temp_dir dir;
    std::string one, two, listing, target;
    int out_fd = -1;
};

// Each read of either file is first interrupted by a signal; the retry loses nothing.
TEST_F(Faults, interrupted_reads_are_retried) {
    read_faults = {-1, {EINTR, 0}, true};
    outcome o = run_in_process({"-y", one, two});
    EXPECT_GE(read_faults.injected, 4);
    read_faults = {};
    EXPECT_EQ(o.status, 0);
    EXPECT_TRUE(o.out == listing) << o.out.size() << " bytes, expected " << listing.size();
    EXPECT_EQ(o.err, "");
}

// Each write of the listing is first interrupted by a signal; the retry loses nothing.
TEST_F(Faults, interrupted_writes_are_retried) {
    write_faults = {out_fd, {EINTR, 0}, true};
    outcome o = run_in_process({"-y", one, two}, out_fd);
    EXPECT_GE(write_faults.injected, 4);
    write_faults = {};
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.err, "");
    const std::string written = file_bytes(target);
    EXPECT_TRUE(written == listing) << written.size() << " bytes, expected " << listing.size();
}

// A full non-blocking standard output is waited on: a signal during the wait is no failure, a
// failing wait is lost output.
struct wait_case {
    const char *name;
    int poll_error;
    int status;
    bool listed; // whether the listing reaches the file
    std::string err;
};

void PrintTo(const wait_case &c, std::ostream *os) { *os << c.name; }

class FullOutput : public Faults, public testing::WithParamInterface<wait_case> {};

TEST_P(FullOutput, waits_for_room) {
    const wait_case &c = GetParam();
    write_faults = {out_fd, {EAGAIN}};
    poll_faults = {out_fd, {c.poll_error}};
    outcome o = run_in_process({"-y", one, two}, out_fd);
    EXPECT_EQ(write_faults.injected, 1);
    EXPECT_EQ(poll_faults.injected, 1);
    write_faults = poll_faults = {};
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.err, c.err);
    const std::string written = file_bytes(target);
    EXPECT_TRUE(written == (c.listed ? listing : "")) << written.size() << " bytes written";
}

INSTANTIATE_TEST_SUITE_P(Faults, FullOutput,
                         testing::Values(wait_case{"interrupted_wait", EINTR, 0, true, ""},
                                         wait_case{"failed_wait", ENOMEM, 1, false, write_error},
                                         wait_case{"bad_descriptor", EBADF, 1, false, write_error}),
                         [](const testing::TestParamInfo<wait_case> &info) {
                             return std::string(info.param.name);
                         });

// A read error far past the lines a run keeps is still found before anything is printed: each
// file is read to its end. The files' first paragraphs are short and the rest is megabytes, so
// the failing read comes after the cut; small is read in two reads, its bytes and its end.
struct late_error_case {
    const char *name;
    std::vector<std::string> args; // "small" and "big" stand for the files
    std::vector<int> script;       // of every read, in order
    const char *failing;           // the file the message names
};

void PrintTo(const late_error_case &c, std::ostream *os) { *os << c.name; }

// With -y file 2 keeps the paragraph after the match too, a megabyte here, read in growing pieces;
// the sixteenth read of file 2 comes after them.
std::vector<int> side_by_side_script() {
    std::vector<int> script(2 + 15, 0);
    script.push_back(EIO);
    return script;
}

class LateReadError : public Faults, public testing::WithParamInterface<late_error_case> {};

TEST_P(LateReadError, is_reported_before_any_output) {
    const late_error_case &c = GetParam();
    std::string rest;
    for (int i = 0; i < 3; ++i)
        rest += first_paragraph();
    const std::string small = dir.write("small", "Short.\n\nrest\n");
    const std::string big = dir.write("big", "Short.\n\n" + rest);
    std::vector<std::string> args;
    for (const std::string &arg : c.args)
        args.push_back(arg == "small" ? small : arg == "big" ? big : arg);
    // The budget is measured by reading files of the system; those reads must not take a fault.
    if (region_budget == 0)
        region_budget = system_budget();
    read_faults = {-1, c.script};
    outcome o = run_in_process(args);
    EXPECT_EQ(read_faults.injected, 1);
    read_faults = {};
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "can't open '" + (c.failing == std::string("small") ? small : big) + "'\n");
    EXPECT_EQ(o.err, "");
}

INSTANTIATE_TEST_SUITE_P(
    Faults, LateReadError,
    testing::Values(
        late_error_case{"file1_normal", {"big", "small"}, {0, 0, 0, EIO}, "big"},
        late_error_case{"file1_before_file2", {"-q", "-s", "big", "big"}, {0, 0, EIO}, "big"},
        late_error_case{"file2_verdicts", {"-q", "-s", "small", "big"}, {0, 0, 0, 0, EIO}, "big"},
        late_error_case{
            "file2_side_by_side", {"small", "big", "-y"}, side_by_side_script(), "big"}),
    [](const testing::TestParamInfo<late_error_case> &info) {
        return std::string(info.param.name);
    });

// Memory that runs out once both files are read, when the first paragraph record is made.
TEST_F(Faults, out_of_memory_after_reading) {
    outcome o = run_in_process({"-y", "-q", one, two}, -1, sizeof(pa));
    EXPECT_EQ(failing_size, 0u) << "no paragraph record was made";
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "diff: out of memory\n");
}

} // namespace
