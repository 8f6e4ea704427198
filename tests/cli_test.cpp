// Command-line tests: run the built program on fixture files and compare stdout, stderr and status.
#include "cli_util.h"
#include "expected.h"
#include "size_limits.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <fcntl.h>
#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <vector>

using namespace std::string_literals;

namespace {

using namespace expected;

// Stands where a file name would in the usual open failure: a run with fewer than two operands
// reports the absent one this way, on stdout and with status 1. With one operand that does not
// exist, that operand is reported instead, as one_missing_operand expects.
const std::string missing = "can't open '(missing operand)'\n";

// Padding for rows where the column helpers are not used. The left column is 49 wide up to its
// "<", so the 5 bytes of "\0left" need 44 spaces.
std::string spaces(std::size_t n) { return std::string(n, ' '); }

// Paragraphs of the fixture files old.txt (A1, A2, A3) and new.txt (B1, A1, B3).
const std::string a1 = "Old paragraph one, line one.\nOld paragraph one, line two.\n\n";
// The lines of a1 without the empty line that closes it. The program counts that empty line as
// part of the paragraph, so this must not match a1: old.txt against unclosed.txt finds nothing.
const std::string a1_unclosed = "Old paragraph one, line one.\nOld paragraph one, line two.\n";
// Second paragraph of old.txt. It shows up in the left column after a search that moved past file
// 2's first paragraph, and it is what a verdict after such a match compares.
const std::string a2 = "Old paragraph two.\n\n";
const std::string a3 = "Old paragraph three.\n\n";
const std::string b1 = "New paragraph one.\n\n";
const std::string b2 = "Other paragraph two.\n\n";
const std::string b3 = "New paragraph three.\n\n";
// Follows a1 in both moved1.txt and moved2.txt. Once a search has matched a1, both files stand at
// this paragraph, so the verdicts turn from unequal to equal.
const std::string shared = "Shared second paragraph.\n\n";

// The side-by-side listing of old.txt against new.txt, with its "\n".
const std::string typical = rights(b1) + boths(a1) + lefts(a2) + "\n";

// Lengths on both sides of the column edge. A left line is padded to 49 before "<", and in both
// columns the second copy starts after 50 characters and a space. So 49 just fits, while 50, 51
// and 60 push the marker or the second copy to the right instead of being cut.
const std::string l49(49, 'n');
const std::string l50(50, 'f');
const std::string l51(51, 'o');
const std::string l60(60, 's');
// Lengths just below, at and just above 255, to show that nothing special happens there: such a
// line is printed whole and compared as one line. l255a and l255b differ only in the short line
// that follows it.
const std::string l254(254, 'a');
const std::string l255(255, 'b');
const std::string l256(256, 'c');
const std::string l300(300, 'd');

// One paragraph, as it holds no empty line, that runs to the end of the file. Its 163,890 bytes
// print as 327,780 in both columns: each line is over 50 characters, so a row is the line, a
// space, the line again and a "\n".
std::string big_paragraph() {
    std::string text;
    for (int i = 0; i < 3000; ++i)
        text += "Line " + std::to_string(i) + " of one long paragraph that fills the output.\n";
    return text;
}

// Paragraphs filling more than one read of the program, ahead of a match.
std::string far_paragraphs() {
    // Every seventh line, from number 6 on, ends its paragraph with an empty line, so the search
    // has to step over thousands of short paragraphs before it meets a1.
    std::string text;
    for (int i = 0; i < 30000; ++i)
        text += "Far line " + std::to_string(i) + (i % 7 == 6 ? " ends a paragraph.\n\n" : ".\n");
    // Closes the last paragraph. 30000 is 7 * 4285 + 5, so the last five lines are still open
    // here; without this "\n" the a1 appended in far_match would join them and never match
    // old.txt's first paragraph.
    return text + "\n";
}

// One paragraph larger than a read of the program.
std::string huge_paragraph() {
    // About 1.5 MB in 40000 lines without an empty line between them, so the paragraph can only be
    // matched by joining several reads.
    std::string text;
    for (int i = 0; i < 40000; ++i)
        text += "Huge line " + std::to_string(i) + " of a single paragraph.\n";
    // The empty line that ends the paragraph. The fixtures append a2 straight after it, and
    // without it a2 would become part of this paragraph.
    return text + "\n";
}

// One paragraph longer than a comparison takes at a time, which after b1 still ends within the
// program's first read.
std::string read_sized_paragraph() {
    // The midpoint between compare_chunk and what one read has left after b1, which is 20 bytes
    // long. With a compare size of 100 and a read of 420, say, it gives 250: more than 100, and 20
    // + 250 still ends before 420. It needs compare_chunk to be well below read_chunk.
    const std::size_t size = (compare_chunk + read_chunk - b1.size()) / 2;
    std::string text;
    // Stops at the first line that reaches the size, so the text overshoots by less than one line,
    // plus the closing "\n" below. The gap between the two sizes has to leave room for that.
    for (int i = 0; text.size() < size; ++i)
        text += "Middle line " + std::to_string(i) + ".\n";
    return text + "\n";
}

// Every fixture a case can name; a case's temporary directory holds those its arguments name.
// The name "dir" is a directory.
const std::map<std::string, std::string> &fixtures() {
    // Built once, at the first call, with the large texts in it; later calls return the same map.
    // A name left out on purpose, such as "missing.txt" or "m1", is how a case gets an operand
    // that does not exist, so adding such a name here would change what those cases test.
    static const std::map<std::string, std::string> files = {
        {"old.txt", a1 + a2 + a3},
        {"new.txt", b1 + a1 + b3},
        {"other.txt", b1 + b2 + b3},
        {"same_first.txt", a1 + "A different ending.\n"},
        {"moved1.txt", a1 + shared},
        {"moved2.txt", b1 + a1 + shared},
        {"match_last.txt", b1 + a1},
        {"unclosed.txt", b1 + a1_unclosed},
        {"one1.txt", "Only one.\n"},
        {"one2.txt", "Just one.\n"},
        {"empty1", ""},
        {"empty2", ""},
        {"newline_only", "\n"},
        {"upper", "Hello\n"},
        {"lower", "hello\n"},
        {"x", "abc\n\nend\n"},
        {"y", "new\n\nabc\n\n"},
        {"crlf", "x\r\n\r\ny\r\n"},
        {"sep_first", "\nA\n"},
        {"widths", "P\n\n" + l49 + "\n" + l50 + "\n" + l60 + "\n"},
        {"q", "Q\n"},
        {"wide", l50 + "\n" + l51 + "\n" + l60 + "\n"},
        {"long300", l300 + "\nsecond line\n\nSecond paragraph.\n"},
        {"long_left", "First.\n\n" + l300 + "\n"},
        {"long_first", l300 + "\n"},
        {"short", "Other.\n"},
        {"l255a", l255 + "\nx\n"},
        {"l255b", l255 + "\ny\n"},
        {"around255", l254 + "\n" + l255 + "\n" + l256 + "\n"},
        {"nul1", "ab\0cd\n"s},
        {"nul2", "ab\0ce\n"s},
        {"nul_para", "x\n\0\ny\0z\n\0"s},
        {"nul_sep", "\0\n"s},
        {"nul_left", "A\n\n\0left\n"s},
        {"nul_right", "\0right\n"s},
        {"nonl_left", "A\n\nlast"},
        {"nonl_right", "B\n\nlast"},
        {"nonl_two", "two\nlines"},
        {"nonl_one", "one\ntwo"},
        {"nonl_three", "three"},
        {"same", "same"},
        {"same_nl", "same\n"},
        {"a_line", "A\n"},
        {"b_line", "B\n"},
        {"big", big_paragraph()},
        {"match_first", a1 + b1 + b3},
        {"match_middle", b1 + b2 + a1 + a2 + b3},
        {"a1_only", a1},
        {"open_second", a1 + "Old paragraph two.\n"},
        {"match_then_open", b1 + a1 + "Old paragraph two.\n"},
        {"a1_unclosed_only", a1_unclosed},
        {"solo", "Solo"},
        {"solo_nl", "Solo\n"},
        {"solo_after", b1 + "Solo"},
        {"solo_nl_after", b1 + "Solo\n"},
        {"far_match", far_paragraphs() + a1 + a2 + b3},
        {"huge_first", huge_paragraph() + a2 + a3},
        {"huge_moved", b1 + huge_paragraph() + a2 + b3},
        {"read_sized_first", read_sized_paragraph() + a2 + a3},
        {"read_sized_moved", b1 + read_sized_paragraph() + a2 + b3},
    };
    return files;
}

// One run of the program and all that is expected of it. The tables fill it by position, so a
// field added or moved in the middle shifts the values of every row; new fields belong at the end
// with a default.
struct cli_case {
    // Becomes the last part of the test's name, so GoogleTest wants only letters, digits and
    // underscores, and no name twice in one table.
    std::string name;
    // Passed to the program in this order, which matters: the same option before or after the
    // operands can give different output. Names found in fixtures() also decide which files are
    // created.
    std::vector<std::string> args;
    // The exact bytes expected on stdout. Left empty and not looked at when make_out is set, and
    // empty when stdout goes to a device, as nothing is captured then.
    std::string out;
    // The exact stderr. Only usage, style conflicts and write errors are expected here; a file
    // that can't be opened is reported on stdout.
    std::string err;
    // The exit status: 1 for a file that can't be opened or output that can't be written, 2 for a
    // third operand, 3 for conflicting styles. Unequal files still give 0.
    int status = 0;
    std::string stdout_path = {}; // empty: captured
    // When set, makes the expected stdout when the case runs, for outputs of megabytes.
    std::string (*make_out)() = nullptr;
};

// GoogleTest finds this through the type's namespace and prints the case's name in messages;
// without it a failing case would be shown as a dump of its bytes.
void PrintTo(const cli_case &c, std::ostream *os) { *os << c.name; }

// Makes just the files that a case's arguments name, so a run never depends on a fixture it does
// not mention.
void write_fixtures(const temp_dir &dir, const std::vector<std::string> &args) {
    for (const std::string &arg : args) {
        if (arg == "dir") {
            dir.make_dir(arg);
            continue;
        }
        // Options and deliberately missing names are not in the map and pass without a file being
        // made. The match is on the whole argument, so "./old.txt" would create nothing.
        auto it = fixtures().find(arg);
        if (it != fixtures().end())
            dir.write(arg, it->second);
    }
}

// One test body for all the tables below. Each table is instantiated under its own prefix, so a
// new row needs no new test code.
class CliRun : public testing::TestWithParam<cli_case> {};

TEST_P(CliRun, PrintsExactly) {
    const cli_case &c = GetParam();
    // A fresh directory for each case, in which the program is run. Operands can thus be bare
    // names, and the messages expected to quote them hold no path that changes from run to run.
    temp_dir dir;
    write_fixtures(dir, c.args);
    run_result r = run_program({program_under_test(), c.args, dir.path(), "", c.stdout_path});
    // These are EXPECT and not ASSERT, so a failing run reports its signal, status and both
    // outputs together. The signal comes first, as a crash explains the differences after it.
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, c.status);
    // make_out is called only now, so outputs of megabytes exist only while their own case runs.
    // When it is set, the row's out is ignored.
    EXPECT_EQ(r.out, c.make_out ? c.make_out() : c.out);
    EXPECT_EQ(r.err, c.err);
}

