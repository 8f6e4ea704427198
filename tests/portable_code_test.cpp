// The portable code through the program's own calls, on any processor: where a test points
// `fastest` at the portable loops, the search for an empty line, the newline count, the search for
// the ends of lines and the hashes of blocks read again run their portable code, as on a processor
// without AVX2, and searches, counts and whole runs must give what is worked out here; the AVX2
// code is called where the processor has it, and nowhere else. The binary is linked with --wrap for
// the AVX2 functions, so that the test sees every call of them.
#include "cli_util.h"
#include "expected.h"
#include "hot_loops.h"
#include "in_process.h"
#include "newlines.h"
#include "paragraphs.h"
#include "size_limits.h"
#ifdef DIFF_AVX2
#include "avx2.h"
#endif

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace {

// Calls of the AVX2 functions: the hash, the hash's update, the newline count, the search, the
// ends of lines.
enum { hash_call, update_call, count_call, search_call, ends_call, kinds };
int avx2_calls[kinds] = {};
const char *const kind_names[kinds] = {"hash", "update", "count of newlines", "search",
                                       "ends of lines"};

// The AVX2 code runs on a processor that has it; anywhere else it would end the program with
// SIGILL, and here it ends the test the same way, so that a wrong choice fails on any host.
void count_call_of(int kind) {
#ifdef DIFF_AVX2
    if (!avx2::supported) {
        std::fprintf(stderr, "the AVX2 %s was called on a processor without AVX2\n",
                     kind_names[kind]);
        std::abort();
    }
#endif
    ++avx2_calls[kind];
}

} // namespace

#ifdef DIFF_AVX2
// The AVX2 functions under their linker names, as --wrap sees them.
extern "C" {
std::uint64_t __real__ZN4avx24hashEPKvmm(const void *bytes, std::size_t n, std::uint64_t seed);
void __real__ZN4avx26updateEPvPKvm(void *state, const void *bytes, std::size_t n);
std::int64_t __real__ZN4avx214count_newlinesEPKcm(const char *bytes, std::size_t n);
std::size_t __real__ZN4avx214find_separatorEPKcmb(const char *bytes, std::size_t n, bool start);
std::size_t __real__ZN4avx29line_endsEPKcmPjm(const char *bytes, std::size_t n, std::uint32_t *ends,
                                              std::size_t most);

std::uint64_t __wrap__ZN4avx24hashEPKvmm(const void *bytes, std::size_t n, std::uint64_t seed) {
    count_call_of(hash_call);
    return __real__ZN4avx24hashEPKvmm(bytes, n, seed);
}
void __wrap__ZN4avx26updateEPvPKvm(void *state, const void *bytes, std::size_t n) {
    count_call_of(update_call);
    __real__ZN4avx26updateEPvPKvm(state, bytes, n);
}
std::int64_t __wrap__ZN4avx214count_newlinesEPKcm(const char *bytes, std::size_t n) {
    count_call_of(count_call);
    return __real__ZN4avx214count_newlinesEPKcm(bytes, n);
}
std::size_t __wrap__ZN4avx214find_separatorEPKcmb(const char *bytes, std::size_t n, bool start) {
    count_call_of(search_call);
    return __real__ZN4avx214find_separatorEPKcmb(bytes, n, start);
}
std::size_t __wrap__ZN4avx29line_endsEPKcmPjm(const char *bytes, std::size_t n, std::uint32_t *ends,
                                              std::size_t most) {
    count_call_of(ends_call);
    return __real__ZN4avx29line_endsEPKcmPjm(bytes, n, ends, most);
}
}
#endif

namespace {

using namespace expected;

// Which code the program's calls run: the portable code, or the code the processor has.
struct code_case {
    const char *name;
    bool portable;
};

void PrintTo(const code_case &c, std::ostream *os) { *os << c.name; }

// Runs the case's code while it lives, with the AVX2 calls counted from none; the processor's
// choice comes back at its end.
class CodeChoice : public testing::TestWithParam<code_case> {
  protected:
    void SetUp() override {
#ifdef DIFF_AVX2
        fastest = GetParam().portable || !avx2::supported ? &portable_loops : &avx2::loops;
#endif
        for (int &calls : avx2_calls)
            calls = 0;
    }
    void TearDown() override {
#ifdef DIFF_AVX2
        fastest = avx2::supported ? &avx2::loops : &portable_loops;
#endif
    }

    // Each kind of AVX2 function in `kinds_used` was called where the processor has AVX2 and the
    // case runs its code, and none was called otherwise.
    static void expect_calls(const std::vector<int> &kinds_used) {
        bool expected = false;
#ifdef DIFF_AVX2
        expected = !GetParam().portable && avx2::supported;
#endif
        for (int kind : kinds_used) {
            if (expected) {
                EXPECT_GT(avx2_calls[kind], 0)
                    << "the AVX2 " << kind_names[kind] << " did not run where the processor has it";
            }
        }
        if (expected)
            return;
        for (int kind = 0; kind < kinds; ++kind) {
            EXPECT_EQ(avx2_calls[kind], 0) << "the AVX2 " << kind_names[kind] << " ran";
        }
    }
};

// Where a byte at a time finds the first "\n" that begins a line, and how many "\n" there are.
std::size_t separator_at(const std::string &text, bool line_start) {
    bool starts = line_start;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (starts && text[i] == '\n')
            return i;
        starts = text[i] == '\n';
    }
    return text.size();
}

