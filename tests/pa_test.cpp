// Unit tests of line tables, paragraphs, column formatters, the output sink and file reading.
#include "diff.h"
#include "pa.h"

#include "fd_io.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <new>
#include <ostream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace std::string_literals;

namespace {

line_table table_of(std::string_view text) { return make_table(text); }

std::int64_t count_of(const line_table &t) { return t.count; }

std::vector<std::string> entries_of(const line_table &t) {
    std::vector<std::string> v;
    for (std::int64_t i = 0; i < count_of(t); ++i)
        v.emplace_back(line_entry(t, i));
    return v;
}

// pa_print takes a plain function, so what it hands over is collected here.
std::vector<std::string> handed;
void collect(std::string_view entry) { handed.emplace_back(entry); }

std::vector<std::string> printed_lines(const pa *r) {
    handed.clear();
    pa_print(r, collect);
    return handed;
}

pa_ptr nth_paragraph(const line_table &t, int n) {
    pa_ptr r = pa_first(&t, count_of(t));
    for (int i = 0; i < n && r; ++i)
        r = pa_next(*r);
    return r;
}

struct captured_out {
    std::string text;
    captured_out() {
        reset(out);
        out.capture = &text;
    }
    ~captured_out() {
        reset(out);
        out.capture = nullptr;
    }
    std::string take() {
        EXPECT_TRUE(flush(out));
        return text;
    }
};

// Every byte value, NUL included, in an order that does not repeat every 64 KiB, so that a
// misplaced chunk shows.
std::string bytes_pattern(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>((i * 7 + i / 251) % 256);
    return s;
}

std::string contents(const line_table &t) {
    if (t.text.size == 0)
        return {};
    return std::string(t.text.memory.bytes, static_cast<std::size_t>(t.text.size));
}

struct temp_file {
    std::string path = testing::TempDir() + "pa_test_XXXXXX";
    int fd = ::mkstemp(path.data());
    ~temp_file() {
        if (fd >= 0)
            ::close(fd);
        ::unlink(path.c_str());
    }
    std::string read_back() const {
        ::lseek(fd, 0, SEEK_SET);
        return read_all(fd);
    }
};

std::unique_ptr<sink> sink_to(int fd, std::string *capture = nullptr) {
    auto s = std::make_unique<sink>();
    s->fd = fd;
    s->capture = capture;
    return s;
}

std::string case_name(const char *name) { return name; }

// Names the case in failure messages instead of dumping its bytes.
template <class Case> void print_case(const Case &c, std::ostream *os) { *os << c.name; }

struct split_case {
    const char *name;
    std::string text;
    std::vector<std::string> entries;
};

void PrintTo(const split_case &c, std::ostream *os) { print_case(c, os); }

class split : public testing::TestWithParam<split_case> {};

TEST_P(split, cuts_text_into_whole_lines) {
    const split_case &c = GetParam();
    line_table t = table_of(c.text);
    EXPECT_EQ(entries_of(t), c.entries);
    std::string joined;
    for (const std::string &entry : entries_of(t))
        joined += entry;
    EXPECT_TRUE(joined == c.text);
}

const std::string long300 = std::string(300, 'x') + "\n";
const std::string long255 = std::string(255, 'y') + "\n";

INSTANTIATE_TEST_SUITE_P(
    table, split,
    testing::Values(split_case{"empty", "", {}}, split_case{"one_line", "a\n", {"a\n"}},
                    split_case{"no_final_newline", "a", {"a"}},
                    split_case{"last_line_without_newline", "a\nbc", {"a\n", "bc"}},
                    split_case{"separator_alone", "\n", {"\n"}},
                    split_case{"two_separators", "\n\n", {"\n", "\n"}},
                    split_case{"paragraphs", "a\n\nb\n", {"a\n", "\n", "b\n"}},
                    split_case{"line_of_300", long300 + "b\n", {long300, "b\n"}},
                    split_case{"line_of_255", long255, {long255}},
                    split_case{"nul_inside", "a\0b\nc\n"s, {"a\0b\n"s, "c\n"}},
                    split_case{"nul_first", "\0\n\0"s, {"\0\n"s, "\0"s}},
                    split_case{"nul_only", "\0"s, {"\0"s}},
                    split_case{"crlf", "a\r\n\r\nb\r\n", {"a\r\n", "\r\n", "b\r\n"}},
                    split_case{"lone_cr", "a\rb\n", {"a\rb\n"}}),
    [](const auto &info) { return case_name(info.param.name); });

TEST(split_more, has_no_cap_on_lines) {
    std::string text;
    for (int i = 0; i < 5000; ++i)
        text += std::to_string(i) + "\n";
    line_table t = table_of(text);
    ASSERT_EQ(count_of(t), 5000);
    EXPECT_EQ(line_entry(t, 0), "0\n");
    EXPECT_EQ(line_entry(t, 1024), "1024\n");
    EXPECT_EQ(line_entry(t, 4999), "4999\n");
}

struct para {
    std::int64_t start, stop, size;
    std::vector<std::string> lines;
};

struct walk_case {
    const char *name;
    std::string text;
    std::int64_t count;
    std::vector<para> paras;
};

void PrintTo(const walk_case &c, std::ostream *os) { print_case(c, os); }

class walk : public testing::TestWithParam<walk_case> {};

TEST_P(walk, finds_each_paragraph_then_null) {
    const walk_case &c = GetParam();
    line_table t = table_of(c.text);
    ASSERT_EQ(count_of(t), c.count);
    pa_ptr r = pa_first(&t, c.count);
    for (std::size_t i = 0; i < c.paras.size(); ++i) {
        SCOPED_TRACE("paragraph " + std::to_string(i));
        ASSERT_NE(r, nullptr);
        const para &e = c.paras[i];
        EXPECT_EQ(pa_base(*r), &t);
        EXPECT_EQ(r->filesize, c.count);
        EXPECT_EQ(pa_filesize(r.get()), c.count);
        EXPECT_EQ(r->start, e.start);
        EXPECT_EQ(r->stop, e.stop);
        EXPECT_EQ(pa_size(r.get()), e.size);
        EXPECT_EQ(printed_lines(r.get()), e.lines);
        r = pa_next(*r);
    }
    EXPECT_EQ(r, nullptr);
}

const std::string S = "\n";
const std::string long1000 = std::string(1000, 'w') + "\n";

std::string many_lines_text() {
    std::string s;
    for (int i = 0; i < 3000; ++i)
        s += "l\n";
    return s + "\nz";
}

walk_case many_lines_case() {
    std::vector<std::string> first(3000, "l\n");
    first.push_back(S);
    return {
        "many_lines", many_lines_text(), 3002, {{0, 3000, 3001, first}, {3001, 3002, 2, {"z"}}}};
}

INSTANTIATE_TEST_SUITE_P(
    table, walk,
    testing::Values(
        walk_case{"a_b_S_c", "a\nb\n\nc\n", 4, {{0, 2, 3, {"a\n", "b\n", S}}, {3, 4, 2, {"c\n"}}}},
        walk_case{"a_S", "a\n\n", 2, {{0, 1, 2, {"a\n", S}}, {2, 2, 1, {}}}},
        walk_case{"empty", "", 0, {{0, 0, 1, {}}}},
        walk_case{"a_S_S_b",
                  "a\n\n\nb\n",
                  4,
                  {{0, 1, 2, {"a\n", S}}, {2, 2, 1, {S}}, {3, 4, 2, {"b\n"}}}},
        walk_case{"S_a", "\na\n", 2, {{0, 0, 1, {S}}, {1, 2, 2, {"a\n"}}}},
        walk_case{"S_S", "\n\n", 2, {{0, 0, 1, {S}}, {1, 1, 1, {S}}, {2, 2, 1, {}}}},
        walk_case{"no_final_newline", "a\n\nb", 3, {{0, 1, 2, {"a\n", S}}, {2, 3, 2, {"b"}}}},
        walk_case{"line_of_255_is_not_split", long255 + "b\n", 2, {{0, 2, 3, {long255, "b\n"}}}},
        walk_case{
            "line_of_1000", long1000 + "\nc\n", 3, {{0, 1, 2, {long1000, S}}, {2, 3, 2, {"c\n"}}}},
        walk_case{"crlf_empty_line_is_no_separator",
                  "a\r\n\r\nb\r\n",
                  3,
                  {{0, 3, 4, {"a\r\n", "\r\n", "b\r\n"}}}},
        walk_case{
            "nul_line_is_no_separator", "a\n\0\nb\n"s, 3, {{0, 3, 4, {"a\n", "\0\n"s, "b\n"}}}},
        walk_case{"space_line_is_no_separator", "a\n \nb\n", 3, {{0, 3, 4, {"a\n", " \n", "b\n"}}}},
        many_lines_case()),
    [](const auto &info) { return case_name(info.param.name); });

TEST(pa_records, next_of_hand_made_records) {
    line_table t = table_of("a\nb\n\nc\n");
    pa_ptr r = pa_next(*pa_make(&t, 4, 0, -1));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->start, 0);
    EXPECT_EQ(r->stop, 2);
    r = pa_next(*pa_make(&t, 4, 1, 1));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->start, 2);
    EXPECT_EQ(r->stop, 2);
    EXPECT_EQ(pa_next(*pa_make(&t, 4, 0, 4)), nullptr);
    EXPECT_EQ(pa_next(*pa_make(&t, 4, 4, 4)), nullptr);
}