std::string case_name(const testing::TestParamInfo<cli_case> &param_info) {
    return param_info.param.name;
}

// Every option in its short and long form, and forms that match no option.
std::vector<cli_case> option_cases() {
    // The first argument decides about the normal listing: it is printed when that is an operand,
    // and not when it starts with "-", even if it is no known option. So {"-i", "upper", "lower"}
    // prints nothing, while {"upper", "lower", "-i"} prints the listing. Unknown and combined
    // options have no other effect: "-qs" gives neither verdict.
    return {
        {"brief_short", {"-q", "old.txt", "new.txt"}, not_equal + "\n", ""},
        {"brief_long", {"--brief", "old.txt", "new.txt"}, not_equal + "\n", ""},
        {"brief_equal_prints_only_newline", {"-q", "old.txt", "old.txt"}, "\n", ""},
        {"brief_repeated_once",
         {"-q", "-q", "--brief", "old.txt", "new.txt"},
         not_equal + "\n",
         ""},
        {"identical_short", {"-s", "old.txt", "old.txt"}, equal + "\n", ""},
        {"identical_long", {"--report-identical-files", "old.txt", "old.txt"}, equal + "\n", ""},
        {"identical_unequal_prints_only_newline", {"-s", "old.txt", "new.txt"}, "\n", ""},
        {"identical_judges_first_paragraph", {"-s", "old.txt", "same_first.txt"}, equal + "\n", ""},
        {"ignore_case_short_keeps_case", {"-i", "-q", "upper", "lower"}, not_equal + "\n", ""},
        {"ignore_case_long_keeps_case", {"--ignore-case", "-s", "upper", "lower"}, "\n", ""},
        {"ignore_case_first_prints_nothing", {"-i", "upper", "lower"}, "", ""},
        {"ignore_case_after_operands", {"upper", "lower", "-i"}, normal("Hello\n", "hello\n"), ""},
        {"help_short_prints_nothing", {"-h", "old.txt", "new.txt"}, "", ""},
        {"help_long_prints_nothing", {"--help", "old.txt", "new.txt"}, "", ""},
        {"help_after_operands", {"old.txt", "new.txt", "--help"}, normal(a1, b1), ""},
        {"help_long_alone", {"--help"}, missing, "", 1},
        {"help_short_alone", {"-h"}, missing, "", 1},
        {"suppress_common_changes_nothing",
         {"--suppress-common-lines", "-y", "old.txt", "new.txt"},
         typical,
         ""},
        {"suppress_common_after_operands",
         {"old.txt", "new.txt", "--suppress-common-lines"},
         normal(a1, b1),
         ""},
        {"normal_first_prints_nothing", {"--normal", "old.txt", "new.txt"}, "", ""},
        {"normal_after_operands", {"old.txt", "new.txt", "--normal"}, normal(a1, b1), ""},
        {"side_by_side_short", {"-y", "old.txt", "new.txt"}, typical, ""},
        {"side_by_side_long", {"--side-by-side", "old.txt", "new.txt"}, typical, ""},
        {"left_column_alone_prints_nothing", {"--left-column", "old.txt", "new.txt"}, "", ""},
        {"left_column_with_side_by_side",
         {"-y", "--left-column", "old.txt", "new.txt"},
         typical,
         ""},
        {"left_column_before_side_by_side",
         {"--left-column", "--side-by-side", "old.txt", "new.txt"},
         typical,
         ""},
        {"left_column_after_operands", {"old.txt", "new.txt", "--left-column"}, normal(a1, b1), ""},
        {"context_short_prints_nothing", {"-c", "old.txt", "new.txt"}, "", ""},
        {"context_long_prints_nothing", {"--context", "old.txt", "new.txt"}, "", ""},
        {"context_repeated", {"-c", "-c", "old.txt", "new.txt"}, "", ""},
        {"context_after_operands", {"old.txt", "new.txt", "-c"}, normal(a1, b1), ""},
        {"context_long_after_operands_with_brief",
         {"old.txt", "new.txt", "--context", "-q"},
         normal(a1, b1) + not_equal + "\n",
         ""},
        {"unified_short_prints_nothing", {"-u", "old.txt", "new.txt"}, "", ""},
        {"unified_long_prints_nothing", {"--unified", "old.txt", "new.txt"}, "", ""},
        {"unified_long_after_operands", {"old.txt", "new.txt", "--unified"}, normal(a1, b1), ""},
        {"unified_with_value_is_no_option", {"--unified=3", "-c", "old.txt", "new.txt"}, "", ""},
        {"upper_case_short_is_no_option", {"-Q", "-Y", "old.txt", "new.txt"}, "", ""},
        {"upper_case_long_is_no_option", {"--BRIEF", "old.txt", "new.txt"}, "", ""},
        {"upper_case_version_is_no_option", {"-V"}, missing, "", 1},
        {"prefix_of_long_is_no_option", {"--side", "--vers", "old.txt", "new.txt"}, "", ""},
        {"combined_short_ignored", {"-qs", "old.txt", "new.txt"}, "", ""},
        {"combined_short_ignored_on_equal", {"-qs", "old.txt", "old.txt"}, "", ""},
        {"combined_short_after_operands", {"old.txt", "new.txt", "-qs"}, normal(a1, b1), ""},
        {"combined_context_unified_no_conflict", {"-cu", "old.txt", "new.txt"}, "", ""},
        {"combined_side_by_side_ignored", {"-yq", "old.txt", "new.txt"}, "", ""},
        {"combined_version_ignored", {"-vq"}, missing, "", 1},
        {"dash_first_ignored", {"-", "old.txt", "new.txt"}, "", ""},
        {"double_dash_first_ignored", {"--", "old.txt", "new.txt"}, "", ""},
        {"dash_between_operands_ignored", {"old.txt", "-", "new.txt"}, normal(a1, b1), ""},
        {"double_dash_last_ignored", {"old.txt", "new.txt", "--"}, normal(a1, b1), ""},
        {"dash_is_not_an_operand", {"-", "old.txt"}, missing, "", 1},
    };
}

