// Unit tests of paragraph records, printing them, the column formatters, the output sink and
// opening files.
#include "captured.h"
#include "columns.h"
#include "diff.h"
#include "pa.h"
#include "run_end.h"
#include "size_limits.h"

#include "cli_util.h"
#include "expected.h"
#include "fd_io.h"
#include "paragraphs.h"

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

// A line as it reaches a formatter, read back when it is not in memory.
std::string text_of(const line_text &line) {
    // A null table means the bytes are already in line.text; otherwise line.begin and line.size
    // say where they lie in the table.
    if (!line.table)
        return std::string(line.text);
    // The string is the room bytes_at may fill. The result is built from what bytes_at returns, so
    // it is right whether or not that room was used.
    std::string bytes(static_cast<std::size_t>(line.size), '\0');
    return std::string(bytes_at(*line.table, line.begin, bytes.size(), bytes.data()));
}

// pa_print takes plain functions, so what it hands over is collected here.
std::vector<std::string> handed;
// Copies the text into a string of its own, so what is collected does not depend on how long the
// line's bytes stay in place.
void collect(const line_text &line) { handed.push_back(text_of(line)); }

// Collects into the global handed, which other tests use too, so it is emptied first and returned
// as a copy. Two such collections cannot run at the same time.
std::vector<std::string> printed_lines(const pa *r) {
    handed.clear();
    pa_print(r, {collect});
    return handed;
}

// Paragraph n of table t, which holds text, worked out by the model; null past the last.
pa_ptr nth_paragraph(const kept_file &t, std::string_view text, std::size_t n) {
    // Counts n from 0. For "x\n\na\nb\n\ny\n" and n = 1, the text before is "x\n\n", so start is 2
    // and begin is 3; the paragraph "a\nb\n\n" has three lines and five bytes, so stop is 4 and
    // end is 8.
    const std::vector<std::string> paragraphs = paragraphs_of(text);
    if (n >= paragraphs.size())
        return nullptr;
    // The first paragraph is a case of its own because n - 1 would wrap round to a huge index.
    const std::string before = n == 0 ? std::string() : joined(paragraphs, n - 1);
    const std::int64_t start = lines_of(before);
    const bool last = n + 1 == paragraphs.size();
    // The last paragraph stops at t.count, the same value that is passed as the file size; any
    // other stops at the number of its own last line, here its separator.
    const std::int64_t stop = last ? t.count : start + lines_of(paragraphs[n]) - 1;
    const auto begin = static_cast<std::int64_t>(before.size());
    return pa_make(&t, t.count, start, stop, begin,
                   begin + static_cast<std::int64_t>(paragraphs[n].size()));
}

// Standard output, emptied, caught while it lives.
struct captured_out {
    // A member, so it is set up before the constructor's body and undone after the destructor's.
    // The reset in the destructor therefore drops leftover bytes while the output is still caught,
    // and they cannot reach the real standard output.
    captured caught{out.fd};
    captured_out() { reset(out); }
    ~captured_out() { reset(out); }
    // Bytes still in the buffer have not reached the capture, so they are flushed before it is
    // read.
    std::string take() {
        EXPECT_TRUE(flush(out));
        return caught.written();
    }
};

