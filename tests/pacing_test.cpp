// Pacing, run inside the test process: streams fed by a producer that acts only where the program
// polls, so that what each poll finds in the pipes is fixed by the case and not by how the machine
// schedules anyone. Whichever stream is read when both have data, whether the stream behind is
// waited for and how often, and whether a regular file waits for a stream, all decide whether a
// temporary copy is made and how large it grows; each case checks that, with $TMPDIR naming no
// folder where no copy is needed and a limit on file size where one is. The binary is linked with
// the fault wrappers (fault_wrappers.h), whose hook before each poll(2) is the producer.
#include "cli_util.h"
#include "expected.h"
#include "fault_wrappers.h"
#include "in_process.h"
#include "samples.h"
#include "size_limits.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <ostream>
#include <string>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace expected;

// A producer writes a read's worth at a time, and only into an empty pipe: the program's next read
// of it takes that piece whole.
constexpr std::size_t piece = read_chunk;

// One stream fed to the program through a pipe, which the program opens as /dev/fd/N, `pieces`
// pieces at a time.
class fed_stream {
  public:
    explicit fed_stream(std::string bytes, std::size_t pieces = 1)
        : bytes_(std::move(bytes)), pieces_(pieces) {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0)
            return;
        read_end_ = ends[0];
        write_end_ = ends[1];
        struct stat st {};
        ::fstat(read_end_, &st);
        inode_ = st.st_ino;
        const auto room = static_cast<int>(std::bit_ceil(piece * pieces_));
        ok_ = ::fcntl(write_end_, F_SETPIPE_SZ, room) >= static_cast<int>(piece * pieces_) &&
              ::fcntl(write_end_, F_SETFL, O_NONBLOCK) == 0;
    }
    ~fed_stream() {
        for (int fd : {read_end_, write_end_})
            if (fd >= 0)
                ::close(fd);
    }
    fed_stream(const fed_stream &) = delete;
    fed_stream &operator=(const fed_stream &) = delete;

    // The pipe holds its pieces whole, and can be read.
    bool ok() const { return ok_; }
    std::string path() const { return "/dev/fd/" + std::to_string(read_end_); }
    // Whether fd, the program's, is open on this pipe.
    bool is(int fd) const {
        struct stat st {};
        return ::fstat(fd, &st) == 0 && st.st_ino == inode_;
    }
    // Every byte has been written, and the pipe's write end closed.
    bool whole() const { return written_ == bytes_.size(); }
    // The bytes the program has read.
    std::size_t taken() const {
        int waiting = 0;
        if (read_end_ >= 0)
            ::ioctl(read_end_, FIONREAD, &waiting);
        return written_ - static_cast<std::size_t>(waiting);
    }
    // Writes the next piece when the program has read all before it; the last one closes the pipe.
    void feed() {
        int waiting = -1;
        if (whole() || ::ioctl(read_end_, FIONREAD, &waiting) != 0 || waiting != 0)
            return;
        const std::size_t n = std::min(piece * pieces_, bytes_.size() - written_);
        if (__real_write(write_end_, bytes_.data() + written_, n) != static_cast<ssize_t>(n)) {
            ok_ = false;
            return;
        }
        written_ += n;
        if (whole()) {
            ::close(write_end_);
            write_end_ = -1;
        }
    }

  private:
    std::string bytes_;
    std::size_t pieces_;
    int read_end_ = -1, write_end_ = -1;
    ino_t inode_ = 0;
    std::size_t written_ = 0;
    bool ok_ = false;
};

// One poll as the producer sees it: whether it waits for each stream, and for how long (-1: until
// one has data).
struct poll_call {
    bool waits_for[2];
    int timeout;
};

// Runs the producer before each poll of the program, and sets the process's $TMPDIR and limit on
// file size for the run, all put back when it goes.
class producer_run {
  public:
    producer_run(fed_stream *streams[2], std::function<bool(int, const poll_call &)> feeds,
                 const std::string &tmpdir, rlim_t file_limit = RLIM_INFINITY)
        : old_tmpdir_(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "") {
        ::setenv("TMPDIR", tmpdir.c_str(), 1);
        ::getrlimit(RLIMIT_FSIZE, &old_limit_);
        const rlimit limit{std::min(file_limit, old_limit_.rlim_max), old_limit_.rlim_max};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        // A write past the limit fails with EFBIG, as the program's main() asks.
        old_signal_ = std::signal(SIGXFSZ, SIG_IGN);
        before_poll = [streams, feeds](const pollfd *fds, nfds_t n, int &timeout) {
            poll_call call{{false, false}, timeout};
            for (nfds_t k = 0; k < n; ++k)
                for (int i = 0; i < 2; ++i)
                    call.waits_for[i] =
                        call.waits_for[i] || (streams[i] && streams[i]->is(fds[k].fd));
            for (int i = 0; i < 2; ++i)
                if (streams[i] && feeds(i, call))
                    streams[i]->feed();
        };
    }
    ~producer_run() {
        before_poll = nullptr;
        (void)std::signal(SIGXFSZ, old_signal_);
        ::setrlimit(RLIMIT_FSIZE, &old_limit_);
        if (old_tmpdir_.empty())
            ::unsetenv("TMPDIR");
        else
            ::setenv("TMPDIR", old_tmpdir_.c_str(), 1);
    }
    producer_run(const producer_run &) = delete;
    producer_run &operator=(const producer_run &) = delete;

