// Faults the program must survive or report: interrupted and failing system calls, a file that
// changes while it is compared, a temporary copy that cannot be made, memory that runs out. The
// binary is linked with --wrap for read, write, poll, pread, fstatvfs, fallocate, open, unlink,
// getrandom, aligned_alloc, fstat, fcntl, clock_gettime and clock_getres, so that every call of
// those, the program's included, passes through the wrappers of fault_wrappers.cpp.
#include "block_is.h"
#include "blockhash.h"
#include "captured.h"
#include "cli_util.h"
#include "diff.h"
#include "expected.h"
#include "fault_wrappers.h"
#include "fd_io.h"
#include "kept_file.h"
#include "lookahead.h"
#include "output.h"
#include "pa.h"
#include "run_end.h"
#include "size_limits.h"

#include <gtest/gtest.h>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <limits>
#include <new>
#include <optional>
#include <ostream>
#include <poll.h>
#include <string>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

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

// Three such paragraphs: megabytes that take each file many reads.
std::string three_paragraphs() { return first_paragraph() + first_paragraph() + first_paragraph(); }

struct outcome {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs the program in-process; standard error is captured, and so is standard output unless
// out_fd names a descriptor for it. The first allocation of at least `failing` bytes fails.
outcome run_in_process(std::vector<std::string> args, int out_fd = -1, std::size_t failing = 0) {
    std::vector<char *> argv;
    std::string program = "diff";
    argv.push_back(program.data());
    for (std::string &arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    outcome o;
    const captured printed(out.fd), told(err.fd);
    if (out_fd >= 0)
        out.fd = out_fd;
    failing_from = failing;
    o.status = run(static_cast<int>(argv.size() - 1), argv.data());
    o.out = printed.written();
    o.err = told.written();
    return o;
}

// The run ended as a change of `file` ends it: nothing printed, the message, status 1.
void expect_changed(const outcome &o, const std::string &file) {
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "diff: '" + file + "' changed while it was being compared\n");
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

// Longer than a write may leave a file's times as they are on a filesystem that stamps fractions of
// a second: a tick of the kernel's clock at the coarsest and a unit of 10 ms (exFAT's).
constexpr auto settle_time = std::chrono::nanoseconds(5 * coarsest_tick_ns);

// Sets path's times an hour back, as a file at rest has them, and waits until its change time,
// which that moves, is older than a write could leave it: a file stamped shortly before the run
// is read again whole at the end of its pass, which would come before the reads a test is about.
void settle(const std::string &path) {
    timespec back{};
    ASSERT_EQ(::clock_gettime(CLOCK_REALTIME, &back), 0);
    back.tv_sec -= 3600;
    const timespec times[2] = {back, back};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    const auto stamped = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_ctim.tv_sec) +
            std::chrono::nanoseconds(st.st_ctim.tv_nsec)));
    std::this_thread::sleep_until(stamped + settle_time);
}