TEST(pa_records, make_holds_its_fields) {
    line_table t = table_of("a\n");
    pa_ptr r = pa_make(&t, 7, 3, 5);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->base, &t);
    EXPECT_EQ(r->filesize, 7);
    EXPECT_EQ(r->start, 3);
    EXPECT_EQ(r->stop, 5);
    pa_destroy(std::move(r));
}

struct size_case {
    std::int64_t filesize, start, stop, size;
};

TEST(pa_records, size_and_filesize) {
    const size_case cases[] = {
        {4, 0, -1, 0}, {4, 3, 2, 0},
        {4, 2, 2, 1},  {4, 0, 4, 5},
        {0, 0, 0, 1},  {INT64_C(5000000000), 0, INT64_C(4999999999), INT64_C(5000000000)},
    };
    line_table t = table_of("");
    for (const size_case &c : cases) {
        SCOPED_TRACE(std::to_string(c.start) + ".." + std::to_string(c.stop));
        pa_ptr r = pa_make(&t, c.filesize, c.start, c.stop);
        EXPECT_EQ(pa_size(r.get()), c.size);
        EXPECT_EQ(pa_filesize(r.get()), c.filesize);
    }
}

TEST(pa_records, null_is_accepted) {
    EXPECT_EQ(pa_size(nullptr), 0);
    EXPECT_EQ(pa_filesize(nullptr), 0);
    EXPECT_TRUE(printed_lines(nullptr).empty());
    line_table t = table_of("a\n");
    pa_ptr r = pa_first(&t, count_of(t));
    EXPECT_FALSE(pa_equal(nullptr, nullptr));
    EXPECT_FALSE(pa_equal(r.get(), nullptr));
    EXPECT_FALSE(pa_equal(nullptr, r.get()));
    EXPECT_TRUE(pa_equal(r.get(), r.get()));
}