// Every byte value, NUL included, in an order that does not repeat every 64 KiB, so that a
// misplaced chunk shows.
std::string bytes_pattern(std::size_t n) {
    std::string s(n, '\0');
    // The factor 7 alone would repeat every 256 bytes; i / 251 adds one more every 251. Byte 256
    // is thus 1 where byte 0 is 0, and byte 65,536 is 5. The whole pattern comes round again after
    // 251 * 256 = 64,256 bytes, which is not a multiple of the usual buffer sizes.
    for (std::size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>((i * 7 + i / 251) % 256);
    return s;
}

struct temp_file {
    // Must stay declared before fd: mkstemp, run as fd is initialised, replaces the X's in this
    // string with the name it created.
    std::string path = testing::TempDir() + "pa_test_XXXXXX";
    int fd = ::mkstemp(path.data());
    ~temp_file() {
        // The descriptor is -1 when mkstemp failed, and tests check for that before they use the
        // file.
        if (fd >= 0)
            ::close(fd);
        ::unlink(path.c_str());
    }
    // Writing through the same descriptor left its offset at the end of the data, so it is moved
    // back to 0 before reading.
    std::string read_back() const {
        ::lseek(fd, 0, SEEK_SET);
        return read_all(fd);
    }
};

// A sink of a test's own, with its own buffer.
struct test_sink : sink {
    // The base is handed an array that belongs to the same object. It is not alive yet at this
    // point, which is fine as long as the base constructor does not read it.
    explicit test_sink(int to) : sink{to, bytes} {}
    alignas(page_size) char bytes[output_buffer];
};

// The sink refers to an array inside itself, so it lives at one fixed address and is passed by
// pointer; a copy would go on using the first one's array.
std::unique_ptr<test_sink> sink_to(int fd) { return std::make_unique<test_sink>(fd); }

// GoogleTest wants a std::string from a name generator, while the cases hold plain character
// pointers. Names must be unique within a table and use only letters, digits and underscores.
std::string case_name(const char *name) { return name; }

// Names the case in failure messages instead of dumping its bytes.
template <class Case> void print_case(const Case &c, std::ostream *os) { *os << c.name; }

TEST(pa_records, make_holds_its_fields) {
    kept_file t = kept_text("a\n");
    // The numbers all differ, so two fields swapped on the way would show. They describe no real
    // paragraph of the table's text.
    pa_ptr r = pa_make(&t, 7, 3, 5, 11, 13);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->base, &t);
    EXPECT_EQ(pa_base(*r), &t);
    EXPECT_EQ(r->filesize, 7);
    EXPECT_EQ(r->start, 3);
    EXPECT_EQ(r->stop, 5);
    EXPECT_EQ(r->begin, 11);
    EXPECT_EQ(r->end, 13);
    // Ownership passes to pa_destroy here, so r is not to be used afterwards.
    pa_destroy(std::move(r));
}

struct size_case {
    std::int64_t filesize, start, stop, size;
};

// The size is stop - start + 1: 0..4 gives 5, and a stop one below start gives 0, as in 3..2. The
// last case needs more than 32 bits.
TEST(pa_records, size_and_filesize) {
    const size_case cases[] = {
        {4, 0, -1, 0}, {4, 3, 2, 0},
        {4, 2, 2, 1},  {4, 0, 4, 5},
        {0, 0, 0, 1},  {INT64_C(5000000000), 0, INT64_C(4999999999), INT64_C(5000000000)},
    };
    kept_file t = kept_text("");
    for (const size_case &c : cases) {
        SCOPED_TRACE(std::to_string(c.start) + ".." + std::to_string(c.stop));
        pa_ptr r = pa_make(&t, c.filesize, c.start, c.stop, 0, 0);
        EXPECT_EQ(pa_size(r.get()), c.size);
        EXPECT_EQ(pa_filesize(r.get()), c.filesize);
    }
}

// A null record counts as having no lines and no file size, and prints nothing.
TEST(pa_records, null_is_accepted) {
    EXPECT_EQ(pa_size(nullptr), 0);
    EXPECT_EQ(pa_filesize(nullptr), 0);
    EXPECT_TRUE(printed_lines(nullptr).empty());
    kept_file t = kept_text("a\n");
    pa_ptr r = nth_paragraph(t, "a\n", 0);
    // Null equals nothing, not even another null, so two absent paragraphs are no match.
    EXPECT_FALSE(pa_equal(nullptr, nullptr));
    EXPECT_FALSE(pa_equal(r.get(), nullptr));
    EXPECT_FALSE(pa_equal(nullptr, r.get()));
    EXPECT_TRUE(pa_equal(r.get(), r.get()));
}

// The paragraph numbers count from 0 within their text, as nth_paragraph takes them.
struct equal_case {
    const char *name;
    std::string text_a;
    std::size_t para_a;
    std::string text_b;
    std::size_t para_b;
    bool equal;
};