// Sets path's times an hour ahead of the clock, which a run, however late, finds as recent as a
// write just before it: its pass is always read again.
void stamp_ahead(const std::string &path) {
    timespec ahead{};
    ASSERT_EQ(::clock_gettime(CLOCK_REALTIME, &ahead), 0);
    ahead.tv_sec += 3600;
    const timespec times[2] = {ahead, ahead};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

class Faults : public testing::Test {
  protected:
    void SetUp() override {
        one = dir.write("one", first_paragraph() + "Only in one.\n");
        two = dir.write("two", first_paragraph() + "Only in two.\n");
        settle(one);
        settle(two);
        listing = boths(first_paragraph()) + "\n";
        target = dir.file("listing");
        out_fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(out_fd, 0);
    }
    void TearDown() override {
        clear_faults();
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

// Reads that each yield one byte, as read(2) may: each byte is compared as it comes, the last one
// of first paragraphs a hashed block and a byte long, which differ there alone, too.
TEST_F(Faults, reads_of_one_byte_are_compared) {
    std::string para;
    for (int i = 0; para.size() <= check_block; ++i)
        para += "Line " + std::to_string(i) + " of a paragraph read a byte at a time.\n";
    para.resize(check_block + 1);
    for (const char last : {'a', 'b'}) {
        SCOPED_TRACE(last);
        para.back() = 'a';
        const std::string first = dir.write("first", para);
        para.back() = last;
        const std::string second = dir.write("second", para);
        read_faults = {-1, {cut_to_one}, true};
        outcome o = run_in_process({"-q", "-s", first, second});
        EXPECT_GT(read_faults.injected, 2 * static_cast<int>(check_block));
        read_faults = {};
        EXPECT_EQ(o.status, 0);
        EXPECT_EQ(o.out, last == 'a' ? "\n" + expected::equal + "\n" : not_equal + "\n\n");
        EXPECT_EQ(o.err, "");
    }
}

// The seed of the hashes that check a regular file read again is drawn from the system: a draw
// interrupted by a signal is made again, one made before the system's pool is ready waits for it,
// and one that fails ends the run at once, naming the file. The failure lasts for a thousand draws,
// which a program that tried again would take for ever; past them draws succeed, so that such a
// program ends, and fails the test, rather than hanging it.
struct random_case {
    const char *name;
    fault_plan armed;
    bool pool_ready;
    int waits;       // draws that waited for the pool
    const char *why; // the system's reason in the message; null: the run succeeds
};

void PrintTo(const random_case &c, std::ostream *os) { *os << c.name; }

class RandomSeed : public Faults, public testing::WithParamInterface<random_case> {};

TEST_P(RandomSeed, is_drawn_or_named) {
    const random_case &c = GetParam();
    random_faults = c.armed;
    random_pool_ready = c.pool_ready;
    outcome o = run_in_process({"-y", one, two});
    const int injected = random_faults.injected;
    random_faults = {};
    EXPECT_EQ(injected, c.armed.script.empty() ? 0 : 1) << "draws that failed";
    EXPECT_EQ(random_waits, c.waits);
    if (c.why == nullptr) {
        EXPECT_EQ(o.status, 0);
        EXPECT_EQ(o.err, "");
        EXPECT_TRUE(o.out == listing) << o.out.size() << " bytes, expected " << listing.size();
        return;
    }
    EXPECT_EQ(o.status, 1);
    EXPECT_TRUE(o.out.empty()) << o.out.size() << " bytes printed";
    EXPECT_EQ(o.err, "diff: can't draw a random seed to check '" + one + "': " + c.why + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Faults, RandomSeed,
    testing::Values(random_case{"drawn", {}, true, 0, nullptr},
                    random_case{"interrupted_then_drawn", {-1, {EINTR}}, true, 0, nullptr},
                    random_case{"pool_not_ready_is_waited_for", {}, false, 1, nullptr},
                    random_case{"failing_for_good",
                                {-1, std::vector<int>(1000, ENOSYS)},
                                true,
                                0,
                                "Function not implemented"}),
    [](const testing::TestParamInfo<random_case> &param_info) {
        return std::string(param_info.param.name);
    });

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
                         [](const testing::TestParamInfo<wait_case> &param_info) {
                             return std::string(param_info.param.name);
                         });

// A pipe that a run in the test process writes its standard output into, drained as the run writes
// by a reader of its own, which keeps at most default_capture_limit bytes of it.
class drained_pipe {
  public:
    drained_pipe() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            return;
        read_end = fds[0];
        write_end = fds[1];
        reader = std::thread([this] {
            char chunk[65536];
            ssize_t n = 0;
            while ((n = __real_read(read_end, chunk, sizeof chunk)) > 0 ||
                   (n < 0 && errno == EINTR))
                if (n > 0 && carried.size() < default_capture_limit)
                    carried.append(chunk, static_cast<std::size_t>(n));
        });
    }
    ~drained_pipe() { finish(); }
    drained_pipe(const drained_pipe &) = delete;
    drained_pipe &operator=(const drained_pipe &) = delete;

    bool made() const { return read_end >= 0; }
    int write_fd() const { return write_end; }
    // The bytes the pipe holds at most, as its reading end tells; -1 once it is gone.
    int size() const { return read_end < 0 ? -1 : __real_fcntl64(read_end, F_GETPIPE_SZ); }
    // Closes the writing end and waits for the reader to reach the end: what the pipe carried.
    const std::string &finish() {
        if (write_end >= 0)
            ::close(std::exchange(write_end, -1));
        if (reader.joinable())
            reader.join();
        return carried;
    }

  private:
    int read_end = -1;
    int write_end = -1;
    std::string carried;
    std::thread reader;
};

// What a run asks a pipe on standard output to grow to: grown_pipe, or the most the system lets a
// process grow one to when that is less.
int size_asked() {
    int most = 0;
    if (std::FILE *f = std::fopen("/proc/sys/fs/pipe-max-size", "r")) {
        if (std::fscanf(f, "%d", &most) != 1)
            most = 0;
        std::fclose(f);
    }
    return most > 0 && most < grown_pipe ? most : grown_pipe;
}

// A pipe on standard output that the system refuses to grow (a process asking past the system's
// most, or whose user's pipes hold their share already; a pipe that holds more than it would; no
// memory) carries the listing as it is, byte for byte, with the same status, and stays as it was.
struct refused_case {
    const char *name;
    int error;
};

void PrintTo(const refused_case &c, std::ostream *os) { *os << c.name; }

class RefusedPipe : public Faults, public testing::WithParamInterface<refused_case> {};

TEST_P(RefusedPipe, carries_the_same_output) {
    const refused_case &c = GetParam();
    drained_pipe pipe;
    ASSERT_TRUE(pipe.made());
    const int before = pipe.size();
    pipe_size_faults = {-1, {c.error}};
    run_watchdog watchdog(c.name, {});
    outcome o = run_in_process({"-y", one, two}, pipe.write_fd());
    const std::string &carried = pipe.finish();
    EXPECT_EQ(pipe_size_faults.injected, 1);
    pipe_size_faults = {};
    EXPECT_EQ(pipe_sizes_asked, std::vector<int>{size_asked()});
    EXPECT_EQ(pipe.size(), before);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.err, "");
    EXPECT_TRUE(carried == listing) << carried.size() << " bytes, expected " << listing.size();
}

INSTANTIATE_TEST_SUITE_P(Faults, RefusedPipe,
                         testing::Values(refused_case{"not_permitted", EPERM},
                                         refused_case{"busy", EBUSY},
                                         refused_case{"out_of_memory", ENOMEM}),
                         [](const testing::TestParamInfo<refused_case> &param_info) {
                             return std::string(param_info.param.name);
                         });

// A pipe on standard output is grown once the output outgrows a buffer, once however many buffers
// follow; an output that fits in the buffer leaves it as it is, and so does a pipe that holds as
// much already. Output to a file grows nothing.
struct growth_case {
    const char *name;
    bool large;       // the listing of the fixture's files, many buffers; else one short line
    bool to_pipe;     // else to a file
    bool grown_first; // the pipe holds grown_pipe bytes before the run
};

void PrintTo(const growth_case &c, std::ostream *os) { *os << c.name; }

class PipeGrowth : public Faults, public testing::WithParamInterface<growth_case> {};

TEST_P(PipeGrowth, grows_once_for_an_output_past_a_buffer) {
    const growth_case &c = GetParam();
    const std::string short_one = dir.write("short", "a\n");
    const std::string short_listing = boths("a\n") + "\n";
    ASSERT_LT(short_listing.size(), output_buffer);
    drained_pipe pipe;
    ASSERT_TRUE(pipe.made());
    if (c.grown_first && __real_fcntl64(pipe.write_fd(), F_SETPIPE_SZ, grown_pipe) < grown_pipe)
        GTEST_SKIP() << "the system does not let this test grow a pipe";
    const int before = pipe.size();
    // Whether the system lets this process grow a pipe as the run will ask, seen on a pipe of the
    // test's own: a user's pipes may hold their share already.
    bool may_grow = false;
    if (int fds[2]; ::pipe2(fds, O_CLOEXEC) == 0) {
        may_grow = __real_fcntl64(fds[1], F_SETPIPE_SZ, size_asked()) >= size_asked();
        ::close(fds[0]);
        ::close(fds[1]);
    }
    std::vector<std::string> args{"-y", short_one, short_one};
    if (c.large)
        args = {"-y", one, two};
    run_watchdog watchdog(c.name, {out_fd});
    outcome o = run_in_process(args, c.to_pipe ? pipe.write_fd() : out_fd);
    const std::string &carried = c.to_pipe ? pipe.finish() : file_bytes(target);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.err, "");
    const std::string &wanted = c.large ? listing : short_listing;
    EXPECT_TRUE(carried == wanted) << carried.size() << " bytes, expected " << wanted.size();
    const bool grows = c.large && c.to_pipe && !c.grown_first;
    EXPECT_EQ(pipe_sizes_asked, grows ? std::vector<int>{size_asked()} : std::vector<int>{});
    if (grows && may_grow)
        EXPECT_GE(pipe.size(), size_asked());
    else
        EXPECT_EQ(pipe.size(), before);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, PipeGrowth,
    testing::Values(growth_case{"many_buffers_into_a_pipe", true, true, false},
                    growth_case{"one_line_into_a_pipe", false, true, false},
                    growth_case{"many_buffers_into_a_grown_pipe", true, true, true},
                    growth_case{"many_buffers_into_a_file", true, false, false}),
    [](const testing::TestParamInfo<growth_case> &param_info) {
        return std::string(param_info.param.name);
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

// With -y the first paragraphs are equal here, so nothing of file 2 is kept past its first; the
// sixteenth read of file 2 comes well after it.
std::vector<int> side_by_side_script() {
    std::vector<int> script(2 + 15, 0);
    script.push_back(EIO);
    return script;
}

class LateReadError : public Faults, public testing::WithParamInterface<late_error_case> {};

TEST_P(LateReadError, is_reported_before_any_output) {
    const late_error_case &c = GetParam();
    const std::string rest = three_paragraphs();
    const std::string small = dir.write("small", "Short.\n\nrest\n");
    const std::string big = dir.write("big", "Short.\n\n" + rest);
    std::vector<std::string> args;
    for (const std::string &arg : c.args)
        args.push_back(arg == "small" ? small : arg == "big" ? big : arg);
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
    [](const testing::TestParamInfo<late_error_case> &param_info) {
        return std::string(param_info.param.name);
    });

// The two files are read in turns, two regular files a piece (2 MiB) at a time. A read error in
// file 1 is the one reported, even when file 2 failed first; one in file 2 is reported only once
// file 1 has been read to its end, in case file 1 fails too.
struct turn_error_case {
    const char *name;
    std::vector<int> script1, script2; // of each file's reads, in order
    const char *failing;               // the file the message names
    bool one_paragraph = false;        // each file one paragraph, longer than the comparison holds
};

void PrintTo(const turn_error_case &c, std::ostream *os) { *os << c.name; }

class TurnError : public Faults, public testing::WithParamInterface<turn_error_case> {};

TEST_P(TurnError, names_file_1_first) {
    const turn_error_case &c = GetParam();
    std::string long_text = three_paragraphs();
    if (c.one_paragraph)
        std::erase(long_text, '\n');
    const std::string file1 = dir.write("long1", long_text);
    const std::string file2 = dir.write("long2", long_text);
    // The reads each file takes to its end, that is, past its last byte.
    const int reads_to_end = static_cast<int>(long_text.size() / read_chunk) + 2;
    reads_of[0] = {file1, {-1, c.script1}};
    reads_of[1] = {file2, {-1, c.script2}};
    // A run that waits for a file that will never be read again fails the test, not the suite.
    run_watchdog watchdog(c.name, {});
    outcome o = run_in_process({"-q", "-s", file1, file2});
    const file_reads one_read = reads_of[0], two_read = reads_of[1];
    reads_of[0] = reads_of[1] = file_reads{};
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "can't open '" + (c.failing == std::string("1") ? file1 : file2) + "'\n");
    EXPECT_EQ(o.err, "");
    EXPECT_GE(two_read.calls, 1) << "file 2 was not read before the error";
    if (c.failing == std::string("2")) {
        EXPECT_EQ(one_read.calls, reads_to_end) << "file 1 was not read to its end";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, TurnError,
    testing::Values(
        turn_error_case{"file1_after_file2_began", {0, 0, 0, 0, 0, 0, 0, 0, EIO}, {}, "1"},
        turn_error_case{"file2_first_then_file1_to_its_end", {}, {EIO}, "2"},
        turn_error_case{"file2_late_then_file1_to_its_end", {}, {0, 0, 0, 0, 0, 0, 0, 0, EIO}, "2"},
        turn_error_case{"file2_first_file1_later", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, EIO}, {EIO}, "1"},
        // File 1 is as far ahead of the comparison as it may be when file 2 fails: it is still
        // read on to its end.
        turn_error_case{
            "file2_while_file1_is_ahead_in_the_comparison", {}, {0, 0, EIO}, "2", true}),
    [](const testing::TestParamInfo<turn_error_case> &param_info) {
        return std::string(param_info.param.name);
    });

// A pipe that holds text and whose writer has gone, named by its /dev/fd path.
class filled_pipe {
  public:
    explicit filled_pipe(const std::string &text) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            return;
        read_end = fds[0];
        written =
            __real_write(fds[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
        ::close(fds[1]);
    }
    ~filled_pipe() { ::close(read_end); }
    filled_pipe(const filled_pipe &) = delete;
    filled_pipe &operator=(const filled_pipe &) = delete;
    std::string path() const { return "/dev/fd/" + std::to_string(read_end); }

    bool written = false;

  private:
    int read_end = -1;
};

// File 2 fails once its paragraphs have closed as candidates of the side-by-side search, before
// file 1's first paragraph is read (file 1's first reads are interrupted). File 1 is read on to its
// end, but nothing of it is kept then, so nothing may read it back to decide those candidates: the
// run names file 2. File 2's second paragraph has the length and line count file 1's paragraph
// has as the pass sees it.
struct failed_search_case {
    const char *name;
    bool stream; // file 1 is a pipe; else a regular file
};

void PrintTo(const failed_search_case &c, std::ostream *os) { *os << c.name; }

class FailedSearch : public Faults, public testing::WithParamInterface<failed_search_case> {};

TEST_P(FailedSearch, reads_no_byte_of_file_1_again) {
    const failed_search_case &c = GetParam();
    const std::string text1 = "abcdefghij";
    const std::string regular = dir.write("abc", text1);
    filled_pipe stream1(text1);
    filled_pipe stream2("x\n\nabcdefgh\n\n");
    ASSERT_TRUE(stream1.written && stream2.written);
    const std::string file1 = c.stream ? stream1.path() : regular;
    reads_of[0] = {file1, {-1, {EINTR, EINTR}}};
    reads_of[1] = {stream2.path(), {-1, {0, EIO}}};
    // A run that waits for ever fails the test, not the suite.
    run_watchdog watchdog(c.name, {});
    outcome o = run_in_process({"-y", file1, stream2.path()});
    const int injected = reads_of[1].plan.injected;
    reads_of[0] = reads_of[1] = file_reads{};
    EXPECT_EQ(injected, 1) << "file 2 did not fail";
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "can't open '" + stream2.path() + "'\n");
    EXPECT_EQ(o.err, "");
}

INSTANTIATE_TEST_SUITE_P(Faults, FailedSearch,
                         testing::Values(failed_search_case{"file1_regular", false},
                                         failed_search_case{"file1_stream", true}),
                         [](const testing::TestParamInfo<failed_search_case> &param_info) {
                             return std::string(param_info.param.name);
                         });

// Memory that runs out when the first file's bytes are to be held.
TEST_F(Faults, out_of_memory_is_reported) {
    outcome o = run_in_process({"-y", "-q", one, two}, -1, held_capacity);
    EXPECT_EQ(failing_from, 0u) << "no buffer of that size was asked for";
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "diff: out of memory\n");
}