struct equal_case {
    const char *name;
    std::string text_a;
    int para_a;
    std::string text_b;
    int para_b;
    bool equal;
};

void PrintTo(const equal_case &c, std::ostream *os) { print_case(c, os); }

class equality : public testing::TestWithParam<equal_case> {};

TEST_P(equality, compares_whole_paragraphs) {
    const equal_case &c = GetParam();
    line_table ta = table_of(c.text_a);
    line_table tb = table_of(c.text_b);
    pa_ptr a = nth_paragraph(ta, c.para_a);
    pa_ptr b = nth_paragraph(tb, c.para_b);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(pa_equal(a.get(), b.get()), c.equal);
    EXPECT_EQ(pa_equal(b.get(), a.get()), c.equal);
}

const std::string long300y = std::string(299, 'x') + "y\n";

INSTANTIATE_TEST_SUITE_P(
    table, equality,
    testing::Values(
        equal_case{"same_paragraph_elsewhere", "a\nb\n\n", 0, "x\n\na\nb\n\ny\n", 1, true},
        equal_case{"same_table_text_other_paragraph", "a\n\nb\n\na\n\n", 0, "a\n\nb\n\na\n\n", 2,
                   true},
        equal_case{"end_of_table_vs_separator_closed", "a\n", 0, "a\n\n", 0, false},
        equal_case{"both_end_of_table", "x\n\na\n", 1, "a\n", 0, true},
        equal_case{"two_empty_tables", "", 0, "", 0, true},
        equal_case{"empty_table_vs_lone_separator", "", 0, "\n", 0, false},
        equal_case{"empty_table_vs_empty_last_paragraph", "", 0, "a\n\n", 1, true},
        equal_case{"case_sensitive", "A\n", 0, "a\n", 0, false},
        equal_case{"differ_after_nul", "a\0b\n"s, 0, "a\0c\n"s, 0, false},
        equal_case{"same_with_nul", "a\0b\n\n"s, 0, "a\0b\n\n"s, 0, true},
        equal_case{"nul_vs_nothing", "a\0\n"s, 0, "a\n", 0, false},
        equal_case{"missing_final_newline", "a\nb", 0, "a\nb\n", 0, false},
        equal_case{"crlf_vs_lf", "a\r\n", 0, "a\n", 0, false},
        equal_case{"entry_is_prefix", "ab\n", 0, "a\n", 0, false},
        equal_case{"different_sizes", "a\nb\n\n", 0, "a\n\n", 0, false},
        equal_case{"same_long_line", long300 + "\n", 0, long300 + "\n", 0, true},
        equal_case{"long_lines_differ_at_end", long300 + "\n", 0, long300y + "\n", 0, false}),
    [](const auto &info) { return case_name(info.param.name); });