// The brief and identical-files verdicts together, each followed by its own "\n".
std::vector<cli_case> verdict_cases() {
    // Brief always comes before identical-files, whatever the order of the options, and a verdict
    // that does not hold still prints its "\n". Unequal is therefore the text and two newlines,
    // and equal is a newline, the text and a newline. Without a side-by-side search only the first
    // paragraphs are judged: same_first.txt has another ending and still counts as equal.
    return {
        {"pair_unequal", {"-q", "-s", "old.txt", "new.txt"}, not_equal + "\n\n", ""},
        {"pair_equal", {"-q", "-s", "old.txt", "old.txt"}, "\n" + equal + "\n", ""},
        {"pair_reversed_options_same_order",
         {"-s", "-q", "old.txt", "new.txt"},
         not_equal + "\n\n",
         ""},
        {"pair_long",
         {"--brief", "--report-identical-files", "empty1", "empty2"},
         "\n" + equal + "\n",
         ""},
        {"pair_first_paragraph_only",
         {"-q", "-s", "old.txt", "same_first.txt"},
         "\n" + equal + "\n",
         ""},
        {"pair_empty_against_newline",
         {"-q", "-s", "empty1", "newline_only"},
         not_equal + "\n\n",
         ""},
        {"pair_after_normal_listing",
         {"old.txt", "new.txt", "-s", "-q"},
         normal(a1, b1) + not_equal + "\n\n",
         ""},
        {"pair_before_side_by_side_search",
         {"-q", "-s", "moved1.txt", "moved2.txt"},
         not_equal + "\n\n",
         ""},
    };
}