// A file read again when printed, past the bytes held in memory, that changes after the first pass.
// Bytes read again are checked a block at a time against what the pass read, so a change
// is found whatever the file's times say, and no byte of a changed block is printed: what was
// printed before the message is the start of the listing of the file as the pass read it. A file
// that only grew, or whose permissions changed, is listed as it was read.
constexpr auto block = static_cast<std::int64_t>(check_block);
constexpr auto held = static_cast<std::int64_t>(held_capacity);

// A first paragraph of numbered lines, so that each printed line says where it came from, ending
// in the sixth block past the bytes held in memory, or (with tiny blocks) just past it.
std::string numbered_paragraph() {
    std::string text;
    for (int i = 0; text.size() < static_cast<std::size_t>(held + 5 * block + block / 4); ++i)
        text += "Numbered line " + std::to_string(i) + " of the long paragraph.\n";
    return text + "\n";
}

// interrupted_then_shortened: the first read again is interrupted by a signal, and its retry finds
// the file shorter.
enum class change { rewrite, shorten, interrupted_then_shortened, grow, chmod, fail_read };

struct reread_case {
    const char *name;
    change what;
    std::int64_t at; // the first byte changed, or the new length
    int status;
};

void PrintTo(const reread_case &c, std::ostream *os) { *os << c.name; }

class ReadAgain : public Faults, public testing::WithParamInterface<reread_case> {};

// Writes `bytes` at `at` of path.
void write_at(const std::string &path, std::string_view bytes, off_t at) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::pwrite(fd, bytes.data(), bytes.size(), at), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
}