void PrintTo(const equal_case &c, std::ostream *os) { print_case(c, os); }

class equality : public testing::TestWithParam<equal_case> {};

TEST_P(equality, compares_whole_paragraphs) {
    const equal_case &c = GetParam();
    kept_file ta = kept_text(c.text_a);
    kept_file tb = kept_text(c.text_b);
    pa_ptr a = nth_paragraph(ta, c.text_a, c.para_a);
    pa_ptr b = nth_paragraph(tb, c.text_b, c.para_b);
    // Without these checks a wrong paragraph number would give null, pa_equal would answer false,
    // and a case expecting false would pass for the wrong reason.
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(pa_equal(a.get(), b.get()), c.equal);
    // Asked both ways round, since the answer must not depend on which record comes first.
    EXPECT_EQ(pa_equal(b.get(), a.get()), c.equal);
}

const std::string long300 = std::string(300, 'x') + "\n";
// Differs from long300 in its 300th byte alone, the last before the newline, so a comparison that
// stops early would call the two equal.
const std::string long300y = std::string(299, 'x') + "y\n";

// The separator line belongs to the paragraph it closes, so "a\n" differs from "a\n\n". After that
// separator comes one more paragraph with no bytes, which equals the single paragraph of an empty
// text. NUL, "\r" and a missing final newline all count as differences.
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
    [](const auto &param_info) { return case_name(param_info.param.name); });

// How %p looks is up to the C library, so the expected address is printed with the same conversion
// instead of being written out.
std::string expected_info(const void *base, const char *rest) {
    char head[64];
    std::snprintf(head, sizeof head, "base: %p, ", base);
    return std::string(head) + rest;
}

// The fields need not make sense as a paragraph: negative and extreme values must be printed as
// they are.
TEST(pa_info_text, describes_the_record) {
    kept_file t = kept_text("a\n");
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
        pa_ptr r = pa_make(&t, c.filesize, c.start, c.stop, 0, 2);
        const char *info = pa_info(*r);
        // Stops the test here on null, as strlen below would read through the pointer.
        ASSERT_NE(info, nullptr);
        EXPECT_LE(std::strlen(info), 255u);
        EXPECT_EQ(info, expected_info(&t, c.text));
    }
}

TEST(pa_info_text, fits_with_the_widest_base) {
    // The highest address that is a multiple of 8, so its hexadecimal form is as long as can be.
    // There is no table at that address: the record may be made and described, but nothing may
    // read through its base.
    const auto *widest = reinterpret_cast<const kept_file *>(UINTPTR_MAX & ~std::uintptr_t{7});
    pa_ptr r = pa_make(widest, INT64_MIN, INT64_MIN, INT64_MIN, INT64_MIN, INT64_MIN);
    const char *info = pa_info(*r);
    // On a 64-bit machine with a 0x prefix the text comes to 114 characters: 26 for the base, 32
    // for the file size, 29 for the start and 27 for the stop with its newline.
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

// Each call has a capture of its own, so output from one formatter cannot mix with that of the
// next.
std::string formatted(line_formatter f, const line_text &line) {
    captured_out c;
    f(line);
    return c.take();
}

// Each line is drawn from memory, and read back from a table as a line too long for the print
// buffer is: both must give the same bytes.
TEST_P(formatters, draw_one_line) {
    const format_case &c = GetParam();
    const line_text held = entry_text(c.entry);
    const kept_file t = kept_text(c.entry);
    // Names the same bytes by their place: offset 0 of the table, with the in-memory text left
    // empty. The length comes from held, so both lines cover exactly the same bytes.
    const line_text read_back{{}, &t, 0, static_cast<std::int64_t>(held.text.size())};
    for (const line_text &line : {held, read_back}) {
        SCOPED_TRACE(line.table ? "read back" : "in memory");
        EXPECT_EQ(formatted(printleft, line), c.left);
        EXPECT_EQ(formatted(printright, line), c.right);
        EXPECT_EQ(formatted(printboth, line), c.both);
    }
}

const std::string x49(49, 'x'), x50(50, 'x'), x60(60, 'x');
// 51 columns, the same place where the second copy starts in the two-sided form for texts of up to
// 50 bytes.
const std::string right_pad = std::string(49, ' ') + "> ";

// The left form pads to 49 columns before "<", the two-sided form to 50 and then one space: "abc"
// gets 46 and 48 spaces. Longer text is not cut but pushes what follows to the right. Padding
// counts bytes, so "\r" and NUL take a column each, and a line without a newline is given one.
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
    [](const auto &param_info) { return case_name(param_info.param.name); });

