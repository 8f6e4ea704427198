// Unit tests of the reading pass: which paragraphs it finds and keeps, how every line is counted,
// reading the kept bytes back from memory, the file or the temporary copy, how long before the
// open a file's time lies, and comparing two first paragraphs as they stream.
#include "block_is.h"
#include "blockhash.h"
#include "change_check.h"
#include "compare.h"
#include "hot_loops.h"
#include "lookahead.h"
#include "newlines.h"
#include "pacing.h"
#ifdef DIFF_AVX2
#include "avx2.h"
#endif
#include "reading.h"

#include "fd_io.h"
#include "paragraphs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <limits>
#include <new>
#include <ostream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

using namespace std::string_literals;

namespace {

// What a run asks of a file: the first `paragraphs` of them, or with `match` the paragraphs up to
// the one whose bytes are `match`, and with `after` the one after that.
struct rule_case {
    std::int64_t paragraphs = 1;
    const std::string *match = nullptr; // outlives the case: a named string, not a temporary
    bool after = false;
};
rule_case first_of(std::int64_t n) { return {n, nullptr, false}; }
rule_case through(const std::string &match, bool after = false) { return {1, &match, after}; }

// The paragraph that is all of t: closed when it ends with a "\n" line, else running to the end.
pa_ptr whole_of(const kept_file &t, std::string_view text) {
    bool closed = text == "\n" || (text.size() >= 2 && text.substr(text.size() - 2) == "\n\n");
    return pa_make(&t, t.count, 0, closed ? t.count - 1 : t.count, 0, t.size);
}

// The paragraphs the pass should find and what it should keep, worked out from the model.
struct expectation {
    std::vector<std::size_t> found; // first, second, match, after: indices into the paragraphs
    std::size_t kept = 0;           // bytes
};
constexpr std::size_t none = SIZE_MAX;

expectation expected(const std::vector<std::string> &paragraphs, const rule_case &rule) {
    auto last = [&](std::size_t i) { return i < paragraphs.size() ? i : none; };
    auto bytes_through = [&](std::size_t i) {
        return joined(paragraphs, std::min(i, paragraphs.size() - 1)).size();
    };
    if (!rule.match) {
        std::size_t second = rule.paragraphs == 2 ? last(1) : none;
        return {{0, second, none, none},
                bytes_through(static_cast<std::size_t>(rule.paragraphs) - 1)};
    }
    auto it = std::find(paragraphs.begin(), paragraphs.end(), *rule.match);
    if (it == paragraphs.end())
        return {{0, none, none, none}, bytes_through(paragraphs.size())};
    auto k = static_cast<std::size_t>(it - paragraphs.begin());
    if (k == 0 || !rule.after)
        return {{0, none, k, none}, bytes_through(k)};
    return {{0, none, k, last(k + 1)}, bytes_through(k + 1)};
}

struct temp_file {
    std::string path = testing::TempDir() + "reading_test_XXXXXX";
    int fd = ::mkstemp(path.data());
    explicit temp_file(std::string_view data) { write_all(fd, data); }
    ~temp_file() {
        ::close(fd);
        ::unlink(path.c_str());
    }
};

// Keeps the first n paragraphs; n is 1 or 2.
keep_rule keep_first(std::int64_t n) { return {.paragraphs = n}; }
// Keeps the paragraphs up to the first one equal to match (every paragraph when none is), and
// with `after` the one after it.
keep_rule keep_through(const pa *match, bool after) { return {.match = match, .after = after}; }

// Reads all that t's file yields, alone, as a run reads a file given twice, and keeps its bytes up
// to the end of the last paragraph `rule` names; `found` gets the paragraphs. Returns false on a
// read error anywhere in the file (a directory among them).
bool read_alone(kept_file &t, const keep_rule &rule, found_paragraphs &found) {
    file_pass f{t, rule};
    begin_pass(f);
    read_both(f, nullptr);
    if (f.error == 0)
        confirm_pass(t);
    found = std::move(f.found);
    return f.error == 0;
}

// Reads text through a regular file or a pipe fed by another thread, into t.
bool read_through(bool pipe, std::string_view text, kept_file &t, const keep_rule &rule,
                  found_paragraphs &found) {
    if (!pipe) {
        temp_file f(text);
        open_kept(t, "file", owned_fd(::open(f.path.c_str(), O_RDONLY | O_CLOEXEC)));
        return read_alone(t, rule, found);
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return false;
    open_kept(t, "pipe", owned_fd(fds[0]));
    std::thread writer([&] {
        write_all(fds[1], text);
        ::close(fds[1]);
    });
    bool ok = read_alone(t, rule, found);
    writer.join();
    return ok;
}

// The bytes begin..end of t, read back.
std::string read_back(const kept_file &t, std::int64_t begin, std::int64_t end) {
    std::string bytes(static_cast<std::size_t>(end - begin), '\0');
    std::string_view got = bytes_at(t, begin, bytes.size(), bytes.data());
    return std::string(got);
}

// Prose paragraphs of 1 to 9 lines, from a fixed seed, until about n bytes.
std::string filler(std::size_t n, unsigned seed) {
    std::string text;
    while (text.size() < n) {
        seed = seed * 1103515245 + 12345;
        for (unsigned lines = 1 + seed % 9; lines > 0; --lines)
            text += "filler line " + std::to_string(seed % 1000 + lines) + " of some length\n";
        text += "\n";
    }
    return text;
}

const std::string p1 = "Alpha one.\nAlpha two.\n\n";
const std::string p2 = "Beta.\n\n";
const std::string x = "Other.\n\n";
const std::string y = "Yet another.\n\n";
// A first paragraph longer than one read, and paragraphs that put a match past the first reads,
// both past the bytes held in memory.
// text with its empty lines left out: one paragraph.
std::string one_paragraph(const std::string &text) {
    std::string lines;
    for (std::size_t i = 0; i < text.size(); ++i)
        if (text[i] != '\n' || i == 0 || text[i - 1] != '\n')
            lines += text[i];
    return lines;
}

// A first paragraph longer than what memory holds.
const std::string huge_first =
    one_paragraph(filler(held_capacity * 3 / 2, 1)).substr(0, held_capacity + held_capacity / 4) +
    "tail\n\n";
const std::string &far() {
    static const std::string text = filler(held_capacity * 5 / 2, 2);
    return text;
}

struct keep_case {
    const char *name;
    std::string (*text)(); // made when the case runs: some texts are megabytes long
    rule_case rule;
};

void PrintTo(const keep_case &c, std::ostream *os) { *os << c.name; }

class keeping : public testing::TestWithParam<std::tuple<keep_case, bool>> {};

// Each paragraph found is checked against the model: its bytes read back, its lines, its size.
void expect_paragraph(const kept_file &t, const pa *r, const std::vector<std::string> &paragraphs,
                      std::size_t i, const char *which) {
    SCOPED_TRACE(which);
    if (i == none) {
        EXPECT_EQ(r, nullptr);
        return;
    }
    ASSERT_NE(r, nullptr);
    const std::string prefix = i == 0 ? std::string() : joined(paragraphs, i - 1);
    const bool last = i + 1 == paragraphs.size();
    EXPECT_EQ(r->base, &t);
    EXPECT_EQ(r->filesize, t.count);
    EXPECT_EQ(r->begin, static_cast<std::int64_t>(prefix.size()));
    EXPECT_EQ(r->start, lines_of(prefix));
    EXPECT_EQ(r->stop, last ? t.count : lines_of(prefix) + lines_of(paragraphs[i]) - 1);
    EXPECT_TRUE(read_back(t, r->begin, r->end) == paragraphs[i]);
}

TEST_P(keeping, finds_what_the_rule_names_and_counts_the_lines_it_keeps) {
    const auto &[c, pipe] = GetParam();
    const std::string text = c.text();
    const std::vector<std::string> paragraphs = paragraphs_of(text);
    kept_file file1 = kept_text(c.rule.match ? *c.rule.match : std::string());
    pa_ptr match = whole_of(file1, c.rule.match ? *c.rule.match : std::string());
    keep_rule rule =
        c.rule.match ? keep_through(match.get(), c.rule.after) : keep_first(c.rule.paragraphs);
    kept_file t;
    found_paragraphs found;
    ASSERT_TRUE(read_through(pipe, text, t, rule, found));
    const expectation want = expected(paragraphs, c.rule);
    EXPECT_EQ(t.size, static_cast<std::int64_t>(text.size()));
    // Lines past the last paragraph taken are read by nothing, and not counted.
    EXPECT_EQ(t.count, lines_of(text.substr(0, want.kept)));
    EXPECT_EQ(t.kept, static_cast<std::int64_t>(want.kept));
    expect_paragraph(t, found.first.get(), paragraphs, want.found[0], "first");
    expect_paragraph(t, found.second.get(), paragraphs, want.found[1], "second");
    expect_paragraph(t, found.match.get(), paragraphs, want.found[2], "match");
    expect_paragraph(t, found.after.get(), paragraphs, want.found[3], "after");
    // A pipe cannot be read again: what is kept past the memory goes to the temporary copy.
    EXPECT_EQ(t.spool.fd.fd >= 0, pipe && want.kept > held_capacity);
    EXPECT_TRUE(read_back(t, 0, t.kept) == text.substr(0, want.kept));
}

// Paragraphs that end `delta` bytes after each of the reader's and printer's buffer sizes, so
// that a read splits a "\n" line from the newline before it, or ends right after it.
template <int delta> std::string edges() {
    std::string text;
    for (std::size_t edge : {compare_chunk, 2 * compare_chunk, read_chunk, held_capacity}) {
        text += "e\n";
        const auto separator_at =
            static_cast<std::size_t>(static_cast<std::ptrdiff_t>(edge) + delta - 1);
        text += std::string(separator_at - text.size() - 1, 'z') + "\n\n";
    }
    return text + p1 + x;
}
// A last paragraph without its "\n" line, and the empty one after a file's last "\n" line.
const std::string open_end = "Beta.\n";
const std::string nothing;
// The same length as p1, differing in one byte: only a byte check tells them apart.
const std::string near_p1 = "Alpha one.\nAlpha twO.\n\n";
const std::string near_huge = huge_first.substr(0, huge_first.size() / 2) + "#" +
                              huge_first.substr(huge_first.size() / 2 + 1);

INSTANTIATE_TEST_SUITE_P(
    rules, keeping,
    testing::Combine(
        testing::Values(
            keep_case{"empty_file", [] { return std::string(""); }, first_of(1)},
            keep_case{"first_of_three", [] { return std::string(p1 + p2 + x); }, first_of(1)},
            keep_case{"two_of_three", [] { return std::string(p1 + p2 + x); }, first_of(2)},
            keep_case{"two_of_one", [] { return std::string("a\nb\n"); }, first_of(2)},
            keep_case{"first_then_empty_end", [] { return std::string(p1); }, first_of(2)},
            keep_case{"first_runs_to_end_without_newline", [] { return std::string("a\nb"); },
                      first_of(2)},
            keep_case{"separator_first", [] { return std::string("\nA\n\nB\n"); }, first_of(2)},
            keep_case{"separators_only", [] { return std::string("\n\n\n"); }, first_of(2)},
            keep_case{"rest_ends_without_newline", [] { return std::string(p1 + "c\nd"); },
                      first_of(1)},
            keep_case{"crlf_line_is_no_separator", [] { return std::string("a\r\n\r\nb\n"); },
                      first_of(2)},
            keep_case{"match_first", [] { return std::string(p1 + p2 + x); }, through(p1, true)},
            keep_case{"match_middle", [] { return std::string(x + p1 + p2 + y + x); }, through(p1)},
            keep_case{"match_middle_and_after", [] { return std::string(x + p1 + p2 + y + x); },
                      through(p1, true)},
            keep_case{"match_last", [] { return std::string(x + y + p1); }, through(p1, true)},
            keep_case{"match_then_open_end", [] { return std::string(x + p1 + "Beta.\n"); },
                      through(p1, true)},
            keep_case{"match_then_empty_end", [] { return std::string(x + p1); },
                      through(p1, true)},
            keep_case{"near_miss_before_match", [] { return std::string(x + near_p1 + p1 + y); },
                      through(p1, true)},
            keep_case{"no_match", [] { return std::string(x + y + x); }, through(p1, true)},
            keep_case{"unclosed_is_no_match",
                      [] { return std::string(x + "Alpha one.\nAlpha two.\n"); }, through(p1)},
            keep_case{"open_match_at_the_end", [] { return std::string(x + y + "Beta.\n"); },
                      through(open_end, true)},
            keep_case{"empty_match_is_the_empty_end", [] { return std::string(x + y); },
                      through(nothing, true)},
            keep_case{"huge_first_paragraph", [] { return std::string(huge_first + p2 + x); },
                      first_of(1)},
            keep_case{"huge_first_two", [] { return std::string(huge_first + p2 + far()); },
                      first_of(2)},
            keep_case{"match_far_in", [] { return std::string(far() + p1 + p2 + far()); },
                      through(p1, true)},
            keep_case{"huge_match_far_in_after_a_near_miss",
                      [] { return std::string(far() + near_huge + huge_first + x + far()); },
                      through(huge_first, true)},
            keep_case{"no_match_far", [] { return std::string(far() + far()); }, through(p1)},
            keep_case{"paragraphs_end_before_buffer_edges", edges<-1>, through(p1, true)},
            keep_case{"paragraphs_end_on_buffer_edges", edges<0>, through(p1, true)},
            keep_case{"paragraphs_end_after_buffer_edges", edges<1>, through(p1, true)},
            keep_case{"separator_after_buffer_edges", edges<2>, first_of(2)},
            // A line of one byte at the last byte of a 64-byte block, after a newline: the
            // newline that ends it, the next block's first byte, closes no paragraph.
            keep_case{"one_byte_line_in_a_block_s_last_byte",
                      [] { return std::string(62, 'a') + "\nx\n" + "tail\n\nsecond\n"; },
                      first_of(2)},
            keep_case{"nul_bytes", [] { return std::string("a\0b\n\n\0\n"s + x); }, first_of(2)}),
        testing::Bool()),
    [](const auto &param_info) {
        return std::string(std::get<0>(param_info.param).name) +
               (std::get<1>(param_info.param) ? "_pipe" : "_file");
    });

// The newline counts, the one the program chooses, the portable one and, where the processor has
// it, the AVX2 one, each against std::count on one table of inputs: sizes around the 16 and 32
// bytes a vector counts at a time and around the 255 vectors after which its byte lanes are
// summed, and lines whose newlines all fall in one lane, more than 255 times.
struct newline_case {
    std::string name;
    std::string text;
};

void PrintTo(const newline_case &c, std::ostream *os) { *os << c.name; }

// `count` lines of `width` bytes, their "\n" included.
std::string lines_of_width(std::size_t width, std::size_t count) {
    std::string line(width - 1, 'w');
    line += '\n';
    std::string text;
    for (std::size_t i = 0; i < count; ++i)
        text += line;
    return text;
}

std::vector<newline_case> newline_cases() {
    std::vector<newline_case> cases = {
        {"empty", ""},
        {"prose_6656_bytes", filler(6656, 3).substr(0, 6656)},
        {"lines_of_16_times_300", lines_of_width(16, 300)},
        {"lines_of_32_times_300", lines_of_width(32, 300)},
    };
    for (std::size_t n :
         {std::size_t{1}, std::size_t{15}, std::size_t{16}, std::size_t{17}, std::size_t{31},
          std::size_t{32}, std::size_t{33}, std::size_t{63}, std::size_t{64}, std::size_t{65},
          255 * std::size_t{16} - 1, 255 * std::size_t{16}, 255 * std::size_t{16} + 1,
          255 * std::size_t{32} - 1, 255 * std::size_t{32}, 255 * std::size_t{32} + 1,
          std::size_t{100000}}) {
        std::string sparse(n, 'x');
        for (std::size_t i = 0; i < n; i += 7)
            sparse[i] = '\n';
        cases.push_back({"every_seventh_of_" + std::to_string(n), sparse});
        cases.push_back({"all_newlines_" + std::to_string(n), std::string(n, '\n')});
    }
    return cases;
}

class newline_counts : public testing::TestWithParam<newline_case> {};

TEST_P(newline_counts, agree_with_std_count) {
    using counter = std::int64_t (*)(const char *, std::size_t);
    std::vector<std::pair<const char *, counter>> counters = {
        {"chosen", fastest->count_newlines}, {"portable", count_newlines_portable}};
#ifdef DIFF_AVX2
    if (avx2::supported)
        counters.emplace_back("avx2", avx2::count_newlines);
#endif
    const std::string &text = GetParam().text;
    const auto want = static_cast<std::int64_t>(std::count(text.begin(), text.end(), '\n'));
    // Newlines on both sides of the range, which starts at every offset within a vector: a count
    // that strays outside it finds them.
    for (std::size_t start = 0; start < 32; start += 5) {
        const std::string framed = std::string(64 + start, '\n') + text + std::string(64, '\n');
        for (const auto &[name, count] : counters) {
            SCOPED_TRACE(std::string(name) + ", start " + std::to_string(start));
            EXPECT_EQ(count(framed.data() + 64 + start, text.size()), want);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(reading, newline_counts, testing::ValuesIn(newline_cases()),
                         [](const testing::TestParamInfo<newline_case> &param_info) {
                             return param_info.param.name;
                         });

// Where the first empty line begins, found by each search there is against a byte at a time:
// an empty line at each edge of the 64 bytes a search looks at at once, one whose two newlines
// lie on either side of an edge, one at the very start (which begins a line or not), newlines
// that never follow each other, and none at all.
struct separator_case {
    std::string name;
    std::string text;
};

void PrintTo(const separator_case &c, std::ostream *os) { *os << c.name; }

std::vector<separator_case> separator_cases() {
    std::vector<separator_case> cases = {
        {"empty", ""},
        {"lone_newline", "\n"},
        {"starts_empty", "\nabc\n"},
        {"lines_without_an_empty_one", lines_of_width(2, 200)},
        {"no_newline", std::string(300, 'x')},
        {"all_newlines", std::string(130, '\n')},
    };
    for (std::size_t at :
         {std::size_t{1}, std::size_t{31}, std::size_t{32}, std::size_t{62}, std::size_t{63},
          std::size_t{64}, std::size_t{65}, std::size_t{127}, std::size_t{128}, std::size_t{200}}) {
        // A line ends right before `at`, and `at` holds the empty line's newline.
        std::string text = lines_of_width(3, 100).substr(0, 300);
        std::replace(text.begin(), text.end(), '\n', 'y');
        text[at - 1] = '\n';
        text[at] = '\n';
        cases.push_back({"empty_line_at_" + std::to_string(at), text});
    }
    return cases;
}

class separators : public testing::TestWithParam<separator_case> {};

TEST_P(separators, are_found_where_a_byte_at_a_time_finds_them) {
    using finder = std::size_t (*)(const char *, std::size_t, bool);
    std::vector<std::pair<const char *, finder>> finders = {{"chosen", fastest->find_separator},
                                                            {"portable", find_separator_portable}};
#ifdef DIFF_AVX2
    if (avx2::supported)
        finders.emplace_back("avx2", avx2::find_separator);
#endif
    const std::string &text = GetParam().text;
    for (const bool line_start : {false, true}) {
        std::size_t want = text.size();
        bool starts = line_start;
        for (std::size_t i = 0; i < text.size() && want == text.size(); ++i) {
            if (starts && text[i] == '\n')
                want = i;
            starts = text[i] == '\n';
        }
        // Newlines on both sides of the range: a search that strays outside it finds them.
        const std::string framed = std::string(64, '\n') + text + std::string(64, '\n');
        for (const auto &[name, find] : finders) {
            SCOPED_TRACE(std::string(name) + (line_start ? ", at a line's start" : ""));
            EXPECT_EQ(find(framed.data() + 64, text.size(), line_start), want);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(reading, separators, testing::ValuesIn(separator_cases()),
                         [](const testing::TestParamInfo<separator_case> &param_info) {
                             return param_info.param.name;
                         });

// A block of check_block bytes that tells its index.
std::string numbered_block(std::size_t i) {
    std::string b(check_block, static_cast<char>('a' + i % 26));
    const std::string number = std::to_string(i);
    b.replace(0, number.size(), number);
    return b;
}

// The hashes of the blocks of group g, as a read back of them gives them; with `changed`, one of
// them holds another byte.
std::vector<std::uint64_t> group_hashes(const block_hasher &h, std::size_t g, bool changed) {
    std::vector<std::uint64_t> hashes;
    for (std::size_t k = 0; k < h.group_blocks(); ++k) {
        std::string b = numbered_block(g * h.group_blocks() + k);
        if (changed && k == h.group_blocks() / 2)
            b.back() = '!';
        hashes.push_back(h.hash_of(b));
    }
    return hashes;
}

// Past hash_limit blocks each stored hash covers a group of them, so that what is held stays
// bounded; a block's own hash is known again once its group, read back whole, is found as it was
// hashed. Every block, in a group or not, is still told from a changed copy of it.
TEST(block_hashes, tell_each_block_in_bounded_memory) {
    const std::size_t blocks = 4 * hash_limit + 3;
    if (blocks * check_block > std::size_t{1} << 30)
        GTEST_SKIP() << "hashing " << blocks << " blocks of " << check_block << " bytes";
    std::uint64_t seed = 0;
    ASSERT_TRUE(draw_seed(seed));
    block_hasher h(seed);
    for (std::size_t i = 0; i < blocks; ++i) {
        const std::string b = numbered_block(i);
        h.add(b.data(), b.size());
    }
    const std::string open = "the open block";
    h.add(open.data(), open.size());
    EXPECT_GT(h.group_blocks(), 1U);
    EXPECT_LE(h.stored(), hash_limit + 2 * h.group_blocks());
    for (std::size_t i = 0; i < blocks; ++i) {
        if (!h.knows(i)) {
            const std::size_t g = i / h.group_blocks();
            EXPECT_FALSE(h.trust(g, group_hashes(h, g, true))) << "group " << g;
            EXPECT_FALSE(h.knows(i)) << "a changed group was trusted";
            EXPECT_TRUE(h.trust(g, group_hashes(h, g, false))) << "group " << g;
        }
        ASSERT_TRUE(h.knows(i)) << "block " << i;
        std::string changed = numbered_block(i);
        changed[check_block / 2] = '!';
        EXPECT_TRUE(block_is(h, i, numbered_block(i))) << "block " << i;
        EXPECT_FALSE(block_is(h, i, changed)) << "block " << i;
        EXPECT_FALSE(block_is(h, i, numbered_block(i + 1))) << "block " << i;
    }
    EXPECT_LE(h.stored(), hash_limit + 2 * h.group_blocks());
    EXPECT_TRUE(block_is(h, blocks, open));
    EXPECT_FALSE(block_is(h, blocks, "the open bloc!"));
}

// Hashes cut back to an end cover exactly the bytes before it where that end was marked or ends a
// block, and otherwise the whole block it falls in (still told from a changed copy); the bytes
// past that no longer count. Bytes are appended in pieces that end at each mark.
TEST(block_hashes, cut_back_to_a_marked_end) {
    struct cut_case {
        const char *name;
        std::size_t end;                // where the hashes are cut back to
        std::vector<std::size_t> marks; // ends marked as the bytes were appended
        std::size_t covered;            // the bytes the hashes cover then
    };
    const std::size_t block = check_block, total = 3 * block + block / 2;
    const cut_case cases[] = {
        {"marked_within_a_closed_block", block + 5, {5, block + 5, 2 * block + 1}, block + 5},
        {"marked_within_the_open_block", 3 * block + 7, {3 * block + 7}, 3 * block + 7},
        {"where_a_block_ends", 2 * block, {}, 2 * block},
        {"unmarked_within_a_closed_block", block + 5, {block + 6}, 2 * block},
        {"unmarked_within_the_open_block", 3 * block + 7, {}, total},
        {"at_the_start", 0, {}, 0},
        {"at_the_end", total, {}, total},
    };
    std::string bytes(total, ' ');
    for (std::size_t i = 0; i < total; ++i)
        bytes[i] = static_cast<char>('a' + i % 23);
    for (const cut_case &c : cases) {
        SCOPED_TRACE(c.name);
        block_hasher h(12345);
        std::size_t added = 0;
        for (std::size_t m : c.marks) {
            h.add(bytes.data() + added, m - added);
            added = m;
            h.mark();
        }
        h.add(bytes.data() + added, total - added);
        h.cut(static_cast<std::int64_t>(c.end));
        ASSERT_EQ(h.size(), static_cast<std::int64_t>(c.covered));
        for (std::size_t i = 0; i * block < c.covered; ++i) {
            const std::string b = bytes.substr(i * block, std::min(block, c.covered - i * block));
            std::string changed = b;
            changed.back() = '!';
            ASSERT_TRUE(h.knows(i)) << "block " << i;
            EXPECT_TRUE(block_is(h, i, b)) << "block " << i;
            EXPECT_FALSE(block_is(h, i, changed)) << "block " << i;
        }
    }
}

// How long before the open a file's time lies, which tells whether it is recent: exact to the
// nanosecond across a second and before 1970, 0 for any time at or after the open, and the largest
// int64 for times farther back than it holds, at every edge of the seconds' range, where no step
// of the difference may overflow.
struct time_case {
    const char *name;
    timespec at, now;
    std::int64_t before;
};

void PrintTo(const time_case &c, std::ostream *os) { *os << c.name; }

class times_before : public testing::TestWithParam<time_case> {};

TEST_P(times_before, are_exact_or_past_counting) {
    const time_case &c = GetParam();
    EXPECT_EQ(time_before(c.at, c.now), c.before);
}

constexpr std::time_t day = 1'700'000'000;
constexpr std::time_t latest = std::numeric_limits<std::time_t>::max();
constexpr std::time_t earliest = std::numeric_limits<std::time_t>::min();
constexpr std::int64_t past_counting = std::numeric_limits<std::int64_t>::max();

INSTANTIATE_TEST_SUITE_P(
    change_check, times_before,
    testing::Values(
        time_case{"the_same_time", {day, 5}, {day, 5}, 0},
        time_case{"nanoseconds_before", {day, 5}, {day, 7}, 2},
        time_case{"a_nanosecond_after", {day, 8}, {day, 7}, 0},
        time_case{
            "3ms_before_across_a_second", {day, 998'000'000}, {day + 1, 1'000'000}, 3'000'000},
        time_case{"a_second_and_a_half_before", {day, 0}, {day + 1, 500'000'000}, 1'500'000'000},
        time_case{"before_1970", {-2, 500'000'000}, {-1, 0}, 500'000'000},
        time_case{"an_hour_after", {day + 3600, 0}, {day, 0}, 0},
        time_case{"the_most_that_is_counted", {0, 0}, {9'223'372'036, 854'775'807}, past_counting},
        time_case{"a_nanosecond_less", {0, 1}, {9'223'372'036, 854'775'807}, past_counting - 1},
        time_case{"a_nanosecond_more", {0, 0}, {9'223'372'036, 854'775'808}, past_counting},
        time_case{"before_1677", {-9'300'000'000, 0}, {day, 0}, past_counting},
        time_case{"past_2262", {9'300'000'000, 0}, {day, 0}, 0},
        time_case{"now_past_2262", {day, 0}, {9'300'000'000, 0}, 7'600'000'000'000'000'000},
        time_case{"now_past_2262_from_before_1677",
                  {-9'300'000'000, 0},
                  {9'300'000'000, 0},
                  past_counting},
        time_case{"now_before_1677", {day, 0}, {-9'300'000'000, 0}, 0},
        time_case{
            "the_earliest_at_the_latest", {earliest, 0}, {latest, 999'999'999}, past_counting},
        time_case{"the_latest_at_the_earliest", {latest, 999'999'999}, {earliest, 0}, 0},
        time_case{
            "the_latest_a_nanosecond_before", {latest, 999'999'998}, {latest, 999'999'999}, 1},
        time_case{"the_earliest_a_second_before", {earliest, 0}, {earliest + 1, 0}, 1'000'000'000}),
    [](const testing::TestParamInfo<time_case> &param_info) {
        return std::string(param_info.param.name);
    });

// Bytes appended to two hashes at once, hashed once, leave each as appending them to each would:
// every block, the open one too, is told from a changed copy, and each goes on alone after.
TEST(block_hashes, bytes_alike_are_hashed_once_for_both) {
    const std::size_t total = 3 * check_block + check_block / 3;
    std::string bytes(total + 10, ' ');
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>('a' + i * 7 % 23);
    block_hasher a(99), b(99), alone(99);
    std::size_t at = 0;
    for (std::size_t piece : {std::size_t{1}, check_block - 1, check_block + 7, total}) {
        const std::size_t n = std::min(piece, total - at);
        block_hasher::add_to_both(a, b, bytes.data() + at, n);
        alone.add(bytes.data() + at, n);
        at += n;
    }
    a.add(bytes.data() + total, 5);
    b.add(bytes.data() + total, 10);
    alone.add(bytes.data() + total, 5);
    for (block_hasher *h : {&a, &b, &alone})
        for (std::size_t i = 0; i * check_block < static_cast<std::size_t>(h->size()); ++i) {
            const std::size_t n =
                std::min(check_block, static_cast<std::size_t>(h->size()) - i * check_block);
            const std::string block = bytes.substr(i * check_block, n);
            std::string changed = block;
            changed[n / 2] = '!';
            EXPECT_TRUE(block_is(*h, i, block)) << "block " << i;
            EXPECT_FALSE(block_is(*h, i, changed)) << "block " << i;
        }
}

TEST(read_back, stays_within_what_is_kept) {
    kept_file t = kept_text("a\nb\n");
    char buffer[8];
    EXPECT_EQ(bytes_at(t, 2, 2, buffer), "b\n");
    EXPECT_DEATH((void)bytes_at(t, 3, 2, buffer), "");
    EXPECT_DEATH((void)bytes_at(t, -1, 1, buffer), "");
}

TEST(read_back, a_directory_is_a_read_error) {
    kept_file t;
    found_paragraphs found;
    open_kept(t, "dir", owned_fd(::open(testing::TempDir().c_str(), O_RDONLY | O_CLOEXEC)));
    EXPECT_FALSE(read_alone(t, keep_first(1), found));
}

// Two first paragraphs fed to the comparison in turns of the given sizes, whichever side leads;
// bytes that run past the window are read back from what their file keeps: all of it, or, where
// the comparison alone reads it, only the bytes it asks to be kept, which it lets go once matched.
struct stream_case {
    const char *name;
    std::size_t size_a, size_b; // bytes of each paragraph
    std::ptrdiff_t differs;     // the first byte of b that differs from a's; -1: none
    std::size_t turn_a, turn_b; // bytes each side is fed at a time
    std::size_t lead;           // bytes a is fed before b begins
    bool equal;
};

void PrintTo(const stream_case &c, std::ostream *os) { *os << c.name; }

class streamed_compare : public testing::TestWithParam<stream_case> {};

// The most space that the copy's free segments keep for its next bytes.
constexpr auto reserve_room = static_cast<std::int64_t>(copy_reserve) * copy_segment;

// Keeps what a comparison says it used of each side, checking that each side's bytes come in
// order.
struct used_record {
    std::string bytes[2];
    bool in_order = true;
    static void keep(void *context, int side, std::int64_t at, std::string_view told) {
        auto &r = *static_cast<used_record *>(context);
        for (int s : {0, 1}) {
            if (side != s && side != compare_both)
                continue;
            r.in_order = r.in_order && at == static_cast<std::int64_t>(r.bytes[s].size());
            r.bytes[s] += told;
        }
    }
};

// Feeds a and b to a comparison as the case says and checks its verdict, the bytes it says its
// verdict rests on (those up to the first that differs, or the shorter paragraph and the longer
// one's next byte, or all of both), and that what runs ahead takes no more room than it must: the
// copy's file takes the space of its bytes, of its reserve and of two of its segments more, and is
// no longer than the most it held and two segments, however much passed through it.
void compare_fed(const stream_case &c, const std::string &a, const std::string &b) {
    first_compare cmp;
    const kept_file a_file = kept_text("", "a"), b_file = kept_text("", "b");
    compare_begin(cmp, a_file, b_file);
    used_record told;
    cmp.use = {used_record::keep, &told};
    std::size_t fed[2] = {0, 0};
    auto feed = [&](int side, std::size_t n) {
        const std::string &text = side == 0 ? a : b;
        n = std::min(n, text.size() - fed[side]);
        // Bytes go where the comparison offers to hold them, as the reading does.
        char *place = compare_place(cmp, side, n);
        const char *bytes = text.data() + fed[side];
        if (place != nullptr) {
            std::memcpy(place, bytes, n);
            bytes = place;
        }
        compare_feed(cmp, side, bytes, n);
        fed[side] += n;
        if (fed[side] == text.size() && cmp.length[side] < 0)
            compare_close(cmp, side);
    };
    auto copy_is_bounded = [&] {
        const lookahead &s = cmp.ahead;
        struct stat copy {};
        if (s.copy.fd.fd < 0)
            return true;
        if (::fstat(s.copy.fd.fd, &copy) != 0)
            return false;
        const std::int64_t slack = 2 * std::max<std::int64_t>(copy_segment, 4096);
        return copy.st_size <= s.copy_peak + 2 * copy_segment &&
               (!s.frees || copy.st_blocks * 512 <= s.copy_count + reserve_room + slack);
    };
    feed(0, c.lead);
    for (std::size_t turns = 0; fed[0] < a.size() || fed[1] < b.size(); ++turns) {
        feed(1, c.turn_b);
        feed(0, c.turn_a);
        if (turns % 64 == 0) {
            EXPECT_TRUE(copy_is_bounded());
        }
    }
    if (cmp.length[0] < 0)
        compare_close(cmp, 0);
    if (cmp.length[1] < 0)
        compare_close(cmp, 1);
    EXPECT_TRUE(cmp.decided);
    EXPECT_EQ(cmp.equal, c.equal);
    std::size_t used[2] = {a.size(), b.size()};
    if (c.differs >= 0)
        used[0] = used[1] = static_cast<std::size_t>(c.differs) + 1;
    else if (a.size() != b.size())
        used[a.size() > b.size() ? 0 : 1] = std::min(a.size(), b.size()) + 1;
    EXPECT_TRUE(told.in_order);
    EXPECT_TRUE(told.bytes[0] == a.substr(0, used[0])) << told.bytes[0].size() << " of a used";
    EXPECT_TRUE(told.bytes[1] == b.substr(0, used[1])) << told.bytes[1].size() << " of b used";
    // A decided comparison keeps nothing.
    EXPECT_EQ(lookahead_size(cmp.ahead), 0);
    struct stat copy {};
    EXPECT_TRUE(cmp.ahead.copy.fd.fd < 0 ||
                (::fstat(cmp.ahead.copy.fd.fd, &copy) == 0 && copy.st_size == 0));
}

TEST_P(streamed_compare, decides_as_a_whole_comparison_would) {
    const stream_case &c = GetParam();
    std::string a(c.size_a, 'x');
    for (std::size_t i = 0; i < a.size(); ++i)
        a[i] = static_cast<char>('a' + (i * 7 + i / 1000) % 26);
    std::string b = a.substr(0, std::min(c.size_a, c.size_b));
    b.resize(c.size_b, 'y');
    if (c.differs >= 0)
        b[static_cast<std::size_t>(c.differs)] = '#';
    compare_fed(c, a, b);
}

constexpr std::size_t window = compare_window;

INSTANTIATE_TEST_SUITE_P(
    reading, streamed_compare,
    testing::Values(stream_case{"empty", 0, 0, -1, 1, 1, 0, true},
                    stream_case{"one_empty", 0, 5, -1, 1, 1, 0, false},
                    stream_case{"equal_in_lockstep", window / 20, window / 20, -1, window / 512,
                                window / 512, 0, true},
                    stream_case{"equal_uneven_turns", window / 7 + 1, window / 7 + 1, -1, 7,
                                window / 32, 0, true},
                    stream_case{"equal_a_far_ahead", 3 * window, 3 * window, -1, window / 2048 + 1,
                                window / 2048 + 1, window + window / 170, true},
                    // a fills the window exactly, b takes a little of it, and a's next bytes
                    // fit where the ring wraps but not in the room b made: they must not be
                    // read in over the bytes still held.
                    stream_case{"equal_a_a_window_ahead_then_b_a_little", 3 * window, 3 * window,
                                -1, window / 256, window / 2048 + 1, window, true},
                    stream_case{"equal_b_far_ahead", 3 * window, 3 * window, -1, 1, window + 3, 0,
                                true},
                    stream_case{"differs_in_the_window", 5 * window, 5 * window, window / 5,
                                window / 8, window / 8, window / 2, false},
                    stream_case{"differs_past_the_window", 5 * window, 5 * window, 2 * window + 5,
                                window / 32, window / 32, 3 * window, false},
                    stream_case{"differs_in_the_last_byte", window + 9, window + 9, window + 8,
                                window / 512, window / 2048 + 1, 0, false},
                    stream_case{"b_longer", window / 30, window / 30 + 1, -1, window / 4096 + 1,
                                window / 2048 + 3, 0, false},
                    stream_case{"a_longer_far_ahead", 2 * window + 1, 2 * window, -1, 100, 100,
                                2 * window + 1, false}),
    [](const testing::TestParamInfo<stream_case> &param_info) {
        return std::string(param_info.param.name);
    });

// The store of what runs ahead, fed by one side and matched by the other, `step` bytes at a time
// each, the side ahead first `lead` bytes ahead; then the side behind matches the rest. Every byte
// matches; the copy's file is never longer than the most it held and two segments, and where its
// filesystem frees the space of what is matched, never takes more than what it holds, its reserve
// and two segments, however much passed through it. A lead that breathes, growing for some turns
// and then shrinking for as many, frees several segments in a row and takes them back in the other
// order, so that the runs of segments held and free interleave.
struct lookahead_case {
    const char *name;
    std::size_t total, lead, step;
    std::size_t pushes_per_match; // more than 1: the lead grows
    // More than 0: the lead grows for this many turns, pushes_per_match steps pushed for each one
    // matched, then shrinks for as many, as many steps matched for each one pushed, and so on.
    std::size_t breath = 0;
};

void PrintTo(const lookahead_case &c, std::ostream *os) { *os << c.name; }

class lookahead_store : public testing::TestWithParam<lookahead_case> {};

// The byte at i of the stream that the case feeds.
char byte_at(std::size_t i) { return static_cast<char>('a' + (i * 7 + i / 1000) % 26); }

TEST_P(lookahead_store, holds_only_what_runs_ahead_and_frees_what_is_matched) {
    const lookahead_case &c = GetParam();
    std::string stream(c.total, ' ');
    for (std::size_t i = 0; i < c.total; ++i)
        stream[i] = byte_at(i);
    lookahead s;
    const kept_file a_file = kept_text("", "a"), b_file = kept_text("", "b");
    lookahead_begin(s, a_file, b_file);
    std::size_t pushed = 0, matched = 0;
    auto push = [&](std::size_t n) {
        n = std::min(n, c.total - pushed);
        lookahead_push(s, 0, stream.data() + pushed, n);
        pushed += n;
    };
    auto match = [&](std::size_t n) {
        n = std::min(n, pushed - matched);
        char held = 0;
        ASSERT_EQ(lookahead_match(s, stream.data() + matched, n, held), n) << "at " << matched;
        matched += n;
    };
    // The lists of segments hold runs as long as they can be: no run follows on from the one
    // before it, so that a copy of consecutive segments takes one entry, however long.
    auto joined = [](const std::vector<lookahead::segments> &runs, std::size_t from) {
        for (std::size_t k = from + 1; k < runs.size(); ++k)
            if (runs[k - 1].first + runs[k - 1].count == runs[k].first)
                return false;
        return true;
    };
    auto bounded = [&] {
        ASSERT_EQ(lookahead_size(s), static_cast<std::int64_t>(pushed - matched));
        EXPECT_TRUE(joined(s.filled, s.filled_front)) << "filled segments not joined";
        EXPECT_TRUE(joined(s.spare, 0)) << "free segments not joined";
        struct stat copy {};
        if (s.copy.fd.fd < 0)
            return;
        ASSERT_EQ(::fstat(s.copy.fd.fd, &copy), 0);
        const std::int64_t slack = 2 * std::max<std::int64_t>(copy_segment, 4096);
        EXPECT_LE(copy.st_size, s.copy_peak + slack);
        if (s.frees) {
            EXPECT_LE(copy.st_blocks * 512, s.copy_count + reserve_room + slack);
        }
    };
    push(c.lead);
    // A match that fails stops the feeding, rather than let every later one fail too.
    for (std::size_t turn = 0; pushed < c.total && !HasFailure(); ++turn) {
        const bool breathing_in = c.breath > 0 && turn / c.breath % 2 == 1;
        for (std::size_t k = 0; k < (breathing_in ? 1 : c.pushes_per_match); ++k)
            push(c.step);
        for (std::size_t k = 0; k < (breathing_in ? c.pushes_per_match : 1); ++k)
            match(c.step);
        if (turn % 16 == 0)
            bounded();
    }
    // A steady lead keeps what runs past the window in the copy, and no more.
    if (c.pushes_per_match == 1) {
        EXPECT_EQ(s.copy_peak, std::max<std::int64_t>(
                                   static_cast<std::int64_t>(c.lead + c.step - compare_window), 0));
    }
    bounded();
    while (matched < pushed && !HasFailure())
        match(c.step);
    EXPECT_EQ(lookahead_size(s), 0);
    struct stat copy {};
    EXPECT_TRUE(s.copy.fd.fd < 0 || (::fstat(s.copy.fd.fd, &copy) == 0 && copy.st_size == 0));
}

INSTANTIATE_TEST_SUITE_P(
    reading, lookahead_store,
    testing::Values(lookahead_case{"steady_lead_of_five_windows", 60 * window, 5 * window,
                                   window / 8, 1},
                    lookahead_case{"steady_lead_in_odd_steps", 40 * window, 3 * window + 5,
                                   static_cast<std::size_t>(copy_segment) / 3 + 1, 1},
                    lookahead_case{"lead_growing_to_twenty_windows", 40 * window, 0, window / 4, 2},
                    lookahead_case{"within_the_window", 10 * window, window / 2, window / 16, 1},
                    lookahead_case{"lead_breathing_by_segments", 40 * window,
                                   window + 4 * static_cast<std::size_t>(copy_segment),
                                   static_cast<std::size_t>(copy_segment), 2, 6}),
    [](const testing::TestParamInfo<lookahead_case> &param_info) {
        return std::string(param_info.param.name);
    });

// What the copy of what runs ahead would hold after a push: nothing while the bytes fit in the
// ring, else what it holds and what the push moves there.
TEST(lookahead_outlook, counts_what_a_push_would_put_in_the_copy) {
    std::string bytes(compare_window + 3 * read_chunk, 'x');
    lookahead s;
    const kept_file a_file = kept_text("", "a"), b_file = kept_text("", "b");
    lookahead_begin(s, a_file, b_file);
    EXPECT_EQ(lookahead_outlook(s, compare_window).copied, 0) << "fits the empty ring";
    lookahead_push(s, 0, bytes.data(), compare_window - 1);
    EXPECT_EQ(lookahead_outlook(s, 1).copied, 0) << "fills the ring";
    EXPECT_EQ(lookahead_outlook(s, read_chunk).copied, static_cast<std::int64_t>(read_chunk) - 1);
    lookahead_push(s, 0, bytes.data(), 2 * read_chunk);
    EXPECT_EQ(s.copy_count, static_cast<std::int64_t>(2 * read_chunk) - 1);
    EXPECT_EQ(lookahead_outlook(s, read_chunk).copied,
              s.copy_count + static_cast<std::int64_t>(read_chunk));
}

// The pacing of two streams, as a run meets it: each step asks how long to wait with the copy at
// `copied` after `elapsed` ms of reading, and with `wait` the wait is made and brings data or not.
// No wait while the copy stays under its budget; after a wait in vain none until the copy has
// doubled or been under its budget; and waits in vain never take more than their allowance and
// their share of the run.
TEST(pacing, waits_for_the_stream_behind_as_the_rule_says) {
    enum class wait { not_made, brought, in_vain };
    struct step {
        const char *what;
        std::int64_t copied, elapsed;
        int patience;
        wait made;
    };
    const std::int64_t budget = copy_budget;
    const int ms = catch_up_patience_ms;
    // Elapsed times at which the share of the run allows one more wait in vain than the
    // allowance: the third needs the run to have lasted vain_wait_share times the patience.
    const std::int64_t third = vain_wait_share * ms;
    const step steps[] = {
        {"nothing copied", 0, 0, 0, wait::not_made},
        {"the copy under its budget", budget - 1, 0, 0, wait::not_made},
        {"the copy at its budget", budget, 0, ms, wait::brought},
        {"after a wait that brought data", budget, 1, ms, wait::in_vain},
        {"after a wait in vain", budget + 1, 2, 0, wait::not_made},
        {"the copy not yet doubled", 2 * budget - 1, 3, 0, wait::not_made},
        {"the copy doubled", 2 * budget, 4, ms, wait::in_vain},
        {"brought under its budget", budget - 1, 5, 0, wait::not_made},
        {"the allowance spent", budget, 6, 0, wait::not_made},
        {"the run long enough for one more", budget, third, ms, wait::in_vain},
        {"its share spent", 4 * budget, third + 1, 0, wait::not_made},
        {"a wait that brings data costs nothing", budget - 1, 2 * third, 0, wait::not_made},
        {"the share grown", budget, 2 * third, ms, wait::brought},
        {"and still there", budget, 2 * third, ms, wait::not_made},
    };
    pacing p;
    for (const step &s : steps) {
        SCOPED_TRACE(s.what);
        EXPECT_EQ(patience(p, s.copied, s.elapsed), s.patience);
        if (s.made != wait::not_made)
            waited(p, s.copied, s.made == wait::brought, s.patience);
    }
}

// The kernel copies into a buffer that starts on a page more than twice as fast as into one a few
// bytes past it, on some processors only: a benchmark elsewhere would not notice one that moved.
// The buffers taken as a run needs them are checked once taken: the held bytes and the check
// block by a file read again past its first MiB, the window by a comparison.
TEST(page_alignment, every_buffer_the_kernel_copies_into_or_out_of_starts_on_a_page) {
    std::string paragraph;
    while (paragraph.size() <= held_capacity + check_block)
        paragraph += "a line of one long paragraph\n";
    kept_file t;
    found_paragraphs found;
    ASSERT_TRUE(read_through(false, paragraph, t, keep_first(1), found));
    EXPECT_EQ(read_back(t, t.kept - 1, t.kept), "\n");
    first_compare cmp;
    const kept_file a_file = kept_text("", "a"), b_file = kept_text("", "b");
    compare_begin(cmp, a_file, b_file);
    const auto [read, rescan] = pass_buffers();
    const auto [print, holds, same_bytes, piece] = read_back_buffers();
    const std::pair<const char *, const char *> buffers[] = {
        {"held bytes", t.held.get()},
        {"check block", t.block.get()},
        {"comparison window", cmp.ahead.ring},
        {"read buffer", read},
        {"rescan buffer", rescan},
        {"comparison's read-back buffer", lookahead_buffer()},
        {"print buffer", print},
        {"compared bytes' buffer", holds},
        {"other compared bytes' buffer", same_bytes},
        {"long line's buffer", piece},
        {"standard output's buffer", out.buf},
        {"standard error's buffer", err.buf},
    };
    for (const auto &[name, start] : buffers) {
        EXPECT_NE(start, nullptr) << name;
        EXPECT_TRUE(on_page(start)) << name;
    }
}

} // namespace