// Writes `bytes` at `at` of path, then sets its access and modification times back as they were, as
// a writer that hides its write would.
void write_keeping_times(const std::string &path, std::string_view bytes, off_t at) {
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    write_at(path, bytes, at);
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST_P(ReadAgain, checks_the_bytes_the_pass_read) {
    const reread_case &c = GetParam();
    const std::string para = numbered_paragraph();
    const std::string file1 = dir.write("long", para + "The rest.\n");
    const std::string file2 = dir.write("short", "Short.\n");
    settle(file1);
    // A retry that never ends fails the test, not the suite.
    run_watchdog watchdog(c.name, {});
    pread_trigger_path = file1;
    pread_trigger = [&] {
        switch (c.what) {
        case change::rewrite:
            write_keeping_times(file1, "ZZZZ", static_cast<off_t>(c.at));
            break;
        case change::shorten:
            ASSERT_EQ(::truncate(file1.c_str(), c.at), 0);
            break;
        case change::interrupted_then_shortened:
            ASSERT_EQ(::truncate(file1.c_str(), c.at), 0);
            pread_faults = {-1, {EINTR}};
            break;
        case change::grow: {
            int fd = ::open(file1.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            const std::string more(3 * block, 'g');
            ASSERT_EQ(::write(fd, more.data(), more.size()), static_cast<ssize_t>(more.size()));
            ::close(fd);
            break;
        }
        case change::chmod:
            ASSERT_EQ(::chmod(file1.c_str(), 0600), 0);
            break;
        case change::fail_read:
            pread_faults = {-1, {EIO}};
            break;
        }
    };
    outcome o = run_in_process({file1, file2});
    EXPECT_FALSE(pread_trigger) << "the file was never read again";
    EXPECT_EQ(o.status, c.status);
    const std::string as_read = normal(para, "Short.\n");
    if (c.status == 0) {
        EXPECT_EQ(o.err, "");
        EXPECT_TRUE(o.out == as_read) << o.out.size() << " bytes, expected " << as_read.size();
        return;
    }
    EXPECT_EQ(o.err, c.what == change::fail_read
                         ? "diff: can't read '" + file1 + "' again: Input/output error\n"
                         : "diff: '" + file1 + "' changed while it was being compared\n");
    EXPECT_TRUE(as_read.starts_with(o.out)) << "what was printed is not the listing as read";
    EXPECT_TRUE(o.out.starts_with(banner)) << "printing had begun";
    // The line that holds the block's first byte, and every line after it, stays unprinted.
    const std::int64_t block_start = held + (c.at - held) / block * block;
    const std::size_t line_begin = para.rfind('\n', static_cast<std::size_t>(block_start - 1)) + 1;
    const std::string first_unread =
        para.substr(line_begin, para.find('\n', line_begin) - line_begin);
    EXPECT_EQ(o.out.find(first_unread), std::string::npos) << first_unread << " was printed";
}

INSTANTIATE_TEST_SUITE_P(
    Faults, ReadAgain,
    testing::Values(reread_case{"rewritten_first_block", change::rewrite, held + block / 4, 1},
                    reread_case{"rewritten_middle_block", change::rewrite, held + 2 * block + 7, 1},
                    reread_case{"rewritten_last_block_partly_listed", change::rewrite,
                                held + 5 * block + block / 8, 1},
                    reread_case{"shortened", change::shorten, held + 3 * block + 10, 1},
                    reread_case{"interrupted_then_shortened", change::interrupted_then_shortened,
                                held + block / 4, 1},
                    reread_case{"read_fails", change::fail_read, held, 1},
                    reread_case{"grown", change::grow, 0, 0},
                    reread_case{"permissions_changed", change::chmod, 0, 0}),
    [](const testing::TestParamInfo<reread_case> &param_info) {
        return std::string(param_info.param.name);
    });

// A block of text lines made against XXH3 without a seed: two 8-byte words in one lane of two
// stripes of one 1024-byte segment, whose low halves are the default secret's there, so that both
// products vanish. Adding 8 to a byte of one word's high half and taking 8 from the same byte of
// the other leaves every accumulator as it was: "0100" becomes "0900" and "0)00", and the
// unseeded hash of the block stays the same.
struct crafted_block {
    std::string bytes, changed;
    std::size_t first = 0, second = 0; // where the changed bytes lie
};

crafted_block craft_block(std::size_t size) {
    crafted_block c;
    for (int i = 0; c.bytes.size() < size; ++i) {
        std::string line = "Block line " + std::to_string(i) + " ";
        line.resize(63, '.');
        c.bytes += line + "\n";
    }
    c.bytes.resize(size);
    c.bytes.back() = '\n';
    // A lane whose secret words hold no newline, so that every line stays as drawn.
    auto secret_word = [](std::size_t stripe, std::size_t lane) {
        return std::string_view(reinterpret_cast<const char *>(XXH3_kSecret) + 8 * (stripe + lane),
                                4);
    };
    std::size_t stripe = 0, lane = 0;
    for (bool found = false; !found;) {
        found = secret_word(stripe, lane).find('\n') == std::string_view::npos &&
                secret_word(stripe + 1, lane).find('\n') == std::string_view::npos;
        if (!found && ++lane == 7) {
            lane = 0;
            ++stripe;
        }
    }
    const std::size_t segment = 1024;
    for (std::size_t k : {stripe, stripe + 1}) {
        const std::size_t at = segment + 64 * k + 8 * lane;
        c.bytes.replace(at, 8, std::string(secret_word(k, lane)) + "0100");
    }
    c.first = segment + 64 * stripe + 8 * lane + 5;
    c.second = c.first + 64;
    c.changed = c.bytes;
    c.changed[c.first] = '9';
    c.changed[c.second] = ')';
    return c;
}

// A block this small is hashed by XXH3's short form, which the crafted words do not fool.
bool crafting_applies() { return check_block >= 4096; }

TEST(crafted_change, keeps_the_unseeded_hash_only) {
    if (!crafting_applies())
        GTEST_SKIP() << "a checked block of " << check_block << " bytes";
    const crafted_block c = craft_block(check_block);
    block_hasher unseeded;
    unseeded.add(c.bytes.data(), c.bytes.size());
    EXPECT_TRUE(block_is(unseeded, 0, c.changed)) << "the words no longer fool XXH3 without a seed";
    std::uint64_t seed = 0;
    ASSERT_TRUE(draw_seed(seed));
    block_hasher seeded(seed);
    seeded.add(c.bytes.data(), c.bytes.size());
    EXPECT_TRUE(block_is(seeded, 0, c.bytes));
    EXPECT_FALSE(block_is(seeded, 0, c.changed));
}

// The same change, made to a file after the pass and before the listing reads the block again.
TEST_F(Faults, crafted_change_is_found) {
    if (!crafting_applies())
        GTEST_SKIP() << "a checked block of " << check_block << " bytes";
    const crafted_block c = craft_block(check_block);
    std::string first;
    for (int i = 0; first.size() < held_capacity; ++i)
        first += "Held line " + std::to_string(i) + ".\n";
    first.resize(held_capacity - 1);
    first += "\n";
    const std::string file1 = dir.write("crafted", first + c.bytes + "Last line.\n\nThe rest.\n");
    settle(file1);
    pread_trigger_path = file1;
    pread_trigger = [&] {
        int fd = ::open(file1.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        const auto base = static_cast<off_t>(held_capacity);
        EXPECT_EQ(::pwrite(fd, "9", 1, base + static_cast<off_t>(c.first)), 1);
        EXPECT_EQ(::pwrite(fd, ")", 1, base + static_cast<off_t>(c.second)), 1);
        ::close(fd);
    };
    outcome o = run_in_process({file1, two});
    EXPECT_FALSE(pread_trigger) << "the file was never read again";
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "diff: '" + file1 + "' changed while it was being compared\n");
    const std::size_t line = c.changed.rfind('\n', c.first) + 1;
    const std::string changed_line = c.changed.substr(line, c.changed.find('\n', line) - line);
    EXPECT_EQ(o.out.find(changed_line), std::string::npos) << "the changed line was printed";
}

// A regular file written while the pass reads it. What the pass read is what the run compares: a
// write over bytes it has read and uses, however the file's size and times come out, ends the run
// naming the file before anything is printed; a file that only grew, was cut past what was read,
// got the same bytes again or other permissions is compared as read, and so is one written over
// only where the run no longer uses it (past a first byte that decided the comparison). The file is
// at rest when the pass begins (its times an hour old), so that only the write can set its check
// going.
enum class writing {
    none,
    cut_below,
    cut_past,
    cut_and_regrown,
    in_place,
    in_place_times_kept,
    same_bytes,
    appended,
    chmod
};

struct written_case {
    const char *name;
    writing what;
    bool changed;              // the run says so
    bool decided_at_0 = false; // file 2 differs at its first byte
};

void PrintTo(const written_case &c, std::ostream *os) { *os << c.name; }

class WrittenWhileRead : public Faults, public testing::WithParamInterface<written_case> {};

// Makes the write of case c to path, whose bytes are `text`, once the pass has read four buffers
// of it.
void make_write(const written_case &c, const std::string &path, const std::string &text) {
    const auto chunk = static_cast<off_t>(read_chunk);
    switch (c.what) {
    case writing::none:
        break;
    case writing::cut_below:
        ASSERT_EQ(::truncate(path.c_str(), 2 * chunk + 1), 0);
        break;
    case writing::cut_past:
        ASSERT_EQ(::truncate(path.c_str(), 5 * chunk + 1), 0);
        break;
    case writing::cut_and_regrown:
        ASSERT_EQ(::truncate(path.c_str(), 0), 0);
        write_at(path, "X" + text.substr(1), 0);
        break;
    case writing::in_place:
        write_at(path, "X", chunk + 3);
        break;
    case writing::in_place_times_kept:
        write_keeping_times(path, "X", 3);
        break;
    case writing::same_bytes:
        write_at(path, text.substr(0, 4 * read_chunk), 0);
        break;
    case writing::appended: {
        int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(::write(fd, "More.\n", 6), 6);
        ::close(fd);
        break;
    }
    case writing::chmod:
        ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
        break;
    }
}

TEST_P(WrittenWhileRead, is_compared_as_read_or_said_to_have_changed) {
    const written_case &c = GetParam();
    std::string para;
    for (int i = 0; para.size() < 6 * read_chunk; ++i)
        para += "Written line " + std::to_string(i) + " of the first paragraph.\n";
    const std::string text = para + "\nThe rest.\n";
    const std::string file1 = dir.write("written", text);
    const std::string file2 = dir.write("whole", c.decided_at_0 ? "Y" + text.substr(1) : text);
    settle(file1);
    read_trigger_path = file1;
    read_trigger_after = 4;
    read_trigger = [&] { make_write(c, file1, text); };
    pread_trigger_path = file1;
    pread_trigger = [] {};
    // File 2 first, when it decides the comparison at its first byte: it is read before the
    // written file, whose bytes past its first read are then never used.
    outcome o = c.decided_at_0 ? run_in_process({"-q", "-s", file2, file1})
                               : run_in_process({"-q", "-s", file1, file2});
    EXPECT_FALSE(read_trigger) << "the write was never made";
    // A file at rest that nothing wrote to is not read again, nor one cut below what was read.
    EXPECT_EQ(!pread_trigger, c.what != writing::none && c.what != writing::cut_below)
        << "read again or not, against the rule";
    if (c.changed) {
        expect_changed(o, file1);
        return;
    }
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.err, "");
    const bool differ = c.what == writing::cut_past || c.decided_at_0;
    EXPECT_EQ(o.out, differ ? not_equal + "\n\n" : "\n" + expected::equal + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Faults, WrittenWhileRead,
    testing::Values(written_case{"untouched", writing::none, false},
                    written_case{"cut_below_what_was_read", writing::cut_below, true},
                    written_case{"cut_past_what_was_read", writing::cut_past, false},
                    written_case{"cut_and_written_again", writing::cut_and_regrown, true},
                    written_case{"written_over_in_place", writing::in_place, true},
                    written_case{"written_over_times_set_back", writing::in_place_times_kept, true},
                    written_case{"written_over_past_what_is_used", writing::in_place, false, true},
                    written_case{"same_bytes_written_again", writing::same_bytes, false},
                    written_case{"appended_to", writing::appended, false},
                    written_case{"permissions_changed", writing::chmod, false}),
    [](const testing::TestParamInfo<written_case> &param_info) {
        return std::string(param_info.param.name);
    });

// A file stamped after it is opened, or too shortly before, may be written again without its
// times moving, so its pass is always checked: read again whole, and found as read. Its times are
// set ahead of the clock, which a run, however late, finds as recent as a write just before it.
TEST_F(Faults, recently_written_file_is_read_again) {
    const std::string file1 = dir.write("fresh", first_paragraph() + "Only in fresh.\n");
    stamp_ahead(file1);
    pread_trigger_path = file1;
    pread_trigger = [] {};
    outcome o = run_in_process({"-q", "-s", file1, two});
    EXPECT_FALSE(pread_trigger) << "the file was not read again";
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.out, "\n" + expected::equal + "\n");
}

// Makes path's file one whose times are kept to the second, its change time frozen when `frozen`.
void make_coarse(const std::string &path, bool frozen) {
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    stamped_file = file_times{st.st_dev, st.st_ino, true, std::nullopt, std::nullopt};
    if (frozen)
        stamped_file->changed = timespec{st.st_ctim.tv_sec, 0};
}

// Whether a file is read again at the end of its pass follows from its times and its filesystem's
// granularity, judged from those times: a file stamped within it of the open is read again, one
// older than it is not, and a file whose times are whole seconds is judged by the coarsest
// granularity, its change time too, which a rewrite that sets the modification time back moves.
enum class stamping { at_rest, fresh_fine, fresh_coarse, rewritten_coarse };

struct stamp_case {
    const char *name;
    stamping how;
    bool read_again;
};

void PrintTo(const stamp_case &c, std::ostream *os) { *os << c.name; }

class Stamped : public Faults, public testing::WithParamInterface<stamp_case> {};

TEST_P(Stamped, file_is_read_again_when_its_times_cannot_tell_a_write) {
    const stamp_case &c = GetParam();
    const std::string text = first_paragraph() + "Only in stamped.\n";
    const std::string file1 = dir.write("stamped", text);
    const std::string other = dir.write("other", "Y" + text.substr(1));
    switch (c.how) {
    case stamping::at_rest:
        settle(file1);
        break;
    case stamping::fresh_fine:
        // Written a moment ago, but longer ago than a filesystem that stamps finer than a second
        // can leave a later write unseen.
        std::this_thread::sleep_for(settle_time);
        break;
    case stamping::fresh_coarse:
        make_coarse(file1, false);
        break;
    case stamping::rewritten_coarse:
        // Set back an hour and then, in the same second, written over with its times put back.
        settle(file1);
        make_coarse(file1, true);
        read_trigger_path = file1;
        read_trigger_after = 1;
        read_trigger = [&] { write_keeping_times(file1, "X", 0); };
        break;
    }
    pread_trigger_path = file1;
    pread_trigger = [] {};
    outcome o = run_in_process({"-q", "-s", file1, other});
    EXPECT_EQ(!pread_trigger, c.read_again) << "read again or not, against the rule";
    if (c.how == stamping::rewritten_coarse) {
        EXPECT_FALSE(read_trigger) << "the write was never made";
        expect_changed(o, file1);
        return;
    }
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.out, not_equal + "\n\n");
}

