// What the program prints, built independently of it: its fixed texts and the column forms.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

namespace expected {

inline const std::string usage = "Usage: ./diff [options] file1 file2\n";
inline const std::string conflict = "diff: conflicting output style options\n"
                                    "diff: Try `diff --help' for more information.)\n";
inline const std::string write_error = "diff: can't write to standard output\n";
inline const std::string not_equal = "The files are not equal.\n";
inline const std::string equal = "The files are equal.\n";
// The version screen, byte for byte.
inline const std::string version = "\n"
                                   "     # #   ##   ##                # #       \n"
                                   "     #    #    #              ##  # # #     \n"
                                   "   ### # ###  ###  ### #   # #### # ##      \n"
                                   "  #  # #  #    #        # #  #    # # #     \n"
                                   "   ### #  #    #         #    ### # #  #    \n"
                                   "\n"
                                   "------------------------------------------\n\n"
                                   "v0.4 alpha | paragraph by paragraph, side by side\n\n"
                                   "Written by the diff-velk developers.\n"
                                   "Free software under the MIT License; see LICENSE.\n\n"
                                   "Report bugs on the diff-velk issue tracker.\n\n";
// What the verdicts -q -s print on first paragraphs that are equal, and on ones that are not.
inline std::string equal_verdicts() { return "\n" + equal + "\n"; }
inline std::string unequal_verdicts() { return not_equal + "\n\n"; }
inline const std::string banner = "\nTHIS IS NOT NORMAL FOR NOW. THIS IS PLACEHOLDER. MMKAY.\n"
                                  "THIS IS NOT NORMAL FOR NOW. THIS IS PLACEHOLDER. MMKAY.\n\n\n";

enum class form { left, right, both };

// Appends the output line of a line whose text (without its "\n") is t: left only ("<" in column
// 50), right only (">" in column 50, text from column 52) or in both columns.
inline void append_line(std::string &out, form f, std::string_view t) {
    if (f == form::right) {
        out.append(49, ' ').append("> ").append(t).append("\n");
        return;
    }
    std::size_t width = f == form::left ? 49 : 50;
    out.append(t).append(width > t.size() ? width - t.size() : 0, ' ');
    if (f == form::left)
        out.append("<\n");
    else
        out.append(" ").append(t).append("\n");
}

inline std::string line_in(form f, std::string_view t) {
    std::string out;
    append_line(out, f, t);
    return out;
}
inline std::string left(std::string_view t) { return line_in(form::left, t); }
inline std::string right(std::string_view t) { return line_in(form::right, t); }
inline std::string both(std::string_view t) { return line_in(form::both, t); }

// Appends every line of text in one form: whole lines, the last of which may lack its "\n".
inline void append_lines(std::string &out, std::string_view text, form f) {
    out.reserve(out.size() + text.size() * 2 +
                64 * static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 64);
    while (!text.empty()) {
        std::size_t nl = text.find('\n');
        std::size_t len = nl == std::string_view::npos ? text.size() : nl;
        append_line(out, f, text.substr(0, len));
        text.remove_prefix(std::min(text.size(), len + 1));
    }
}
inline std::string each_line(std::string_view text, form f) {
    std::string result;
    append_lines(result, text, f);
    return result;
}
inline std::string lefts(std::string_view text) { return each_line(text, form::left); }
inline std::string rights(std::string_view text) { return each_line(text, form::right); }
inline std::string boths(std::string_view text) { return each_line(text, form::both); }

// Appends the normal listing of two first paragraphs, with the "\n" that follows it.
inline void append_normal(std::string &out, std::string_view para1, std::string_view para2) {
    out += banner;
    append_lines(out, para1, form::left);
    append_lines(out, para2, form::right);
    out += banner;
    out += "\n";
}
inline std::string normal(std::string_view para1, std::string_view para2) {
    std::string result;
    append_normal(result, para1, para2);
    return result;
}

} // namespace expected