// A test name made of the arguments: "--left-column" gives "_left_column", "old.txt" "_old_txt".
std::string args_name(const std::vector<std::string> &args) {
    // Leading dashes are dropped, so "-c" and "--c" would give the same name; rows in style_cases
    // must differ in more than that, as GoogleTest refuses duplicate names.
    std::string name;
    for (const std::string &arg : args) {
        name += '_';
        // An argument of dashes only, or an empty one, makes find_first_not_of return npos, and
        // substr would throw on it. Capped at the size, it yields an empty rest and the argument
        // adds just its "_".
        std::size_t from = std::min(arg.find_first_not_of('-'), arg.size());
        // The cast below is needed because isalnum is undefined for negative values, which a plain
        // char above 127 can have. Everything that is not a letter or digit becomes "_", so {"-c",
        // "-u", "dir", "old.txt"} ends as "conflict_c_u_dir_old_txt".
        for (char c : arg.substr(from))
            name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    }
    return name;
}

// Conflicting output styles end the run before any file is opened.
std::vector<cli_case> style_cases() {
    // The styles that exclude each other are normal, context, unified, and side-by-side together
    // with left-column; those last two may be combined, and option_cases tests that. The last rows
    // show that the place of the options, missing operands, missing files and a directory make no
    // difference.
    const std::vector<std::vector<std::string>> conflicting = {
        {"-y", "--normal", "old.txt", "new.txt"},
        {"--side-by-side", "--normal", "old.txt", "new.txt"},
        {"-y", "-c", "old.txt", "new.txt"},
        {"-y", "--context", "old.txt", "new.txt"},
        {"-y", "-u", "old.txt", "new.txt"},
        {"--side-by-side", "--unified", "old.txt", "new.txt"},
        {"--left-column", "-u", "old.txt", "new.txt"},
        {"--left-column", "--unified", "old.txt", "new.txt"},
        {"--left-column", "-c", "old.txt", "new.txt"},
        {"--left-column", "--normal", "old.txt", "new.txt"},
        {"-c", "-u", "old.txt", "new.txt"},
        {"--context", "--unified", "old.txt", "new.txt"},
        {"--normal", "-c", "old.txt", "new.txt"},
        {"--normal", "--context", "old.txt", "new.txt"},
        {"--normal", "-u", "old.txt", "new.txt"},
        {"--normal", "--unified", "old.txt", "new.txt"},
        {"old.txt", "new.txt", "-c", "-u"},
        {"-u", "-c", "-y", "-q", "old.txt", "new.txt"},
        {"-c", "-u"},
        {"-c", "-u", "missing.txt", "nothing.txt"},
        {"-c", "-u", "dir", "old.txt"},
    };
    std::vector<cli_case> cases;
    // Every row expects the same: nothing on stdout, the message on stderr and status 3. The name
    // is made from the arguments, so a new row is just its argument list.
    for (const std::vector<std::string> &args : conflicting)
        cases.push_back({"conflict" + args_name(args), args, "", conflict, 3});
    return cases;
}