std::string expected_info(const void *base, const char *rest) {
    char head[64];
    std::snprintf(head, sizeof head, "base: %p, ", base);
    return std::string(head) + rest;
}

TEST(pa_info_text, describes_the_record) {
    line_table t = table_of("a\n");
    struct {
        std::int64_t filesize, start, stop;
        const char *text;
    } const cases[] = {
        {4, 3, 4, "filesize: 4, start: 3, stop: 4\n"},
        {0, 0, -1, "filesize: 0, start: 0, stop: -1\n"},
        {INT64_MAX, INT64_MAX, INT64_MAX,
         "filesize: 9223372036854775807, start: 9223372036854775807, stop: 9223372036854775807\n"},
        {INT64_MIN, INT64_MIN, INT64_MIN,
         "filesize: -9223372036854775808, start: -9223372036854775808, stop: "
         "-9223372036854775808\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        pa_ptr r = pa_make(&t, c.filesize, c.start, c.stop);
        const char *info = pa_info(*r);
        ASSERT_NE(info, nullptr);
        EXPECT_LE(std::strlen(info), 255u);
        EXPECT_EQ(info, expected_info(&t, c.text));
    }
}

TEST(pa_info_text, fits_with_the_widest_base) {
    const auto *widest = reinterpret_cast<const line_table *>(UINTPTR_MAX & ~std::uintptr_t{7});
    pa_ptr r = pa_make(widest, INT64_MIN, INT64_MIN, INT64_MIN);
    const char *info = pa_info(*r);
    EXPECT_LE(std::strlen(info), 255u);
    EXPECT_EQ(info, expected_info(widest, "filesize: -9223372036854775808, start: "
                                          "-9223372036854775808, stop: -9223372036854775808\n"));
}

struct format_case {
    const char *name;
    std::string entry;
    std::string left, right, both;
};

void PrintTo(const format_case &c, std::ostream *os) { print_case(c, os); }

class formatters : public testing::TestWithParam<format_case> {};

std::string formatted(line_formatter f, std::string_view entry) {
    captured_out c;
    f(entry);
    return c.take();
}

TEST_P(formatters, draw_one_line) {
    const format_case &c = GetParam();
    EXPECT_EQ(formatted(printleft, c.entry), c.left);
    EXPECT_EQ(formatted(printright, c.entry), c.right);
    EXPECT_EQ(formatted(printboth, c.entry), c.both);
}

const std::string x49(49, 'x'), x50(50, 'x'), x60(60, 'x');
const std::string right_pad = std::string(49, ' ') + "> ";

INSTANTIATE_TEST_SUITE_P(
    table, formatters,
    testing::Values(format_case{"abc", "abc\n", "abc" + std::string(46, ' ') + "<\n",
                                right_pad + "abc\n", "abc" + std::string(48, ' ') + "abc\n"},
                    format_case{"separator", "\n", std::string(49, ' ') + "<\n", right_pad + "\n",
                                std::string(51, ' ') + "\n"},
                    format_case{"width_49", x49 + "\n", x49 + "<\n", right_pad + x49 + "\n",
                                x49 + "  " + x49 + "\n"},
                    format_case{"width_50", x50 + "\n", x50 + "<\n", right_pad + x50 + "\n",
                                x50 + " " + x50 + "\n"},
                    format_case{"width_60", x60 + "\n", x60 + "<\n", right_pad + x60 + "\n",
                                x60 + " " + x60 + "\n"},
                    format_case{"width_300", long300, std::string(300, 'x') + "<\n",
                                right_pad + long300, std::string(300, 'x') + " " + long300},
                    format_case{"no_final_newline", "abc", "abc" + std::string(46, ' ') + "<\n",
                                right_pad + "abc\n", "abc" + std::string(48, ' ') + "abc\n"},
                    format_case{"one_char_no_newline", "x", "x" + std::string(48, ' ') + "<\n",
                                right_pad + "x\n", "x" + std::string(50, ' ') + "x\n"},
                    format_case{"width_50_no_newline", x50, x50 + "<\n", right_pad + x50 + "\n",
                                x50 + " " + x50 + "\n"},
                    format_case{"crlf", "a\r\n", "a\r" + std::string(47, ' ') + "<\n",
                                right_pad + "a\r\n", "a\r" + std::string(48, ' ') + " a\r\n"},
                    format_case{"nul_kept", "a\0b\n"s, "a\0b"s + std::string(46, ' ') + "<\n",
                                right_pad + "a\0b\n"s, "a\0b"s + std::string(48, ' ') + "a\0b\n"s}),
    [](const auto &info) { return case_name(info.param.name); });

TEST(formatters_more, printright_of_no_entry_prints_nothing) {
    EXPECT_EQ(formatted(printright, std::string_view{}), "");
}

TEST(formatters_more, paragraph_through_a_formatter) {
    line_table t = table_of("ab\n\nc\n");
    pa_ptr r = pa_first(&t, count_of(t));
    captured_out c;
    pa_print(r.get(), printleft);
    EXPECT_EQ(c.take(), "ab" + std::string(47, ' ') + "<\n" + std::string(49, ' ') + "<\n");
}

// Chunk sizes chosen to land writes on, just before and just after the 64 KiB buffer's end.
const std::size_t chunk_sizes[] = {1, 7, 4096, 65535, 65536, 65537, 100, 131072, 3};

void put_in_chunks(sink &s, std::string_view data) {
    std::size_t at = 0;
    for (std::size_t i = 0; at < data.size(); ++i) {
        std::size_t n = std::min(chunk_sizes[i % std::size(chunk_sizes)], data.size() - at);
        put(s, data.substr(at, n));
        at += n;
    }
}

TEST(sink_output, keeps_every_byte_across_the_buffer_end_to_a_string) {
    std::string got;
    auto s = sink_to(-1, &got);
    const std::string data = bytes_pattern(600000);
    put_in_chunks(*s, data);
    EXPECT_TRUE(flush(*s));
    EXPECT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data);
}

