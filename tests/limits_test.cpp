// Limits: the built program under limits on address space, file size and descriptors, with
// standard streams closed, and on files far past the memory it holds or exactly one byte past it.
#include "cli_util.h"
#include "expected.h"
#include "samples.h"
#include "size_limits.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using namespace expected;
using namespace samples;

// Memory does not grow with the input: under a limit of 64 MiB of address space, a sparse file of
// a thousand times the bytes held in memory (1 GiB; one line, read again as it is printed) and a
// stream of 64 times them (kept in a temporary copy) are compared and listed whole. The listing
// goes through wc, so only its length is captured.
constexpr auto huge_size = static_cast<std::int64_t>(held_capacity) * 1024;
constexpr auto stream_size = static_cast<std::int64_t>(held_capacity) * 64;
struct memory_case {
    std::string name;
    std::string script;
    std::string out;
};

void PrintTo(const memory_case &c, std::ostream *os) { *os << c.name; }

class MemoryLimit : public testing::TestWithParam<memory_case> {};

TEST_P(MemoryLimit, ConstantMemory) {
    if (address_sanitizer)
        GTEST_SKIP() << "AddressSanitizer reserves far more address space than the limit";
    const memory_case &c = GetParam();
    temp_dir dir;
    dir.write("one", "a\n");
    dir.write("huge", "");
    ASSERT_EQ(::truncate(dir.file("huge").c_str(), huge_size), 0);
    const std::string tmp = dir.make_dir("tmp");
    run_result r = run_bash("set -o pipefail; " + c.script, {}, dir.path());
    expect_run(r, c.out, "", 0);
    EXPECT_TRUE(std::filesystem::is_empty(tmp)) << "the temporary copy was left behind";
}

// A right-only line of n bytes of text: 49 spaces, "> ", the text, "\n"; then the "\n" after the
// listing.
std::string listing_length(std::int64_t n) { return std::to_string(52 + n + 1) + "\n"; }

INSTANTIATE_TEST_SUITE_P(
    limits, MemoryLimit,
    testing::Values(
        memory_case{"verdicts", R"(ulimit -v 65536 && "$0" -q -s huge one)", not_equal + "\n\n"},
        memory_case{"file_listing", R"(ulimit -v 65536 && "$0" -y one huge | wc -c)",
                    listing_length(huge_size)},
        memory_case{
            "stream_listing",
            "head -c " + std::to_string(stream_size) +
                R"( /dev/zero | (ulimit -v 65536 && TMPDIR=tmp exec "$0" -y one /dev/stdin) | wc -c)",
            listing_length(stream_size)}),
    [](const testing::TestParamInfo<memory_case> &param_info) { return param_info.param.name; });

// Lost output past a file-size limit is reported like a full disk, not ended by SIGXFSZ; the
// file keeps what fitted. bash counts the limit in KiB.
TEST(process_limits, output_past_the_file_size_limit) {
    temp_dir dir;
    const std::string para = big_paragraph() + big_paragraph();
    dir.write("big", para);
    run_result r = run_bash(R"(ulimit -f 100 && exec "$0" -y big big >out)", {}, dir.path());
    expect_run(r, "", write_error, 1);
    std::ifstream written_file(dir.file("out"), std::ios::binary);
    const std::string written{std::istreambuf_iterator<char>(written_file),
                              std::istreambuf_iterator<char>()};
    EXPECT_EQ(written.size(), std::size_t{100} << 10);
    expect_bytes(written, (boths(para) + "\n").substr(0, written.size()), "file");
}

// Standard streams closed before the program starts: no input file takes their place, so
// /dev/stdin and /dev/stderr name no file, and output to a closed standard output is reported.
struct closed_case {
    std::string name;
    std::string script;
    std::string out;
    std::string err;
    int status;
};

void PrintTo(const closed_case &c, std::ostream *os) { *os << c.name; }

class ClosedStream : public testing::TestWithParam<closed_case> {};

TEST_P(ClosedStream, TakesNoInputFile) {
    const closed_case &c = GetParam();
    temp_dir dir;
    dir.write("text", text);
    expect_run(run_bash(c.script, {}, dir.path()), c.out, c.err, c.status);
}

const std::string no_stdin = "can't open '/dev/stdin'\n";

// Closes the descriptors above the standard streams that the shell inherited from the test's
// runner, so that a limit on descriptors counts from 3.
const std::string close_inherited = R"(for fd in /proc/$$/fd/*; do
                                           fd=${fd##*/}
                                           ((fd > 2)) && eval "exec $fd<&-"
                                       done
                                       )";