  private:
    std::string old_tmpdir_;
    rlimit old_limit_{};
    void (*old_signal_)(int) = SIG_DFL;
};

// Streams of `windows` of the comparison's windows, one paragraph each, equal.
std::string streamed(int windows) {
    return samples::numbered_paragraph(static_cast<std::size_t>(windows) * compare_window);
}

// The run completed with the verdicts of two equal files and said nothing else.
void expect_equal_verdicts(const inside_result &r) {
    EXPECT_EQ(r.status, 0);
    expect_bytes(r.out, equal_verdicts(), "stdout");
    expect_bytes(r.err, "", "stderr");
}

class Pacing : public testing::Test {
  protected:
    void TearDown() override { clear_faults(); }

    temp_dir dir;
};

// Both streams have a piece at every poll: the program reads the one behind, so that neither runs
// ahead by more than a piece and nothing goes to a copy. Reading the one ahead first runs it ahead
// into a copy, which cannot be made.
TEST_F(Pacing, the_stream_behind_is_read_first) {
    fed_stream one(streamed(4)), two(streamed(4));
    ASSERT_TRUE(one.ok() && two.ok());
    fed_stream *streams[2] = {&one, &two};
    inside_result r;
    {
        producer_run producer(
            streams, [](int, const poll_call &) { return true; }, dir.file("missing"));
        r = run_inside({"-q", "-s", one.path(), two.path()});
    }
    expect_equal_verdicts(r);
}

// File 1 runs ahead alone to a piece short of the comparison's window; from then on both streams
// have data at every poll, file 1 four pieces at a time: the program reads both in turns while
// file 1's next read stays in the window, and then file 2 alone, so nothing goes to a copy, which
// cannot be made. Reading on in file 1 past the window would make one.
TEST_F(Pacing, the_stream_ahead_reads_only_within_the_window) {
    fed_stream one(streamed(8), 4), two(streamed(8));
    ASSERT_TRUE(one.ok() && two.ok());
    fed_stream *streams[2] = {&one, &two};
    inside_result r;
    {
        producer_run producer(
            streams,
            [&](int i, const poll_call &) {
                return i == 0 || one.whole() || one.taken() >= compare_window - piece;
            },
            dir.file("missing"));
        r = run_inside({"-q", "-s", one.path(), two.path()});
    }
    expect_equal_verdicts(r);
}

// File 1 always has a piece; file 2 brings one only to a program that waits for it with a time
// limit, or once file 1 is written whole. The program waits before the copy passes copy_budget,
// and so keeps the copy's file within copy_budget, a read and a segment, the limit on file size
// here; a program that never waits copies all of file 1 past the window, and one that waits only
// later passes the limit too.
TEST_F(Pacing, the_stream_behind_is_waited_for_once_the_copy_holds_its_budget) {
    fed_stream one(streamed(8)), two(streamed(8));
    ASSERT_TRUE(one.ok() && two.ok());
    fed_stream *streams[2] = {&one, &two};
    const std::string tmp = dir.make_dir("tmp");
    inside_result r;
    {
        producer_run producer(
            streams,
            [&one](int i, const poll_call &call) {
                return i == 0 || one.whole() || (call.waits_for[1] && call.timeout > 0);
            },
            tmp,
            static_cast<rlim_t>(copy_budget + static_cast<std::int64_t>(read_chunk) +
                                copy_segment));
        r = run_inside({"-q", "-s", one.path(), two.path()});
    }
    expect_equal_verdicts(r);
    EXPECT_TRUE(std::filesystem::is_empty(tmp)) << "the temporary copy was left behind";
}