TEST(sink_output, keeps_every_byte_across_the_buffer_end_to_a_file) {
    temp_file f;
    ASSERT_GE(f.fd, 0);
    auto s = sink_to(f.fd);
    const std::string data = bytes_pattern(600000);
    put_in_chunks(*s, data);
    EXPECT_TRUE(flush(*s));
    const std::string got = f.read_back();
    EXPECT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data);
}

TEST(sink_output, spaces_across_the_buffer_end) {
    std::string got;
    auto s = sink_to(-1, &got);
    put(*s, std::string(65530, 'a'));
    put_spaces(*s, 20);
    put(*s, "z");
    put_spaces(*s, 200000);
    put(*s, "e");
    EXPECT_TRUE(flush(*s));
    EXPECT_TRUE(got == std::string(65530, 'a') + std::string(20, ' ') + "z" +
                           std::string(200000, ' ') + "e");
}

TEST(sink_output, reset_drops_what_is_held) {
    std::string got;
    auto s = sink_to(-1, &got);
    put(*s, "dropped");
    reset(*s);
    put(*s, "kept");
    EXPECT_TRUE(flush(*s));
    EXPECT_EQ(got, "kept");
}

TEST(sink_output, write_error_is_reported_by_flush) {
    input_fd full(::open("/dev/full", O_WRONLY));
    ASSERT_GE(full.fd, 0);
    auto s = sink_to(full.fd);
    put(*s, "abc");
    EXPECT_FALSE(flush(*s));
    EXPECT_TRUE(s->failed);
    put(*s, "more");
    EXPECT_FALSE(flush(*s)) << "a failure stays until reset";
}