INSTANTIATE_TEST_SUITE_P(
    limits, ClosedStream,
    testing::Values(
        closed_case{"stdin_named_second", R"(exec "$0" -q -s text /dev/stdin 0<&-)", no_stdin, "",
                    1},
        closed_case{"stdin_named_first", R"(exec "$0" -q -s /dev/stdin text 0<&-)", no_stdin, "",
                    1},
        closed_case{"stdin_unused", R"(exec "$0" -q -s text text 0<&-)", "\n" + equal + "\n", "",
                    0},
        closed_case{"stdout", R"(exec "$0" -y text text >&-)", "", write_error, 1},
        // The temporary copy of a stream takes no standard stream's place either.
        closed_case{"stdout_with_a_temporary_copy",
                    R"(exec "$0" -y text <(head -c 1500000 /dev/zero) >&-)", "", write_error, 1},
        closed_case{"stdin_and_stdout", R"(exec "$0" -q -s text /dev/stdin 0<&- >&-)", "",
                    write_error, 1},
        closed_case{"stderr_named_second", R"(exec "$0" -q -s text /dev/stderr 2>&-)",
                    "can't open '/dev/stderr'\n", "", 1},
        closed_case{"stdin_and_stderr", R"(exec "$0" -q -s text /dev/stderr 0<&- 2>&-)",
                    "can't open '/dev/stderr'\n", "", 1},
        // File 1 takes the one descriptor above the standard streams that the limit
        // leaves, so file 2 cannot be moved there.
        closed_case{"no_descriptor_to_move_to",
                    close_inherited +
                        R"(exec 0<&- && ulimit -n 4 && exec "$0" -q -s text /dev/null)",
                    "can't open '/dev/null'\n", "", 1},
        // Descriptors 3 and 4 are all the limit leaves, and all the two files need:
        // neither is moved once it is above the standard streams.
        closed_case{"descriptors_that_just_fit",
                    close_inherited + R"(ulimit -n 5 && exec "$0" -q -s text /dev/null)",
                    not_equal + "\n\n", "", 0}),
    [](const testing::TestParamInfo<closed_case> &param_info) { return param_info.param.name; });

// Nothing is set aside for a file by its size: a sparse file of a TiB or more, far past any
// memory, is read with the same few MiB as any other, until the run is stopped.
TEST(limits, sparse_file_far_past_memory) {
    temp_dir dir;
    dir.write("small", "a\n");
    const std::string sparse = dir.write("sparse", "");
    const bool made = std::ranges::any_of(std::vector<int>{50, 43, 40}, [&](int bits) {
        return ::truncate(sparse.c_str(), std::int64_t{1} << bits) == 0;
    });
    if (!made)
        GTEST_SKIP() << "this filesystem holds no sparse file of a TiB";
    if (address_sanitizer)
        GTEST_SKIP() << "AddressSanitizer reserves far more address space than the limit";
    // timeout's KILL reaches its whole process group, timeout with it.
    const run_result r = run_bash(
        R"(ulimit -v 65536 && exec timeout -s KILL 1 "$0" -q small sparse)", {}, dir.path());
    EXPECT_EQ(r.signal, SIGKILL) << "the run ended before it was stopped, with status " << r.status;
    EXPECT_EQ(r.err, "");
}

// A first paragraph one byte longer than the bytes the program holds in memory: lines of 1,023
// bytes (or a quarter of them) and a "\n" that fill them, then its "\n" line, the one byte read
// back, from the file itself or from the temporary copy of a stream.
const std::string &one_byte_past_the_memory() {
    static const std::string para = [] {
        std::string line(std::min<std::size_t>(1024, held_capacity / 4) - 1, 'x');
        line += '\n';
        std::string p;
        for (std::size_t i = 0; i < held_capacity / line.size(); ++i)
            p += line;
        return p + "\n";
    }();
    return para;
}

struct edge_case {
    std::string name;
    std::string script; // $1 is the temporary folder
};

void PrintTo(const edge_case &c, std::ostream *os) { *os << c.name; }

class MemoryEdge : public testing::TestWithParam<edge_case> {};

TEST_P(MemoryEdge, ReadsBackTheLastByte) {
    const edge_case &c = GetParam();
    temp_dir dir;
    dir.write("para", one_byte_past_the_memory());
    dir.write("text", text);
    const std::string tmp = dir.make_dir("tmp");
    expect_run(run_bash(c.script, {tmp}, dir.path()),
               normal(one_byte_past_the_memory(), text_para1), "", 0);
    EXPECT_TRUE(std::filesystem::is_empty(tmp)) << "the temporary copy was left behind";
}

INSTANTIATE_TEST_SUITE_P(
    limits, MemoryEdge,
    testing::Values(edge_case{"file", R"(TMPDIR="$1" exec "$0" para text)"},
                    edge_case{"stream", R"(cat para | TMPDIR="$1" "$0" /dev/stdin text)"}),
    [](const testing::TestParamInfo<edge_case> &param_info) { return param_info.param.name; });

} // namespace
