// Reading files into line tables: the lines a run uses are kept, the rest is only counted.
#include "reading.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__x86_64__)
#include <emmintrin.h>
#endif

namespace {

// Kept lines are read straight into the table, each piece indexed right after it is read, while
// it is still in the cache. Pieces start small, since a run often keeps only a paragraph, and
// grow with the table up to the largest.
constexpr std::size_t first_piece = std::size_t{64} << 10;
constexpr std::size_t piece = std::size_t{1} << 20;
// What is only counted is read through one buffer of this size, small enough to stay in the
// cache between the read and the count.
constexpr std::size_t count_piece = std::size_t{128} << 10;

std::int64_t *line_ends(const line_table &t) {
    return reinterpret_cast<std::int64_t *>(t.ends.bytes);
}

// Makes room in t's index for n more entries.
void reserve_ends(line_table &t, std::size_t n) {
    grow(t.ends, (static_cast<std::size_t>(t.kept) + n) * sizeof(std::int64_t));
}

// Records the end of every line whose newline lies in text bytes from..to, a block at a time.
void index_lines(line_table &t, std::size_t from, std::size_t to) {
    constexpr std::size_t block = 4096;
    const char *bytes = t.text.memory.bytes;
    for (std::size_t at = from; at < to;) {
        std::size_t end = std::min(to, at + block);
        reserve_ends(t, end - at);
        std::int64_t *ends = line_ends(t);
        std::int64_t count = t.kept;
#if defined(__x86_64__)
        // Four 16-byte compares make one 64-bit mask of the newlines in 64 bytes.
        const __m128i newline = _mm_set1_epi8('\n');
        auto newlines_at = [&](std::size_t from) {
            __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i *>(bytes + from));
            return static_cast<std::uint64_t>(
                static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(chunk, newline))));
        };
        for (; end - at >= 64; at += 64) {
            std::uint64_t mask = newlines_at(at) | newlines_at(at + 16) << 16 |
                                 newlines_at(at + 32) << 32 | newlines_at(at + 48) << 48;
            for (; mask != 0; mask &= mask - 1)
                ends[count++] = static_cast<std::int64_t>(at) + __builtin_ctzll(mask) + 1;
        }
#endif
        for (; at < end; ++at)
            if (bytes[at] == '\n')
                ends[count++] = static_cast<std::int64_t>(at) + 1;
        t.kept = count;
    }
}

// Marks what a finished table does not use; see mark_unused().
void seal(const line_table &t) {
    auto text = static_cast<std::size_t>(t.text.size);
    mark_unused(t.text.memory.bytes + text, t.text.memory.size - text);
    std::size_t ends = static_cast<std::size_t>(t.kept) * sizeof(std::int64_t);
    mark_unused(t.ends.bytes + ends, t.ends.size - ends);
}

// Closes a table that holds its whole file: a last line without a newline is an entry too.
void end_lines(line_table &t) {
    std::int64_t last = t.kept == 0 ? 0 : line_ends(t)[t.kept - 1];
    if (t.text.size != last) {
        reserve_ends(t, 1);
        line_ends(t)[t.kept++] = t.text.size;
    }
    t.count = t.kept;
    seal(t);
}

// Follows the rule over the paragraphs as their lines arrive.
struct keeper {
    const keep_rule &rule;
    bool matched = !rule.after_match;
    std::int64_t left = rule.paragraphs; // paragraphs still to keep once matched
    std::int64_t paragraph = 0;          // the first entry of the paragraph not yet closed
    std::int64_t checked = 0;            // entries looked at so far

    // Looks at the entries indexed since the last call; returns the entry after which nothing
    // more is kept, or -1 to keep on.
    std::int64_t last_kept(const line_table &t) {
        for (; checked < t.kept; ++checked) {
            // An indexed entry ends in its newline, so one of a single byte is a "\n" line.
            std::string_view entry = line_entry(t, checked);
            if (entry.size() != 1)
                continue;
            const char *from = line_entry(t, paragraph).data();
            paragraph = checked + 1;
            if (matched && --left == 0)
                return checked;
            if (!matched)
                matched = std::string_view(from, entry.data() + 1 - from) == rule.match;
        }
        return -1;
    }
};