// As above, but the first wait is in vain; then file 2 brings a piece at every poll until it has
// caught up, the copy emptied, and again only to a program that waits. Once the stream behind has
// brought the copy back under copy_budget, it is waited for again as soon as the copy holds that
// again, not only once the copy has doubled since the wait in vain.
TEST_F(Pacing, the_stream_behind_is_waited_for_again_once_it_has_caught_up) {
    fed_stream one(streamed(8)), two(streamed(8));
    ASSERT_TRUE(one.ok() && two.ok());
    fed_stream *streams[2] = {&one, &two};
    const std::string tmp = dir.make_dir("tmp");
    enum { before_the_wait, catching_up, caught_up } phase = before_the_wait;
    inside_result r;
    {
        producer_run producer(
            streams,
            [&](int i, const poll_call &call) {
                const bool waits = call.waits_for[1] && call.timeout > 0;
                if (i == 0 || one.whole())
                    return true;
                if (phase == before_the_wait && waits) {
                    phase = catching_up;
                    return false;
                }
                // Caught up once the copy is empty again: the lead is within the window.
                if (phase == catching_up && two.taken() + compare_window >= one.taken())
                    phase = caught_up;
                return phase == catching_up || (phase == caught_up && waits);
            },
            tmp,
            static_cast<rlim_t>(copy_budget + static_cast<std::int64_t>(read_chunk) +
                                copy_segment));
        const auto feed = before_poll;
        before_poll = [&phase, feed](const pollfd *fds, nfds_t n, int &timeout) {
            const bool first_wait = phase == before_the_wait && timeout > 0;
            feed(fds, n, timeout);
            if (first_wait)
                timeout = 0;
        };
        r = run_inside({"-q", "-s", one.path(), two.path()});
    }
    EXPECT_EQ(phase, caught_up) << "the stream behind was not waited for, or never caught up";
    expect_equal_verdicts(r);
    EXPECT_TRUE(std::filesystem::is_empty(tmp)) << "the temporary copy was left behind";
}

// File 2 brings nothing until file 1 is written whole, as from a producer that writes one stream
// before the other: the program waits for it in vain once its copy holds copy_budget, then only
// each time the copy has doubled since, about log2(size / copy_budget) times. Here the waits cost
// no time: the producer makes each poll that would wait return at once.
TEST_F(Pacing, the_stream_behind_is_waited_for_in_vain_only_as_the_copy_doubles) {
    constexpr int windows = 8;
    fed_stream one(streamed(windows)), two(streamed(windows));
    ASSERT_TRUE(one.ok() && two.ok());
    fed_stream *streams[2] = {&one, &two};
    const std::string tmp = dir.make_dir("tmp");
    int waits = 0;
    inside_result r;
    {
        producer_run producer(
            streams, [&one](int i, const poll_call &) { return i == 0 || one.whole(); }, tmp);
        const auto feed = before_poll;
        before_poll = [&waits, feed](const pollfd *fds, nfds_t n, int &timeout) {
            feed(fds, n, timeout);
            if (timeout > 0) {
                ++waits;
                timeout = 0;
            }
        };
        r = run_inside({"-q", "-s", one.path(), two.path()});
    }
    expect_equal_verdicts(r);
    const auto copied = static_cast<std::uint64_t>((windows - 1) * compare_window);
    const int doublings = std::bit_width(copied / static_cast<std::uint64_t>(copy_budget)) - 1;
    EXPECT_GE(waits, 1) << "the stream behind was never waited for";
    EXPECT_LE(waits, doublings + 2) << "waited for in vain more often than the copy doubled";
    EXPECT_TRUE(std::filesystem::is_empty(tmp)) << "the temporary copy was left behind";
}

// Where the copy of what runs ahead has no room for the next read, by its filesystem's tenth or by
// the limit on file size, the stream behind is waited for as long as late_stream_patience_ms
// allows, rather than the stream ahead copied past the room: file 2 brings its first piece only
// to a program that waits that long, as a producer that starts late does, and then one at every
// poll. The room holds two segments of the copy, far less than file 1's lead would take.
struct late_case {
    const char *name;
    bool filesystem; // the room is the filesystem's; else the limit on file size
};

void PrintTo(const late_case &c, std::ostream *os) { *os << c.name; }

class LateStream : public Pacing, public testing::WithParamInterface<late_case> {
  protected:
    // Sets the room for two segments of the copy; returns the limit on file size to run with.
    rlim_t limit_room() const {
        if (!GetParam().filesystem)
            return static_cast<rlim_t>(2 * copy_segment);
        const std::uint64_t tenth = std::uint64_t{1} << 30;
        fake_statvfs = {};
        fake_statvfs.f_frsize = 1;
        fake_statvfs.f_blocks = kept_free_share * tenth;
        fake_statvfs.f_bavail = tenth + static_cast<std::uint64_t>(2 * copy_segment);
        fake_filesystem = true;
        fake_written = 0;
        return RLIM_INFINITY;
    }
};