// The paragraph's blank separator line is drawn as well, as 49 spaces and "<", while "c" from the
// next paragraph is not.
TEST(formatters_more, paragraph_through_a_formatter) {
    kept_file t = kept_text("ab\n\nc\n");
    pa_ptr r = nth_paragraph(t, "ab\n\nc\n", 0);
    captured_out c;
    pa_print(r.get(), printleft);
    EXPECT_EQ(c.take(), "ab" + std::string(47, ' ') + "<\n" + std::string(49, ' ') + "<\n");
}

// Lines ending just before, on and after the print buffer's end, and lines longer than it, which
// are read back as they are drawn; the last line may lack its newline.
TEST(print_lines, hands_over_every_line_whatever_its_length) {
    std::vector<std::string> lines{"\n"};
    // The lengths leave out the newline, so chunk - 1 fills a chunk exactly and chunk needs one
    // byte more. The short line of 5 in between moves the ones after it to other offsets.
    for (std::size_t chunk : {compare_chunk, print_chunk / 2, print_chunk})
        for (std::size_t n : {chunk - 2, chunk - 1, chunk, chunk + 1, std::size_t{5}, chunk - 3})
            lines.push_back(std::string(n, 'l') + "\n");
    lines.push_back(std::string(12 * print_chunk, 'l') + "\n");
    lines.emplace_back(std::string(print_chunk + 7, 'e'));
    std::string text;
    for (const std::string &line : lines)
        text += line;
    const kept_file t = kept_text(text);
    // The collector receives lines without their newline, so it is taken off the expected ones
    // too. The first line becomes empty, and the last, which has none, stays as it is.
    for (std::string &line : lines)
        if (!line.empty() && line.back() == '\n')
            line.pop_back();
    handed.clear();
    print_lines(t, 0, t.kept, {collect});
    // Compared as a plain truth value, so a failure does not print lines many times the buffer's
    // length.
    EXPECT_TRUE(handed == lines);
    handed.clear();
    // A range whose two ends are the same offset hands over nothing, even in the middle of the
    // text.
    print_lines(t, 2, 2, {collect});
    EXPECT_TRUE(handed.empty());
}

// Lines of the given lengths, each with its "\n", their letters told apart by line and place, so
// that a byte copied to the wrong place shows.
std::string lines_of_lengths(const std::vector<std::size_t> &lengths) {
    // Line i starts 7 letters further on than line i - 1, wrapping after "z": lengths {2, 3} give
    // "ab\nhij\n".
    std::string text;
    for (std::size_t i = 0; i < lengths.size(); ++i) {
        for (std::size_t j = 0; j < lengths[i]; ++j)
            text += static_cast<char>('a' + (i * 7 + j) % 26);
        text += '\n';
    }
    return text;
}

std::vector<std::size_t> lengths_from(std::size_t first, std::size_t last) {
    std::vector<std::size_t> lengths;
    // Both ends are included, and the count goes down when first is the larger: 2 to 0 gives 2, 1,
    // 0. The function returns on reaching last before it steps again, so counting down to 0 does
    // not wrap.
    for (std::size_t n = first;; n = first < last ? n + 1 : n - 1) {
        lengths.push_back(n);
        if (n == last)
            return lengths;
    }
}

std::vector<std::size_t> repeated(std::vector<std::size_t> lengths, std::size_t times) {
    std::vector<std::size_t> all;
    for (std::size_t t = 0; t < times; ++t)
        all.insert(all.end(), lengths.begin(), lengths.end());
    return all;
}

