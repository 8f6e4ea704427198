// Reading each file once, to its end: counting its lines and finding the paragraphs a run may show
// or compare, whose bytes it keeps.
#include "reading.h"

#include "newlines.h"

#include <bit>
#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <string_view>
#include <unistd.h>
#include <utility>

namespace {

// Each file is read through one buffer of this size, small enough to stay in the cache between
// the read and the scan.
constexpr std::size_t read_chunk = std::size_t{256} << 10;

// Follows the paragraphs as the bytes arrive and hands each one the rule may want to `found`.
struct paragraph_scan {
    line_table &t;
    const keep_rule &rule;
    found_paragraphs &found;
    std::int64_t lines = 0;    // newlines so far
    std::int64_t begin = 0;    // the open paragraph's first byte
    std::int64_t start = 0;    // and its first line
    std::int64_t seen = 0;     // paragraphs closed so far
    std::int64_t kept_end = 0; // the end of the last paragraph taken
    bool line_start = true;    // the next byte begins a line
    bool done = false;         // the rule wants no more paragraphs
    std::string_view chunk{};  // the bytes being scanned, which the file holds at chunk_offset
    std::int64_t chunk_offset = 0;

    // Whether r is the paragraph the rule looks for. One of the same size is compared byte for
    // byte: from the bytes being scanned when it lies within them, as nearly every one does,
    // rather than read back.
    bool matches(const pa &r) const {
        const pa &m = *rule.match;
        if (pa_size(&m) != pa_size(&r) || m.end - m.begin != r.end - r.begin)
            return false;
        const std::int64_t from = r.begin - chunk_offset;
        if (from < 0 || r.end - chunk_offset > static_cast<std::int64_t>(chunk.size()))
            return pa_equal(&m, &r);
        return pa_holds(m, chunk.substr(static_cast<std::size_t>(from),
                                        static_cast<std::size_t>(r.end - r.begin)));
    }

    // Takes a closed paragraph; true when the rule wants no more. Only the paragraphs kept for
    // the outputs are copied to records of their own.
    bool take(const pa &r) {
        ++seen;
        kept_end = r.end;
        if (!rule.match) {
            (seen == 1 ? found.first : found.second) = std::make_unique<pa>(r);
            return seen >= rule.paragraphs;
        }
        if (found.match) {
            found.after = std::make_unique<pa>(r);
            return true;
        }
        if (seen == 1)
            found.first = std::make_unique<pa>(r);
        if (!matches(r))
            return false;
        found.match = std::make_unique<pa>(r);
        return seen == 1 || !rule.after;
    }

    // Closes the open paragraph with its last line `stop` and its last byte before `end`.
    void close(std::int64_t stop, std::int64_t end) {
        const pa r{&t, 0, start, stop, begin, end};
        begin = end;
        start = stop + 1;
        done = take(r);
    }

    // Scans the n bytes at `bytes`, which the file holds at `offset`, until the rule is done;
    // returns how many it looked at, their newlines counted.
    std::size_t scan(const char *bytes, std::size_t n, std::int64_t offset) {
        chunk = {bytes, n};
        chunk_offset = offset;
        std::size_t counted = 0; // the newlines before bytes[counted] are in `lines`
        auto close_at = [&](std::size_t newline) {
            lines += count_newlines(bytes + counted, newline - counted);
            counted = newline;
            close(lines, offset + static_cast<std::int64_t>(newline) + 1);
        };
        std::size_t at = 0;
        // A "\n" line is a newline at the start of a line: one right after another newline.
        for (; n - at >= 64 && !done; at += 64) {
            std::uint64_t mask = newline_mask(bytes + at);
            std::uint64_t separators = mask & (mask << 1 | (line_start ? 1 : 0));
            line_start = (mask >> 63) != 0;
            for (; separators != 0 && !done; separators &= separators - 1)
                close_at(at + static_cast<std::size_t>(std::countr_zero(separators)));
        }
        for (; at < n && !done; ++at) {
            if (bytes[at] != '\n') {
                line_start = false;
                continue;
            }
            if (line_start)
                close_at(at);
            line_start = true;
        }
        lines += count_newlines(bytes + counted, at - counted);
        return at;
    }
};

// read(2) that goes on after a signal.
ssize_t read_some(int fd, char *into, std::size_t n) {
    for (;;) {
        ssize_t got = ::read(fd, into, n);
        if (got >= 0 || errno != EINTR)
            return got;
    }
}

} // namespace

bool readlines(line_table &t, const keep_rule &rule, found_paragraphs &found) {
    static char buf[read_chunk];
    ::posix_fadvise(t.file.fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    paragraph_scan paragraphs{t, rule, found};
    bool open_line = false; // the last byte read was not a newline
    for (;;) {
        ssize_t got = read_some(t.file.fd, buf, read_chunk);
        if (got < 0)
            return false;
        if (got == 0)
            break;
        auto n = static_cast<std::size_t>(got);
        std::size_t scanned = 0;
        if (!paragraphs.done) {
            keep_bytes(t, buf, n);
            t.kept = t.size + got;
            scanned = paragraphs.scan(buf, n, t.size);
        }
        paragraphs.lines += count_newlines(buf + scanned, n - scanned);
        open_line = buf[n - 1] != '\n';
        t.size += got;
    }
    t.count = paragraphs.lines + (open_line ? 1 : 0);
    // The end of the file closes the paragraph that is still open.
    paragraphs.chunk = {};
    if (!paragraphs.done)
        paragraphs.close(t.count, t.size);
    t.kept = paragraphs.kept_end;
    for (pa_ptr *r : {&found.first, &found.second, &found.match, &found.after})
        if (*r)
            (*r)->filesize = t.count;
    return true;
}