// Whether a poll waits longer than the pacing ever does: as long as a late stream may take.
bool waits_long(int timeout) { return timeout > catch_up_patience_ms; }

// Whether the program waits for file 2 alone as long as a late stream may take.
bool waits_for_a_late_stream(const poll_call &call) {
    return call.waits_for[1] && !call.waits_for[0] && waits_long(call.timeout);
}

TEST_P(LateStream, is_waited_for_rather_than_copied_past_the_room) {
    fed_stream one(streamed(8)), two(streamed(8));
    ASSERT_TRUE(one.ok() && two.ok());
    fed_stream *streams[2] = {&one, &two};
    const std::string tmp = dir.make_dir("tmp");
    bool started = false;
    inside_result r;
    {
        producer_run producer(
            streams,
            [&](int i, const poll_call &call) {
                started = started || (i == 1 && waits_for_a_late_stream(call));
                return i == 0 || started;
            },
            tmp, limit_room());
        r = run_inside({"-q", "-s", one.path(), two.path()});
    }
    EXPECT_TRUE(started) << "file 2 was never waited for as a late stream";
    expect_equal_verdicts(r);
    EXPECT_TRUE(std::filesystem::is_empty(tmp)) << "the temporary copy was left behind";
}

// A stream behind that stays silent for all that time, as of a producer that writes file 1 whole
// first, leaves the read of file 1 to fail for room, once: here the wait ends at once.
TEST_P(LateStream, that_stays_silent_leaves_the_copy_to_fail_for_room) {
    fed_stream one(streamed(8)), two(streamed(8));
    ASSERT_TRUE(one.ok() && two.ok());
    fed_stream *streams[2] = {&one, &two};
    const std::string tmp = dir.make_dir("tmp");
    int long_waits = 0;
    inside_result r;
    {
        producer_run producer(
            streams, [&](int i, const poll_call &) { return i == 0 || one.whole(); }, tmp,
            limit_room());
        const auto feed = before_poll;
        before_poll = [&long_waits, feed](const pollfd *fds, nfds_t n, int &timeout) {
            feed(fds, n, timeout);
            if (waits_long(timeout)) {
                ++long_waits;
                timeout = 0;
            }
        };
        r = run_inside({"-q", "-s", one.path(), two.path()});
    }
    EXPECT_EQ(long_waits, 1);
    EXPECT_EQ(r.status, 1);
    expect_bytes(r.out, "", "stdout");
    const std::string why = GetParam().filesystem
                                ? "that would leave less than a tenth of its filesystem free"
                                : "File too large";
    expect_bytes(r.err,
                 "diff: can't copy '" + one.path() + "' to a temporary file in '" + tmp +
                     "': " + why + "\n",
                 "stderr");
    EXPECT_TRUE(std::filesystem::is_empty(tmp)) << "the temporary copy was left behind";
}

INSTANTIATE_TEST_SUITE_P(Pacing, LateStream,
                         testing::Values(late_case{"filesystem_room", true},
                                         late_case{"file_size_limit", false}),
                         [](const testing::TestParamInfo<late_case> &param_info) {
                             return param_info.param.name;
                         });

// The side-by-side listing of a stream that brings its first paragraph late against a regular
// file: the file is read to its end while the search waits for the paragraph it looks for, and
// only once that is known does it keep just the paragraphs it prints, up to the match, and for a
// verdict the one after it. A write into the file past those, once the pass has read it, keeps the
// listing; a write into one of them is a change. File 2's first paragraph fills the memory, so
// that the search reads the paragraphs after it back from the file to compare them, and is
// followed by `candidates` paragraphs, each of which might be equal to file 1's first while that
// is unknown: with more than candidate_limit the search looks at them all again. The file has no
// more blocks than have hashes of their own.
struct search_case {
    const char *name;
    std::vector<std::string> options;
    int candidates;
    std::string written; // the paragraph of file 2 whose middle byte is written over
    bool changed;
};

void PrintTo(const search_case &c, std::ostream *os) { *os << c.name; }

class LateSearch : public Pacing, public testing::WithParamInterface<search_case> {};