struct run_case {
    const char *name;
    std::string text;
};

void PrintTo(const run_case &c, std::ostream *os) { print_case(c, os); }

// Texts whose newlines fall at every offset of a block of 64 bytes, whose lines run across
// blocks, fill blocks with newlines, are more than are found at once and make more output than is
// taken at once, are longer than that output and than the print buffer, and end without a "\n".
const run_case run_cases[] = {
    {"every_length_up", lines_of_lengths(lengths_from(0, 200))},
    {"every_length_down", lines_of_lengths(lengths_from(200, 0))},
    {"block_edges",
     lines_of_lengths(repeated({63, 64, 65, 127, 128, 129, 255, 256, 257, 0, 1}, 5))},
    {"only_newlines", std::string(300, '\n')},
    {"many_short_lines", lines_of_lengths(repeated(lengths_from(0, 12), 500))},
    {"longer_than_the_output_at_once", lines_of_lengths({16383, 3, 20000, 5, 70000, 0})},
    {"longer_than_the_print_buffer", lines_of_lengths({print_chunk + 5, 2, print_chunk - 1, 40})},
    {"no_final_newline", lines_of_lengths(lengths_from(0, 80)) + "the last line"},
    {"long_last_line_without_newline",
     lines_of_lengths(lengths_from(30, 0)) + std::string(150, 'z')},
    {"one_byte", "q"},
};

class column_runs : public testing::TestWithParam<run_case> {};

// What each form prints of text, worked out here.
struct form_case {
    // Pairs a formatter with the model that gives its whole output for a text of many lines.
    line_formatter formatter;
    std::string (*expected)(std::string_view text);
};
const form_case forms[] = {
    {printleft, expected::lefts}, {printright, expected::rights}, {printboth, expected::boths}};

// Whole texts through print_lines, which finds their lines and hands runs of them to the
// formatters, after a first line that moves them against the blocks of 64 bytes; and through a
// formatter of one line at a time, which must be handed the same lines.
TEST_P(column_runs, print_every_line_as_the_one_line_forms) {
    // The first line takes shift + 1 bytes, so the case's own text starts at offset 1, 2, 32 or
    // 64.
    for (const std::size_t shift : {0u, 1u, 31u, 63u}) {
        const std::string text = std::string(shift, '>') + "\n" + GetParam().text;
        SCOPED_TRACE("after a line of " + std::to_string(shift));
        const kept_file t = kept_text(text);
        for (const form_case &f : forms) {
            captured_out c;
            print_lines(t, 0, t.kept, f.formatter);
            expect_bytes(c.take(), f.expected(text), "stdout");
        }
        handed.clear();
        print_lines(t, 0, t.kept, {collect});
        std::vector<std::string> lines;
        // Splits the text by hand. With no newline left, find gives npos, which is cut down to the
        // size, and the second min keeps the removal within what remains. "a\n\nb" gives "a", ""
        // and "b"; a final newline adds no empty line after it.
        for (std::string_view rest = text; !rest.empty();) {
            const std::size_t end = std::min(rest.find('\n'), rest.size());
            lines.emplace_back(rest.substr(0, end));
            rest.remove_prefix(std::min(end + 1, rest.size()));
        }
        EXPECT_TRUE(handed == lines);
    }
}