TEST(sink_output, write_error_inside_put_is_reported_by_a_later_flush) {
    input_fd full(::open("/dev/full", O_WRONLY));
    ASSERT_GE(full.fd, 0);
    auto s = sink_to(full.fd);
    put(*s, std::string(200000, 'a'));
    EXPECT_FALSE(flush(*s));
}

TEST(sink_output, reset_clears_the_failure) {
    input_fd full(::open("/dev/full", O_WRONLY));
    ASSERT_GE(full.fd, 0);
    temp_file f;
    ASSERT_GE(f.fd, 0);
    auto s = sink_to(full.fd);
    put(*s, "lost");
    EXPECT_FALSE(flush(*s));
    s->fd = f.fd;
    reset(*s);
    put(*s, "ok");
    EXPECT_TRUE(flush(*s));
    EXPECT_EQ(f.read_back(), "ok");
}

TEST(sink_output, program_output_to_dev_full) {
    input_fd full(::open("/dev/full", O_WRONLY));
    ASSERT_GE(full.fd, 0);
    const int saved = out.fd;
    reset(out);
    out.fd = full.fd;
    printleft("abc\n");
    EXPECT_FALSE(flush(out));
    reset(out);
    out.fd = saved;
}

TEST(sink_output, waits_on_a_full_non_blocking_pipe) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    input_fd reader(fds[0]), writer(fds[1]);
    ASSERT_EQ(::fcntl(writer.fd, F_SETFL, O_NONBLOCK), 0);
    const std::string data = bytes_pattern(1 << 20);
    std::string received;
    std::thread drain([&] {
        // Starts late, so that the writer finds the pipe full.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        char chunk[4096];
        ssize_t n;
        while ((n = ::read(reader.fd, chunk, sizeof chunk)) > 0)
            received.append(chunk, static_cast<std::size_t>(n));
    });
    auto s = sink_to(writer.fd);
    put(*s, data);
    EXPECT_TRUE(flush(*s));
    ::close(writer.fd);
    writer.fd = -1;
    drain.join();
    EXPECT_TRUE(received == data);
}

// Endless input must end in the out-of-memory message, not in the kernel's OOM killer.
TEST(memory_budget, endless_input_is_out_of_memory) {
    const std::size_t saved = region_budget;
    region_budget = std::size_t{8} << 20;
    std::string stdout_text, stderr_text;
    reset(out);
    reset(err);
    out.capture = &stdout_text;
    err.capture = &stderr_text;
    char program[] = "diff", quiet[] = "-q", dev_null[] = "/dev/null", dev_zero[] = "/dev/zero";
    char *argv[] = {program, quiet, dev_null, dev_zero, nullptr};
    const int status = run(4, argv);
    out.capture = nullptr;
    err.capture = nullptr;
    region_budget = saved;
    EXPECT_EQ(status, 1);
    EXPECT_EQ(stdout_text, "");
    EXPECT_EQ(stderr_text, "diff: out of memory reading '/dev/zero'\n");
}