TEST_P(LateSearch, keeps_only_the_paragraphs_it_prints) {
    const search_case &c = GetParam();
    std::string first;
    while (first.size() < held_capacity)
        first += "file 2's first\n";
    first += "\n";
    std::string before;
    for (int i = 0; i < c.candidates; ++i)
        before += "c" + std::to_string(100000 + i) + "\n\n";
    const std::string match = "match\nline\n\n", after = "after\n\n", later = "later\n\n";
    const std::string tail(check_block, 't');
    const std::string text = first + before + match + after + later + tail;
    ASSERT_LE(text.size(), hash_limit * check_block);
    const std::string file = dir.write("file", text);
    const std::string second = "file 1's second paragraph\n";
    fed_stream stream(match + second);
    ASSERT_TRUE(stream.ok());
    fed_stream *streams[2] = {&stream, nullptr};
    const std::string &written = c.written == "match"    ? match
                                 : c.written == "after"  ? after
                                 : c.written == "before" ? before
                                 : c.written == "later"  ? later
                                                         : tail;
    const std::size_t at = text.rfind(written) + written.size() / 2;
    bool wrote = false;
    inside_result r;
    {
        // The stream brings its first paragraph only once the program has nothing else to read:
        // the file has been read whole, and is written over first.
        producer_run producer(
            streams,
            [&](int, const poll_call &call) {
                if (call.timeout >= 0)
                    return false;
                if (!wrote) {
                    const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
                    wrote = fd >= 0 && ::pwrite(fd, "#", 1, static_cast<off_t>(at)) == 1;
                    ::close(fd);
                }
                return true;
            },
            dir.file("missing"));
        std::vector<std::string> args = c.options;
        args.insert(args.end(), {stream.path(), file});
        r = run_inside(args);
    }
    ASSERT_TRUE(wrote) << "the file was never written over";
    if (c.changed) {
        EXPECT_EQ(r.status, 1);
        expect_bytes(r.out, "", "stdout");
        expect_bytes(r.err, "diff: '" + file + "' changed while it was being compared\n", "stderr");
        return;
    }
    const bool verdict = c.options.size() > 1;
    EXPECT_EQ(r.status, 0);
    expect_bytes(r.out,
                 rights(first + before) + boths(match) + lefts(second) + "\n" +
                     (verdict ? not_equal + "\n" : ""),
                 "stdout");
    expect_bytes(r.err, "", "stderr");
}

// Many more candidates than may wait: the search looks at them again.
constexpr int crowd = static_cast<int>(2 * candidate_limit) + 3;

INSTANTIATE_TEST_SUITE_P(
    Pacing, LateSearch,
    testing::Values(search_case{"past_the_match", {"-y"}, 10, "after", false},
                    search_case{"past_the_one_after", {"-y", "-q"}, 10, "later", false},
                    search_case{"far_past_them", {"-y", "-q"}, 10, "tail", false},
                    search_case{"crowd_past_the_one_after", {"-y", "-q"}, crowd, "later", false},
                    search_case{"crowd_far_past_them", {"-y", "-q"}, crowd, "tail", false},
                    search_case{"into_the_one_after", {"-y", "-q"}, 10, "after", true},
                    search_case{"into_the_match", {"-y"}, 10, "match", true},
                    search_case{"into_a_candidate", {"-y"}, 10, "before", true},
                    search_case{"crowd_into_a_candidate", {"-y"}, crowd, "before", true}),
    [](const testing::TestParamInfo<search_case> &param_info) { return param_info.param.name; });

// A regular file against a stream that brings a piece only when the program has nothing else to
// read and waits for it without end: the file waits in memory, no further ahead than the window,
// and nothing goes to a copy, which cannot be made; a file read on past the window needs one.
struct regular_case {
    const char *name;
    int regular; // which file is regular
};

void PrintTo(const regular_case &c, std::ostream *os) { *os << c.name; }

class RegularAgainstLate : public Pacing, public testing::WithParamInterface<regular_case> {};

TEST_P(RegularAgainstLate, waits_in_memory) {
    const regular_case &c = GetParam();
    const std::string bytes = streamed(8);
    const std::string file = dir.write("f", bytes);
    fed_stream stream(bytes);
    ASSERT_TRUE(stream.ok());
    fed_stream *streams[2] = {nullptr, nullptr};
    streams[1 - c.regular] = &stream;
    inside_result r;
    {
        producer_run producer(
            streams, [](int, const poll_call &call) { return call.timeout < 0; },
            dir.file("missing"));
        r = run_inside({"-q", "-s", c.regular == 0 ? file : stream.path(),
                        c.regular == 0 ? stream.path() : file});
    }
    expect_equal_verdicts(r);
}

INSTANTIATE_TEST_SUITE_P(Pacing, RegularAgainstLate,
                         testing::Values(regular_case{"file1_regular", 0},
                                         regular_case{"file2_regular", 1}),
                         [](const testing::TestParamInfo<regular_case> &param_info) {
                             return param_info.param.name;
                         });

} // namespace