// The whole lines of each text as a run, in a buffer of their size and what follows them there
// (nothing, the last line without its "\n", or more than the copies of a line may read past it),
// so that a read past what the run may read is one past the buffer, which the sanitizers report.
// While the output stays in the buffer, the bytes past what it holds are left as they were: the
// copies that run past a line stay within the room taken.
TEST_P(column_runs, draw_a_run_within_its_bytes_and_room) {
    const std::string &text = GetParam().text;
    // Counts the bytes up to and including the last newline. It is 0 for a text without one, so
    // the formatters are then given a run of no lines.
    const std::size_t whole = text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1;
    std::vector<std::uint32_t> ends;
    for (std::size_t i = 0; i < whole; ++i)
        if (text[i] == '\n')
            ends.push_back(static_cast<std::uint32_t>(i));
    for (const std::string &after : {std::string(), text.substr(whole), std::string(200, 'p')}) {
        SCOPED_TRACE("followed by " + std::to_string(after.size()) + " bytes");
        const std::string held = text.substr(0, whole) + after;
        // An array of exactly the right size, because a std::string keeps a readable NUL after its
        // text and a read one byte too far would go unnoticed. At least one byte is allocated when
        // there is nothing to hold.
        const auto bytes = std::make_unique<char[]>(std::max<std::size_t>(held.size(), 1));
        std::memcpy(bytes.get(), held.data(), held.size());
        // The run lists the newline offsets of its whole lines, but its size also takes in the
        // bytes after them, which may be read though not printed.
        const line_run run{bytes.get(), ends.data(), ends.size(), held.size()};
        for (std::size_t f = 0; f < std::size(forms); ++f) {
            captured_out c;
            // Comes after the capture has emptied the output, so that whatever is no longer '#'
            // was written by this run.
            std::memset(out.buf, '#', sizeof out.buf);
            forms[f].formatter.run(run);
            // An empty capture means nothing has left the buffer yet, so out.used marks the end of
            // all that was drawn. After a write the buffer is used again from its start, and bytes
            // past out.used may be older output.
            if (c.caught.written().empty()) {
                const std::string_view past(out.buf + out.used, sizeof out.buf - out.used);
                EXPECT_EQ(past.find_first_not_of('#'), std::string_view::npos)
                    << "written past the output, form " << f;
            }
            // The bytes after the last newline must not appear, so the model is given the whole
            // lines alone.
            expect_bytes(c.take(), forms[f].expected(text.substr(0, whole)), "stdout");
        }
    }
}

INSTANTIATE_TEST_SUITE_P(table, column_runs, testing::ValuesIn(run_cases),
                         [](const auto &param_info) { return case_name(param_info.param.name); });

// Chunk sizes chosen to land writes on, just before and just after the output buffer's end.
const std::size_t chunk_sizes[] = {1,
                                   7,
                                   output_buffer / 64,
                                   output_buffer - 1,
                                   output_buffer,
                                   output_buffer + 1,
                                   100,
                                   2 * output_buffer,
                                   3};
// More than two buffers.
constexpr std::size_t buffers_of_bytes = 2 * output_buffer + output_buffer / 3;

void put_in_chunks(sink &s, std::string_view data) {
    std::size_t at = 0;
    for (std::size_t i = 0; at < data.size(); ++i) {
        // Goes round the list of sizes and cuts the last chunk to what is left. The first four add
        // up to one buffer plus output_buffer / 64 + 7 bytes, so the fourth put already runs over
        // the buffer's end.
        std::size_t n = std::min(chunk_sizes[i % std::size(chunk_sizes)], data.size() - at);
        put(s, data.substr(at, n));
        at += n;
    }
}

TEST(sink_output, keeps_every_byte_across_the_buffer_end_to_a_file_in_memory) {
    auto s = sink_to(-1);
    // The sink starts with no descriptor, and the capture supplies one. Declared after the sink,
    // it is undone first, while the sink's fd still exists.
    const captured caught(s->fd);
    const std::string data = bytes_pattern(buffers_of_bytes);
    put_in_chunks(*s, data);
    EXPECT_TRUE(flush(*s));
    const std::string got = caught.written();
    // The length is checked apart from the bytes, so a failure tells lost or doubled output from
    // misplaced output.
    EXPECT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data);
}

TEST(sink_output, keeps_every_byte_across_the_buffer_end_to_a_file) {
    temp_file f;
    ASSERT_GE(f.fd, 0);
    auto s = sink_to(f.fd);
    const std::string data = bytes_pattern(buffers_of_bytes);
    put_in_chunks(*s, data);
    EXPECT_TRUE(flush(*s));
    const std::string got = f.read_back();
    EXPECT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data);
}

