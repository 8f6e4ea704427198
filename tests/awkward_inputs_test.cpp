// Awkward inputs: the built program on files, operands and outputs nobody would arrange by hand:
// binary bytes, lines and files of sheer size, odd line ends, operands that are no regular file or
// have awkward names, lines longer than the output buffer, unreadable and /proc files.
#include "cli_util.h"
#include "expected.h"
#include "samples.h"
#include "size_limits.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <map>
#include <ostream>
#include <random>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

using namespace std::string_literals;

namespace {

using namespace expected;
using namespace samples;

// Large fixtures, each made once per test process.

// Random bytes from a fixed seed, NUL bytes among them, and not one "\n".
const std::string &binary() {
    static const std::string bytes = [] {
        std::mt19937 random(20240601);
        std::string b(1 << 20, '\0');
        for (char &c : b) {
            auto v = static_cast<unsigned char>(random() % 256);
            c = static_cast<char>(v == '\n' ? 0 : v);
        }
        return b;
    }();
    return bytes;
}

constexpr std::size_t fifty_mb = 50'000'000;

// One line of 50 MB; the second differs from the first only in its last character.
std::string line_50mb(char last) {
    std::string line(fifty_mb, '\0');
    for (std::size_t i = 0; i < line.size(); ++i)
        line[i] = static_cast<char>('a' + i % 26);
    line[fifty_mb - 2] = last;
    line[fifty_mb - 1] = '\n';
    return line;
}
const std::string &line50() {
    static const std::string line = line_50mb('!');
    return line;
}
const std::string &line50b() {
    static const std::string line = line_50mb('?');
    return line;
}

// One line that fits the print buffer and is handed over from memory, but twice it, as both columns
// print it, is more than the output buffer holds.
constexpr std::size_t print_line_size = print_chunk * 3 / 4;
static_assert(2 * print_line_size > output_buffer);
const std::string &print_line() {
    static const std::string line = [] {
        std::string l(print_line_size, '\0');
        for (std::size_t i = 0; i < l.size(); ++i)
            l[i] = static_cast<char>('A' + i % 26);
        return l;
    }();
    return line;
}

constexpr std::size_t two_million = 2'000'000;

const std::string &empty_lines() {
    static const std::string lines(two_million, '\n');
    return lines;
}

// Two million numbered lines and no empty one; the second file differs in its last line.
std::string numbered_lines(std::string_view last) {
    std::string text;
    text.reserve(two_million * 14);
    for (std::size_t i = 1; i < two_million; ++i)
        text += "line " + std::to_string(i) + "\n";
    return text += std::string(last) + "\n";
}
const std::string &lines2m() {
    static const std::string text = numbered_lines("line 2000000");
    return text;
}
const std::string &lines2m_last() {
    static const std::string text = numbered_lines("line 2000000, changed");
    return text;
}

const std::string crlf = "one\r\ntwo\r\n\r\nthree\r\n";
const std::string lf = "one\ntwo\n\nthree\n";

// Fixture files by name; an argument "./NAME" names the fixture NAME as well.
const std::map<std::string, std::function<std::string()>> &fixtures() {
    static const std::map<std::string, std::function<std::string()>> files = {
        {"bin", [] { return binary(); }},
        {"text", [] { return text; }},
        {"empty", [] { return ""s; }},
        {"line50", [] { return line50(); }},
        {"line50b", [] { return line50b(); }},
        {"empties", [] { return empty_lines(); }},
        {"lines", [] { return lines2m(); }},
        {"lines_last", [] { return lines2m_last(); }},
        {"crlf", [] { return crlf; }},
        {"lf", [] { return lf; }},
        {"nonl_left", [] { return "A\n\nlast"s; }},
        {"nonl_right", [] { return "B\n\nlast"s; }},
        {"nonl_two", [] { return "two\nlines"s; }},
        {"nonl_one", [] { return "one\ntwo"s; }},
        {"nonl_three", [] { return "three"s; }},
        {"a_line", [] { return "A\n"s; }},
        {"b_line", [] { return "B\n"s; }},
        {"-y", [] { return "Dash file.\n\nSecond.\n"s; }},
        {"with space.txt", [] { return "Spaced.\n"s; }},
        {"it's \"quoted\".txt", [] { return "Spaced.\n"s; }},
        {"new\nline.txt", [] { return "Newline name.\n"s; }},
        {"print_line", [] { return print_line() + "\n"; }},
        {"print_line_open", [] { return print_line(); }},
    };
    return files;
}

void write_fixtures(const temp_dir &dir, const std::vector<std::string> &args) {
    for (std::string name : args) {
        if (name.rfind("./", 0) == 0)
            name.erase(0, 2);
        if (name == "dir") {
            dir.make_dir(name);
            continue;
        }
        auto it = fixtures().find(name);
        if (it != fixtures().end())
            dir.write(name, it->second());
    }
}

struct awkward_case {
    std::string name;
    std::vector<std::string> args;
    std::function<std::string()> out; // made in the test, since some are hundreds of megabytes
    std::string err;
    int status = 0;
    std::string stdout_path = {}; // empty: captured
    std::chrono::seconds time_limit = default_time_limit;
};

void PrintTo(const awkward_case &c, std::ostream *os) { *os << c.name; }

std::string case_name(const testing::TestParamInfo<awkward_case> &param_info) {
    return param_info.param.name;
}

class AwkwardInput : public testing::TestWithParam<awkward_case> {};

TEST_P(AwkwardInput, PrintsExactly) {
    const awkward_case &c = GetParam();
    temp_dir dir;
    write_fixtures(dir, c.args);
    const std::string out = c.out();
    run_options opts{program_under_test(), c.args, dir.path(), "", c.stdout_path};
    opts.capture_limit = std::max(default_capture_limit, out.size() + c.err.size() + (1 << 20));
    opts.time_limit = c.time_limit;
    expect_run(run_program(opts), out, c.err, c.status);
}

auto nothing = [] { return ""s; };
std::function<std::string()> is(std::string s) {
    return [s = std::move(s)] { return s; };
}

// Random bytes with NUL bytes and no newline: a single line without its "\n".
std::vector<awkward_case> binary_cases() {
    return {
        {"against_itself_side_by_side",
         {"-y", "bin", "bin"},
         [] { return both(binary()) + "\n"; },
         ""},
        {"against_itself_verdicts", {"-q", "-s", "bin", "bin"}, is("\n" + equal + "\n"), ""},
        {"against_itself_normal", {"bin", "bin"}, [] { return normal(binary(), binary()); }, ""},
        {"against_text_side_by_side", {"-y", "bin", "text"}, is(rights(text) + "\n"), ""},
        {"against_text_normal", {"bin", "text"}, [] { return normal(binary(), text_para1); }, ""},
        {"text_against_it_side_by_side",
         {"-y", "-q", "-s", "text", "bin"},
         [] { return right(binary()) + lefts(text_para2) + "\n" + not_equal + "\n\n"; },
         ""},
    };
}

// A line of 50 MB, two million empty lines, two million lines without an empty one; slow under
// the sanitizers.
std::vector<awkward_case> size_cases() {
    std::vector<awkward_case> cases = {
        {"line_50mb_both_columns",
         {"-y", "line50", "line50"},
         [] { return boths(line50()) + "\n"; },
         ""},
        {"line_50mb_normal", {"line50", "text"}, [] { return normal(line50(), text_para1); }, ""},
        {"line_50mb_last_byte_differs",
         {"-q", "-s", "line50", "line50b"},
         is(not_equal + "\n\n"),
         ""},
        {"line_50mb_to_dev_full", {"-y", "line50", "line50"}, nothing, write_error, 1, "/dev/full"},
        {"empty_lines_2m_each_a_paragraph",
         {"-y", "-q", "-s", "text", "empties"},
         [] { return rights(empty_lines()) + lefts(text_para2) + "\n" + not_equal + "\n\n"; },
         ""},
        {"empty_lines_2m_identical",
         {"-y", "-q", "-s", "empties", "empties"},
         is(both("") + "\n\n" + equal + "\n"),
         ""},
        {"lines_2m_both_columns",
         {"-y", "lines", "lines"},
         [] { return boths(lines2m()) + "\n"; },
         ""},
        {"lines_2m_last_line_differs",
         {"-q", "-s", "lines", "lines_last"},
         is(not_equal + "\n\n"),
         ""},
    };
    for (awkward_case &c : cases)
        c.time_limit = std::chrono::seconds{300};
    return cases;
}

// Carriage returns, and a last line without "\n" in every column form.
std::vector<awkward_case> line_end_cases() {
    return {
        {"crlf_both_columns", {"-y", "crlf", "crlf"}, is(boths(crlf) + "\n"), ""},
        {"crlf_empty_line_is_no_separator",
         {"-y", "lf", "crlf"},
         is(rights(crlf) + lefts("three\n") + "\n"),
         ""},
        {"crlf_normal", {"crlf", "lf"}, is(normal(crlf, "one\ntwo\n\n")), ""},
        {"crlf_against_lf_verdicts", {"-q", "-s", "crlf", "lf"}, is(not_equal + "\n\n"), ""},
        {"no_final_newline_left",
         {"-y", "nonl_left", "b_line"},
         is(right("B") + "last" + std::string(45, ' ') + "<\n" + "\n"),
         ""},
        {"no_final_newline_right",
         {"-y", "a_line", "nonl_right"},
         is(right("B") + right("") + right("last") + "\n"),
         ""},
        {"no_final_newline_both",
         {"-y", "nonl_two", "nonl_two"},
         is(both("two") + both("lines") + "\n"),
         ""},
        {"no_final_newline_normal",
         {"nonl_one", "nonl_three"},
         is(banner + left("one") + left("two") + right("three") + banner + "\n"),
         ""},
    };
}

// Operands that are no regular file, or whose names are awkward.
std::vector<awkward_case> operand_cases() {
    return {
        {"directory_file1", {"-y", "dir", "text"}, is("can't open 'dir'\n"), "", 1},
        {"directory_file2", {"-q", "-s", "text", "dir"}, is("can't open 'dir'\n"), "", 1},
        {"missing_path", {"-y", "text", "no such file"}, is("can't open 'no such file'\n"), "", 1},
        {"empty_string_file1", {"", "text"}, is("can't open ''\n"), "", 1},
        {"empty_string_file2", {"-s", "text", ""}, is("can't open ''\n"), "", 1},
        {"dash_path_as_normal_operand",
         {"./-y", "text"},
         is(normal("Dash file.\n\n", text_para1)),
         ""},
        {"dash_path_side_by_side", {"-y", "./-y", "./-y"}, is(boths("Dash file.\n\n") + "\n"), ""},
        {"spaces_and_quotes",
         {"-q", "-s", "with space.txt", "it's \"quoted\".txt"},
         is("\n" + equal + "\n"),
         ""},
        {"newline_in_path",
         {"-y", "new\nline.txt", "with space.txt"},
         is(right("Spaced.") + "\n"),
         ""},
        {"missing_path_with_newline",
         {"text", "gone\nfile"},
         is("can't open 'gone\nfile'\n"),
         "",
         1},
        {"dev_null_file1", {"-y", "/dev/null", "text"}, is(rights(text) + "\n"), ""},
        {"dev_null_file2", {"-y", "text", "/dev/null"}, is(lefts(text_para2) + "\n"), ""},
        {"dev_null_normal", {"/dev/null", "text"}, is(normal("", text_para1)), ""},
        {"dev_null_both", {"-q", "-s", "/dev/null", "/dev/null"}, is("\n" + equal + "\n"), ""},
        {"dev_null_against_empty_file",
         {"-q", "-s", "empty", "/dev/null"},
         is("\n" + equal + "\n"),
         ""},
        {"dev_full_small_output",
         {"-q", "-s", "text", "text"},
         nothing,
         write_error,
         1,
         "/dev/full"},
    };
}

INSTANTIATE_TEST_SUITE_P(binary, AwkwardInput, testing::ValuesIn(binary_cases()), case_name);
INSTANTIATE_TEST_SUITE_P(sizes, AwkwardInput, testing::ValuesIn(size_cases()), case_name);
INSTANTIATE_TEST_SUITE_P(line_ends, AwkwardInput, testing::ValuesIn(line_end_cases()), case_name);
INSTANTIATE_TEST_SUITE_P(operands, AwkwardInput, testing::ValuesIn(operand_cases()), case_name);

// A file without read permission; root reads it all the same, so there the test cannot work.
TEST(permissions, unreadable_file_cannot_be_opened) {
    if (::geteuid() == 0)
        GTEST_SKIP() << "root reads files whatever their permission bits";
    temp_dir dir;
    dir.write("text", text);
    std::string locked = dir.write("locked", text);
    ASSERT_EQ(::chmod(locked.c_str(), 0), 0);
    expect_run(run_program({program_under_test(), {"-y", "locked", "text"}, dir.path(), "", ""}),
               "can't open 'locked'\n", "", 1);
    expect_run(run_program({program_under_test(), {"-y", "text", "locked"}, dir.path(), "", ""}),
               "can't open 'locked'\n", "", 1);
}

// A line in memory whose output line is longer than the output buffer goes out in pieces, every
// one of them to standard output, with or without its "\n".
std::vector<awkward_case> output_buffer_cases() {
    return {
        {"print_line_both_columns",
         {"-y", "print_line", "print_line"},
         [] { return both(print_line()) + "\n"; },
         ""},
        {"print_line_both_columns_no_final_newline",
         {"-y", "print_line_open", "print_line_open"},
         [] { return both(print_line()) + "\n"; },
         ""},
    };
}

INSTANTIATE_TEST_SUITE_P(output_buffer, AwkwardInput, testing::ValuesIn(output_buffer_cases()),
                         case_name);

// A /proc file says it holds 0 bytes whatever it holds, and cannot be read again: past the bytes
// held in memory its first paragraph goes to a temporary copy, and the file is not taken for
// changed because it is longer than it said. /proc/kallsyms holds megabytes without an empty line
// where the kernel offers it.
TEST(proc_files, file_past_the_memory_that_says_it_is_empty) {
    const std::string path = "/proc/kallsyms";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        GTEST_SKIP() << path << " cannot be opened here";
    struct stat st {};
    const bool says_empty = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0;
    std::size_t held = 0; // what it yields, up to a chunk past the bytes held in memory
    char chunk[65536];
    ssize_t n = 0;
    while (held <= held_capacity && (n = ::read(fd, chunk, sizeof chunk)) > 0)
        held += static_cast<std::size_t>(n);
    ::close(fd);
    if (!says_empty || held <= held_capacity)
        GTEST_SKIP() << path << " is no regular file of size 0 holding more than " << held_capacity
                     << " bytes here";
    temp_dir dir;
    dir.write("text", text);
    const std::string tmp = dir.make_dir("tmp");
    expect_run(run_bash(R"(TMPDIR="$1" exec "$0" -q "$2" text)", {tmp, path}, dir.path()),
               not_equal + "\n", "", 0);
    EXPECT_TRUE(std::filesystem::is_empty(tmp)) << "the temporary copy was left behind";
}

} // namespace
