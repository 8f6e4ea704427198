// Unit tests of reading files into line tables: which lines are kept, how the rest is counted,
// and the memory budget.
#include "memory.h"
#include "reading.h"

#include "fd_io.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <new>
#include <ostream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace std::string_literals;

namespace {

// A file's paragraphs as bytes, worked out here on their own: each closed paragraph ends with its
// "\n" line; the last one runs to the end of the text and may be empty.
std::vector<std::string> paragraphs_of(std::string_view text) {
    std::vector<std::string> paragraphs(1);
    while (!text.empty()) {
        std::size_t nl = text.find('\n');
        std::size_t len = nl == std::string_view::npos ? text.size() : nl + 1;
        paragraphs.back().append(text.substr(0, len));
        if (len == 1 && text[0] == '\n')
            paragraphs.emplace_back();
        text.remove_prefix(len);
    }
    return paragraphs;
}

std::int64_t lines_of(std::string_view text) {
    auto n = static_cast<std::int64_t>(std::count(text.begin(), text.end(), '\n'));
    return n + (!text.empty() && text.back() != '\n' ? 1 : 0);
}

std::string joined(const std::vector<std::string> &paragraphs, std::size_t through) {
    std::string text;
    for (std::size_t i = 0; i <= through && i < paragraphs.size(); ++i)
        text += paragraphs[i];
    return text;
}

// What a rule keeps of text, worked out from its paragraphs.
std::string expected_kept(std::string_view text, const keep_rule &rule) {
    std::vector<std::string> paragraphs = paragraphs_of(text);
    std::size_t from = 0;
    if (rule.after_match) {
        auto it = std::find(paragraphs.begin(), paragraphs.end(), rule.match);
        if (it == paragraphs.end())
            return std::string(text);
        from = static_cast<std::size_t>(it - paragraphs.begin()) + 1;
    }
    if (rule.paragraphs > static_cast<std::int64_t>(paragraphs.size()))
        return std::string(text);
    return joined(paragraphs, from + static_cast<std::size_t>(rule.paragraphs) - 1);
}

std::string kept_text(const line_table &t) {
    std::string text;
    for (std::int64_t i = 0; i < t.kept; ++i)
        text += line_entry(t, i);
    return text;
}

struct temp_file {
    std::string path = testing::TempDir() + "reading_test_XXXXXX";
    int fd = ::mkstemp(path.data());
    explicit temp_file(std::string_view data) {
        write_all(fd, data);
        ::lseek(fd, 0, SEEK_SET);
    }
    ~temp_file() {
        ::close(fd);
        ::unlink(path.c_str());
    }
};

// Reads text through a regular file or a pipe fed by another thread.
bool read_through(bool pipe, std::string_view text, line_table &t, const keep_rule &rule) {
    if (!pipe) {
        temp_file f(text);
        return readlines(f.fd, t, rule);
    }
    int fds[2];
    if (::pipe(fds) != 0)
        return false;
    std::thread writer([&] {
        write_all(fds[1], text);
        ::close(fds[1]);
    });
    bool ok = readlines(fds[0], t, rule);
    ::close(fds[0]);
    writer.join();
    return ok;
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
// A first paragraph longer than one read, and paragraphs that put a match past the first reads.
const std::string huge_first = filler(1500000, 1).substr(0, 1300000) + "tail\n\n";
const std::string &far() {
    static const std::string text = filler(2500000, 2);
    return text;
}

struct keep_case {
    const char *name;
    std::string (*text)(); // made when the case runs: some texts are megabytes long
    keep_rule rule;
};

void PrintTo(const keep_case &c, std::ostream *os) { *os << c.name; }

class keeping : public testing::TestWithParam<std::tuple<keep_case, bool>> {};

TEST_P(keeping, keeps_what_the_rule_names_and_counts_every_line) {
    const auto &[c, pipe] = GetParam();
    line_table t;
    const std::string text = c.text();
    ASSERT_TRUE(read_through(pipe, text, t, c.rule));
    const std::string want = expected_kept(text, c.rule);
    EXPECT_EQ(t.text.size, static_cast<std::int64_t>(want.size()));
    EXPECT_TRUE(kept_text(t) == want);
    EXPECT_EQ(t.kept, lines_of(want));
    EXPECT_EQ(t.count, lines_of(text));
}

INSTANTIATE_TEST_SUITE_P(
    rules, keeping,
    testing::Combine(
        testing::Values(
            keep_case{"empty_file", [] { return std::string(""); }, keep_first(1)},
            keep_case{"all_of_three", [] { return std::string(p1 + p2 + x); }, keep_all()},
            keep_case{"first_of_three", [] { return std::string(p1 + p2 + x); }, keep_first(1)},
            keep_case{"two_of_three", [] { return std::string(p1 + p2 + x); }, keep_first(2)},
            keep_case{"first_then_empty_end", [] { return std::string(p1); }, keep_first(1)},
            keep_case{"first_runs_to_end", [] { return std::string("a\nb\n"); }, keep_first(1)},
            keep_case{"first_runs_to_end_without_newline", [] { return std::string("a\nb"); },
                      keep_first(2)},
            keep_case{"separator_first", [] { return std::string("\nA\n\nB\n"); }, keep_first(1)},
            keep_case{"rest_ends_without_newline", [] { return std::string(p1 + "c\nd"); },
                      keep_first(1)},
            keep_case{"rest_only_separators", [] { return std::string(p1 + "\n\n\n"); },
                      keep_first(1)},
            keep_case{"match_first", [] { return std::string(p1 + p2 + x); }, keep_through(p1)},
            keep_case{"match_middle", [] { return std::string(x + p1 + p2 + y + x); },
                      keep_through(p1)},
            keep_case{"match_last", [] { return std::string(x + y + p1); }, keep_through(p1)},
            keep_case{"match_then_open_end", [] { return std::string(x + p1 + "Beta.\n"); },
                      keep_through(p1)},
            keep_case{"no_match", [] { return std::string(x + y + x); }, keep_through(p1)},
            keep_case{"unclosed_is_no_match",
                      [] { return std::string(x + "Alpha one.\nAlpha two.\n"); }, keep_through(p1)},
            keep_case{"open_match_never_closes", [] { return std::string(x + y); },
                      keep_through("Beta.\n")},
            keep_case{"empty_match_never_closes", [] { return std::string(x + y); },
                      keep_through("")},
            keep_case{"huge_first_paragraph", [] { return std::string(huge_first + p2 + x); },
                      keep_first(1)},
            keep_case{"huge_first_two", [] { return std::string(huge_first + p2 + far()); },
                      keep_first(2)},
            keep_case{"match_far_in", [] { return std::string(far() + p1 + p2 + far()); },
                      keep_through(p1)},
            keep_case{"huge_match_far_in",
                      [] { return std::string(far() + huge_first + x + far()); },
                      keep_through(huge_first)},
            keep_case{"no_match_far", [] { return std::string(far() + far()); }, keep_through(p1)},
            keep_case{"nul_bytes", [] { return std::string("a\0b\n\n\0\n"s + x); }, keep_first(1)}),
        testing::Bool()),
    [](const auto &info) {
        return std::string(std::get<0>(info.param).name) +
               (std::get<1>(info.param) ? "_pipe" : "_file");
    });

TEST(count_newlines, counts_across_blocks_and_lanes) {
    for (std::size_t n :
         {0, 1, 15, 16, 17, 63, 64, 65, 255 * 16 - 1, 255 * 16, 255 * 16 + 1, 100000}) {
        for (char fill : {'\n', 'x'}) {
            std::string text(n, fill);
            for (std::size_t i = 0; i < n; i += 7)
                text[i] = '\n';
            SCOPED_TRACE(n);
            EXPECT_EQ(count_newlines(text.data(), text.size()),
                      static_cast<std::int64_t>(std::count(text.begin(), text.end(), '\n')));
        }
    }
}

TEST(line_entries, are_bounded_by_what_is_kept) {
    line_table t = make_table("a\nb\n");
    EXPECT_EQ(line_entry(t, 1), "b\n");
    EXPECT_DEATH((void)line_entry(t, 2), "");
    EXPECT_DEATH((void)line_entry(t, -1), "");
}

constexpr std::uint64_t gib = std::uint64_t{1} << 30;
constexpr std::uint64_t mib = std::uint64_t{1} << 20;

struct budget_case {
    const char *name;
    memory_sources sources;
    std::size_t budget;
};

void PrintTo(const budget_case &c, std::ostream *os) { *os << c.name; }

memory_sources with_meminfo(std::string meminfo) {
    memory_sources s;
    s.meminfo = std::move(meminfo);
    return s;
}

memory_sources with_cgroups(std::vector<cgroup_memory> cgroups) {
    memory_sources s = with_meminfo("MemTotal: 33554432 kB\nMemAvailable: 16777216 kB\n");
    s.cgroups = std::move(cgroups);
    return s;
}

memory_sources with_limits(std::uint64_t as, std::uint64_t data, std::uint64_t used) {
    memory_sources s = with_meminfo("MemAvailable: 16777216 kB\n");
    s.address_space_limit = as;
    s.data_limit = data;
    s.address_space_used = used;
    return s;
}

class budgets : public testing::TestWithParam<budget_case> {};

TEST_P(budgets, leaves_room_for_the_rest) {
    EXPECT_EQ(memory_budget(GetParam().sources), GetParam().budget);
}

INSTANTIATE_TEST_SUITE_P(
    sources, budgets,
    testing::Values(
        budget_case{"nothing_known", memory_sources{}, SIZE_MAX},
        budget_case{"available_memory",
                    with_meminfo("MemTotal:       24000000 kB\nMemFree: 1 kB\n"
                                 "MemAvailable:    4194304 kB\nBuffers: 5 kB\n"),
                    2 * gib},
        budget_case{"available_memory_first_line", with_meminfo("MemAvailable: 65536 kB\n"),
                    32 * mib},
        budget_case{"available_only_at_a_line_start",
                    with_meminfo("XMemAvailable: 1 kB\nMemAvailable: 65536 kB\n"), 32 * mib},
        budget_case{"meminfo_without_available", with_meminfo("MemTotal: 2048 kB\n"), SIZE_MAX},
        budget_case{"meminfo_garbled", with_meminfo("MemAvailable: lots\n"), SIZE_MAX},
        budget_case{"physical_memory_when_nothing_else",
                    [] {
                        memory_sources s;
                        s.physical_memory = 4 * gib;
                        return s;
                    }(),
                    2 * gib},
        budget_case{"never_below_the_least", with_meminfo("MemAvailable: 1024 kB\n"), 16 * mib},
        budget_case{"cgroup_unlimited", with_cgroups({{"max\n", "123456\n", ""}}), 8 * gib},
        budget_case{"cgroup_limit_less_usage", with_cgroups({{"1073741824\n", "268435456\n", ""}}),
                    384 * mib},
        budget_case{"cgroup_inactive_file_cache_is_free",
                    with_cgroups({{"1073741824\n", "1073741824\n",
                                   "anon 1\nactive_file 5\ninactive_file 805306368\n"}}),
                    384 * mib},
        budget_case{"cgroup_v1_hierarchical_cache",
                    with_cgroups({{"1073741824\n", "1073741824\n",
                                   "inactive_file 1\ntotal_inactive_file 805306368\n"}}),
                    384 * mib},
        budget_case{"cgroup_over_its_limit", with_cgroups({{"1048576\n", "2097152\n", ""}}),
                    16 * mib},
        budget_case{"cgroup_parent_is_tighter",
                    with_cgroups({{"max\n", "0\n", ""}, {"536870912\n", "0\n", ""}, {}}),
                    256 * mib},
        budget_case{"cgroup_usage_unreadable", with_cgroups({{"536870912\n", "", ""}}), 256 * mib},
        budget_case{"cgroup_v1_unlimited", with_cgroups({{"9223372036854771712\n", "1000\n", ""}}),
                    8 * gib},
        budget_case{"address_space_limit", with_limits(gib + 64 * mib, UINT64_MAX, 64 * mib),
                    896 * mib},
        budget_case{"data_limit", with_limits(UINT64_MAX, 256 * mib, 0), 224 * mib},
        budget_case{"address_space_used_up", with_limits(64 * mib, UINT64_MAX, 100 * mib),
                    16 * mib}),
    [](const auto &info) { return std::string(info.param.name); });

struct cgroup_case {
    const char *name;
    std::string proc_self_cgroup;
    std::vector<std::pair<std::string, bool>> folders;
};

void PrintTo(const cgroup_case &c, std::ostream *os) { *os << c.name; }

class cgroups : public testing::TestWithParam<cgroup_case> {};

TEST_P(cgroups, names_every_memory_cgroup) {
    std::vector<std::pair<std::string, bool>> got;
    for (const cgroup_folder &f : memory_cgroups(GetParam().proc_self_cgroup))
        got.emplace_back(f.path, f.v2);
    EXPECT_EQ(got, GetParam().folders);
}

INSTANTIATE_TEST_SUITE_P(
    proc_self_cgroup, cgroups,
    testing::Values(cgroup_case{"none", "", {}}, cgroup_case{"v2_root", "0::/\n", {{"/", true}}},
                    cgroup_case{
                        "v2_nested",
                        "0::/user.slice/session-1.scope\n",
                        {{"/user.slice/session-1.scope", true}, {"/user.slice", true}, {"", true}}},
                    cgroup_case{"v1_memory_among_others",
                                "9:name=systemd:/\n4:memory:/box/one\n2:cpu,cpuacct:/\n0::/\n",
                                {{"memory/box/one", false}, {"/", true}}},
                    cgroup_case{"v1_memory_joined", "3:cpu,memory:/x\n", {{"memory/x", false}}},
                    cgroup_case{"v1_memory_prefix_is_not_memory", "5:memoryless:/x\n", {}},
                    cgroup_case{"v2_path_without_slash", "0::odd\n", {{"odd", true}}},
                    cgroup_case{"garbled", "no colons here\n:\n0:\n", {}}),
    [](const auto &info) { return std::string(info.param.name); });

// The available memory moves between two readings, so the two budgets agree only roughly.
TEST(system_budget, follows_the_machine) {
    memory_sources s = system_memory_sources();
    EXPECT_NE(s.meminfo.find("MemAvailable:"), std::string::npos);
    std::size_t measured = memory_budget(s);
    std::size_t budget = system_budget();
    EXPECT_GT(budget, std::size_t{0});
    EXPECT_LT(budget, SIZE_MAX);
    EXPECT_GE(budget, measured - measured / 8);
    EXPECT_LE(budget, measured + measured / 8);
}

// Without a budget of its own, the first region to grow takes the system's.
TEST(system_budget, is_taken_by_default) {
    const std::size_t saved = region_budget;
    region_budget = 0;
    region r;
    grow(r, 4096);
    EXPECT_GT(region_budget, std::size_t{0});
    EXPECT_LE(region_budget, system_budget() + system_budget() / 8);
    region_budget = saved;
}

} // namespace