// Lines in what is only counted: its newlines, and a last line without one.
struct line_counter {
    std::int64_t lines = 0;
    bool open = false; // the last byte seen was not a newline

    void add(const char *bytes, std::size_t n) {
        if (n == 0)
            return;
        lines += count_newlines(bytes, n);
        open = bytes[n - 1] != '\n';
    }
    std::int64_t total() const { return lines + (open ? 1 : 0); }
};

// read(2) that goes on after a signal.
ssize_t read_some(int fd, char *into, std::size_t n) {
    for (;;) {
        ssize_t got = ::read(fd, into, n);
        if (got >= 0 || errno != EINTR)
            return got;
    }
}

// Ends t after entry `last`: the bytes read past it are handed to rest, to be counted.
void cut_after(line_table &t, std::int64_t last, line_counter &rest) {
    auto cut = static_cast<std::size_t>(line_ends(t)[last]);
    rest.add(t.text.memory.bytes + cut, static_cast<std::size_t>(t.text.size) - cut);
    t.text.size = static_cast<std::int64_t>(cut);
    t.kept = last + 1;
    seal(t);
}

// Counts the lines of what is left of fd into rest. Returns false on a read error.
bool count_rest(int fd, line_counter &rest) {
    region buffer;
    grow(buffer, count_piece);
    for (;;) {
        ssize_t n = read_some(fd, buffer.bytes, count_piece);
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        rest.add(buffer.bytes, static_cast<std::size_t>(n));
    }
}

// A regular file smaller than the first piece is read into a buffer of its size plus one byte,
// so that the read that finds its end needs no further growth; anything else starts at a piece.
std::size_t first_capacity(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
        return std::min(static_cast<std::size_t>(st.st_size) + 1, first_piece);
    return first_piece;
}

} // namespace

line_table make_table(std::string_view text) {
    line_table t;
    if (text.empty())
        return t;
    grow(t.text.memory, text.size());
    std::memcpy(t.text.memory.bytes, text.data(), text.size());
    t.text.size = static_cast<std::int64_t>(text.size());
    index_lines(t, 0, text.size());
    end_lines(t);
    return t;
}

bool readlines(int fd, line_table &t, const keep_rule &rule) {
    t = line_table{};
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    region &memory = t.text.memory;
    grow(memory, first_capacity(fd));
    keeper keep{rule};
    for (;;) {
        auto held = static_cast<std::size_t>(t.text.size);
        if (held == memory.size)
            grow(memory, held * 2);
        ssize_t n = read_some(fd, memory.bytes + held, std::min(memory.size - held, piece));
        if (n < 0)
            return false;
        if (n == 0)
            break;
        t.text.size += n;
        index_lines(t, held, held + static_cast<std::size_t>(n));
        std::int64_t last = keep.last_kept(t);
        if (last >= 0) {
            line_counter rest;
            cut_after(t, last, rest);
            if (!count_rest(fd, rest))
                return false;
            t.count = t.kept + rest.total();
            return true;
        }
    }
    end_lines(t);
    return true;
}

std::int64_t count_newlines(const char *bytes, std::size_t n) {
    std::int64_t total = 0;
    std::size_t at = 0;
#if defined(__x86_64__)
    // Each byte lane counts up to 255 newlines before the lanes are summed.
    const __m128i newline = _mm_set1_epi8('\n');
    const __m128i zero = _mm_setzero_si128();
    while (n - at >= 16) {
        __m128i lanes = zero;
        std::size_t blocks = std::min<std::size_t>((n - at) / 16, 255);
        for (std::size_t b = 0; b < blocks; ++b, at += 16) {
            __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i *>(bytes + at));
            lanes = _mm_sub_epi8(lanes, _mm_cmpeq_epi8(chunk, newline));
        }
        __m128i sums = _mm_sad_epu8(lanes, zero);
        total += _mm_cvtsi128_si64(sums) + _mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums));
    }
#endif
    return total + std::count(bytes + at, bytes + n, '\n');
}
