// Faults the program must survive or report: interrupted and failing system calls, a file that
// changes while it is compared, a temporary copy that cannot be made, memory that runs out. The
// binary is linked with --wrap for read, write, poll, pread, fstatvfs and open, so that every call
// of those, the program's included, passes through the wrappers below.
#include "cli_util.h"
#include "diff.h"
#include "expected.h"
#include "fd_io.h"
#include "pa.h"
#include "size_limits.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <new>
#include <optional>
#include <ostream>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// A script entry that lets a write through with only part of its bytes, the first half rounded
// up, as a signal or a full filesystem may leave it.
constexpr int cut_short = -1;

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
// pread(2) and fstatvfs(2) on any descriptor, and open(2) of an unnamed temporary file (O_TMPFILE).
fault_plan pread_faults, statvfs_faults, tmpfile_faults;

// While set, the bytes that writes may still hand to the system; past them a write fails with
// EFBIG, so that a temporary copy that never stops growing fails its test instead of filling the
// disk.
std::optional<std::size_t> write_budget;

// The first allocation of at least this many bytes throws std::bad_alloc; 0: none does. Only the
// program's own buffers are this large, whatever the standard library.
std::size_t failing_from = 0;

// Runs once, before the first pread(2) of a descriptor open on this file, then is cleared.
std::string pread_trigger_path;
std::function<void()> pread_trigger;

// Reads of the descriptors open on one file, by its path: planned failures, and how many reads
// there were.
struct file_reads {
    std::string path;
    fault_plan plan;
    int calls = 0;
};
file_reads reads_of[2];

// Removals of files (unlink(2)).
fault_plan unlink_faults;

// What fstatvfs(2) says of every filesystem while set.
bool fake_filesystem = false;
struct statvfs64 fake_statvfs {};

} // namespace

extern "C" {
ssize_t __real_read(int fd, void *buf, size_t n);
ssize_t __real_write(int fd, const void *buf, size_t n);
int __real_poll(pollfd *fds, nfds_t n, int timeout);
// With 64-bit file offsets, which the build asks for everywhere, the C library's pread and
// fstatvfs are these two.
ssize_t __real_pread64(int fd, void *buf, size_t n, off64_t at);
int __real_fstatvfs64(int fd, struct statvfs64 *fs);
// And open is open64.
int __real_open64(const char *path, int flags, ...);
int __real_unlink(const char *path);

ssize_t __wrap_read(int fd, void *buf, size_t n) {
    for (file_reads &file : reads_of) {
        if (file.path.empty() || !names_file(file.path.c_str(), fd))
            continue;
        ++file.calls;
        if (int error = file.plan.take(-1)) {
            errno = error;
            return -1;
        }
    }
    if (int error = read_faults.take(fd)) {
        errno = error;
        return -1;
    }
    return __real_read(fd, buf, n);
}

ssize_t __wrap_write(int fd, const void *buf, size_t n) {
    if (int error = write_faults.take(fd)) {
        if (error != cut_short) {
            errno = error;
            return -1;
        }
        n -= n / 2;
    }
    if (write_budget && n > *write_budget) {
        errno = EFBIG;
        return -1;
    }
    ssize_t written = __real_write(fd, buf, n);
    if (write_budget && written > 0)
        *write_budget -= static_cast<std::size_t>(written);
    return written;
}

int __wrap_poll(pollfd *fds, nfds_t n, int timeout) {
    if (int error = poll_faults.take(n > 0 ? fds[0].fd : -1)) {
        errno = error;
        return -1;
    }
    return __real_poll(fds, n, timeout);
}

ssize_t __wrap_pread64(int fd, void *buf, size_t n, off64_t at) {
    if (pread_trigger && names_file(pread_trigger_path.c_str(), fd)) {
        std::function<void()> trigger = std::move(pread_trigger);
        pread_trigger = nullptr;
        trigger();
    }
    if (int error = pread_faults.take(fd)) {
        errno = error;
        return -1;
    }
    return __real_pread64(fd, buf, n, at);
}

int __wrap_unlink(const char *path) {
    if (int error = unlink_faults.take(-1)) {
        errno = error;
        return -1;
    }
    return __real_unlink(path);
}

int __wrap_fstatvfs64(int fd, struct statvfs64 *fs) {
    if (int error = statvfs_faults.take(fd)) {
        errno = error;
        return -1;
    }
    if (!fake_filesystem)
        return __real_fstatvfs64(fd, fs);
    *fs = fake_statvfs;
    return 0;
}

// The mode is there when the file may be created.
int __wrap_open64(const char *path, int flags, ...) {
    const bool unnamed = (flags & O_TMPFILE) == O_TMPFILE;
    unsigned mode = 0;
    if ((flags & O_CREAT) != 0 || unnamed) {
        va_list args;
        va_start(args, flags);
        mode = va_arg(args, unsigned);
        va_end(args);
    }
    if (unnamed) {
        if (int error = tmpfile_faults.take(-1)) {
            errno = error;
            return -1;
        }
    }
    return __real_open64(path, flags, mode);
}
}

