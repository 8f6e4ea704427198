// Reading a file once, to its end, in steps: counting its lines and finding the paragraphs a run
// may show or compare, whose bytes it keeps.
#include "reading.h"
#include "search.h"

#include "compare.h"
#include "hot_loops.h"
#include "newlines.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <utility>

namespace {

// Files are read into this buffer; it starts on a page, as the kernel copies into it.
alignas(page_size) char read_buffer[read_chunk];

// Closes the open paragraph with its last line `stop` and its last byte before `end`, and takes
// it, the file's seen-th; the rule is done when it wants no more. Only the paragraphs kept for the
// outputs are copied to records of their own.
void close(file_pass &f, std::int64_t stop, std::int64_t end) {
    // While a search waits for its match, any paragraph that closes may be the last one it keeps:
    // the bytes up to its end are hashed now and the end marked, so that the hashes can be cut
    // back to it once the match is known.
    if (f.t.rereadable && search_marks(f))
        hash_to_mark(f.t, f.chunk_offset, f.chunk.data(), f.chunk.size(), end);
    const pa r{&f.t, 0, f.start, stop, f.begin, end};
    f.begin = end;
    f.start = stop + 1;
    ++f.seen;
    f.kept_end = end;
    if (f.rule.match || f.rule.search) {
        f.done = search_take(f, r, f.seen);
        return;
    }
    (f.seen == 1 ? f.found.first : f.found.second) = std::make_unique<pa>(r);
    f.done = f.seen >= f.rule.paragraphs;
}

// The outputs keep every byte until their rule is done, before the scan, as a search may read
// back a paragraph that ends among these bytes. What the comparison needs of them it holds itself.
void keep_read(file_pass &f, const one_read &r) {
    if (!f.done)
        keep_bytes(f.t, r.offset, r.bytes, r.n);
}

// The paragraphs and the search: scans the read until the rule is done, counting the lines of the
// bytes it looks at. Lines past the last paragraph the rule wants are not counted: nothing reads
// them.
void scan_read(file_pass &f, const one_read &r) {
    if (f.done)
        return;
    const char *bytes = r.bytes;
    const std::size_t n = r.n;
    f.chunk = {bytes, n};
    f.chunk_offset = r.offset;
    std::size_t counted = 0; // the newlines before bytes[counted] are in `lines`
    std::size_t at = 0;      // the bytes before it are looked at
    auto count_to = [&](std::size_t end) {
        if (f.rule.lines)
            f.lines += fastest->count_newlines(bytes + counted, end - counted);
        counted = end;
    };
    while (at < n && !f.done) {
        const std::size_t separator =
            at + fastest->find_separator(bytes + at, n - at, f.line_start);
        if (separator == n) {
            f.line_start = bytes[n - 1] == '\n';
            at = n;
            break;
        }
        count_to(separator);
        close(f, f.lines, r.offset + static_cast<std::int64_t>(separator) + 1);
        f.line_start = true;
        at = separator + 1;
    }
    f.chunk = {};
    count_to(at);
}

// Hands the comparison the bytes of the first paragraph among those read, and its end when it
// closed among them (the scan has run). The comparison holds what it needs of them itself.
void compare_read(file_pass &f, const one_read &r) {
    if (!compare_takes(*f.compare, f.side))
        return;
    const pa *first = f.found.first.get();
    const auto fed =
        static_cast<std::size_t>(first ? first->end - r.offset : static_cast<std::int64_t>(r.n));
    compare_feed(*f.compare, f.side, r.bytes, fed);
    if (first)
        compare_close(*f.compare, f.side);
}

// Hashes the bytes the outputs use, when the file can be read again: those up to the last
// paragraph they take or, while their rule wants more, all the file has yielded. The comparison
// has its own used bytes hashed as it finds them (see hash_compared()).
void hash_read(file_pass &f, const one_read &r) {
    hash_used(f.t, r.offset, r.bytes, r.n, f.done ? f.kept_end : f.t.size);
}

// The end of the file closes the paragraph that is still open, and fixes the line counts.
void end_of_file(file_pass &f) {
    const std::int64_t lines = f.lines + (f.open_line && !f.done ? 1 : 0);
    f.chunk = {};
    if (!f.done)
        close(f, lines, f.t.size);
    if (f.compare && f.compare->length[f.side] < 0)
        compare_close(*f.compare, f.side);
    pass_ended(f.t, lines, f.rule.keep ? f.kept_end : f.t.kept);
    set_filesize(f);
    f.ended = true;
}

} // namespace

// The outputs' bytes are kept before the scan and hashed after it, once it has found how many of
// them are used.
void begin_pass(file_pass &f) {
    f.consumers.clear();
    if (f.rule.keep)
        f.consumers.push_back(keep_read);
    f.consumers.push_back(scan_read);
    if (f.compare)
        f.consumers.push_back(compare_read);
    if (f.rule.keep)
        f.consumers.push_back(hash_read);
}

bool read_step(file_pass &f) {
    // Once the comparison has decided, a pass whose outputs keep nothing wants no paragraph.
    if (!f.rule.keep && f.compare && f.compare->decided)
        f.done = true;
    // Bytes that nothing takes are only read on, so that the file's end and a read error are still
    // found: once the rule wants no more paragraphs and the comparison none of its bytes, or once
    // the other file has failed, as the run then ends naming it. The first paragraph of a file
    // ahead in the comparison goes straight to where it is stored.
    const bool only_on = (f.other != nullptr && f.other->error != 0) ||
                         (f.done && (f.compare == nullptr || !compare_takes(*f.compare, f.side)));
    char *into = f.compare && !f.found.first && !only_on
                     ? compare_place(*f.compare, f.side, read_chunk)
                     : nullptr;
    if (!into)
        into = read_buffer;
    const std::int64_t offset = f.t.size;
    const long got = read_next(f.t, into, read_chunk, only_on);
    if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
        return false;
    if (got < 0) {
        f.error = errno;
        f.ended = true;
        return true;
    }
    if (got == 0)
        end_of_file(f);
    if (got > 0 && !only_on) {
        const one_read r{into, static_cast<std::size_t>(got), offset};
        f.open_line = into[got - 1] != '\n';
        for (read_consumer take : f.consumers)
            take(f, r);
        taken(f.t);
    }
    // The search that looks for this file's first paragraph learns it as soon as it closes; once
    // that search's file has failed there is nothing to decide.
    if (f.searcher && f.searcher->error == 0 && f.found.first && search_waits(*f.searcher))
        resolve_search(*f.searcher);
    return true;
}

std::array<const char *, 2> pass_buffers() { return {read_buffer, search_buffer()}; }

compare_use hash_compared(kept_file *(&files)[2]) {
    if (!files[0]->rereadable && !files[1]->rereadable)
        return {};
    auto hash = [](void *context, int side, std::int64_t at, std::string_view bytes) {
        kept_file **both = static_cast<kept_file **>(context);
        if (side == compare_both) {
            hash_in_both(*both[0], *both[1], at, bytes.data(), bytes.size());
            return;
        }
        hash_used(*both[side], at, bytes.data(), bytes.size(),
                  at + static_cast<std::int64_t>(bytes.size()));
    };
    return {hash, files};
}

void set_filesize(file_pass &f) {
    for (pa_ptr *r : {&f.found.first, &f.found.second, &f.found.match, &f.found.after})
        if (*r)
            (*r)->filesize = f.t.count;
}
