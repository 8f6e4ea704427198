// Paragraph records over the files' kept bytes: finding their lines, comparing and printing them.
#include "pa.h"
#include "hot_loops.h"
#include "newlines.h"
#include "size_limits.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <unistd.h>

pa_ptr pa_make(const kept_file *base, std::int64_t filesize, std::int64_t start, std::int64_t stop,
               std::int64_t begin, std::int64_t end) {
    return std::make_unique<pa>(pa{base, filesize, start, stop, begin, end});
}

std::int64_t pa_size(const pa *r) {
    if (!r || r->stop < r->start)
        return 0;
    return r->stop - r->start + 1;
}

std::int64_t pa_filesize(const pa *r) { return r ? r->filesize : 0; }

const kept_file *pa_base(const pa &r) { return r.base; }

const char *pa_info(const pa &r) {
    static char info[256];
    // A text longer than the buffer is cut to fit, so the length snprintf reports is not needed.
    (void)std::snprintf(info, sizeof info, "base: %p, filesize: %lld, start: %lld, stop: %lld\n",
                        static_cast<const void *>(r.base), static_cast<long long>(r.filesize),
                        static_cast<long long>(r.start), static_cast<long long>(r.stop));
    return info;
}

void pa_destroy(pa_ptr r) { r.reset(); }

namespace {

// The fixed buffers kept bytes are read back through, each on a page: printing's, and comparing's,
// one for each side.
alignas(page_size) char print_buffer[print_chunk];
alignas(page_size) char bytes_are_buffer[compare_chunk];
alignas(page_size) char same_bytes_buffer[compare_chunk];

// Lines are found this many at a time, their ends kept here, on one page: enough for the runs
// handed to a formatter to be long, few enough for their ends to stay in the cache beside the
// bytes.
constexpr std::size_t lines_at_once = page_size / sizeof(std::uint32_t) - line_ends_slack;
alignas(page_size) std::uint32_t found_ends[lines_at_once + line_ends_slack];
static_assert(print_chunk <= UINT32_MAX, "line ends in a chunk are 32-bit offsets");

// Hands f the lines of `run` one at a time, for a formatter that draws no runs.
void hand_each(const line_run &run, line_formatter f) {
    std::size_t begin = 0;
    for (std::size_t i = 0; i < run.count; ++i) {
        f(line_text{{run.bytes + begin, run.ends[i] - begin}, nullptr, 0, 0, true});
        begin = run.ends[i] + 1;
    }
}

// Hands f each line of chunk that ends in it, and when `last` also a final line without a "\n".
// Returns the bytes handed over.
std::size_t hand_whole_lines(std::string_view chunk, bool last, line_formatter f) {
    const char *bytes = chunk.data();
    const std::size_t n = chunk.size();
    std::size_t begin = 0; // of the next line
    for (std::size_t found = lines_at_once; found >= lines_at_once;) {
        found = fastest->line_ends(bytes + begin, n - begin, found_ends, lines_at_once);
        if (found == 0)
            break;
        const line_run run{bytes + begin, found_ends, found, n - begin};
        if (f.run)
            f.run(run);
        else
            hand_each(run, f);
        begin += found_ends[found - 1] + 1;
    }
    if (last && begin < n) {
        f(line_text{{bytes + begin, n - begin}});
        begin = n;
    }
    return begin;
}

// Hands f the line at `from`, longer than a chunk, to be read back as it is drawn; returns where
// the next line begins. Such a line is read more than once: here to find its end, then by the
// formatter for each column it is drawn in.
std::int64_t hand_long_line(const kept_file &t, std::int64_t from, std::int64_t end,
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
bool bytes_are(const kept_file &t, std::int64_t from, std::string_view bytes) {
    for (std::size_t done = 0; done < bytes.size();) {
        std::size_t k = std::min(bytes.size() - done, compare_chunk);
        if (bytes_at(t, from + static_cast<std::int64_t>(done), k, bytes_are_buffer) !=
            bytes.substr(done, k))
            return false;
        done += k;
    }
    return true;
}

// True when the n bytes of a at a_from are those of b at b_from.
bool same_bytes(const kept_file &a, std::int64_t a_from, const kept_file &b, std::int64_t b_from,
                std::int64_t n) {
    for (std::int64_t done = 0; done < n;) {
        auto k = static_cast<std::size_t>(std::min<std::int64_t>(n - done, compare_chunk));
        if (!bytes_are(b, b_from + done, bytes_at(a, a_from + done, k, same_bytes_buffer)))
            return false;
        done += static_cast<std::int64_t>(k);
    }
    return true;
}

} // namespace

bool pa_bytes_are(const pa &r, std::string_view bytes) {
    return r.end - r.begin == static_cast<std::int64_t>(bytes.size()) &&
           bytes_are(*r.base, r.begin, bytes);
}

// Each chunk hands f its whole lines: those that lie in one place where they are, and when not one
// line ends there, a copy of the line that runs on into the next place, with a little of what
// follows it, or failing that of the whole chunk. A chunk where no line ends is a long line's.
void print_lines(const kept_file &t, std::int64_t begin, std::int64_t end, line_formatter f) {
    for (std::int64_t at = begin; at < end;) {
        auto n = static_cast<std::size_t>(std::min<std::int64_t>(end - at, print_chunk));
        auto reaches_end = [&](std::size_t k) { return at + static_cast<std::int64_t>(k) == end; };
        std::string_view chunk = bytes_in_place(t, at, n, print_buffer);
        std::size_t used = hand_whole_lines(chunk, reaches_end(chunk.size()), f);
        for (std::size_t k : {std::min(n, chunk.size() + line_probe), n}) {
            if (used != 0 || chunk.size() >= k)
                break;
            chunk = bytes_at(t, at, k, print_buffer);
            used = hand_whole_lines(chunk, reaches_end(k), f);
        }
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
    return {print_buffer, bytes_are_buffer, same_bytes_buffer, column_buffer()};
}