// The first text is short enough to be still in the buffer at the reset; once written out, it
// could not be taken back.
TEST(sink_output, reset_drops_what_is_held) {
    auto s = sink_to(-1);
    const captured caught(s->fd);
    put(*s, "dropped");
    reset(*s);
    put(*s, "kept");
    EXPECT_TRUE(flush(*s));
    EXPECT_EQ(caught.written(), "kept");
}

TEST(sink_output, write_error_is_reported_by_flush) {
    // Linux lets /dev/full be opened for writing but fails each write with ENOSPC, which gives a
    // full disk on demand.
    owned_fd full(::open("/dev/full", O_WRONLY));
    ASSERT_GE(full.fd, 0);
    auto s = sink_to(full.fd);
    put(*s, "abc");
    EXPECT_FALSE(flush(*s));
    EXPECT_TRUE(s->failed);
    put(*s, "more");
    EXPECT_FALSE(flush(*s)) << "a failure stays until reset";
}

// Here the output is large, and the test does not look at put for the error: flush has to remember
// a failure met earlier.
TEST(sink_output, write_error_inside_put_is_reported_by_a_later_flush) {
    owned_fd full(::open("/dev/full", O_WRONLY));
    ASSERT_GE(full.fd, 0);
    auto s = sink_to(full.fd);
    put(*s, std::string(200000, 'a'));
    EXPECT_FALSE(flush(*s));
}

TEST(sink_output, reset_clears_the_failure) {
    owned_fd full(::open("/dev/full", O_WRONLY));
    ASSERT_GE(full.fd, 0);
    temp_file f;
    ASSERT_GE(f.fd, 0);
    auto s = sink_to(full.fd);
    put(*s, "lost");
    EXPECT_FALSE(flush(*s));
    // The new descriptor is in place before the reset, and the file must then hold "ok" alone: the
    // reset clears the failure and also drops the text that could not be written.
    s->fd = f.fd;
    reset(*s);
    put(*s, "ok");
    EXPECT_TRUE(flush(*s));
    EXPECT_EQ(f.read_back(), "ok");
}

// Uses the program's own output object, so its descriptor is put back at the end. The check in
// between is an EXPECT, which does not leave the test before that happens.
TEST(sink_output, program_output_to_dev_full) {
    owned_fd full(::open("/dev/full", O_WRONLY));
    ASSERT_GE(full.fd, 0);
    const int saved = out.fd;
    reset(out);
    out.fd = full.fd;
    printleft(entry_text("abc\n"));
    EXPECT_FALSE(flush(out));
    // Empties the buffer and clears the failure before the real descriptor returns, or the drawn
    // line could come out there later.
    reset(out);
    out.fd = saved;
}

TEST(sink_output, waits_on_a_full_non_blocking_pipe) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    owned_fd reader(fds[0]), writer(fds[1]);
    // Set on the writing end alone, so the reader still blocks until there is data.
    ASSERT_EQ(::fcntl(writer.fd, F_SETFL, O_NONBLOCK), 0);
    // 1 MiB is far more than a Linux pipe holds by default (64 KiB), so writes meet EAGAIN and the
    // sink must wait and go on without losing or repeating bytes.
    const std::string data = bytes_pattern(1 << 20);
    std::string received;
    // Reads until read returns 0, which happens once the writing end is closed. No ASSERT may
    // stand between here and the join, since leaving the test with the thread unjoined would end
    // the process.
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
    // Marks the descriptor as closed, so that its owner does not close the same number again after
    // something else may have received it.
    writer.fd = -1;
    // The thread fills received without a lock, so the string may be read only after the join.
    drain.join();
    EXPECT_TRUE(received == data);
}

TEST(open_file, opens_a_readable_file) {
    temp_file f;
    ASSERT_GE(f.fd, 0);
    owned_fd h = openfile(f.path.c_str());
    EXPECT_GE(h.fd, 0);
}

// The message belongs on standard output, and the failure arrives as a thrown run_end that carries
// the status, so the test process goes on.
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
        // Stays -1 if nothing is thrown, so a call that wrongly succeeds fails the check on the
        // status.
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
