// Paragraph records over the files' kept bytes, the column formatters, and opening the input files.
#include "pa.h"
#include "newlines.h"
#include "size_limits.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

pa_ptr pa_make(const line_table *base, std::int64_t filesize, std::int64_t start, std::int64_t stop,
               std::int64_t begin, std::int64_t end) {
    return std::make_unique<pa>(pa{base, filesize, start, stop, begin, end});
}

std::int64_t pa_size(const pa *r) {
    if (!r || r->stop < r->start)
        return 0;
    return r->stop - r->start + 1;
}

std::int64_t pa_filesize(const pa *r) { return r ? r->filesize : 0; }

const line_table *pa_base(const pa &r) { return r.base; }

const char *pa_info(const pa &r) {
    static char info[256];
    // A text longer than the buffer is cut to fit, so the length snprintf reports is not needed.
    (void)std::snprintf(info, sizeof info, "base: %p, filesize: %lld, start: %lld, stop: %lld\n",
                        static_cast<const void *>(r.base), static_cast<long long>(r.filesize),
                        static_cast<long long>(r.start), static_cast<long long>(r.stop));
    return info;
}

void pa_destroy(pa_ptr r) { r.reset(); }

line_text entry_text(std::string_view entry) {
    if (entry.empty() || entry.back() != '\n')
        return {entry};
    return {entry.substr(0, entry.size() - 1), nullptr, 0, 0, true};
}

namespace {

// The fixed buffers kept bytes are read back through, each on a page: printing's; comparing's,
// one for each side; and the one a line too long for printing goes out through.
alignas(page_size) char print_buffer[print_chunk];
alignas(page_size) char holds_buffer[compare_chunk];
alignas(page_size) char same_bytes_buffer[compare_chunk];
alignas(page_size) char piece_buffer[compare_chunk];

// Hands f each line of chunk that ends in it, and when `last` also a final line without a "\n".
// Returns the bytes handed over.
std::size_t hand_whole_lines(std::string_view chunk, bool last, line_formatter f) {
    const char *bytes = chunk.data();
    const std::size_t n = chunk.size();
    std::size_t begin = 0; // of the next line
    auto hand = [&](std::size_t end) {
        f(line_text{{bytes + begin, end - begin}, nullptr, 0, 0, true});
        begin = end + 1;
    };
    std::size_t at = 0;
    for (; n - at >= 64; at += 64)
        for (std::uint64_t mask = newline_mask(bytes + at); mask != 0; mask &= mask - 1)
            hand(at + static_cast<std::size_t>(std::countr_zero(mask)));
    for (; at < n; ++at)
        if (bytes[at] == '\n')
            hand(at);
    if (last && begin < n) {
        f(line_text{{bytes + begin, n - begin}});
        begin = n;
    }
    return begin;
}

// Hands f the line at `from`, longer than a chunk, to be read back as it is drawn; returns where
// the next line begins. Such a line is read more than once: here to find its end, then by the
// formatter for each column it is drawn in.
std::int64_t hand_long_line(const line_table &t, std::int64_t from, std::int64_t end,
                            line_formatter f, char *buffer) {
    for (std::int64_t at = from + static_cast<std::int64_t>(print_chunk); at < end;) {
        auto n = static_cast<std::size_t>(std::min<std::int64_t>(end - at, print_chunk));
        std::string_view chunk = bytes_at(t, at, n, buffer);
        if (const void *newline = std::memchr(chunk.data(), '\n', n)) {
            std::int64_t line_end = at + (static_cast<const char *>(newline) - chunk.data());
            f(line_text{{}, &t, from, line_end - from});
            return line_end + 1;
        }
        at += static_cast<std::int64_t>(n);
    }
    f(line_text{{}, &t, from, end - from});
    return end;
}

// True when t's bytes at `from` are `bytes`.
bool holds(const line_table &t, std::int64_t from, std::string_view bytes) {
    for (std::size_t done = 0; done < bytes.size();) {
        std::size_t k = std::min(bytes.size() - done, compare_chunk);
        if (bytes_at(t, from + static_cast<std::int64_t>(done), k, holds_buffer) !=
            bytes.substr(done, k))
            return false;
        done += k;
    }
    return true;
}

// True when the n bytes of a at a_from are those of b at b_from.
bool same_bytes(const line_table &a, std::int64_t a_from, const line_table &b, std::int64_t b_from,
                std::int64_t n) {
    for (std::int64_t done = 0; done < n;) {
        auto k = static_cast<std::size_t>(std::min<std::int64_t>(n - done, compare_chunk));
        if (!holds(b, b_from + done, bytes_at(a, a_from + done, k, same_bytes_buffer)))
            return false;
        done += static_cast<std::int64_t>(k);
    }
    return true;
}

// Hands f the whole lines of the n bytes of t at `at` and returns how many bytes they took: those
// that lie in one place where they are, and when not one line ends there, a copy of the line that
// runs on into the next place, with a little of what follows it, or failing that of all n.
std::size_t hand_lines_at(const line_table &t, std::int64_t at, std::size_t n, std::int64_t end,
                          line_formatter f, char *buffer) {
    auto reaches_end = [&](std::size_t k) { return at + static_cast<std::int64_t>(k) == end; };
    std::string_view chunk = bytes_in_place(t, at, n, buffer);
    std::size_t used = hand_whole_lines(chunk, reaches_end(chunk.size()), f);
    for (std::size_t k : {std::min(n, chunk.size() + line_probe), n}) {
        if (used != 0 || chunk.size() >= k)
            break;
        chunk = bytes_at(t, at, k, buffer);
        used = hand_whole_lines(chunk, reaches_end(k), f);
    }
    return used;
}

} // namespace

bool pa_holds(const pa &r, std::string_view bytes) {
    return r.end - r.begin == static_cast<std::int64_t>(bytes.size()) &&
           holds(*r.base, r.begin, bytes);
}

void print_lines(const line_table &t, std::int64_t begin, std::int64_t end, line_formatter f) {
    for (std::int64_t at = begin; at < end;) {
        auto n = static_cast<std::size_t>(std::min<std::int64_t>(end - at, print_chunk));
        std::size_t used = hand_lines_at(t, at, n, end, f, print_buffer);
        if (used == 0)
            at = hand_long_line(t, at, end, f, print_buffer);
        else
            at += static_cast<std::int64_t>(used);
    }
}

void pa_print(const pa *r, line_formatter f) {
    if (r)
        print_lines(*r->base, r->begin, r->end, f);
}

bool pa_equal(const pa *a, const pa *b) {
    if (!a || !b || pa_size(a) != pa_size(b) || a->end - a->begin != b->end - b->begin)
        return false;
    if (a->base == b->base && a->begin == b->begin)
        return true;
    return same_bytes(*a->base, a->begin, *b->base, b->begin, a->end - a->begin);
}

std::array<const char *, 4> read_back_buffers() {
    return {print_buffer, holds_buffer, same_bytes_buffer, piece_buffer};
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

void printleft(const line_text &line) {
    put_line(line, after_text(left_end, length(line), column_width - 1));
}

void printright(const line_text &line) {
    std::string_view whole;
    if (with_newline(line, whole))
        put_line(right_start, whole);
    else
        put_line(right_start, line, std::string_view("\n"));
}

void printboth(const line_text &line) {
    std::string_view gap = after_text(both_gap, length(line), column_width);
    std::string_view whole;
    if (with_newline(line, whole))
        put_line(line, gap, whole);
    else
        put_line(line, gap, line, std::string_view("\n"));
}