TEST(memory_budget, a_region_may_not_pass_it) {
    const std::size_t saved = region_budget;
    region_budget = std::size_t{8} << 20;
    region r;
    EXPECT_NO_THROW(grow(r, std::size_t{1} << 20));
    EXPECT_THROW(grow(r, std::size_t{9} << 20), std::bad_alloc);
    EXPECT_GE(r.size, std::size_t{1} << 20);
    region_budget = saved;
}

class readlines_pipe : public testing::TestWithParam<std::size_t> {};

TEST_P(readlines_pipe, reads_everything_written) {
    // A short read must not kill the test when the writer is still going.
    struct sigaction ignore = {};
    struct sigaction saved = {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &saved);

    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const std::string data = bytes_pattern(GetParam());
    std::thread writer([&] {
        input_fd w(fds[1]);
        write_all(w.fd, data);
    });
    line_table b;
    const bool ok = readlines(fds[0], b);
    ::close(fds[0]);
    writer.join();
    ::sigaction(SIGPIPE, &saved, nullptr);

    EXPECT_TRUE(ok);
    EXPECT_EQ(b.text.size, static_cast<std::int64_t>(data.size()));
    EXPECT_TRUE(contents(b) == data);
    std::string joined;
    for (const std::string &entry : entries_of(b))
        joined += entry;
    EXPECT_TRUE(joined == data);
}

INSTANTIATE_TEST_SUITE_P(sizes, readlines_pipe,
                         testing::Values(0, 3, 65535, 65536, 65537, 300000, 1000003));

TEST(readlines_file, reads_a_regular_file_and_replaces_what_was_held) {
    temp_file big, small;
    ASSERT_GE(big.fd, 0);
    ASSERT_GE(small.fd, 0);
    const std::string big_data = bytes_pattern(200000);
    write_all(big.fd, big_data);
    write_all(small.fd, "a\0b\n"s);
    ::lseek(big.fd, 0, SEEK_SET);
    ::lseek(small.fd, 0, SEEK_SET);

    line_table b;
    ASSERT_TRUE(readlines(big.fd, b));
    EXPECT_TRUE(contents(b) == big_data);
    ASSERT_TRUE(readlines(small.fd, b));
    EXPECT_EQ(contents(b), "a\0b\n"s);
    EXPECT_EQ(entries_of(b), (std::vector<std::string>{"a\0b\n"s}));
}

TEST(readlines_file, empty_file_gives_no_bytes) {
    temp_file f;
    ASSERT_GE(f.fd, 0);
    line_table b;
    EXPECT_TRUE(readlines(f.fd, b));
    EXPECT_EQ(b.text.size, 0);
    EXPECT_EQ(b.count, 0);
}

TEST(readlines_file, directory_is_a_read_error) {
    input_fd dir(::open(testing::TempDir().c_str(), O_RDONLY | O_DIRECTORY));
    ASSERT_GE(dir.fd, 0);
    line_table b;
    EXPECT_FALSE(readlines(dir.fd, b));
}

TEST(open_file, opens_a_readable_file) {
    temp_file f;
    ASSERT_GE(f.fd, 0);
    input_fd h = openfile(f.path.c_str());
    EXPECT_GE(h.fd, 0);
}

TEST(open_file, failure_is_reported_on_standard_output_with_status_1) {
    const std::string missing = testing::TempDir() + "pa_test_no_such_file";
    struct {
        const char *path;
        std::string message;
    } const cases[] = {
        {missing.c_str(), "can't open '" + missing + "'\n"},
        {nullptr, "can't open '(missing operand)'\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message);
        captured_out co;
        int status = -1;
        try {
            openfile(c.path);
        } catch (const run_end &e) {
            status = e.status;
        }
        EXPECT_EQ(status, 1);
        EXPECT_EQ(co.take(), c.message);
    }
}

} // namespace
