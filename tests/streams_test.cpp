// Streams: the built program on pipes, named pipes and process substitutions, fed by producers that
// pace them against each other, keep one ahead, hold one back or write one whole first; what the
// program keeps of them, in memory and in its temporary copies, and what it reads back from there.
#include "cli_util.h"
#include "expected.h"
#include "samples.h"
#include "size_limits.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

using namespace expected;
using namespace samples;

const std::string stream1 = big_paragraph() + "Second paragraph.\n";
const std::string stream2 = "Before.\n\n" + big_paragraph() + "After.\n";
const std::string streams_listed =
    right("Before.") + right("") + boths(big_paragraph()) + left("Second paragraph.") + "\n";

TEST(streams, named_pipes_as_both_operands) {
    temp_dir dir;
    ASSERT_EQ(::mkfifo(dir.file("fifo1").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo(dir.file("fifo2").c_str(), 0600), 0);
    run_result r;
    {
        fifo_writer w1(dir.file("fifo1"), stream1);
        fifo_writer w2(dir.file("fifo2"), stream2);
        r = run_program({program_under_test(), {"-y", "fifo1", "fifo2"}, dir.path(), "", ""});
    }
    expect_run(r, streams_listed, "", 0);
}

TEST(streams, named_pipe_against_regular_file) {
    temp_dir dir;
    ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
    dir.write("file", stream1);
    run_result r;
    {
        fifo_writer w(dir.file("fifo"), stream1);
        r = run_program({program_under_test(), {"-q", "-s", "file", "fifo"}, dir.path(), "", ""});
    }
    expect_run(r, "\n" + equal + "\n", "", 0);
}

TEST(streams, process_substitution_as_both_operands) {
    temp_dir dir;
    dir.write("one", stream1);
    dir.write("two", stream2);
    run_result r = run_bash(R"(exec "$0" -y <(cat one) <(cat two))", {}, dir.path());
    expect_run(r, streams_listed, "", 0);
}

// One file given as both operands is opened and read once: a pipe would be empty the second time
// and a named pipe would wait for a writer in its second open. timeout(1) only bounds a hang.
TEST(streams, one_pipe_as_both_operands) {
    temp_dir dir;
    dir.write("one", stream1);
    run_result r =
        run_bash(R"(printf 'a\n\n' | timeout 60 "$0" -s /dev/stdin /dev/stdin)", {}, dir.path());
    expect_run(r, equal + "\n", "", 0);
    r = run_bash(R"(cat one | timeout 60 "$0" -y -q -s /dev/stdin /dev/stdin)", {}, dir.path());
    expect_run(r, boths(big_paragraph()) + "\n\n" + equal + "\n", "", 0);
}

TEST(streams, one_named_pipe_as_both_operands) {
    temp_dir dir;
    ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
    run_result r;
    {
        fifo_writer w(dir.file("fifo"), stream2);
        r = run_bash(R"(timeout 60 "$0" fifo fifo -q -s)", {}, dir.path());
    }
    expect_run(r, normal("Before.\n\n", "Before.\n\n") + "\n" + equal + "\n", "", 0);
}

// The side-by-side search decides file 2's candidates once file 1's first paragraph closes, here
// in a later read of file 1 into the buffer that the two files share, over where file 2's
// candidate lay: each candidate is compared in its own file's bytes. File 2 is read whole, its
// end held back, before file 1 goes on past its first line.
TEST(streams, candidates_outlive_the_shared_read_buffer) {
    temp_dir dir;
    ASSERT_EQ(::mkfifo(dir.file("fa").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo(dir.file("fb").c_str(), 0600), 0);
    const std::string head = "The wanted paragraph begins here,\n";
    const std::string wanted = head + "and it ends here.\n\n";
    const std::string second = "File 1's second paragraph, longer than all of file 2 together, so "
                               "that its read covers every byte file 2's read left.\n";
    const std::string other = "Other.\n\n";
    std::atomic<bool> two_read{false}, one_read{false};
    run_result r;
    {
        fifo_writer w1(dir.file("fa"), head, [&](int fd, const std::atomic<bool> &stop) {
            if (!wait_until([&] { return two_read.load(); }, stop))
                return;
            const std::string rest = wanted.substr(head.size()) + second;
            if (::write(fd, rest.data(), rest.size()) == static_cast<ssize_t>(rest.size()))
                one_read = wait_until([&] { return read_out(fd); }, stop);
        });
        fifo_writer w2(dir.file("fb"), other + wanted + "Second of two.\n",
                       [&](int fd, const std::atomic<bool> &stop) {
                           two_read = wait_until([&] { return read_out(fd); }, stop);
                           (void)wait_until([&] { return one_read.load(); }, stop);
                       });
        r = run_program({program_under_test(), {"-y", "fa", "fb"}, dir.path(), "", ""});
    }
    EXPECT_TRUE(one_read) << "the pipes were not read in the order the test needs";
    expect_run(r, rights(other) + boths(wanted) + lefts(second) + "\n", "", 0);
}

// A reader that stops after one byte ends the program through SIGPIPE, silently (status 141 in
// the shell). timeout(1) only bounds a hang, which would show as its status 124. The listing is
// more than the pipe holds once the program has grown it, and a buffer more, so that a write
// comes after the reader has gone.
TEST(streams, pipe_closed_early_ends_the_program) {
    temp_dir dir;
    std::string para;
    while (para.size() <= static_cast<std::size_t>(grown_pipe) + output_buffer)
        para += big_paragraph().substr(0, big_paragraph().size() - 1);
    dir.write("big", para + "\n" + para);
    run_result r =
        run_bash(R"(timeout 300 "$0" -y big big | head -c 1 >/dev/null; echo "${PIPESTATUS[0]}")",
                 {}, dir.path());
    expect_run(r, "141\n", "", 0);
}

// "seq 1 n" as text.
std::string numbers(int n) {
    std::string lines;
    for (int i = 1; i <= n; ++i)
        lines += std::to_string(i) + "\n";
    return lines;
}

// One producer feeds both named pipes: the program reads whichever has data, so the producer never
// waits on it, in whatever order it writes them, even the whole of one before the other. A hang
// fails the test at the harness's time limit.
struct producer_case {
    const char *name;
    std::string script; // with named pipes fa and fb in its folder
    std::string (*out)();
};

void PrintTo(const producer_case &c, std::ostream *os) { *os << c.name; }

class Producers : public testing::TestWithParam<producer_case> {};

TEST_P(Producers, NeverWaitOnTheProgram) {
    const producer_case &c = GetParam();
    temp_dir dir;
    ASSERT_EQ(::mkfifo(dir.file("fa").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo(dir.file("fb").c_str(), 0600), 0);
    expect_run(run_bash(c.script, {}, dir.path()), c.out(), "", 0);
}

// Two equal first paragraphs twice the comparison's window long, file 2 written only once file 1
// is: file 1 runs ahead of the comparison by more than its window holds, and its reads past that
// must leave the bytes held there as they are.
std::string window_then_window() {
    const std::string bytes = "seq 1 100000000 | head -c " + std::to_string(2 * compare_window);
    return "(" + bytes + " > fa; " + bytes + R"( > fb) & exec "$0" -q -s fa fb)";
}

// One producer writes the named pipe `first` whole, 35 windows of the comparison (70 MiB), then
// `second`: the first waits in the temporary copy, which is gone when the run ends.
std::string whole_then_whole(const std::string &first, const std::string &second) {
    const std::string bytes =
        "yes 'some log line' | head -c " + std::to_string(35 * compare_window);
    // In braces, so that the program too has the folder: the producer alone runs in the background.
    return "mkdir tmp && export TMPDIR=tmp && { (" + bytes + " > " + first + "; " + bytes + " > " +
           second + R"() & "$0" -q -s fa fb && rmdir tmp; })";
}

INSTANTIATE_TEST_SUITE_P(
    streams, Producers,
    testing::Values(
        producer_case{"file1_past_the_window_then_file2", window_then_window(), equal_verdicts},
        producer_case{"tee_three_lines", R"(seq 1 3 | tee fa > fb & exec "$0" -q -s fa fb)",
                      equal_verdicts},
        producer_case{"one_file_then_the_other",
                      R"((seq 1 200000 > fa; seq 1 200000 > fb) & exec "$0" -q -s fa fb)",
                      equal_verdicts},
        producer_case{"tee_file1_first", R"(seq 1 200000 | tee fa > fb & exec "$0" -q -s fa fb)",
                      equal_verdicts},
        producer_case{"tee_file2_first", R"(seq 1 200000 | tee fb > fa & exec "$0" -q -s fa fb)",
                      equal_verdicts},
        producer_case{"tee_file1_first_large",
                      R"(seq 1 2000000 | tee fa > fb & exec "$0" -q -s fa fb)", equal_verdicts},
        producer_case{"tee_file2_first_large",
                      R"(seq 1 2000000 | tee fb > fa & exec "$0" -q -s fa fb)", equal_verdicts},
        producer_case{"tee_one_line_changed",
                      R"(seq 1 200000 | tee fa | sed 's/^150000$/x/' > fb &
                         exec "$0" -q -s fa fb)",
                      unequal_verdicts},
        producer_case{"tee_side_by_side", R"(seq 1 200000 | tee fb > fa & exec "$0" -y fa fb)",
                      [] { return boths(numbers(200000)) + "\n"; }},
        producer_case{"tee_normal_listing", R"(seq 1 20000 | tee fb > fa & exec "$0" fa fb)",
                      [] { return normal(numbers(20000), numbers(20000)); }},
        // All of one file before the other: file 1's bytes wait in a temporary copy for file 2's.
        producer_case{"file1_whole_first_far_past_the_window", whole_then_whole("fa", "fb"),
                      equal_verdicts},
        producer_case{"file2_whole_first_far_past_the_window", whole_then_whole("fb", "fa"),
                      equal_verdicts}),
    [](const testing::TestParamInfo<producer_case> &param_info) { return param_info.param.name; });

// Two streams paced against each other: producers of their own, one started late, and one
// producer that keeps file 1 a steady distance ahead or lets it run further and further ahead; and
// a regular file against a stream that comes late, which the file waits for in memory.
// Each run completes with the right verdict and leaves nothing in $TMPDIR, under a file size
// limit that a copy longer than it must be would pass: a steady lead keeps what runs past the
// window, not twice the lead, and a growing one a file about as long as its bytes. Producers of
// their own are held to a limit many times the copy's budget, which only a producer kept from
// the processors for long could reach. `f` holds 50 of the comparison's windows.
// How far producers of their own, or a producer that sleeps, drift apart is the scheduler's
// choice, so a fault in the pacing (which stream is read first, whether the one behind is waited
// for, whether a regular file waits) shows here only in the runs where they drift: those faults
// are pacing_test's, whose producer acts where the program polls.
struct paced_case {
    const char *name;
    std::string script; // run in a folder with the file f and named pipes fa and fb
    std::int64_t limit; // bytes that a file may be written up to
};

void PrintTo(const paced_case &c, std::ostream *os) { *os << c.name; }

class StreamsPaced : public testing::TestWithParam<paced_case> {};

TEST_P(StreamsPaced, StayCloseAndCopyOnlyWhatRunsAhead) {
    const paced_case &c = GetParam();
    temp_dir dir;
    ASSERT_EQ(::mkfifo(dir.file("fa").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo(dir.file("fb").c_str(), 0600), 0);
    const std::string tmp = dir.make_dir("tmp");
    std::string f;
    for (int i = 0; f.size() < 50 * compare_window; ++i)
        f += "line " + std::to_string(i) + " of a stream\n";
    f.resize(50 * compare_window);
    dir.write("f", f);
    const std::string limit_kib = std::to_string((c.limit + 1023) / 1024);
    // The script goes in braces, so that the limit and the folder hold for the program too and not
    // only for a producer that it starts in the background.
    expect_run(
        run_bash("ulimit -f " + limit_kib + " && export TMPDIR=tmp && {\n" + c.script + "\n}", {},
                 dir.path()),
        "\n" + equal + "\n", "", 0);
    EXPECT_TRUE(std::filesystem::is_empty(tmp)) << "the temporary copy was left behind";
}

// One producer writes f to fa and fb, half a window at a time: `lead` pieces to fa first, then
// `per_turn` pieces to fa for each one to fb while fa has any left, then the rest of fb.
std::string one_producer(int lead, int per_turn) {
    const std::string piece = std::to_string(compare_window / 2);
    return R"((exec 3>fa 4>fb
               piece() { dd if=f bs=)" +
           piece + R"( skip=$2 count=1 status=none >&$1; }
               a=0 b=0 n=100
               while ((a < )" +
           std::to_string(lead) + R"()); do piece 3 $a; a=$((a + 1)); done
               while ((b < n)); do
                   for ((k = 0; k < )" +
           std::to_string(per_turn) + R"( && a < n; k++)); do piece 3 $a; a=$((a + 1)); done
                   piece 4 $b; b=$((b + 1))
               done) & exec "$0" -q -s fa fb)";
}

constexpr std::int64_t windows(int n) { return n * static_cast<std::int64_t>(compare_window); }
// Four waits in vain in a row, each after the copy doubled, before producers of their own pass it;
// at least a MiB, as the limit counts whole KiB.
constexpr std::int64_t own_limit = std::max<std::int64_t>(16 * copy_budget, 1 << 20);

INSTANTIATE_TEST_SUITE_P(
    streams, StreamsPaced,
    testing::Values(paced_case{"producers_of_their_own", R"(exec "$0" -q -s <(cat f) <(cat f))",
                               own_limit},
                    paced_case{"producer_of_file_2_late",
                               R"(exec "$0" -q -s <(cat f) <(sleep 0.01; cat f))", own_limit},
                    paced_case{"producer_of_file_1_late",
                               R"(exec "$0" -q -s <(sleep 0.01; cat f) <(cat f))", own_limit},
                    // A steady lead of five windows keeps about four in the copy; twice the lead
                    // passes the limit.
                    paced_case{"steady_lead_of_five_windows", one_producer(10, 1), windows(6)},
                    // File 1 runs ahead by half a window at every turn, to 25 windows.
                    paced_case{"lead_growing_to_many_windows", one_producer(0, 2), windows(27)},
                    // A regular file waits in memory for a stream that comes late: nothing of it
                    // goes to the copy, under a limit that a copy of one window would reach.
                    paced_case{"regular_file_1_against_a_late_stream",
                               R"(exec "$0" -q -s f <(sleep 0.1; cat f))", windows(1)},
                    paced_case{"regular_file_2_against_a_late_stream",
                               R"(exec "$0" -q -s <(sleep 0.1; cat f) f)", windows(1)}),
    [](const testing::TestParamInfo<paced_case> &param_info) { return param_info.param.name; });

// Verdicts on streams keep only what the comparison has yet to match, and nothing once it is
// decided, once the other file has failed, or when one stream is given twice. Under a file size
// limit of 4 MiB, which a temporary copy of more would pass, each run completes; a pair fed by one
// `tee` stays within what memory holds.
struct keep_case {
    const char *name;
    std::string script; // run in a folder that holds named pipes fa and fb and the folder tmp
    std::string out;
    int status;
};

void PrintTo(const keep_case &c, std::ostream *os) { *os << c.name; }

class StreamsKeep : public testing::TestWithParam<keep_case> {};

TEST_P(StreamsKeep, OnlyWhatTheComparisonNeeds) {
    const keep_case &c = GetParam();
    temp_dir dir;
    ASSERT_EQ(::mkfifo(dir.file("fa").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo(dir.file("fb").c_str(), 0600), 0);
    const std::string tmp = dir.make_dir("tmp");
    dir.write("small", "a\n");
    dir.make_dir("folder");
    // In braces, as above, so that a script that starts its producer in the background limits the
    // program too.
    expect_run(
        run_bash("ulimit -f 4096 && export TMPDIR=tmp && {\n" + c.script + "\n}", {}, dir.path()),
        c.out, "", c.status);
    EXPECT_TRUE(std::filesystem::is_empty(tmp)) << "the temporary copy was left behind";
}

// Streams of 50 of the comparison's windows (100 MiB): far more than the 4 MiB that may be written.
const std::string long_stream = std::to_string(50 * compare_window);

// Two streams of their own producers that differ in their first byte. Both hold bytes before the
// run starts: a producer started late, as on a busy machine, would leave the other stream to run
// ahead into the copy, past what may be written, before the first byte of its own decides.
std::string decided_at_once() {
    return "exec 3< <(yes a | head -c " + long_stream + ") 4< <(yes b | head -c " + long_stream +
           R"()
            until read -t 0 -u 3 && read -t 0 -u 4; do sleep 0.01; done
            exec "$0" -q -s /dev/fd/3 /dev/fd/4)";
}

INSTANTIATE_TEST_SUITE_P(
    streams, StreamsKeep,
    testing::Values(
        keep_case{"decided_at_the_first_byte", decided_at_once(), not_equal + "\n\n", 0},
        keep_case{"small_file_against_a_stream",
                  R"(exec "$0" -q small <(head -c )" + long_stream + " /dev/zero)",
                  not_equal + "\n", 0},
        keep_case{"one_stream_twice",
                  "yes | head -c " + long_stream + R"( | exec "$0" -q -s /dev/stdin /dev/stdin)",
                  "\n" + equal + "\n", 0},
        keep_case{"file2_fails_while_file1_streams",
                  R"(exec "$0" -q <(yes | head -c )" + long_stream + ") folder",
                  "can't open 'folder'\n", 1},
        keep_case{"tee_file1_first",
                  "yes 'some log line' | head -c " + long_stream +
                      R"( | tee fa > fb & exec "$0" -q -s fa fb)",
                  "\n" + equal + "\n", 0},
        keep_case{"tee_file2_first",
                  "yes 'some log line' | head -c " + long_stream +
                      R"( | tee fb > fa & exec "$0" -q -s fa fb)",
                  "\n" + equal + "\n", 0}),
    [](const testing::TestParamInfo<keep_case> &param_info) { return param_info.param.name; });

// The verdicts compare the first paragraphs as both files stream. A paragraph of two and a half
// times what the comparison holds (5 MB) is read in several pieces of each file, and a pipe can
// run further ahead than the comparison holds; a difference in the first, a middle or the last
// piece, or in length, is found however the two are fed.
constexpr std::size_t long_first_size = compare_window * 5 / 2;
const std::string &long_first() {
    static const std::string paragraph = [] {
        std::string t;
        for (int i = 0; t.size() < long_first_size; ++i)
            t += "Paragraph line " + std::to_string(i) + " compared as it streams.\n";
        return t;
    }();
    return paragraph;
}

struct streamed_case {
    const char *name;
    std::ptrdiff_t changed; // the byte of file 2's first paragraph changed; -1: none
    bool longer;            // file 2's first paragraph has one more line
};

void PrintTo(const streamed_case &c, std::ostream *os) { *os << c.name; }

class StreamedVerdicts : public testing::TestWithParam<streamed_case> {};

TEST_P(StreamedVerdicts, AsRegularFilesAndPipes) {
    const streamed_case &c = GetParam();
    temp_dir dir;
    std::string second = long_first();
    if (c.changed >= 0)
        second[static_cast<std::size_t>(c.changed)] = '#';
    if (c.longer)
        second += "One more line.\n";
    dir.write("one", long_first() + "\nRest of one.\n");
    dir.write("two", second + "\nRest of two.\n");
    const bool same = c.changed < 0 && !c.longer;
    const std::string want = same ? equal_verdicts() : unequal_verdicts();
    for (const char *script :
         {R"(exec "$0" -q -s one two)", R"(exec "$0" -q -s <(cat one) two)",
          R"(exec "$0" -q -s one <(cat two))", R"(exec "$0" -s -q <(cat one) <(cat two))"}) {
        SCOPED_TRACE(script);
        expect_run(run_bash(script, {}, dir.path()), want, "", 0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    streams, StreamedVerdicts,
    testing::Values(streamed_case{"equal", -1, false}, streamed_case{"first_piece", 100, false},
                    streamed_case{"middle_piece", compare_window * 5 / 4, false},
                    streamed_case{"last_piece", long_first_size - 10, false},
                    streamed_case{"longer", -1, true}),
    [](const testing::TestParamInfo<streamed_case> &param_info) { return param_info.param.name; });

// The stream ahead's bytes past the comparison's window wait in its temporary copy, and are read
// back, when the other stream reaches them, into a buffer of read_chunk bytes at a time. One
// producer writes file 1 whole, then file 2 in writes of one size, each read whole before the
// next, through pipes of 1 MiB: file 2's reads are then that size, or a read_chunk and the rest,
// and cross the buffer's edges at the points that size gives. A change at the first byte past the
// first buffer, or in the middle of the third, is found whatever the read that holds it.
constexpr std::size_t read_back_buffers = 3;
constexpr std::size_t read_back_size = compare_window + read_back_buffers * read_chunk;
// A size of write that divides no edge of the buffer.
constexpr std::size_t odd_write = tiny_limits ? 5 : 1000;

struct read_back_case {
    const char *name;
    std::size_t write_size; // of file 2's writes past its first
    std::ptrdiff_t changed; // the byte of file 2 that differs; -1: none
};

void PrintTo(const read_back_case &c, std::ostream *os) { *os << c.name; }

class ReadBack : public testing::TestWithParam<read_back_case> {};

TEST_P(ReadBack, FindsEveryChange) {
    const read_back_case &c = GetParam();
    temp_dir dir;
    ASSERT_EQ(::mkfifo(dir.file("fa").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo(dir.file("fb").c_str(), 0600), 0);
    const std::string tmp = dir.make_dir("tmp");
    const std::string one = numbered_paragraph(read_back_size);
    std::string two = one;
    if (c.changed >= 0)
        two[static_cast<std::size_t>(c.changed)] = '#';
    // File 2's first write ends short of the first buffer's end by less than a write, so that its
    // later reads begin at multiples of write_size and cross the copy's buffers; past the bytes the
    // copy holds, the rest, which the window holds, is one write.
    const std::size_t first = (read_chunk - 1) / c.write_size * c.write_size;
    const std::size_t copied = read_back_size - compare_window;
    std::vector<feed_step> steps{{0, one.size(), true}};
    if (first > 0)
        steps.push_back({1, first, true});
    std::size_t at = first;
    for (; at < copied; at += c.write_size)
        steps.push_back({1, c.write_size, true});
    steps.push_back({1, two.size() - at, true});
    pipe_producer producer(dir, one, two, steps, 1 << 20);
    const run_result r = run_bash(R"(TMPDIR=tmp exec "$0" -q -s fa fb)", {}, dir.path());
    EXPECT_TRUE(producer.stop()) << "the producer could not write every step";
    ASSERT_EQ(producer.sizing_error(), "");
    expect_run(r, c.changed < 0 ? equal_verdicts() : unequal_verdicts(), "", 0);
    EXPECT_TRUE(std::filesystem::is_empty(tmp)) << "the temporary copy was left behind";
}

constexpr auto past_the_first_buffer = static_cast<std::ptrdiff_t>(read_chunk);
constexpr auto in_the_third_buffer = static_cast<std::ptrdiff_t>(read_chunk * 5 / 2);
static_assert(read_chunk * 5 / 2 < read_back_buffers * read_chunk, "the change lies in the copy");

INSTANTIATE_TEST_SUITE_P(
    streams, ReadBack,
    testing::Values(
        read_back_case{"odd_writes_equal", odd_write, -1},
        read_back_case{"odd_writes", odd_write, past_the_first_buffer},
        read_back_case{"odd_writes_changed_in_the_third_buffer", odd_write, in_the_third_buffer},
        read_back_case{"writes_one_short_of_the_buffer", read_chunk - 1, past_the_first_buffer},
        read_back_case{"writes_one_past_the_buffer_equal", read_chunk + 1, -1},
        read_back_case{"writes_one_past_the_buffer", read_chunk + 1, in_the_third_buffer},
        read_back_case{"writes_of_half_a_buffer_and_one", read_chunk / 2 + 1,
                       past_the_first_buffer}),
    [](const testing::TestParamInfo<read_back_case> &param_info) { return param_info.param.name; });

// A stream that keeps a steady lead of two of the comparison's windows over the other, through
// streams of eight windows: what runs past the window waits in the temporary copy until the other
// stream matches it, and then goes, so that the copy stays within twice the lead, under a limit on
// file size of four windows. A lead of 3 MiB (three quarters of a window with the tiny limits)
// stays in memory: $TMPDIR then names no folder, and a copy would end the run. One producer writes
// the lead, then a read's worth of each stream in turn, then the rest of the one behind, each step
// read before the next: pipes, which hold more than the tiny build's lead, would otherwise let the
// program read the two streams side by side.
constexpr std::size_t lead_size = 2 * compare_window;
// A steady lead of 3 MiB, as of a producer that writes a few MiB ahead, is held in memory.
constexpr std::size_t held_lead = tiny_limits ? compare_window / 4 * 3 : std::size_t{3} << 20;
static_assert(held_lead < compare_window && held_lead % read_chunk == 0);
constexpr std::size_t led_size = 8 * compare_window;

struct lead_case {
    const char *name;
    int ahead;        // the file that leads
    std::size_t lead; // by this many bytes
};

void PrintTo(const lead_case &c, std::ostream *os) { *os << c.name; }

class SteadyLead : public testing::TestWithParam<lead_case> {};

TEST_P(SteadyLead, LetsGoOfWhatIsMatched) {
    const lead_case &c = GetParam();
    temp_dir dir;
    ASSERT_EQ(::mkfifo(dir.file("fa").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo(dir.file("fb").c_str(), 0600), 0);
    const std::string tmp = dir.make_dir("tmp");
    const std::string bytes = numbered_paragraph(led_size);
    std::vector<feed_step> steps{{c.ahead, c.lead, true}};
    for (std::size_t at = c.lead; at < led_size; at += read_chunk) {
        steps.push_back({1 - c.ahead, read_chunk, true});
        steps.push_back({c.ahead, std::min(read_chunk, led_size - at), true});
    }
    steps.push_back({1 - c.ahead, led_size - (steps.size() - 1) / 2 * read_chunk, true});
    pipe_producer producer(dir, bytes, bytes, steps);
    // bash counts the limit in KiB.
    const std::string limit = std::to_string(4 * compare_window / 1024);
    const bool fits = c.lead < compare_window;
    const run_result r =
        run_bash("ulimit -f " + limit + " && TMPDIR=" + (fits ? "missing" : "tmp") +
                     R"( exec "$0" -q -s fa fb)",
                 {}, dir.path());
    EXPECT_TRUE(producer.stop()) << "the producer could not write every step";
    expect_run(r, equal_verdicts(), "", 0);
    EXPECT_TRUE(std::filesystem::is_empty(tmp)) << "the temporary copy was left behind";
}

INSTANTIATE_TEST_SUITE_P(
    streams, SteadyLead,
    testing::Values(lead_case{"file1_ahead", 0, lead_size}, lead_case{"file2_ahead", 1, lead_size},
                    lead_case{"file1_ahead_within_the_window", 0, compare_window / 4 * 3},
                    lead_case{"file2_ahead_within_the_window", 1, compare_window / 4 * 3}),
    [](const testing::TestParamInfo<lead_case> &param_info) { return param_info.param.name; });

// A stream that runs ahead while its temporary copy cannot be made, $TMPDIR naming no folder: the
// run ends with the message that names that stream, as file 1 and as file 2, whether the copy is
// the comparison's (the verdicts on streams, past the window) or the listing's (the bytes kept
// past the memory). The other stream brings nothing, so the one ahead is read alone until its copy
// is needed. Nothing is printed and the status is 1.
struct copy_failure_case {
    const char *name;
    std::vector<std::string> options;
    int ahead; // the file that runs ahead
};

void PrintTo(const copy_failure_case &c, std::ostream *os) { *os << c.name; }

class CopyFailure : public testing::TestWithParam<copy_failure_case> {};

TEST_P(CopyFailure, NamesTheStreamAhead) {
    const copy_failure_case &c = GetParam();
    temp_dir dir;
    ASSERT_EQ(::mkfifo(dir.file("fa").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo(dir.file("fb").c_str(), 0600), 0);
    static_assert(3 * compare_window > held_capacity, "either copy is needed");
    const std::string bytes = numbered_paragraph(3 * compare_window);
    // The stream behind is never written, nor closed before the run ends: the producer waits
    // for the program to read the stream ahead to its end, which it never does.
    pipe_producer producer(dir, bytes, bytes, {{c.ahead, bytes.size(), true}});
    run_options opts{program_under_test(), c.options, dir.path(), "", ""};
    opts.args.insert(opts.args.end(), {"fa", "fb"});
    opts.env = {"TMPDIR=missing"};
    const run_result r = run_program(opts);
    (void)producer.stop();
    const std::string named = c.ahead == 0 ? "fa" : "fb";
    expect_run(r, "",
               "diff: can't copy '" + named +
                   "' to a temporary file in 'missing': No such file or directory\n",
               1);
}

INSTANTIATE_TEST_SUITE_P(
    streams, CopyFailure,
    testing::Values(copy_failure_case{"comparison_file1_ahead", {"-q", "-s"}, 0},
                    copy_failure_case{"comparison_file2_ahead", {"-q", "-s"}, 1},
                    copy_failure_case{"listing_file1_ahead", {"-y"}, 0},
                    copy_failure_case{"listing_file2_ahead", {"-y"}, 1}),
    [](const testing::TestParamInfo<copy_failure_case> &param_info) {
        return param_info.param.name;
    });

// Reads of odd sizes through pipes of 1 MiB, one stream ahead of the other by about half the
// comparison's window (2,000,000 bytes with the real limits): the bytes ahead stay in memory, in
// a ring of one window, and the reads that come where the ring ends wrap it, each at another
// offset of the read, over streams of eight windows. One producer writes the lead a step at a
// time, then a step of each stream in turn, each read whole before the next. No copy is needed,
// and $TMPDIR names no folder; the verdicts are exact, with no change, a change in the bytes just
// past the first wrap, and one in the last byte.
constexpr std::size_t ring_lead = tiny_limits ? 250 : compare_window / 2 - 97'152;
constexpr std::size_t ring_streams = 8 * compare_window;
static_assert(ring_lead < compare_window / 2 + read_chunk && ring_lead > compare_window / 4);

struct ring_case {
    const char *name;
    std::size_t read_size;  // at most read_chunk, so that a step is one read
    int ahead;              // the file that runs ahead
    std::ptrdiff_t changed; // the byte of the stream behind that differs; -1: none
};

void PrintTo(const ring_case &c, std::ostream *os) { *os << c.name; }

class OddReads : public testing::TestWithParam<ring_case> {};

TEST_P(OddReads, WrapTheRingAndCompareExactly) {
    const ring_case &c = GetParam();
    ASSERT_LE(c.read_size, read_chunk);
    temp_dir dir;
    ASSERT_EQ(::mkfifo(dir.file("fa").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo(dir.file("fb").c_str(), 0600), 0);
    const std::string ahead = numbered_paragraph(ring_streams);
    std::string behind = ahead;
    if (c.changed >= 0)
        behind[static_cast<std::size_t>(c.changed)] ^= 1;
    const int back = 1 - c.ahead;
    std::vector<feed_step> steps;
    std::size_t at[2] = {0, 0}; // of file 1 and file 2
    auto step = [&](int file) {
        const std::size_t n = std::min(c.read_size, ring_streams - at[file]);
        steps.push_back({file, n, true});
        at[file] += n;
    };
    while (at[c.ahead] < ring_lead)
        step(c.ahead);
    while (at[back] < ring_streams) {
        step(back);
        if (at[c.ahead] < ring_streams)
            step(c.ahead);
    }
    pipe_producer producer(dir, c.ahead == 0 ? ahead : behind, c.ahead == 0 ? behind : ahead, steps,
                           1 << 20);
    run_options opts{program_under_test(), {"-q", "-s", "fa", "fb"}, dir.path(), "", ""};
    opts.env = {"TMPDIR=missing"};
    const run_result r = run_program(opts);
    EXPECT_TRUE(producer.stop()) << "the producer could not write every step";
    ASSERT_EQ(producer.sizing_error(), "");
    expect_run(r, c.changed < 0 ? equal_verdicts() : unequal_verdicts(), "", 0);
}

// Sizes that divide neither the window nor a read: a prime near 100,000 and others.
constexpr std::size_t odd_read_a = tiny_limits ? 37 : 100'003;
constexpr std::size_t odd_read_b = tiny_limits ? 61 : 65'537;
constexpr std::size_t odd_read_c = tiny_limits ? 13 : 262'139;
constexpr auto past_the_wrap = static_cast<std::ptrdiff_t>(compare_window + 1);
constexpr auto last_byte = static_cast<std::ptrdiff_t>(ring_streams - 1);

INSTANTIATE_TEST_SUITE_P(
    streams, OddReads,
    testing::Values(ring_case{"file2_ahead_equal", odd_read_a, 1, -1},
                    ring_case{"file2_ahead_changed_past_the_wrap", odd_read_a, 1, past_the_wrap},
                    ring_case{"file2_ahead_changed_last", odd_read_a, 1, last_byte},
                    ring_case{"file1_ahead_equal", odd_read_a, 0, -1},
                    ring_case{"file1_ahead_changed_past_the_wrap", odd_read_a, 0, past_the_wrap},
                    ring_case{"other_size_equal", odd_read_b, 1, -1},
                    ring_case{"other_size_changed_past_the_wrap", odd_read_b, 1, past_the_wrap},
                    ring_case{"near_a_read_equal", odd_read_c, 1, -1},
                    ring_case{"near_a_read_changed_past_the_wrap", odd_read_c, 0, past_the_wrap}),
    [](const testing::TestParamInfo<ring_case> &param_info) { return param_info.param.name; });

// The side-by-side search while file 1's first paragraph is still open: file 1 comes through a
// named pipe that holds it back, so file 2's paragraphs close first and wait as candidates, near
// misses of the same length among them, or, past the limit on candidates, are looked at again
// once the paragraph is known. The fillers are longer than the part of file 1's paragraph read
// first, so that they wait whichever file is read first. The listing is the one the files give
// when read one by one, and the verdicts compare the paragraphs after the match.
struct held_back_case {
    const char *name;
    int before;    // paragraphs of file 2 before the match
    int after = 0; // paragraphs of file 2 after the one after the match
};

void PrintTo(const held_back_case &c, std::ostream *os) { *os << c.name; }

class SearchWhileOpen : public testing::TestWithParam<held_back_case> {};

TEST_P(SearchWhileOpen, FindsTheFirstMatch) {
    const held_back_case &c = GetParam();
    temp_dir dir;
    const std::string head = "The wanted paragraph begins here,\n";
    const std::string tail = "and it ends here.\n\n";
    const std::string wanted = head + tail;
    std::string near = wanted;
    near[near.size() - 4] = '?';
    std::string before;
    for (int i = 0; i < c.before; ++i)
        before += i % 97 == 2 ? near : "Filler " + std::to_string(i) + ", long enough to wait\n\n";
    // Paragraphs after the second make it one that an empty line closes.
    const std::string second = c.after > 0 ? "Second of both.\n\n" : "Second of both.\n";
    std::string more;
    for (int i = 0; i < c.after; ++i)
        more += "More " + std::to_string(i) + ".\n\n";
    dir.write("head", head);
    dir.write("tail", tail + second);
    dir.write("two", before + wanted + second + more);
    ASSERT_EQ(::mkfifo(dir.file("fa").c_str(), 0600), 0);
    const std::string script =
        R"({ cat head; sleep 0.3; cat tail; } > fa & exec "$0" -y -q -s fa two)";
    expect_run(run_bash(script, {}, dir.path()),
               rights(before) + boths(wanted) + lefts(second) + "\n" + "\n" + equal + "\n", "", 0);
}

INSTANTIATE_TEST_SUITE_P(
    streams, SearchWhileOpen,
    testing::Values(held_back_case{"few_candidates", static_cast<int>(candidate_limit / 2 + 1)},
                    held_back_case{"more_than_the_limit", static_cast<int>(5 * candidate_limit)},
                    held_back_case{"more_than_the_limit_then_more",
                                   static_cast<int>(2 * candidate_limit), 3}),
    [](const testing::TestParamInfo<held_back_case> &param_info) { return param_info.param.name; });

// Waits until the program whose process id the file pid_file holds has a file open in folder (a
// path without symbolic links, as /proc shows it) that holds `size` bytes, then empties it
// through /proc; false when `stop` is set or the time limit of a run passes first.
bool empty_the_copy(const std::string &pid_file, const std::string &folder, std::int64_t size,
                    const std::atomic<bool> &stop) {
    const auto deadline = std::chrono::steady_clock::now() + default_time_limit;
    while (!stop && std::chrono::steady_clock::now() < deadline) {
        std::ifstream written(pid_file);
        std::string pid;
        // The whole line, with its "\n": the shell may be writing it still.
        if (std::getline(written, pid) && !written.eof()) {
            const std::string fds = "/proc/" + pid + "/fd";
            if (DIR *d = ::opendir(fds.c_str())) {
                bool emptied = false;
                while (const dirent *e = ::readdir(d)) {
                    const std::string link = fds + "/" + e->d_name;
                    char target[4096];
                    const ssize_t n = ::readlink(link.c_str(), target, sizeof target);
                    struct stat st {};
                    if (n > 0 &&
                        std::string_view(target, static_cast<std::size_t>(n))
                            .starts_with(folder + "/") &&
                        ::stat(link.c_str(), &st) == 0 && st.st_size == size) {
                        emptied = ::truncate(link.c_str(), 0) == 0;
                        break;
                    }
                }
                ::closedir(d);
                if (emptied)
                    return true;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// The temporary copy of a stream, emptied behind the program's back once it holds all the
// stream's bytes past those held in memory, cannot be read back when the listing prints them:
// the run ends with the message that says so. The stream's end is held back until then, rather
// than file 2's, so that the program may read its files in either order or in turns.
TEST(streams, temporary_copy_that_cannot_be_read_back) {
    temp_dir dir;
    const std::string tmp = dir.make_dir("tmp");
    dir.write("text", text);
    ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
    std::string para;
    for (int i = 0; para.size() < held_capacity + held_capacity * 3 / 10; ++i)
        para += "Streamed line " + std::to_string(i) + " of a paragraph past the memory.\n";
    const auto copy_size = static_cast<std::int64_t>(para.size() - held_capacity);
    std::atomic<bool> emptied{false};
    run_result r;
    {
        fifo_writer w(dir.file("fifo"), para, [&](int, const std::atomic<bool> &stop) {
            emptied =
                empty_the_copy(dir.file("pid"), std::filesystem::canonical(tmp), copy_size, stop);
        });
        r = run_bash(R"(echo $$ >pid && TMPDIR="$1" exec "$0" fifo text)", {tmp}, dir.path());
    }
    EXPECT_TRUE(emptied) << "no file in " << tmp << " came to hold " << copy_size << " bytes";
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 1);
    expect_bytes(r.err,
                 "diff: can't read back the temporary copy of 'fifo': it holds fewer bytes than "
                 "were written to it\n",
                 "stderr");
    const std::string listing = normal(para, text_para1);
    expect_bytes(r.out, listing.substr(0, r.out.size()), "stdout, the listing up to the failure");
    EXPECT_TRUE(std::filesystem::is_empty(tmp)) << "the temporary copy was left behind";
}

} // namespace
