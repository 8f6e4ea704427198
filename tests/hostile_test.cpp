// Hostile inputs: the built program on files, operands and outputs nobody would arrange by hand.
#include "cli_util.h"
#include "compare.h"
#include "expected.h"
#include "reading.h"
#include "size_limits.h"
#include "table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <ostream>
#include <pthread.h>
#include <random>
#include <string>
#include <string_view>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

using namespace std::string_literals;

namespace {

using namespace expected;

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

const std::string text_para1 = "Some text.\n\n";
const std::string text_para2 = "More text.\n";
const std::string text = text_para1 + text_para2;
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

std::string shown(std::string_view bytes) {
    std::string s;
    for (char c : bytes.substr(0, 80)) {
        auto u = static_cast<unsigned char>(c);
        s += u >= ' ' && u <= '~' ? std::string(1, c) : "\\x" + std::to_string(u);
    }
    return s;
}

// Compares outputs of any size: a mismatch names the sizes and the first differing offset
// instead of printing megabytes.
void expect_bytes(const std::string &actual, const std::string &expected, const char *what) {
    if (actual == expected)
        return;
    std::size_t at = 0;
    while (at < actual.size() && at < expected.size() && actual[at] == expected[at])
        ++at;
    std::size_t from = at > 20 ? at - 20 : 0;
    ADD_FAILURE() << what << ": " << actual.size() << " bytes, expected " << expected.size()
                  << "; first difference at offset " << at << "\n  actual:   \""
                  << shown(std::string_view(actual).substr(std::min(from, actual.size())))
                  << "\"\n  expected: \""
                  << shown(std::string_view(expected).substr(std::min(from, expected.size())))
                  << "\"";
}

void expect_run(const run_result &r, const std::string &out, const std::string &err, int status) {
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, status);
    expect_bytes(r.out, out, "stdout");
    expect_bytes(r.err, err, "stderr");
}

struct hostile_case {
    std::string name;
    std::vector<std::string> args;
    std::function<std::string()> out; // made in the test, since some are hundreds of megabytes
    std::string err;
    int status = 0;
    std::string stdout_path = {}; // empty: captured
    std::chrono::seconds time_limit = default_time_limit;
};

void PrintTo(const hostile_case &c, std::ostream *os) { *os << c.name; }

std::string case_name(const testing::TestParamInfo<hostile_case> &param_info) {
    return param_info.param.name;
}

class Hostile : public testing::TestWithParam<hostile_case> {};