INSTANTIATE_TEST_SUITE_P(
    Faults, Stamped,
    testing::Values(stamp_case{"at_rest", stamping::at_rest, false},
                    stamp_case{"written_a_moment_ago_fine_times", stamping::fresh_fine, false},
                    stamp_case{"written_a_moment_ago_whole_seconds", stamping::fresh_coarse, true},
                    stamp_case{"rewritten_times_restored_whole_seconds", stamping::rewritten_coarse,
                               true}),
    [](const testing::TestParamInfo<stamp_case> &param_info) {
        return std::string(param_info.param.name);
    });

// Whether a file is recent, to the nanosecond: the clock stands still at `now`, the kernel's tick
// is 4 ms, and fstat reports the file's times as the case sets them, whatever the write made during
// the pass does to them. A recent file is read again and the write is found; one that is not is
// trusted, its size and times being those of the open, and nothing of it is read again. The
// granularity is 2 s for whole seconds, else the tick and the unit the times show: 10 ms for
// hundredths of a second whose count is odd, 1 ms for thousandths. Times of any value are judged
// without overflow: those after the open are recent, however far ahead.
struct clocked_case {
    const char *name;
    timespec modified, changed; // what fstat says of the file
    timespec now;
    bool recent;
};

void PrintTo(const clocked_case &c, std::ostream *os) { *os << c.name; }

class Clocked : public testing::TestWithParam<clocked_case> {
  protected:
    void TearDown() override { clear_faults(); }
};

TEST_P(Clocked, file_is_read_again_when_recent_at_the_open) {
    const clocked_case &c = GetParam();
    temp_dir dir;
    const std::string text = "Stamped line.\n\nThe rest.\n";
    const std::string file1 = dir.write("stamped", text);
    const std::string file2 = dir.write("same", text);
    struct stat st {};
    ASSERT_EQ(::stat(file1.c_str(), &st), 0);
    stamped_file = file_times{st.st_dev, st.st_ino, false, c.modified, c.changed};
    fixed_now = c.now;
    fixed_tick = timespec{0, 4'000'000};
    // Once the pass has read the file whole.
    read_trigger_path = file1;
    read_trigger_after = 1;
    read_trigger = [&] { write_at(file1, "X", 0); };
    pread_trigger_path = file1;
    pread_trigger = [] {};
    outcome o = run_in_process({"-q", "-s", file1, file2});
    EXPECT_FALSE(read_trigger) << "the write was never made";
    EXPECT_EQ(!pread_trigger, c.recent) << "read again or not, against the rule";
    if (c.recent) {
        expect_changed(o, file1);
        return;
    }
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.out, equal_verdicts());
}

constexpr std::time_t day = 1'700'000'000; // a second of 2023, the clock's when not at an edge
constexpr std::time_t latest = std::numeric_limits<std::time_t>::max();
constexpr std::time_t earliest = std::numeric_limits<std::time_t>::min();