// A third operand, and operands that cannot be opened or are missing.
std::vector<cli_case> operand_cases() {
    // The rows fix which failure wins. A third operand, even an empty string, gives status 2
    // before the version screen, a style conflict or any open failure. Among files that can't be
    // opened, the first one is reported and the second is not mentioned.
    return {
        {"third_operand", {"old.txt", "new.txt", "old.txt"}, "", usage, 2},
        {"third_operand_with_version", {"-v", "old.txt", "new.txt", "old.txt"}, "", usage, 2},
        {"third_operand_before_open", {"old.txt", "new.txt", "missing.txt"}, "", usage, 2},
        {"third_operand_missing_files", {"m1", "m2", "m3"}, "", usage, 2},
        {"third_operand_before_conflict",
         {"-c", "-u", "old.txt", "new.txt", "old.txt"},
         "",
         usage,
         2},
        {"third_operand_empty_string", {"old.txt", "new.txt", ""}, "", usage, 2},
        {"missing_file1", {"missing.txt", "new.txt"}, "can't open 'missing.txt'\n", "", 1},
        {"missing_file2", {"old.txt", "missing.txt"}, "can't open 'missing.txt'\n", "", 1},
        {"missing_both_reports_file1", {"-y", "m1", "m2"}, "can't open 'm1'\n", "", 1},
        {"no_arguments", {}, missing, "", 1},
        {"options_only", {"-q", "-s"}, missing, "", 1},
        {"one_operand", {"old.txt"}, missing, "", 1},
        {"one_missing_operand", {"missing.txt"}, "can't open 'missing.txt'\n", "", 1},
        {"directory_file1", {"dir", "new.txt"}, "can't open 'dir'\n", "", 1},
        {"directory_file2", {"old.txt", "dir"}, "can't open 'dir'\n", "", 1},
        {"directory_against_empty", {"-s", "dir", "empty1"}, "can't open 'dir'\n", "", 1},
        {"empty_against_directory", {"-y", "-q", "empty1", "dir"}, "can't open 'dir'\n", "", 1},
        // Both files are opened before either is read, and a directory fails only when read.
        {"directory_then_missing_reports_missing",
         {"dir", "missing.txt"},
         "can't open 'missing.txt'\n",
         "",
         1},
        {"empty_string_file1", {"", "new.txt"}, "can't open ''\n", "", 1},
        {"empty_string_file2", {"old.txt", ""}, "can't open ''\n", "", 1},
    };
}

// The normal placeholder listing and the side-by-side listing, with the verdicts after them.
std::vector<cli_case> listing_cases() {
    // The two literal rows spell out every column, so a mistake in the helpers that build the
    // other rows can't go unnoticed. Side by side, only file 1's first paragraph is searched for:
    // file 2's paragraphs before the match go right, the match fills both columns, then file 1's
    // second paragraph goes left. With no match all of file 2 goes right. A match at file 2's very
    // first paragraph prints both columns and nothing after them.
    return {
        {"normal_literal",
         {"x", "y"},
         "\n"
         "THIS IS NOT NORMAL FOR NOW. THIS IS PLACEHOLDER. MMKAY.\n"
         "THIS IS NOT NORMAL FOR NOW. THIS IS PLACEHOLDER. MMKAY.\n"
         "\n"
         "\n"
         "abc                                              <\n"
         "                                                 <\n"
         "                                                 > new\n"
         "                                                 > \n"
         "\n"
         "THIS IS NOT NORMAL FOR NOW. THIS IS PLACEHOLDER. MMKAY.\n"
         "THIS IS NOT NORMAL FOR NOW. THIS IS PLACEHOLDER. MMKAY.\n"
         "\n"
         "\n"
         "\n",
         ""},
        {"side_by_side_literal",
         {"-y", "x", "y"},
         "                                                 > new\n"
         "                                                 > \n"
         "abc                                                abc\n"
         "                                                   \n"
         "end                                              <\n"
         "\n",
         ""},
        {"normal_typical", {"old.txt", "new.txt"}, normal(a1, b1), ""},
        {"normal_identical_files", {"old.txt", "old.txt"}, normal(a1, a1), ""},
        {"normal_empty_files", {"empty1", "empty2"}, banner + banner + "\n", ""},
        {"normal_option_between_operands",
         {"old.txt", "-q", "new.txt"},
         normal(a1, b1) + not_equal + "\n",
         ""},
        {"normal_then_side_by_side", {"old.txt", "new.txt", "-y"}, normal(a1, b1) + typical, ""},
        {"normal_then_side_by_side_between",
         {"old.txt", "-y", "new.txt"},
         normal(a1, b1) + typical,
         ""},
        {"side_by_side_typical_verdicts",
         {"-y", "-q", "-s", "old.txt", "new.txt"},
         typical + not_equal + "\n\n",
         ""},
        {"side_by_side_moved_cursors_equal",
         {"-y", "-q", "-s", "moved1.txt", "moved2.txt"},
         rights(b1) + boths(a1) + lefts(shared) + "\n\n" + equal + "\n",
         ""},
        {"side_by_side_identical", {"-y", "old.txt", "old.txt"}, boths(a1) + "\n", ""},
        {"side_by_side_identical_verdicts",
         {"-y", "-q", "-s", "old.txt", "old.txt"},
         boths(a1) + "\n\n" + equal + "\n",
         ""},
        {"side_by_side_empty_files", {"-y", "empty1", "empty2"}, "\n", ""},
        {"side_by_side_empty_files_verdicts",
         {"-y", "-q", "-s", "empty1", "empty2"},
         "\n\n" + equal + "\n",
         ""},
        {"side_by_side_no_match",
         {"-y", "-q", "-s", "old.txt", "other.txt"},
         rights(b1 + b2 + b3) + lefts(a2) + "\n" + not_equal + "\n\n",
         ""},
        {"side_by_side_single_paragraphs",
         {"-y", "-q", "-s", "one1.txt", "one2.txt"},
         right("Just one.") + "\n" + not_equal + "\n\n",
         ""},
        {"side_by_side_single_paragraph_file2",
         {"-y", "-q", "-s", "old.txt", "one2.txt"},
         right("Just one.") + lefts(a2) + "\n" + not_equal + "\n\n",
         ""},
        {"side_by_side_unclosed_last_paragraph",
         {"-y", "-q", "-s", "old.txt", "unclosed.txt"},
         rights(b1 + a1_unclosed) + lefts(a2) + "\n" + not_equal + "\n\n",
         ""},
        {"side_by_side_match_last_paragraph",
         {"-y", "-q", "-s", "old.txt", "match_last.txt"},
         rights(b1) + boths(a1) + lefts(a2) + "\n" + not_equal + "\n\n",
         ""},
        {"side_by_side_empty_file1",
         {"-y", "-q", "empty1", "old.txt"},
         rights(a1 + a2 + a3) + "\n" + not_equal + "\n",
         ""},
        {"side_by_side_carriage_returns",
         {"-y", "crlf", "crlf"},
         boths("x\r\n\r\ny\r\n") + "\n",
         ""},
        {"side_by_side_separator_first", {"-y", "sep_first", "sep_first"}, both("") + "\n", ""},
        {"side_by_side_left_widths",
         {"-y", "widths", "q"},
         right("Q") + l49 + "<\n" + l50 + "<\n" + l60 + "<\n" + "\n",
         ""},
        {"side_by_side_both_widths",
         {"-y", "wide", "wide"},
         l50 + " " + l50 + "\n" + l51 + " " + l51 + "\n" + l60 + " " + l60 + "\n" + "\n",
         ""},
        {"side_by_side_large_output", {"-y", "big", "big"}, boths(big_paragraph()) + "\n", ""},
    };
}

