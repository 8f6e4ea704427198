// The run driver: command line, loading both files, the listings, the verdicts, the version screen.
#include "diff.h"
#include "version.h"

#include <algorithm>
#include <cstring>
#include <new>

bool showversion, showbrief, ignorecase, report_identical, diffnormal, showsidebyside,
    showleftcolumn, suppresscommon, showcontext, showunified, showhelp;

const char *files[2];
int cnt;

line_table strings1, strings2;
std::int64_t count1, count2;
pa_ptr p, q;
bool equal;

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
constexpr const char *banner = "THIS IS NOT NORMAL FOR NOW. THIS IS PLACEHOLDER. MMKAY.\n";

void reset_state() {
    for (const option_row &row : option_table)
        *row.flag = false;
    files[0] = files[1] = nullptr;
    cnt = 0;
    p.reset();
    q.reset();
    strings1 = line_table{};
    strings2 = line_table{};
    count1 = count2 = 0;
    equal = false;
    reset(out);
    reset(err);
}

void addoperand(const char *arg) {
    if (cnt == 2) {
        put(err, usage);
        finish(2);
    }
    files[cnt++] = arg;
}

// Normal, context, unified and side-by-side are four styles of which at most one may be chosen;
// side-by-side and left-column count as one.
bool styles_conflict() {
    bool sidebyside = showsidebyside || showleftcolumn;
    return (sidebyside && (diffnormal || showcontext || showunified)) ||
           (showcontext && showunified) || (diffnormal && (showcontext || showunified));
}

void readtable(int fd, const char *path, line_table &table, const keep_rule &rule) {
    try {
        if (!readlines(fd, table, rule))
            cannot_open(path);
    } catch (const std::bad_alloc &) {
        table = line_table{};
        put(err, "diff: out of memory reading '");
        put(err, path);
        put(err, "'\n");
        finish(1);
    }
}

// The bytes of a paragraph that its table keeps whole: its lines, with the "\n" line that closes
// it.
std::string_view paragraph_text(const pa &r) {
    std::int64_t last = std::min(r.stop, r.filesize - 1);
    if (last < r.start)
        return {};
    std::string_view first = line_entry(*r.base, r.start);
    std::string_view final = line_entry(*r.base, last);
    return {first.data(), static_cast<std::size_t>(final.data() + final.size() - first.data())};
}

// Moves q through file 2, printing each paragraph, until it has passed the first one equal to p.
void search() {
    for (;;) {
        q = pa_next(*q);
        if (!q || equal)
            return;
        equal = pa_equal(p.get(), q.get());
        pa_print(q.get(), equal ? printboth : printright);
    }
}

int drive(int argc, char **argv) {
    // A process started without even its own name in argv has no operands either.
    int n = argc > 0 ? argc - 1 : 0;
    char **args = argc > 0 ? argv + 1 : argv;
    init(n, args);
    loadfiles(files[0], files[1]);
    // Both operands were found, so args[0] exists.
    if (args[0][0] != '-') {
        normal(files[0], files[1]);
        put(out, "\n");
    }
    if (showsidebyside) {
        sideside(files[0], files[1]);
        put(out, "\n");
    }
    if (showbrief) {
        quiet(files[0], files[1]);
        put(out, "\n");
    }
    if (report_identical) {
        loud(files[0], files[1]);
        put(out, "\n");
    }
    return 0;
}

} // namespace

int run(int argc, char **argv) {
    reset_state();
    int status = 0;
    try {
        status = drive(argc, argv);
    } catch (const run_end &end) {
        status = end.status;
    } catch (const std::bad_alloc &) {
        put(err, "diff: out of memory\n");
        status = 1;
    }
    if (!flush(out)) {
        put(err, "diff: can't write to standard output\n");
        status = 1;
    }
    flush(err);
    return status;
}

void setoption(const char *arg, const char *shortform, const char *longform, bool *flag) {
    if (std::strcmp(arg, shortform) == 0 || (longform && std::strcmp(arg, longform) == 0))
        *flag = true;
}

void init(int n, char **args) {
    for (int i = 0; i < n; ++i) {
        for (const option_row &row : option_table)
            setoption(args[i], row.shortform, row.longform, row.flag);
        if (args[i][0] != '-')
            addoperand(args[i]);
    }
    if (showversion) {
        version();
        finish(0);
    }
    if (!showcontext && !showunified && !showsidebyside && !showleftcolumn)
        diffnormal = true;
    if (styles_conflict())
        diff_output_conflict_error();
}

void diff_output_conflict_error() {
    put(err, "diff: conflicting output style options\n");
    put(err, "diff: Try `diff --help' for more information.)\n");
    finish(3);
}

// Each file is read to its end, so that a read error anywhere in it is reported, but only the
// paragraphs the listings and verdicts can reach are kept: file 1's first (and, for the
// side-by-side listing, its second), and file 2's first, or for the side-by-side listing its
// paragraphs up to the one equal to file 1's first and the one after that.
void loadfiles(const char *file1, const char *file2) {
    input_fd f1 = openfile(file1);
    const bool same = names_file(file2, f1.fd);
    input_fd f2 = same ? input_fd() : openfile(file2);
    readtable(f1.fd, file1, strings1, keep_first(showsidebyside ? 2 : 1));
    count1 = strings1.count;
    p = pa_first(&strings1, count1);
    if (same) {
        // Both cursors walk the one table; its first paragraphs are equal, so the side-by-side
        // listing never searches it.
        count2 = count1;
        q = pa_first(&strings1, count1);
        return;
    }
    readtable(f2.fd, file2, strings2,
              showsidebyside ? keep_through(paragraph_text(*p)) : keep_first(1));
    count2 = strings2.count;
    q = pa_first(&strings2, count2);
}

int normal(const char *, const char *) {
    put(out, "\n");
    put(out, banner);
    put(out, banner);
    put(out, "\n\n");
    pa_print(p.get(), printleft);
    pa_print(q.get(), printright);
    put(out, "\n");
    put(out, banner);
    put(out, banner);
    put(out, "\n\n");
    return 0;
}

int sideside(const char *, const char *) {
    if (pa_equal(p.get(), q.get())) {
        pa_print(p.get(), printboth);
        return 0;
    }
    pa_print(q.get(), printright);
    search();
    p = pa_next(*p);
    pa_print(p.get(), printleft);
    return 0;
}

void quiet(const char *, const char *) {
    if (!pa_equal(p.get(), q.get()))
        put(out, "The files are not equal.\n");
}

void loud(const char *, const char *) {
    if (pa_equal(p.get(), q.get()))
        put(out, "The files are equal.\n");
}

void version() {
    put(out, "\n"
             "     # #   ##   ##                # #       \n"
             "     #    #    #              ##  # # #     \n"
             "   ### # ###  ###  ### #   # #### # ##      \n"
             "  #  # #  #    #        # #  #    # # #     \n"
             "   ### #  #    #         #    ### # #  #    \n"
             "\n"
             "------------------------------------------\n\n" DIFF_VELK_VERSION_LINE
             " | paragraph by paragraph, side by side\n\n"
             "Written by the diff-velk developers.\n"
             "Free software under the MIT License; see LICENSE.\n\n"
             "Report bugs on the diff-velk issue tracker.\n\n");
}
