// The command line: the option flags and the file operands, scanned from the arguments.
#include "options.h"
#include "diff.h"
#include "run_end.h"

#include <cstring>

bool showversion, showbrief, ignorecase, report_identical, diffnormal, showsidebyside,
    showleftcolumn, suppresscommon, showcontext, showunified, showhelp;

const char *files[2];
int cnt;

namespace {

struct option_row {
    const char *shortform;
    const char *longform;
    bool *flag;
};

// Every argument is tested against every row, in this order.
const option_row option_table[] = {
    {"-v", "--version", &showversion},
    {"-q", "--brief", &showbrief},
    {"-i", "--ignore-case", &ignorecase},
    {"-s", "--report-identical-files", &report_identical},
    {"--normal", nullptr, &diffnormal},
    {"-y", "--side-by-side", &showsidebyside},
    {"--left-column", nullptr, &showleftcolumn},
    {"--suppress-common-lines", nullptr, &suppresscommon},
    {"-c", "--context", &showcontext},
    {"-u", "--unified", &showunified},
    {"-h", "--help", &showhelp},
};

constexpr const char *usage = "Usage: ./diff [options] file1 file2\n";

} // namespace

void reset_options() {
    for (const option_row &row : option_table)
        *row.flag = false;
    files[0] = files[1] = nullptr;
    cnt = 0;
}

void setoption(const char *arg, const char *shortform, const char *longform, bool *flag) {
    if (std::strcmp(arg, shortform) == 0 || (longform && std::strcmp(arg, longform) == 0))
        *flag = true;
}

void init(int n, char **args) {
    for (int i = 0; i < n; ++i) {
        for (const option_row &row : option_table)
            setoption(args[i], row.shortform, row.longform, row.flag);
        if (args[i][0] == '-')
            continue;
        if (cnt == 2) {
            put(err, usage);
            finish(2);
        }
        files[cnt++] = args[i];
    }
    if (showversion) {
        version();
        finish(0);
    }
    if (!showcontext && !showunified && !showsidebyside && !showleftcolumn)
        diffnormal = true;
    // Normal, context, unified and side-by-side are four styles of which at most one may be
    // chosen; side-by-side and left-column count as one.
    const bool sidebyside = showsidebyside || showleftcolumn;
    if ((sidebyside && (diffnormal || showcontext || showunified)) ||
        (showcontext && showunified) || (diffnormal && (showcontext || showunified)))
        diff_output_conflict_error();
}

void diff_output_conflict_error() {
    put(err, "diff: conflicting output style options\n");
    put(err, "diff: Try `diff --help' for more information.)\n");
    finish(3);
}