// Whole lines of any length, NUL bytes, and a last line without its newline.
std::vector<cli_case> whole_line_cases() {
    // The texts with NUL bytes need the s suffix, as a std::string made from a plain literal would
    // end at the first NUL. A line holding just a NUL is not empty and so does not end a
    // paragraph. A last line without "\n" is printed with one, yet "same" and "same\n" still
    // compare as unequal.
    return {
        {"long_line_both",
         {"-y", "long300", "long300"},
         boths(l300 + "\nsecond line\n\n") + "\n",
         ""},
        {"long_line_left", {"-y", "long_left", "short"}, right("Other.") + l300 + "<\n" + "\n", ""},
        {"long_line_normal", {"long_first", "long_first"}, normal(l300, l300), ""},
        {"line_of_255_is_one_entry", {"-q", "-s", "l255a", "l255b"}, not_equal + "\n\n", ""},
        {"line_of_255_prints_whole", {"-y", "l255a", "l255a"}, boths(l255 + "\nx\n") + "\n", ""},
        {"lines_around_255",
         {"-y", "around255", "around255"},
         boths(fixtures().at("around255")) + "\n",
         ""},
        {"nul_compared_unequal", {"-q", "-s", "nul1", "nul2"}, not_equal + "\n\n", ""},
        {"nul_compared_equal", {"-q", "-s", "nul1", "nul1"}, "\n" + equal + "\n", ""},
        {"nul_line_is_not_separator",
         {"-q", "-s", "nul_sep", "newline_only"},
         not_equal + "\n\n",
         ""},
        {"nul_kept_in_both_columns",
         {"-y", "nul_para", "nul_para"},
         both("x") + both("\0"s) + both("y\0z"s) + both("\0"s) + "\n",
         ""},
        {"nul_first_left_and_right",
         {"-y", "nul_left", "nul_right"},
         right("\0right"s) + "\0left"s + spaces(44) + "<\n" + "\n",
         ""},
        {"nul_normal_listing", {"nul_para", "nul1"}, normal("x\n\0\ny\0z\n\0"s, "ab\0cd\n"s), ""},
        {"no_final_newline_left",
         {"-y", "nonl_left", "b_line"},
         right("B") + left("last") + "\n",
         ""},
        {"no_final_newline_right",
         {"-y", "a_line", "nonl_right"},
         "                                                 > B\n"
         "                                                 > \n"
         "                                                 > last\n"
         "\n",
         ""},
        {"no_final_newline_both",
         {"-y", "nonl_two", "nonl_two"},
         "two                                                two\n"
         "lines                                              lines\n"
         "\n",
         ""},
        {"no_final_newline_normal",
         {"nonl_one", "nonl_three"},
         banner + left("one") + left("two") + right("three") + banner + "\n",
         ""},
        {"no_final_newline_unequal", {"-q", "-s", "same", "same_nl"}, not_equal + "\n\n", ""},
        {"no_final_newline_equal", {"-q", "-s", "same", "same"}, "\n" + equal + "\n", ""},
    };
}