INSTANTIATE_TEST_SUITE_P(
    Faults, Clocked,
    testing::Values(
        clocked_case{"hundredths_10ms_before",
                     {day, 490'000'000},
                     {day, 490'000'000},
                     {day, 500'000'000},
                     true},
        clocked_case{"hundredths_a_tick_and_their_unit_before",
                     {day, 490'000'000},
                     {day, 490'000'000},
                     {day, 504'000'000},
                     true},
        clocked_case{"hundredths_just_past_a_tick_and_their_unit",
                     {day, 490'000'000},
                     {day, 490'000'000},
                     {day, 504'000'001},
                     false},
        clocked_case{"whole_seconds_1_5s_before", {day, 0}, {day, 0}, {day + 1, 500'000'000}, true},
        clocked_case{"whole_seconds_2s_before", {day, 0}, {day, 0}, {day + 2, 0}, true},
        clocked_case{"whole_seconds_just_past_2s", {day, 0}, {day, 0}, {day + 2, 1}, false},
        clocked_case{"thousandths_3ms_before_across_a_second",
                     {day, 998'000'000},
                     {day, 998'000'000},
                     {day + 1, 1'000'000},
                     true},
        clocked_case{"thousandths_just_past_a_tick_and_their_unit_across_a_second",
                     {day, 998'000'000},
                     {day, 998'000'000},
                     {day + 1, 3'000'001},
                     false},
        clocked_case{"change_time_recent_modification_time_old",
                     {day - 3600, 490'000'000},
                     {day, 490'000'000},
                     {day, 500'000'000},
                     true},
        clocked_case{"an_hour_ahead", {day + 3600, 0}, {day + 3600, 0}, {day, 0}, true},
        clocked_case{"an_hour_back", {day - 3600, 0}, {day - 3600, 0}, {day, 0}, false},
        clocked_case{"past_2262", {9'300'000'000, 0}, {9'300'000'000, 0}, {day, 0}, true},
        clocked_case{"before_1677", {-9'300'000'000, 0}, {-9'300'000'000, 0}, {day, 0}, false},
        clocked_case{"before_1677_changed_now", {-9'300'000'000, 0}, {day, 0}, {day, 0}, true},
        clocked_case{
            "the_latest_time", {latest, 999'999'999}, {latest, 999'999'999}, {day, 0}, true},
        clocked_case{"the_earliest_time", {earliest, 0}, {earliest, 0}, {day, 0}, false},
        clocked_case{"the_earliest_time_at_the_latest_clock",
                     {earliest, 0},
                     {earliest, 0},
                     {latest, 999'999'999},
                     false},
        clocked_case{
            "a_time_of_now_at_the_earliest_clock", {day, 0}, {day, 0}, {earliest, 0}, true}),
    [](const testing::TestParamInfo<clocked_case> &param_info) {
        return std::string(param_info.param.name);
    });

// A file written over at its first byte once the pass has read it whole, its times an hour ahead
// so that it is recent and its used bytes are read again: a file of one byte is checked as any
// other, and one given twice under the verdicts alone, whose first paragraphs are equal without a
// byte compared, uses nothing, so has nothing hashed, nothing read again and nothing to find.
struct first_byte_case {
    const char *name;
    std::string text;              // of the file written over, and of its copy
    std::vector<std::string> args; // "1": the file, "2": its copy
    std::string out;               // empty: the run says the file changed
};

void PrintTo(const first_byte_case &c, std::ostream *os) { *os << c.name; }

class FirstByte : public Faults, public testing::WithParamInterface<first_byte_case> {};

TEST_P(FirstByte, is_checked_where_it_is_used) {
    const first_byte_case &c = GetParam();
    const std::string file1 = dir.write("written", c.text);
    const std::string file2 = dir.write("copy", c.text);
    stamp_ahead(file1);
    read_trigger_path = file1;
    read_trigger_after = 1;
    read_trigger = [&] { write_at(file1, "Y", 0); };
    pread_trigger_path = file1;
    pread_trigger = [] {};
    std::vector<std::string> args;
    for (const std::string &arg : c.args)
        args.push_back(arg == "1" ? file1 : arg == "2" ? file2 : arg);
    outcome o = run_in_process(args);
    EXPECT_FALSE(read_trigger) << "the write was never made";
    if (c.out.empty()) {
        EXPECT_FALSE(pread_trigger) << "the file was not read again";
        expect_changed(o, file1);
        return;
    }
    EXPECT_TRUE(pread_trigger) << "a byte of the file was read again";
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.out, c.out);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, FirstByte,
    testing::Values(first_byte_case{"one_byte_file_compared", "x", {"-q", "-s", "1", "2"}, ""},
                    first_byte_case{"one_byte_file_listed", "x", {"1", "2"}, ""},
                    first_byte_case{"one_byte_file_listed_side_by_side", "x", {"-y", "1", "2"}, ""},
                    first_byte_case{"file_given_twice_under_the_verdicts",
                                    "Twice.\n\nThe rest.\n",
                                    {"-q", "-s", "1", "1"},
                                    equal_verdicts()},
                    first_byte_case{"file_given_twice_under_the_identical_verdict",
                                    "Twice.\n\nThe rest.\n",
                                    {"-s", "1", "1"},
                                    expected::equal + "\n"}),
    [](const testing::TestParamInfo<first_byte_case> &param_info) {
        return std::string(param_info.param.name);
    });

// A write to a file while it is read, past the bytes the run uses but within the read that holds
// their end: the outputs stand, as they do for a write past that read. The file is read again, its
// times having moved, and only the bytes used are checked: those the verdicts compare, and those
// the side-by-side listing keeps (file 1's first two paragraphs).
struct used_case {
    const char *name;
    std::vector<std::string> options;
    std::string text; // of file 1; file 2 is "a\n\n"; the write is at byte 500
    std::string out;
};

void PrintTo(const used_case &c, std::ostream *os) { *os << c.name; }

class WrittenPastUse : public Faults, public testing::WithParamInterface<used_case> {};

TEST_P(WrittenPastUse, keeps_the_outputs) {
    const used_case &c = GetParam();
    const std::string file1 = dir.write("used", c.text);
    const std::string file2 = dir.write("short", "a\n\n");
    settle(file1);
    read_trigger_path = file1;
    read_trigger_after = 1;
    read_trigger = [&] { write_at(file1, "X", 500); };
    pread_trigger_path = file1;
    pread_trigger = [] {};
    std::vector<std::string> args = c.options;
    args.push_back(file1);
    args.push_back(file2);
    outcome o = run_in_process(args);
    EXPECT_FALSE(read_trigger) << "the write was never made";
    EXPECT_FALSE(pread_trigger) << "the file was not read again";
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.out, c.out);
}

INSTANTIATE_TEST_SUITE_P(Faults, WrittenPastUse,
                         testing::Values(used_case{"verdicts",
                                                   {"-q", "-s"},
                                                   "a\n\n" + std::string(1000, 'b') + "\n",
                                                   "\n" + expected::equal + "\n"},
                                         used_case{"side_by_side",
                                                   {"-y"},
                                                   "a\n\nb\n\n" + std::string(1000, 'c') + "\n",
                                                   boths("a\n\n") + "\n"}),
                         [](const testing::TestParamInfo<used_case> &param_info) {
                             return std::string(param_info.param.name);
                         });

// A paragraph of file 2 equal to file 1's first, past the bytes held in memory and longer than a
// read, that closes at the very end of a read: the search compares it while that read is being
// taken, before its bytes are hashed, so they are read from the read itself, its last byte too.
TEST_F(Faults, match_that_closes_at_the_end_of_a_read_is_found) {
    const std::size_t reads = held_capacity / read_chunk + 3;
    std::string para;
    while (para.size() < read_chunk + read_chunk / 2)
        para += "paragraph\n";
    para += "\n";
    const std::size_t filler = reads * read_chunk - para.size();
    ASSERT_GT(filler, held_capacity);
    const std::string before = std::string(filler - 2, 'f') + "\n\n";
    const std::string file1 = dir.write("para", para + "tail\n");
    const std::string file2 = dir.write("aligned", before + para + "after\n");
    settle(file1);
    settle(file2);
    outcome o = run_in_process({"-y", file1, file2});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.err, "");
    EXPECT_TRUE(o.out == rights(before) + boths(para) + lefts("tail\n") + "\n")
        << "the listing differs";
}

// A pipe fed by a thread of its own, named by its /dev/fd path. Its writes bypass the fault plan.
class feeder {
  public:
    explicit feeder(std::string text) : bytes(std::move(text)) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            return;
        read_end = fds[0];
        writer = std::thread([this, w = fds[1]] {
            std::string_view left = bytes;
            while (!left.empty()) {
                ssize_t n = __real_write(w, left.data(), left.size());
                if (n <= 0)
                    break;
                left.remove_prefix(static_cast<std::size_t>(n));
            }
            ::close(w);
        });
    }
    ~feeder() {
        ::close(read_end);
        writer.join();
    }
    feeder(const feeder &) = delete;
    feeder &operator=(const feeder &) = delete;
    std::string path() const { return "/dev/fd/" + std::to_string(read_end); }

  private:
    std::string bytes;
    int read_end = -1;
    std::thread writer;
};

// The verdicts on a regular file and a stream rest on the bytes compared up to the first that
// differs, and on no others: a write into the file's bytes past it, once the pass has read them,
// keeps the verdict, and a write into one of them is a change. The file runs ahead of the stream
// or behind it, as the stream's bytes come, with the same bytes used either way: the comparison
// had all of the file's first read, and past the difference it used none of it.
struct compared_case {
    const char *name;
    int file;             // which operand is the regular file
    std::size_t differs;  // where the stream's first paragraph first differs from the file's
    std::size_t write_at; // where the file is written over, once its first read is taken
    bool changed;         // the run ends as "changed"
};