// Every allocation goes to malloc and every release to free, so that AddressSanitizer sees
// matching pairs whichever form of new or delete the program and the libraries use. GCC, once
// it inlines a release, takes the free for a mismatch with the new it came from.
void *operator new(std::size_t n) {
    if (failing_from != 0 && n >= failing_from) {
        failing_from = 0;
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
    const int saved_fd = out.fd;
    out.capture = out_fd < 0 ? &o.out : nullptr;
    out.fd = out_fd < 0 ? saved_fd : out_fd;
    err.capture = &o.err;
    failing_from = failing;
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
        reads_of[0] = reads_of[1] = file_reads{};
        pread_faults = statvfs_faults = tmpfile_faults = fault_plan{};
        write_budget.reset();
        failing_from = 0;
        pread_trigger = nullptr;
        fake_filesystem = false;
        unlink_faults = fault_plan{};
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
                         [](const testing::TestParamInfo<wait_case> &param_info) {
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

enum class change { rewrite, shorten, grow, chmod, fail_read };

struct reread_case {
    const char *name;
    change what;
    std::int64_t at; // the first byte changed, or the new length
    int status;
};

void PrintTo(const reread_case &c, std::ostream *os) { *os << c.name; }

class ReadAgain : public Faults, public testing::WithParamInterface<reread_case> {};

// Writes bytes at `at` of path, then sets its modification and access times back.
void rewrite_keeping_times(const std::string &path, std::int64_t at) {
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, "ZZZZ", 4, at), 4);
    ::close(fd);
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST_P(ReadAgain, checks_the_bytes_the_pass_read) {
    const reread_case &c = GetParam();
    const std::string para = numbered_paragraph();
    const std::string file1 = dir.write("long", para + "The rest.\n");
    const std::string file2 = dir.write("short", "Short.\n");
    pread_trigger_path = file1;
    pread_trigger = [&] {
        switch (c.what) {
        case change::rewrite:
            rewrite_keeping_times(file1, c.at);
            break;
        case change::shorten:
            ASSERT_EQ(::truncate(file1.c_str(), c.at), 0);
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
                    reread_case{"read_fails", change::fail_read, held, 1},
                    reread_case{"grown", change::grow, 0, 0},
                    reread_case{"permissions_changed", change::chmod, 0, 0}),
    [](const testing::TestParamInfo<reread_case> &param_info) {
        return std::string(param_info.param.name);
    });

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
// partial write of the copy, and an interrupted read of a file read again, is made again.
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
        survived_fault{"copy_write_short", &write_faults, {-1, {cut_short}, true}, true}),
    [](const testing::TestParamInfo<survived_fault> &param_info) {
        return std::string(param_info.param.name);
    });

} // namespace