// Each file is read whole but only the paragraphs a run can reach are kept: the kept part ends at
// each of the places where a listing or a verdict stops looking.
std::vector<cli_case> kept_cases() {
    // a2 without its closing empty line, for the case where both files run to their end right
    // after the match.
    const std::string open_a2 = "Old paragraph two.\n";
    // Joins the outputs of one run in the order the program prints them: the normal listing, the
    // side-by-side listing with its "\n", then both verdicts. equal_after is the verdict after the
    // search, which may differ from that on the first paragraphs.
    auto all = [](const std::string &normal_listing, const std::string &side_by_side,
                  bool equal_after) {
        // With equal_after true the end is "\n", the equal text and "\n"; otherwise it is the
        // not_equal text and two newlines, as in verdict_cases.
        return normal_listing + side_by_side + "\n" +
               (equal_after ? "\n" + equal : not_equal + "\n") + "\n";
    };
    // After a match further on, the verdict judges the paragraphs that follow it: match_middle has
    // a2 there, like old.txt, so it is equal. After a match at file 2's first paragraph it still
    // judges the matched ones: match_first goes on with b1 and not a2, yet is equal. Where the
    // match ends both files, a closing empty line makes them equal, but a matched paragraph
    // without one gives not_equal, as the solo rows show.
    return {
        {"match_in_first_paragraph",
         {"old.txt", "match_first", "-y", "-q", "-s"},
         all(normal(a1, a1), boths(a1), true),
         ""},
        {"match_in_middle_paragraph_then_equal",
         {"old.txt", "match_middle", "-y", "-q", "-s"},
         all(normal(a1, b1), rights(b1 + b2) + boths(a1) + lefts(a2), true),
         ""},
        {"match_in_last_paragraph",
         {"old.txt", "match_last.txt", "-y", "-q", "-s"},
         all(normal(a1, b1), rights(b1) + boths(a1) + lefts(a2), false),
         ""},
        {"match_last_then_both_empty_ends",
         {"a1_only", "match_last.txt", "-y", "-q", "-s"},
         all(normal(a1, b1), rights(b1) + boths(a1), true),
         ""},
        {"no_match",
         {"-y", "-q", "-s", "old.txt", "other.txt"},
         all("", rights(b1 + b2 + b3) + lefts(a2), false),
         ""},
        {"after_match_runs_to_end",
         {"old.txt", "match_then_open", "-y", "-q", "-s"},
         all(normal(a1, b1), rights(b1) + boths(a1) + lefts(a2), false),
         ""},
        {"after_match_runs_to_end_in_both",
         {"open_second", "match_then_open", "-y", "-q", "-s"},
         all(normal(a1, b1), rights(b1) + boths(a1) + lefts(open_a2), true),
         ""},
        {"one_paragraph_file1_matches_last",
         {"a1_unclosed_only", "unclosed.txt", "-y", "-q", "-s"},
         all(normal(a1_unclosed, b1), rights(b1) + boths(a1_unclosed), false),
         ""},
        {"one_paragraph_file1_no_match",
         {"a1_unclosed_only", "match_last.txt", "-y", "-q", "-s"},
         all(normal(a1_unclosed, b1), rights(b1 + a1), false),
         ""},
        {"first_without_final_newline_matches",
         {"solo", "solo_after", "-y", "-q", "-s"},
         all(normal("Solo", b1), rights(b1) + boths("Solo"), false),
         ""},
        {"first_without_final_newline_no_match",
         {"solo", "solo_nl_after", "-y", "-q", "-s"},
         all(normal("Solo", b1), rights(b1 + "Solo\n"), false),
         ""},
        {"first_with_final_newline_matches",
         {"solo_nl", "solo_nl_after", "-y", "-q", "-s"},
         all(normal("Solo\n", b1), rights(b1) + boths("Solo\n"), false),
         ""},
        {"first_runs_to_end_verdicts", {"-q", "-s", "solo", "solo"}, "\n" + equal + "\n", ""},
        {"match_past_the_first_reads",
         {"-y", "-q", "-s", "old.txt", "far_match"},
         "",
         "",
         0,
         {},
         [] { return rights(far_paragraphs()) + boths(a1) + lefts(a2) + "\n\n" + equal + "\n"; }},
        {"huge_first_paragraph_moved",
         {"huge_first", "huge_moved", "-y", "-q", "-s"},
         "",
         "",
         0,
         {},
         [] {
             // The normal listing shows both first paragraphs, huge and b1; the search then moves
             // past b1 to the match, and a2 follows in both files, hence equal. These lambdas
             // capture nothing, because make_out is a plain function pointer; that is why they
             // spell out the ending and can't call the local helper all.
             return normal(huge_paragraph(), b1) + rights(b1) + boths(huge_paragraph()) +
                    lefts(a2) + "\n\n" + equal + "\n";
         }},
        {"huge_first_paragraph_verdicts",
         {"-q", "-s", "huge_first", "huge_moved"},
         not_equal + "\n\n",
         ""},
        {"same_file_twice",
         {"huge_first", "huge_first", "-y", "-q", "-s"},
         "",
         "",
         0,
         {},
         [] {
             // The match is at file 2's first paragraph, so no left column follows although a2
             // comes next in the file.
             return normal(huge_paragraph(), huge_paragraph()) + boths(huge_paragraph()) + "\n\n" +
                    equal + "\n";
         }},
        // The search compares the candidate in file 2's read buffer with file 1's first paragraph
        // a piece at a time.
        {"first_paragraph_moved_within_one_read",
         {"-y", "read_sized_first", "read_sized_moved"},
         "",
         "",
         0,
         {},
         [] { return rights(b1) + boths(read_sized_paragraph()) + lefts(a2) + "\n"; }},
    };
}

// Standard output that cannot be written is reported; runs that write nothing to it are not.
std::vector<cli_case> write_error_cases() {
    // On Linux this device opens normally and fails each write for lack of space, so the error
    // appears only when output is really written out.
    const std::string full = "/dev/full";
    // The expected stdout is empty throughout, since nothing of it is captured. A run that has
    // output ends with the write error and status 1, even if that is a single "\n". A run that
    // prints nothing keeps status 0, and usage and conflict keep their own message and status, as
    // they go to stderr.
    return {
        {"full_side_by_side", {"-y", "old.txt", "new.txt"}, "", write_error, 1, full},
        {"full_normal", {"old.txt", "new.txt"}, "", write_error, 1, full},
        {"full_only_newline", {"-q", "old.txt", "old.txt"}, "", write_error, 1, full},
        {"full_large_output", {"-y", "big", "big"}, "", write_error, 1, full},
        {"full_version", {"-v"}, "", write_error, 1, full},
        {"full_nothing_written", {"-c", "old.txt", "new.txt"}, "", "", 0, full},
        {"full_usage", {"old.txt", "new.txt", "old.txt"}, "", usage, 2, full},
        {"full_conflict", {"-c", "-u", "old.txt", "new.txt"}, "", conflict, 3, full},
    };
}

