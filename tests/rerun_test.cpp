// Runs back to back in one process: each must print what the program prints when started afresh.
#include "cli_util.h"
#include "diff.h"
#include "fd_io.h"
#include "pa.h"

#include <gtest/gtest.h>

#include <deque>
#include <fcntl.h>
#include <filesystem>
#include <ostream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// One run. Arguments naming a fixture stand for its path; the others are taken as they are.
struct run_setup {
    std::vector<std::string> args;
    std::string stdout_to = {}; // empty: captured; else a file standard output is written to
    std::string stderr_to = {}; // the same for standard error
};

struct run_output {
    int status = -1;
    std::string out;
    std::string err;
};

// A run that leaves state behind, and a run after it that must not see any of it.
struct rerun_case {
    std::string name;
    run_setup first;
    run_setup second;
};

void PrintTo(const rerun_case &c, std::ostream *os) { *os << c.name; }

const std::string big_text(std::size_t{8} << 20, 'x');

// Fixture files by name: "moved" has old's first paragraph second, behind another.
const std::vector<std::pair<std::string, std::string>> fixtures = {
    {"old", "First.\n\nSecond.\n\nThird.\n"},
    {"new", "Other.\n\nThird.\n"},
    {"moved", "Before.\n\nFirst.\n\nAfter.\n"},
    {"small", "Small.\n"},
    {"big", big_text},
};

class Rerun : public testing::TestWithParam<rerun_case> {
  protected:
    void SetUp() override {
        for (const auto &[name, text] : fixtures)
            dir.write(name, text);
    }

    std::vector<std::string> paths(const std::vector<std::string> &args) const {
        std::vector<std::string> result;
        for (const std::string &arg : args) {
            bool fixture = false;
            for (const auto &entry : fixtures)
                fixture = fixture || entry.first == arg;
            result.push_back(fixture ? dir.file(arg) : arg);
        }
        return result;
    }

    // The program started afresh, with the run's redirections made by the shell.
    run_output fresh(const run_setup &setup) const {
        std::string script = R"(exec "$0" "$@")";
        if (!setup.stdout_to.empty())
            script += " >" + setup.stdout_to;
        if (!setup.stderr_to.empty())
            script += " 2>" + setup.stderr_to;
        std::vector<std::string> args{"-c", script, program_under_test()};
        for (const std::string &arg : paths(setup.args))
            args.push_back(arg);
        run_result r = run_program({"/bin/bash", args, "", "", ""});
        EXPECT_EQ(r.signal, 0);
        return {r.status, r.out, r.err};
    }

    // The run in this process, writing to files that the watchdog keeps from growing without
    // end. Its arguments are kept until the test ends, since a run that held on to them would
    // otherwise read freed memory instead of failing the test.
    run_output in_process(const run_setup &setup) {
        std::vector<char *> &argv = argvs.emplace_back();
        std::deque<std::string> &strings = kept.emplace_back();
        argv.push_back(strings.emplace_back("diff").data());
        for (const std::string &arg : paths(setup.args))
            argv.push_back(strings.emplace_back(arg).data());
        argv.push_back(nullptr);
        return run_here(static_cast<int>(argv.size() - 1), argv.data(), setup);
    }

    run_output run_here(int argc, char **argv, const run_setup &setup) {
        run_output o;
        const int out_fd = open_for(setup.stdout_to, "stdout");
        const int err_fd = open_for(setup.stderr_to, "stderr");
        out.fd = out_fd;
        err.fd = err_fd;
        {
            run_watchdog watchdog("an in-process run", {out_fd, err_fd});
            const std::size_t open_before = open_descriptors();
            o.status = run(argc, argv);
            EXPECT_EQ(open_descriptors(), open_before) << "a run left a file open";
        }
        out.fd = 1;
        err.fd = 2;
        o.out = read_back(out_fd, setup.stdout_to);
        o.err = read_back(err_fd, setup.stderr_to);
        ::close(out_fd);
        ::close(err_fd);
        return o;
    }

    static std::size_t open_descriptors() {
        std::size_t n = 0;
        for ([[maybe_unused]] const auto &entry :
             std::filesystem::directory_iterator("/proc/self/fd"))
            ++n;
        return n;
    }

    // The file a run's stream goes to: the setup's, or else a fresh one to be read back.
    int open_for(const std::string &path, const char *fresh) const {
        if (!path.empty())
            return ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
        return ::open(dir.file(fresh).c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    }

    static std::string read_back(int fd, const std::string &path) {
        if (!path.empty() || ::lseek(fd, 0, SEEK_SET) != 0)
            return "";
        return read_all(fd);
    }

    temp_dir dir;
    std::deque<std::vector<char *>> argvs;
    std::deque<std::deque<std::string>> kept;
};

void expect_same(const run_output &in_process, const run_output &fresh, const char *which) {
    SCOPED_TRACE(which);
    EXPECT_EQ(in_process.status, fresh.status);
    EXPECT_EQ(in_process.out, fresh.out);
    EXPECT_EQ(in_process.err, fresh.err);
}

TEST_P(Rerun, second_run_starts_afresh) {
    const rerun_case &c = GetParam();
    const run_output first = in_process(c.first);
    const run_output second = in_process(c.second);
    expect_same(first, fresh(c.first), "first run");
    expect_same(second, fresh(c.second), "second run");
}

// "big_file_two" keeps file 2 open while it prints, and reads it again past its first megabyte.
INSTANTIATE_TEST_SUITE_P(
    Rerun, Rerun,
    testing::Values(
        rerun_case{"options", {{"-y", "-q", "-s", "old", "moved"}}, {{"old", "new"}}},
        rerun_case{"side_by_side_search", {{"-y", "old", "moved"}}, {{"-y", "old", "new"}}},
        rerun_case{"operand_count", {{"-q", "old", "new"}}, {{"-s", "old", "old"}}},
        rerun_case{"operands", {{"-q", "old", "new"}}, {{"-q", "old"}}},
        rerun_case{
            "big_file_two", {{"-y", "-q", "small", "big"}}, {{"-q", "-s", "small", "small"}}},
        rerun_case{"failed_output", {{"-y", "old", "new"}, "/dev/full"}, {{"-q", "old", "new"}}},
        rerun_case{"failed_error_output",
                   {{"old", "new", "old"}, "", "/dev/full"},
                   {{"old", "new", "old"}}}),
    [](const testing::TestParamInfo<rerun_case> &param_info) { return param_info.param.name; });

// A process may be started without even its own name: argc is 0 and argv holds only its null.
// The run then has no operands, and must not look past that null for them. The vector is on the
// heap, where AddressSanitizer sees a read past its end.
TEST_F(Rerun, empty_argument_vector_reports_the_missing_operand) {
    std::vector<char *> argv{nullptr};
    const run_output o = run_here(0, argv.data(), {});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "can't open '(missing operand)'\n");
    EXPECT_EQ(o.err, "");
}

} // namespace