void PrintTo(const compared_case &c, std::ostream *os) { *os << c.name; }

class WrittenPastCompared : public Faults, public testing::WithParamInterface<compared_case> {};

TEST_P(WrittenPastCompared, keeps_the_verdict) {
    const compared_case &c = GetParam();
    std::string text;
    while (text.size() < read_chunk + read_chunk / 2)
        text += "a line of the first paragraph\n";
    std::string streamed = text;
    streamed[c.differs] = '#';
    const std::string file = dir.write("file", text + "\n");
    settle(file);
    read_trigger_path = file;
    read_trigger_after = 1;
    read_trigger = [&] { write_at(file, "X", static_cast<off_t>(c.write_at)); };
    feeder stream(streamed + "\n");
    outcome o =
        run_in_process(c.file == 0 ? std::vector<std::string>{"-q", "-s", file, stream.path()}
                                   : std::vector<std::string>{"-q", "-s", stream.path(), file});
    EXPECT_FALSE(read_trigger) << "the write was never made";
    if (c.changed) {
        expect_changed(o, file);
        return;
    }
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.out, expected::unequal_verdicts());
}

INSTANTIATE_TEST_SUITE_P(
    Faults, WrittenPastCompared,
    testing::Values(compared_case{"file1_past_a_first_byte_that_differs", 0, 0, 1, false},
                    compared_case{"file1_far_past_it", 0, 0, read_chunk - 1, false},
                    compared_case{"file1_at_it", 0, 0, 0, true},
                    compared_case{"file2_past_a_difference", 1, read_chunk / 2, read_chunk / 2 + 1,
                                  false},
                    compared_case{"file2_far_past_it", 1, read_chunk / 2, read_chunk - 1, false},
                    compared_case{"file2_before_it", 1, read_chunk / 2, read_chunk / 2 - 1, true},
                    compared_case{"file2_at_it", 1, read_chunk / 2, read_chunk / 2, true}),
    [](const testing::TestParamInfo<compared_case> &param_info) {
        return std::string(param_info.param.name);
    });

// The entries of a folder, "." and ".." left out.
std::vector<std::string> entries(const std::string &folder) {
    std::vector<std::string> names;
    DIR *d = ::opendir(folder.c_str());
    if (!d)
        return names;
    while (const dirent *e = ::readdir(d)) {
        std::string name = e->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    ::closedir(d);
    return names;
}

// A stream's kept bytes past the first megabyte go to a temporary copy in $TMPDIR, which goes
// with the run, whether the copy could be made or not.
class Spool : public Faults {
  protected:
    void SetUp() override {
        Faults::SetUp();
        ::signal(SIGPIPE, SIG_IGN);
        folder = dir.make_dir("tmp");
        const char *saved = std::getenv("TMPDIR");
        saved_tmpdir = saved ? saved : "";
        had_tmpdir = saved != nullptr;
        ::setenv("TMPDIR", folder.c_str(), 1);
    }
    void TearDown() override {
        if (had_tmpdir)
            ::setenv("TMPDIR", saved_tmpdir.c_str(), 1);
        else
            ::unsetenv("TMPDIR");
        EXPECT_TRUE(entries(folder).empty()) << "the temporary folder was left with files";
        Faults::TearDown();
    }
    std::string copy_error(const std::string &input, const std::string &why) const {
        return "diff: can't copy '" + input + "' to a temporary file in '" + folder + "': " + why +
               "\n";
    }

    std::string folder, saved_tmpdir;
    bool had_tmpdir = false;
};

// The stream's kept bytes run past the first megabyte: the listing reads them back from the copy.
TEST_F(Spool, listings_of_a_stream_past_the_memory) {
    const std::string before = "Before.\n\n";
    {
        feeder stream(before + first_paragraph() + "Only in two.\n");
        outcome o = run_in_process({"-y", "-s", one, stream.path()});
        EXPECT_EQ(o.status, 0);
        EXPECT_EQ(o.err, "");
        const std::string want =
            rights(before) + boths(first_paragraph()) + lefts("Only in one.\n") + "\n" + "\n";
        EXPECT_TRUE(o.out == want) << o.out.size() << " bytes, expected " << want.size();
    }
    {
        feeder stream(first_paragraph() + "tail\n");
        outcome o = run_in_process({stream.path(), two});
        EXPECT_EQ(o.status, 0);
        EXPECT_EQ(o.err, "");
        const std::string want = normal(first_paragraph(), first_paragraph());
        EXPECT_TRUE(o.out == want) << o.out.size() << " bytes, expected " << want.size();
    }
}

// A read of the copy that fails ends the listing with the system's reason.
TEST_F(Spool, copy_that_cannot_be_read_back) {
    feeder stream(first_paragraph() + "tail\n");
    pread_faults = {-1, {EIO}};
    outcome o = run_in_process({"-y", stream.path(), two});
    pread_faults = {};
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "diff: can't read back the temporary copy of '" + stream.path() +
                         "': Input/output error\n");
    EXPECT_TRUE(listing.starts_with(o.out)) << "what was printed is not the listing's start";
}

// The copy cannot be made, cannot be written, or would fill its filesystem: the run stops
// before printing anything and names the stream.
struct spool_fault {
    const char *name;
    void (*arm)(std::string &folder);
    const char *why;
};

void PrintTo(const spool_fault &c, std::ostream *os) { *os << c.name; }

class SpoolFault : public Spool, public testing::WithParamInterface<spool_fault> {};

TEST_P(SpoolFault, stops_before_printing) {
    const spool_fault &c = GetParam();
    // A copy that is written without end fails the test, not the disk or the suite.
    run_watchdog watchdog(c.name, {});
    write_budget = std::size_t{64} << 20;
    std::string named = folder;
    c.arm(named);
    ::setenv("TMPDIR", named.c_str(), 1);
    feeder stream(first_paragraph() + "tail\n");
    outcome o = run_in_process({"-y", one, stream.path()});
    write_faults = {};
    fake_filesystem = false;
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "diff: can't copy '" + stream.path() + "' to a temporary file in '" + named +
                         "': " + c.why + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Faults, SpoolFault,
    testing::Values(spool_fault{"no_folder", [](std::string &f) { f += "/missing"; },
                                "No such file or directory"},
                    spool_fault{"write_fails",
                                [](std::string &) {
                                    write_faults = {-1, {ENOSPC}};
                                },
                                "No space left on device"},
                    // A write that returns 0 has no reason of its own to give: errno holds
                    // whatever an earlier call left, a signal's here.
                    spool_fault{"write_interrupted_then_nothing",
                                [](std::string &) {
                                    write_faults = {-1, {EINTR, writes_nothing}};
                                },
                                "nothing was written"},
                    spool_fault{"write_writes_nothing",
                                [](std::string &) {
                                    write_faults = {-1, {writes_nothing}};
                                },
                                "nothing was written"},
                    spool_fault{"filesystem_nearly_full",
                                [](std::string &) {
                                    // 400 KiB free of 4000 KiB: any byte written would leave less
                                    // than a tenth.
                                    fake_statvfs = {};
                                    fake_statvfs.f_frsize = 4096;
                                    fake_statvfs.f_blocks = 1000;
                                    fake_statvfs.f_bavail = 100;
                                    fake_filesystem = true;
                                },
                                "that would leave less than a tenth of its filesystem free"},
                    // A filesystem that cannot say how full it is: the reason is the system's.
                    spool_fault{"filesystem_unknown",
                                [](std::string &) {
                                    statvfs_faults = {-1, {EIO}};
                                },
                                "Input/output error"}),
    [](const testing::TestParamInfo<spool_fault> &param_info) {
        return std::string(param_info.param.name);
    });

// The copy may leave exactly a tenth of its filesystem free, not a byte less. The filesystem's
// free room shrinks by what the copy writes, so that the limit falls on the copy's last byte
// whatever reads the stream comes in. The stream never holds file 1's first paragraph, so it is
// kept, and copied past the memory, whole.
struct room_case {
    const char *name;
    int spare; // bytes free past a tenth once the copy is made
    int status;
};

