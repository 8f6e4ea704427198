// The run driver: loading both files, the listings, the verdicts, the version screen; the command
// line is scanned in options.cpp.
#include "diff.h"
#include "compare.h"
#include "options.h"
#include "pacing.h"
#include "run_end.h"
#include "version.h"

#include <cstring>
#include <new>

kept_file strings1, strings2;
std::int64_t count1, count2;
pa_ptr p, q;
bool equal;

namespace {

// What the reading found beyond p and q: file 1's second paragraph, and where the side-by-side
// search ends in file 2.
found_paragraphs found1, found2;

// Whether the normal listing follows the reading, and whether the reading compared the first
// paragraphs as they streamed, with what result.
bool normal_follows;
bool first_compared;
first_compare firsts;
kept_file *compared_files[2] = {&strings1, &strings2};

constexpr const char *banner = "THIS IS NOT NORMAL FOR NOW. THIS IS PLACEHOLDER. MMKAY.\n";

// Drops the paragraphs and closes the files, with their temporary copies.
void release_files() {
    p.reset();
    q.reset();
    found1 = found_paragraphs{};
    found2 = found_paragraphs{};
    first_compared = false;
    firsts = first_compare{};
    strings1 = kept_file{};
    strings2 = kept_file{};
}

// Whether p and q are equal: as the reading found, while nothing has moved them since.
bool current_equal() {
    if (first_compared)
        return firsts.equal;
    return pa_equal(p.get(), q.get());
}

int drive(int argc, char **argv) {
    // A process started without even its own name in argv has no operands either.
    int n = argc > 0 ? argc - 1 : 0;
    char **args = argc > 0 ? argv + 1 : argv;
    init(n, args);
    // Both operands are found before any file is opened, so args[0] exists then.
    normal_follows = cnt == 2 && args[0][0] != '-';
    loadfiles(files[0], files[1]);
    if (normal_follows) {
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
    reset_options();
    release_files();
    count1 = count2 = 0;
    equal = false;
    normal_follows = false;
    reset(out);
    reset(err);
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
    release_files();
    return status;
}

// Each file is read to its end, so that a read error anywhere in it is reported, but only the
// paragraphs the listings and verdicts can reach are kept: file 1's first (and, for the
// side-by-side listing, its second), and file 2's first, or for the side-by-side listing its
// paragraphs up to the one equal to file 1's first and, when a verdict follows, the one after that.
void loadfiles(const char *file1, const char *file2) {
    open_kept(strings1, file1, openfile(file1));
    const bool same = names_file(file2, strings1.file.fd);
    if (!same)
        open_kept(strings2, file2, openfile(file2), &strings1);
    const bool verdicts = showbrief || report_identical;
    // Verdicts that come straight after the reading compare the first paragraphs as they stream.
    // When no listing reads the files again, nothing else is kept and no line is counted. One file
    // given twice has equal first paragraphs, found without a byte compared.
    const bool streamed = verdicts && !showsidebyside && !same;
    const bool read_again = normal_follows || showsidebyside;
    keep_rule first{.paragraphs = showsidebyside ? 2 : 1};
    keep_rule second = showsidebyside ? keep_rule{.search = true, .after = verdicts} : keep_rule{};
    first.keep = first.lines = second.keep = second.lines = read_again;
    file_pass pass1{strings1, first};
    file_pass pass2{strings2, second};
    pass2.searched = &pass1;
    if (second.search && !same)
        pass1.searcher = &pass2;
    if (streamed) {
        compare_begin(firsts, strings1, strings2, read_again);
        firsts.use = hash_compared(compared_files);
        pass1.compare = &firsts;
        pass2.compare = &firsts;
        pass2.side = 1;
    }
    begin_pass(pass1);
    begin_pass(pass2);
    read_both(pass1, same ? nullptr : &pass2);
    // A read error in file 1 is the one reported, whichever file failed first.
    if (pass1.error != 0)
        cannot_open(file1);
    if (!same && pass2.error != 0)
        cannot_open(file2);
    // What the passes read is what the run compares: a file written over meanwhile ends it.
    confirm_pass(strings1);
    if (!same)
        confirm_pass(strings2);
    first_compared = streamed;
    found1 = std::move(pass1.found);
    count1 = strings1.count;
    p = std::move(found1.first);
    if (same) {
        // Both cursors walk the one file; its first paragraphs are equal, so the side-by-side
        // listing never searches it.
        count2 = count1;
        q = std::make_unique<pa>(*p);
        return;
    }
    found2 = std::move(pass2.found);
    count2 = strings2.count;
    q = std::move(found2.first);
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
    // The reading found where p turns up in file 2. The paragraphs after q up to that one print as
    // file 2's only, the one equal to p in both columns; q moves to the paragraph after it, or to
    // none when there is no match or it is the last. The reading looks for that paragraph only
    // when a verdict follows, the only reader of q after the listing.
    const pa *match = found2.match.get();
    print_lines(strings2, q->end, match ? match->begin : strings2.kept, printright);
    equal = match != nullptr;
    pa_print(match, printboth);
    q = std::move(found2.after);
    p = std::move(found1.second);
    pa_print(p.get(), printleft);
    return 0;
}

void quiet(const char *, const char *) {
    if (!current_equal())
        put(out, "The files are not equal.\n");
}

void loud(const char *, const char *) {
    if (current_equal())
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
