// The column formatters of the two-column listings: a line drawn in the left column, the right
// column, or both.
#include "columns.h"
#include "output.h"
#include "size_limits.h"

#include <algorithm>
#include <cstring>

namespace {

// A line too long to print whole goes out through this, a piece at a time; it starts on a page.
alignas(page_size) char piece_buffer[compare_chunk];

} // namespace

const char *column_buffer() { return piece_buffer; }

line_text entry_text(std::string_view entry) {
    if (entry.empty() || entry.back() != '\n')
        return {entry};
    return {entry.substr(0, entry.size() - 1), nullptr, 0, 0, true};
}

namespace {

// Pieces of an output line: text as it stands, or a line's text.
std::size_t length(std::string_view text) { return text.size(); }
std::size_t length(const line_text &line) {
    return line.table ? static_cast<std::size_t>(line.size) : line.text.size();
}
bool in_memory(std::string_view) { return true; }
bool in_memory(const line_text &line) { return line.table == nullptr; }
char *place(char *at, std::string_view text) {
    if (!text.empty())
        std::memcpy(at, text.data(), text.size());
    return at + text.size();
}
char *place(char *at, const line_text &line) { return place(at, line.text); }
void put_piece(std::string_view text) { put(out, text); }
// A line read back from its file goes out a piece at a time.
void put_piece(const line_text &line) {
    if (!line.table) {
        put(out, line.text);
        return;
    }
    for (std::int64_t at = 0; at < line.size;) {
        auto n = static_cast<std::size_t>(std::min<std::int64_t>(line.size - at, compare_chunk));
        put(out, bytes_at(*line.table, line.begin + at, n, piece_buffer));
        at += static_cast<std::int64_t>(n);
    }
}

// Writes one output line to `out`, straight into its buffer when the line is in memory and fits.
template <class... Piece> void put_line(const Piece &...pieces) {
    if ((in_memory(pieces) && ...)) {
        if (char *at = room(out, (length(pieces) + ...))) {
            ((at = place(at, pieces)), ...);
            return;
        }
    }
    (put_piece(pieces), ...);
}

// What follows a text of n characters, cut from a piece of the column's full width: the fill to
// `width` and what comes after it, or only what comes after it for a text that wide already.
std::string_view after_text(std::string_view full, std::size_t n, std::size_t width) {
    return full.substr(std::min(n, width));
}

// The 49 spaces and the marker of each form, and the both-columns form's fill and gap.
constexpr std::string_view left_end = "                                                 <\n";
constexpr std::string_view right_start = "                                                 > ";
constexpr std::string_view both_gap = "                                                   ";
static_assert(left_end.size() == column_width + 1 && left_end[column_width - 1] == '<');
static_assert(right_start.size() == column_width + 1 && right_start[column_width - 1] == '>');
static_assert(both_gap.size() == column_width + 1);

// The line's text with its "\n", when it is in memory and has one, so that both go as one piece.
bool with_newline(const line_text &line, std::string_view &text) {
    if (line.table || !line.newline)
        return false;
    text = {line.text.data(), line.text.size() + 1};
    return true;
}

} // namespace

void left_line(const line_text &line) {
    put_line(line, after_text(left_end, length(line), column_width - 1));
}

void right_line(const line_text &line) {
    std::string_view whole;
    if (with_newline(line, whole))
        put_line(right_start, whole);
    else
        put_line(right_start, line, std::string_view("\n"));
}

void both_line(const line_text &line) {
    std::string_view gap = after_text(both_gap, length(line), column_width);
    std::string_view whole;
    if (with_newline(line, whole))
        put_line(line, gap, whole);
    else
        put_line(line, gap, line, std::string_view("\n"));
}