// Texts of every length up to 300 (past four blocks of 64 bytes and their tails), from a fixed
// seed, with newlines sparse, dense, or only in pairs placed at one offset.
std::vector<std::string> search_texts() {
    std::mt19937 random(35);
    std::vector<std::string> texts;
    for (std::size_t n = 0; n <= 300; ++n) {
        for (unsigned density : {2u, 9u, 70u}) {
            std::string t(n, 'x');
            for (char &c : t)
                c = random() % density == 0 ? '\n' : 'x';
            texts.push_back(t);
        }
        std::string lines(n, 'y');
        for (std::size_t i = 0; i < n; i += 5)
            lines[i] = '\n';
        if (n >= 2)
            lines[n - 2] = '\n';
        texts.push_back(lines);
    }
    return texts;
}

TEST_P(CodeChoice, searches_and_counts_are_those_of_a_byte_at_a_time) {
    for (const std::string &text : search_texts()) {
        // Newlines on both sides of the range: a search that strays outside it finds them.
        const std::string framed = std::string(64, '\n') + text + std::string(64, '\n');
        const char *bytes = framed.data() + 64;
        for (const bool line_start : {false, true})
            ASSERT_EQ(fastest->find_separator(bytes, text.size(), line_start),
                      separator_at(text, line_start))
                << "length " << text.size() << (line_start ? ", at a line's start" : "");
        ASSERT_EQ(fastest->count_newlines(bytes, text.size()), lines_of(text + "x") - 1)
            << "length " << text.size();
    }
    expect_calls({count_call, search_call});
}

// The offsets of the "\n" bytes of text as line_ends() finds them, a byte at a time: block after
// block of 64 bytes, the last one maybe shorter, until `most` are found.
std::vector<std::uint32_t> ends_at(const std::string &text, std::size_t most) {
    std::vector<std::uint32_t> ends;
    for (std::size_t block = 0; block < text.size() && ends.size() < most; block += 64)
        for (std::size_t i = block; i < text.size() && i < block + 64; ++i)
            if (text[i] == '\n')
                ends.push_back(static_cast<std::uint32_t>(i));
    return ends;
}

// Each text, from bytes that newlines frame, as a chunk is searched: for one offset, a few, a
// block's worth, and more than the text holds. Past the room it is given, the search writes
// nothing.
TEST_P(CodeChoice, ends_of_lines_are_those_of_a_byte_at_a_time) {
    constexpr std::uint32_t untouched = 0xdeadbeef;
    for (const std::string &text : search_texts()) {
        const std::string framed = std::string(64, '\n') + text + std::string(64, '\n');
        const char *bytes = framed.data() + 64;
        for (const std::size_t most :
             {std::size_t{1}, std::size_t{3}, std::size_t{64}, std::size_t{1000}}) {
            std::vector<std::uint32_t> ends(most + line_ends_slack + 8, untouched);
            const std::size_t found = fastest->line_ends(bytes, text.size(), ends.data(), most);
            for (std::size_t i = most + line_ends_slack; i < ends.size(); ++i)
                ASSERT_EQ(ends[i], untouched) << "written past the room, length " << text.size();
            ends.resize(std::min(found, ends.size()));
            ASSERT_TRUE(ends == ends_at(text, most))
                << "length " << text.size() << ", at most " << most << ": found " << found;
        }
    }
    expect_calls({ends_call});
}

// Paragraphs of lines of many lengths, so that their empty lines fall at every offset of the
// blocks the search looks at; `n` of them, each of `lines` lines, told apart by `tag`.
std::string paragraphs(const std::string &tag, int n, int lines) {
    std::string text;
    for (int p = 0; p < n; ++p) {
        for (int l = 0; l < lines; ++l)
            text += tag + " " + std::to_string(p) + "." + std::to_string(l) +
                    std::string(static_cast<std::size_t>((p * 7 + l * 13) % 90), '-') + "\n";
        text += "\n";
    }
    return text;
}

// Whole runs over regular files: file 1's first paragraph, longer than a read, is the first of
// file 2's paragraphs past more than the memory holds, so that the listing reads file 2 again
// from the file, in blocks checked against their hashes, and the files, written just now, are read
// again whole at the end of their pass and checked. The paragraph lies at another offset of the
// reads in each file, so that its line count adds up pieces of other lengths in each.
TEST_P(CodeChoice, whole_runs_print_what_the_files_hold) {
    temp_dir dir;
    const std::string wanted = paragraphs("Wanted", 1, static_cast<int>(read_chunk / 50 + 40));
    const std::string before =
        paragraphs("Before", static_cast<int>((held_capacity + 3 * check_block) / 400 + 1), 7);
    const std::string second = "Second of file 1.\n";
    const std::string after = "After.\n";
    const std::string one = dir.write("one", wanted + second);
    const std::string two = dir.write("two", before + wanted + after);
    const std::string three = dir.write("three", wanted + after);
    const std::vector<std::string> before_paragraphs = paragraphs_of(before);

    struct run_case {
        std::vector<std::string> args;
        std::string out;
    };
    const run_case runs[] = {
        {{"-y", one, two}, rights(before) + boths(wanted) + lefts(second) + "\n"},
        {{one, two}, normal(wanted, before_paragraphs[0])},
        {{"-q", "-s", one, three}, equal_verdicts()},
        {{"-q", "-s", one, two}, unequal_verdicts()},
    };
    for (const run_case &c : runs) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        const inside_result r = run_inside(c.args);
        EXPECT_EQ(r.status, 0);
        expect_bytes(r.out, c.out, "stdout");
        EXPECT_EQ(r.err, "");
    }
    expect_calls({hash_call, update_call, count_call, search_call, ends_call});
}

INSTANTIATE_TEST_SUITE_P(dispatch, CodeChoice,
                         testing::Values(code_case{"portable", true},
                                         code_case{"the_processors", false}),
                         [](const testing::TestParamInfo<code_case> &param_info) {
                             return param_info.param.name;
                         });

} // namespace