TEST_P(Hostile, PrintsExactly) {
    const hostile_case &c = GetParam();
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
std::vector<hostile_case> binary_cases() {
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
std::vector<hostile_case> size_cases() {
    std::vector<hostile_case> cases = {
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
    for (hostile_case &c : cases)
        c.time_limit = std::chrono::seconds{300};
    return cases;
}

// Carriage returns, and a last line without "\n" in every column form.
std::vector<hostile_case> line_end_cases() {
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
std::vector<hostile_case> operand_cases() {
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

INSTANTIATE_TEST_SUITE_P(binary, Hostile, testing::ValuesIn(binary_cases()), case_name);
INSTANTIATE_TEST_SUITE_P(sizes, Hostile, testing::ValuesIn(size_cases()), case_name);
INSTANTIATE_TEST_SUITE_P(line_ends, Hostile, testing::ValuesIn(line_end_cases()), case_name);
INSTANTIATE_TEST_SUITE_P(operands, Hostile, testing::ValuesIn(operand_cases()), case_name);

// Runs a bash script with the program's path as $0 and the given arguments as $1...
run_result run_bash(const std::string &script, const std::vector<std::string> &args,
                    const std::string &cwd) {
    std::vector<std::string> bash_args{"-c", script, program_under_test()};
    bash_args.insert(bash_args.end(), args.begin(), args.end());
    return run_program({"/bin/bash", bash_args, cwd, "", ""});
}

// A paragraph larger than a pipe's buffer, so that a pipe is read in many pieces.
const std::string &big_paragraph() {
    static const std::string para = [] {
        std::string p;
        for (int i = 0; i < 6000; ++i)
            p += "Line " + std::to_string(i) + " of a paragraph larger than a pipe holds.\n";
        return p + "\n";
    }();
    return para;
}
const std::string stream1 = big_paragraph() + "Second paragraph.\n";
const std::string stream2 = "Before.\n\n" + big_paragraph() + "After.\n";
const std::string streams_listed =
    right("Before.") + right("") + boths(big_paragraph()) + left("Second paragraph.") + "\n";

// Feeds bytes into a named pipe once the program opens it for reading, then runs `before_end`,
// when given, while the program waits for the pipe's end; it is handed the pipe's descriptor, to
// write more or to see what the program has read, and the flag that the object's end sets.
// Polling the open keeps the test from hanging on a program that never opens the pipe; the
// object's end stops it.
class fifo_writer {
  public:
    fifo_writer(std::string path, std::string bytes,
                std::function<void(int fd, const std::atomic<bool> &stop)> before_end = {})
        : path_(std::move(path)), bytes_(std::move(bytes)), before_end_(std::move(before_end)),
          thread_([this] { feed(); }) {}
    ~fifo_writer() {
        stop_ = true;
        thread_.join();
    }
    fifo_writer(const fifo_writer &) = delete;
    fifo_writer &operator=(const fifo_writer &) = delete;

  private:
    void feed() {
        // A reader that leaves early makes a write fail with EPIPE rather than end the test.
        sigset_t pipe_signal;
        sigemptyset(&pipe_signal);
        sigaddset(&pipe_signal, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
        int fd = -1;
        while ((fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0) {
            if (errno != ENXIO || stop_)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ::fcntl(fd, F_SETFL, 0);
        std::string_view rest = bytes_;
        while (!rest.empty()) {
            ssize_t n = ::write(fd, rest.data(), rest.size());
            if (n <= 0)
                break;
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
        if (rest.empty() && before_end_)
            before_end_(fd, stop_);
        ::close(fd);
    }

    std::string path_;
    std::string bytes_;
    std::function<void(int fd, const std::atomic<bool> &stop)> before_end_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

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

// Waits until `done` holds; false when `stop` is set or the time limit of a run passes first.
bool wait_until(const std::function<bool()> &done, const std::atomic<bool> &stop) {
    const auto deadline = std::chrono::steady_clock::now() + default_time_limit;
    while (!stop && std::chrono::steady_clock::now() < deadline) {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// True when no byte written to the pipe open on fd waits in it: its reader has read them all.
bool read_out(int fd) {
    int waiting = -1;
    return ::ioctl(fd, FIONREAD, &waiting) == 0 && waiting == 0;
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
// the shell). timeout(1) only bounds a hang, which would show as its status 124.
TEST(streams, pipe_closed_early_ends_the_program) {
    temp_dir dir;
    dir.write("big", big_paragraph() + big_paragraph());
    run_result r =
        run_bash(R"(timeout 300 "$0" -y big big | head -c 1 >/dev/null; echo "${PIPESTATUS[0]}")",
                 {}, dir.path());
    expect_run(r, "141\n", "", 0);
}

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
    hostile, MemoryLimit,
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
    hostile, ClosedStream,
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

std::string equal_verdicts() { return "\n" + equal + "\n"; }
std::string unequal_verdicts() { return not_equal + "\n\n"; }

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
                               8 * copy_budget},
                    paced_case{"producer_of_file_2_late",
                               R"(exec "$0" -q -s <(cat f) <(sleep 0.01; cat f))", 8 * copy_budget},
                    paced_case{"producer_of_file_1_late",
                               R"(exec "$0" -q -s <(sleep 0.01; cat f) <(cat f))", 8 * copy_budget},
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

// Nothing is set aside for a file by its size: a sparse file of a TiB or more, far past any
// memory, is read with the same few MiB as any other, until the run is stopped.
TEST(streams, sparse_file_far_past_memory) {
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

// One producer of the named pipes fa and fb in a folder: it writes them in the order of its steps,
// each step one write of the next `size` bytes of one file. After a step that is `drained` it waits
// until the program has read all it wrote, so that the program's next read of that file takes the
// next step whole: a read asks for read_chunk bytes, and a write that fits in the pipe is in it
// whole before a reader can take any of it. With pipe_size, each pipe holds that many bytes.
// Opening both pipes by polling keeps it from hanging on a program that opens neither, or one
// before the other; the object's end stops it.
struct feed_step {
    int file;
    std::size_t size;
    bool drained = false;
};

class pipe_producer {
  public:
    pipe_producer(const temp_dir &dir, std::string one, std::string two,
                  std::vector<feed_step> steps, int pipe_size = 0)
        : paths_{dir.file("fa"), dir.file("fb")}, bytes_{std::move(one), std::move(two)},
          steps_(std::move(steps)), pipe_size_(pipe_size), thread_([this] { feed(); }) {}
    ~pipe_producer() { stop(); }
    pipe_producer(const pipe_producer &) = delete;
    pipe_producer &operator=(const pipe_producer &) = delete;

    // Stops the producer, once the run is over; then says whether every step was written, and
    // read when it was to be.
    bool stop() {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        return fed_;
    }
    // Why a pipe could not be sized as asked; empty when it could.
    const std::string &sizing_error() const { return sizing_error_; }

  private:
    bool open_both(int fds[2]) {
        while (fds[0] < 0 || fds[1] < 0) {
            for (int i = 0; i < 2; ++i) {
                if (fds[i] < 0)
                    fds[i] = ::open(paths_[i].c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                if (fds[i] < 0 && errno != ENXIO)
                    return false;
            }
            if (stop_)
                return false;
            if (fds[0] < 0 || fds[1] < 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        for (int i = 0; i < 2; ++i) {
            ::fcntl(fds[i], F_SETFL, 0);
            if (pipe_size_ > 0 && ::fcntl(fds[i], F_SETPIPE_SZ, pipe_size_) < pipe_size_)
                sizing_error_ = std::strerror(errno);
        }
        return sizing_error_.empty();
    }

    bool write_step(int fd, std::string_view bytes) {
        while (!bytes.empty()) {
            ssize_t n = ::write(fd, bytes.data(), bytes.size());
            if (n <= 0)
                return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    void feed() {
        // A reader that leaves early makes a write fail with EPIPE rather than end the test.
        sigset_t pipe_signal;
        sigemptyset(&pipe_signal);
        sigaddset(&pipe_signal, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
        int fds[2] = {-1, -1};
        std::size_t at[2] = {0, 0};
        bool ok = open_both(fds);
        for (const feed_step &step : steps_) {
            if (!ok)
                break;
            const int fd = fds[step.file];
            ok = write_step(fd,
                            std::string_view(bytes_[step.file]).substr(at[step.file], step.size));
            at[step.file] += step.size;
            // The run may end, and stop the wait, as it reads the last step.
            if (ok && step.drained)
                ok = wait_until([fd] { return read_out(fd); }, stop_) || read_out(fd);
        }
        fed_ = ok && at[0] == bytes_[0].size() && at[1] == bytes_[1].size();
        for (int fd : fds)
            if (fd >= 0)
                ::close(fd);
    }

    std::string paths_[2];
    std::string bytes_[2];
    std::vector<feed_step> steps_;
    int pipe_size_;
    std::atomic<bool> stop_{false};
    bool fed_ = false;
    std::string sizing_error_;
    std::thread thread_;
};

// One paragraph of numbered lines, exactly `size` bytes long.
std::string numbered_paragraph(std::size_t size) {
    std::string t;
    for (int i = 0; t.size() < size; ++i)
        t += "Streamed line " + std::to_string(i) + ".\n";
    t.resize(size);
    return t;
}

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
// file size of four windows. One producer writes the lead, then a read's worth of each stream in
// turn, then the rest of the one behind, each step read before the next: pipes, which hold more
// than the tiny build's lead, would otherwise let the program read the two streams side by side.
constexpr std::size_t lead_size = 2 * compare_window;
constexpr std::size_t led_size = 8 * compare_window;

struct lead_case {
    const char *name;
    int ahead; // the file that leads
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
    std::vector<feed_step> steps{{c.ahead, lead_size, true}};
    for (std::size_t at = lead_size; at < led_size; at += read_chunk) {
        steps.push_back({1 - c.ahead, read_chunk, true});
        steps.push_back({c.ahead, std::min(read_chunk, led_size - at), true});
    }
    steps.push_back({1 - c.ahead, led_size - (steps.size() - 1) / 2 * read_chunk, true});
    pipe_producer producer(dir, bytes, bytes, steps);
    // bash counts the limit in KiB.
    const std::string limit = std::to_string(4 * compare_window / 1024);
    const run_result r =
        run_bash("ulimit -f " + limit + R"( && TMPDIR=tmp exec "$0" -q -s fa fb)", {}, dir.path());
    EXPECT_TRUE(producer.stop()) << "the producer could not write every step";
    expect_run(r, equal_verdicts(), "", 0);
    EXPECT_TRUE(std::filesystem::is_empty(tmp)) << "the temporary copy was left behind";
}

INSTANTIATE_TEST_SUITE_P(streams, SteadyLead,
                         testing::Values(lead_case{"file1_ahead", 0}, lead_case{"file2_ahead", 1}),
                         [](const testing::TestParamInfo<lead_case> &param_info) {
                             return param_info.param.name;
                         });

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
std::vector<hostile_case> output_buffer_cases() {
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

INSTANTIATE_TEST_SUITE_P(output_buffer, Hostile, testing::ValuesIn(output_buffer_cases()),
                         case_name);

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
    hostile, MemoryEdge,
    testing::Values(edge_case{"file", R"(TMPDIR="$1" exec "$0" para text)"},
                    edge_case{"stream", R"(cat para | TMPDIR="$1" "$0" /dev/stdin text)"}),
    [](const testing::TestParamInfo<edge_case> &param_info) { return param_info.param.name; });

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