// The prefix is part of the full test name, as in cli_options/CliRun.PrintsExactly/brief_short. It
// allows running one table with a filter, and lets two tables use the same case name.
INSTANTIATE_TEST_SUITE_P(cli_options, CliRun, testing::ValuesIn(option_cases()), case_name);
INSTANTIATE_TEST_SUITE_P(cli_verdicts, CliRun, testing::ValuesIn(verdict_cases()), case_name);
INSTANTIATE_TEST_SUITE_P(cli_styles, CliRun, testing::ValuesIn(style_cases()), case_name);
INSTANTIATE_TEST_SUITE_P(cli_operands, CliRun, testing::ValuesIn(operand_cases()), case_name);
INSTANTIATE_TEST_SUITE_P(cli_listings, CliRun, testing::ValuesIn(listing_cases()), case_name);
INSTANTIATE_TEST_SUITE_P(cli_kept, CliRun, testing::ValuesIn(kept_cases()), case_name);
INSTANTIATE_TEST_SUITE_P(cli_whole_lines, CliRun, testing::ValuesIn(whole_line_cases()), case_name);
INSTANTIATE_TEST_SUITE_P(cli_write_errors, CliRun, testing::ValuesIn(write_error_cases()),
                         case_name);

// Files whose times lie past 2262 or before 1677, as tmpfs keeps them (ext4 keeps the nearest it
// can): they are judged without overflow, and the verdicts and the listing are those of any files.
struct far_time_case {
    // Used as the test's name, under the same limits as in cli_case.
    std::string name;
    std::time_t seconds; // the modification and access times of every fixture named
    std::vector<std::string> args;
    // Expected stdout. Stderr is always expected to be empty and the status 0, so neither has a
    // field.
    std::string out;
};

// Prints the case by name in GoogleTest's messages, as for cli_case.
void PrintTo(const far_time_case &c, std::ostream *os) { *os << c.name; }

// Apart from CliRun because the file times have to be set between writing the fixtures and running
// the program.
class CliFarTimes : public testing::TestWithParam<far_time_case> {};

TEST_P(CliFarTimes, PrintsAsForAnyTime) {
    const far_time_case &c = GetParam();
    temp_dir dir;
    // Must come before the times are set: writing a file sets its modification time to now.
    write_fixtures(dir, c.args);
    // utimensat takes the access time first and the modification time second; both get the same
    // whole second.
    const timespec times[2] = {{c.seconds, 0}, {c.seconds, 0}};
    for (const std::string &arg : c.args) {
        // Options in the argument list name no file, and trying to set their times would fail the
        // test.
        if (fixtures().contains(arg)) {
            // ASSERT and not EXPECT: if the time can't be set, the run would only test files with
            // ordinary times and pass without showing anything. A file system that stores a nearer
            // time instead still reports success, and the case goes on.
            ASSERT_EQ(::utimensat(AT_FDCWD, dir.file(arg).c_str(), times, 0), 0) << arg;
        }
    }
    run_result r = run_program({program_under_test(), c.args, dir.path(), "", ""});
    expect_run(r, c.out, "", 0);
}

// A signed 64-bit count of nanoseconds ends at about 9,223,372,037 seconds from 1970.
// 9,300,000,000 lies just past that, in 2264, and its negative in 1675, so turning either into
// such a count would overflow. Each time is tried with the verdicts, which judge first paragraphs
// of files that differ later, and with the side-by-side listing.
INSTANTIATE_TEST_SUITE_P(
    cli, CliFarTimes,
    testing::Values(
        far_time_case{"past_2262_verdicts",
                      9'300'000'000,
                      {"-q", "-s", "old.txt", "same_first.txt"},
                      equal_verdicts()},
        far_time_case{"before_1677_verdicts",
                      -9'300'000'000,
                      {"-q", "-s", "old.txt", "same_first.txt"},
                      equal_verdicts()},
        far_time_case{
            "past_2262_side_by_side", 9'300'000'000, {"-y", "old.txt", "new.txt"}, typical},
        far_time_case{
            "before_1677_side_by_side", -9'300'000'000, {"-y", "old.txt", "new.txt"}, typical}),
    [](const testing::TestParamInfo<far_time_case> &param_info) { return param_info.param.name; });

// The parameter is the argument list itself. There is no name function, so GoogleTest numbers the
// cases from 0 in the order they are listed.
class CliVersion : public testing::TestWithParam<std::vector<std::string>> {};

// The version option wins wherever it stands: "-c" with "-u" alone would end with status 3, and a
// missing file with status 1, but here both give the screen and status 0. Only a third operand
// goes before it, which operand_cases tests.
TEST_P(CliVersion, PrintsScreenOnly) {
    // Left empty, as no fixture is written. It only gives the program a directory where the
    // operands named in the cases can't happen to exist.
    temp_dir dir;
    run_result r = run_program({program_under_test(), GetParam(), dir.path(), "", ""});
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, version);
}

// The screen is compared byte for byte, its art and credits too. The files named here do not
// exist: the version screen opens none.
INSTANTIATE_TEST_SUITE_P(cli, CliVersion,
                         testing::Values(std::vector<std::string>{"-v"},
                                         std::vector<std::string>{"--version"},
                                         std::vector<std::string>{"-v", "-c", "-u"},
                                         std::vector<std::string>{"--version", "-y", "--normal"},
                                         std::vector<std::string>{"-v", "missing.txt"},
                                         std::vector<std::string>{"m1", "m2", "-v", "-q"}));

} // namespace
