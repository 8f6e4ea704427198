// The run driver: command line, loading both files, the listings, the verdicts, the version screen.
#pragma once

#include "reading.h"

#include <cstdint>

// Option flags, set to true by their option and never cleared during a run.
extern bool showversion, showbrief, ignorecase, report_identical, diffnormal, showsidebyside,
    showleftcolumn, suppresscommon, showcontext, showunified, showhelp;

// The file operands as given (not copies); a slot without an operand is null.
extern const char *files[2];
extern int cnt;

// Both files as the run keeps them, with their lines counted as far as the outputs use them (see
// kept_file::count), and the paragraph cursors over them.
extern kept_file strings1, strings2;
extern std::int64_t count1, count2;
extern pa_ptr p, q;
// Set once the side-by-side search has found file 1's first paragraph in file 2.
extern bool equal;

// A whole run over the arguments after argv[0], with output through `out` and `err`. Returns the
// exit status; never ends the process. Starts from fresh state each time.
int run(int argc, char **argv);

// Scans n arguments into the flags and operands; may end the run (version screen, third operand,
// conflicting styles).
void init(int n, char **args);
// Sets *flag when arg is shortform, or longform when that is not null.
void setoption(const char *arg, const char *shortform, const char *longform, bool *flag);
// Reports conflicting output styles on standard error and ends the run with status 3.
[[noreturn]] void diff_output_conflict_error();
// Reads both files to their end, keeps the bytes of the paragraphs the outputs can reach (see
// loadfiles in diff.cpp) and points p and q at their first paragraphs; ends the run with status 1
// when either cannot be opened or read, or cannot be kept.
void loadfiles(const char *file1, const char *file2);

// The outputs, in the order a run prints them. The operand names are not used.
int normal(const char *file1, const char *file2);
int sideside(const char *file1, const char *file2);
void quiet(const char *file1, const char *file2);
void loud(const char *file1, const char *file2);
void version();