void PrintTo(const room_case &c, std::ostream *os) { *os << c.name; }

class CopyRoom : public Spool, public testing::WithParamInterface<room_case> {};

TEST_P(CopyRoom, leaves_a_tenth_free) {
    const room_case &c = GetParam();
    std::string streamed;
    for (int i = 0; streamed.size() <= held_capacity + 1000; ++i)
        streamed += "Streamed line " + std::to_string(i) + ".\n";
    const std::uint64_t copied = streamed.size() - held_capacity;
    const std::uint64_t tenth = std::uint64_t{1} << 30;
    fake_statvfs = {};
    fake_statvfs.f_frsize = 1;
    fake_statvfs.f_blocks = 10 * tenth;
    fake_statvfs.f_bavail =
        static_cast<std::uint64_t>(static_cast<std::int64_t>(tenth + copied) + c.spare);
    fake_filesystem = true;
    feeder stream(streamed);
    outcome o = run_in_process({"-y", one, stream.path()});
    fake_filesystem = false;
    EXPECT_EQ(o.status, c.status);
    if (c.status != 0) {
        EXPECT_EQ(o.out, "");
        EXPECT_EQ(o.err, copy_error(stream.path(),
                                    "that would leave less than a tenth of its filesystem free"));
        return;
    }
    EXPECT_EQ(o.err, "");
    const std::string want = rights(streamed) + lefts("Only in one.\n") + "\n";
    EXPECT_TRUE(o.out == want) << o.out.size() << " bytes, expected " << want.size();
}

INSTANTIATE_TEST_SUITE_P(Faults, CopyRoom,
                         testing::Values(room_case{"exactly_a_tenth_left", 0, 0},
                                         room_case{"a_byte_less", -1, 1}),
                         [](const testing::TestParamInfo<room_case> &param_info) {
                             return std::string(param_info.param.name);
                         });

// The tenth kept free counts only the bytes the copy still holds: what the comparison has matched
// frees its room at once. A steady lead passes a hundred segments through a copy that holds about
// two, on a filesystem with room for eight past its tenth; counting every byte ever written, it
// would be full after eight.
TEST_F(Spool, tenth_free_counts_only_what_the_copy_holds) {
    const std::int64_t segment = copy_segment;
    const std::uint64_t tenth = std::uint64_t{1} << 30;
    fake_statvfs = {};
    fake_statvfs.f_frsize = 1;
    fake_statvfs.f_blocks = 10 * tenth;
    fake_statvfs.f_bavail = tenth + static_cast<std::uint64_t>(8 * segment);
    fake_filesystem = true;
    fake_written = 0;
    std::string bytes(static_cast<std::size_t>(100 * segment) + compare_window, ' ');
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>('a' + i % 23);
    const auto step = static_cast<std::size_t>(segment / 2);
    const std::size_t lead = compare_window + 2 * static_cast<std::size_t>(segment);
    outcome o;
    const captured told(err.fd);
    try {
        o.status = [&] {
            lookahead s;
            const kept_file ahead = kept_text("", "ahead"), behind = kept_text("", "behind");
            lookahead_begin(s, ahead, behind);
            lookahead_push(s, 0, bytes.data(), lead);
            std::size_t matched = 0;
            for (std::size_t pushed = lead; pushed < bytes.size(); pushed += step) {
                lookahead_push(s, 0, bytes.data() + pushed, std::min(step, bytes.size() - pushed));
                char differs = 0;
                if (lookahead_match(s, bytes.data() + matched, step, differs) != step)
                    return 2;
                matched += step;
            }
            EXPECT_TRUE(s.frees);
            return 0;
        }();
    } catch (const run_end &end) {
        o.status = end.status;
    }
    o.err = told.written();
    fake_filesystem = false;
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.status, 0);
}

// Where unnamed files cannot be made, the copy is a named file removed at once; one that cannot be
// removed would outlive the run, so the run stops and names it, and removes it when it can.
// Where the filesystem reports no size at all (ramfs, tmpfs without a limit), there is no tenth to
// keep free and the copy is made.
struct copy_place_case {
    const char *name;
    int tmpfile_error;
    std::vector<int> unlink_script;
    bool sizeless;
    int status;
};

void PrintTo(const copy_place_case &c, std::ostream *os) { *os << c.name; }

class CopyPlace : public Spool, public testing::WithParamInterface<copy_place_case> {};

TEST_P(CopyPlace, copies_or_names_what_stays) {
    const copy_place_case &c = GetParam();
    if (c.tmpfile_error != 0)
        tmpfile_faults = {-1, {c.tmpfile_error}, true};
    unlink_faults = {-1, c.unlink_script};
    if (c.sizeless) {
        fake_statvfs = {};
        fake_statvfs.f_frsize = 4096;
        fake_filesystem = true;
    }
    feeder stream(first_paragraph() + "tail\n");
    outcome o = run_in_process({"-y", one, stream.path()});
    tmpfile_faults = {};
    unlink_faults = {};
    fake_filesystem = false;
    EXPECT_EQ(o.status, c.status);
    if (c.status == 0) {
        EXPECT_EQ(o.err, "");
        EXPECT_TRUE(o.out == listing) << o.out.size() << " bytes, expected " << listing.size();
        return;
    }
    EXPECT_EQ(o.out, "");
    const std::string start = "diff: can't remove the temporary file '" + folder + "/diff-";
    EXPECT_TRUE(o.err.starts_with(start) && o.err.ends_with("': Operation not permitted\n"))
        << o.err;
}

INSTANTIATE_TEST_SUITE_P(
    Faults, CopyPlace,
    testing::Values(copy_place_case{"unnamed", 0, {}, false, 0},
                    copy_place_case{"named_where_unsupported", EOPNOTSUPP, {}, false, 0},
                    copy_place_case{"named_not_removed", EISDIR, {EPERM}, false, 1},
                    copy_place_case{"filesystem_without_size", 0, {}, true, 0}),
    [](const testing::TestParamInfo<copy_place_case> &param_info) {
        return std::string(param_info.param.name);
    });

// Faults the copy and the reading again get over, with the listing exactly as without them: an
// unnamed temporary file that the kernel refuses, as kernels before O_TMPFILE do, gives way to
// a named one, unlinked at once (the fixture checks that none is left); an interrupted or
// partial write of the copy, and an interrupted read of a file read again, is made again; a first
// read that yields half of what it asked for, as read(2) may, puts every later read of the file
// across the edge of a block that is hashed to be read again, whose hash still holds.
struct survived_fault {
    const char *name;
    fault_plan *plan; // the call that fails
    fault_plan armed;
    bool stream; // file 1 is a stream, kept in a temporary copy; else the regular file `one`
};

void PrintTo(const survived_fault &c, std::ostream *os) { *os << c.name; }

class SurvivedFault : public Spool, public testing::WithParamInterface<survived_fault> {};

TEST_P(SurvivedFault, listing_is_exact) {
    const survived_fault &c = GetParam();
    run_watchdog watchdog(c.name, {});
    write_budget = std::size_t{64} << 20;
    std::optional<feeder> stream;
    if (c.stream)
        stream.emplace(first_paragraph() + "tail\n");
    *c.plan = c.armed;
    outcome o = run_in_process({"-y", stream ? stream->path() : one, two});
    const int injected = c.plan->injected;
    *c.plan = {};
    EXPECT_GE(injected, 1) << "no fault was made";
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.err, "");
    EXPECT_TRUE(o.out == listing) << o.out.size() << " bytes, expected " << listing.size();
}

INSTANTIATE_TEST_SUITE_P(
    Faults, SurvivedFault,
    testing::Values(
        survived_fault{"unnamed_file_refused", &tmpfile_faults, {-1, {EISDIR}, true}, true},
        survived_fault{"read_again_interrupted", &pread_faults, {-1, {EINTR, 0}, true}, false},
        survived_fault{"copy_write_interrupted", &write_faults, {-1, {EINTR, 0}, true}, true},
        survived_fault{"copy_write_short", &write_faults, {-1, {cut_short}, true}, true},
        survived_fault{"read_short_across_blocks", &read_faults, {-1, {cut_short}}, false}),
    [](const testing::TestParamInfo<survived_fault> &param_info) {
        return std::string(param_info.param.name);
    });

} // namespace
