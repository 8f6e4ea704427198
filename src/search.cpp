// The side-by-side search: the paragraphs of a file up to the first one equal to a match, found
// as the pass reads, or decided late once the match closes, from the candidates kept meanwhile or
// by looking at the kept bytes again.
#include "search.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace {

// The search looks at paragraphs again in the kept bytes through this buffer; it starts on a page,
// as the kernel copies into it.
alignas(page_size) char rescan_buffer[compare_chunk];

// The paragraph the search looks for, or null while it is not known.
const pa *wanted(const file_pass &f) {
    if (f.rule.match)
        return f.rule.match;
    return f.rule.search && f.searched ? f.searched->found.first.get() : nullptr;
}

// Whether r is the paragraph the search looks for: from the bytes being scanned when it lies
// within them, as nearly every one does, rather than read back.
bool matches(const file_pass &f, const pa &m, const pa &r) {
    const std::int64_t from = r.begin - f.chunk_offset;
    if (from < 0 || r.end - f.chunk_offset > static_cast<std::int64_t>(f.chunk.size()))
        return pa_equal(&m, &r);
    return pa_bytes_are(m, f.chunk.substr(static_cast<std::size_t>(from),
                                          static_cast<std::size_t>(r.end - r.begin)));
}

// The search has found its match r, the n-th paragraph; true when it wants no more.
bool found_match(file_pass &f, const pa &r, std::int64_t n) {
    f.found.match = std::make_unique<pa>(r);
    return n == 1 || !f.rule.after;
}

// How many bytes of the first paragraph of the file the search looks in have been read, while
// that paragraph is open: no shorter paragraph can equal it.
std::int64_t wanted_so_far(const file_pass &f) { return f.searched ? f.searched->t.size : 0; }

// A paragraph closed while the search's match is unknown: it waits as a candidate while it could
// still be equal to it, and is the `next` of the candidate before it.
void wait_for_match(file_pass &f, const pa &r) {
    if (!f.pending.empty() && !f.pending.back().next && f.rule.after)
        f.pending.back().next = std::make_unique<pa>(r);
    if (f.overflowed || r.end - r.begin < wanted_so_far(f))
        return;
    if (f.pending.size() == candidate_limit)
        std::erase_if(f.pending, [&](const search_candidate &c) {
            return c.r.end - c.r.begin < wanted_so_far(f);
        });
    if (f.pending.size() < candidate_limit) {
        f.pending.push_back({r, nullptr});
        return;
    }
    f.overflowed = true;
    f.rescan_begin = r.begin;
    f.rescan_start = r.start;
}

// Decides r, a paragraph that closed while the match m was unknown; true when the search wants no
// more.
bool decide_late(file_pass &f, const pa &m, const pa &r, pa_ptr next) {
    if (f.found.match) {
        f.found.after = std::make_unique<pa>(r);
        return true;
    }
    if (!matches(f, m, r))
        return false;
    if (found_match(f, r, r.begin == 0 ? 1 : 2))
        return true;
    if (!next)
        return false;
    f.found.after = std::move(next);
    return true;
}

// Looks again, in the kept bytes, at the paragraphs that closed while the match was unknown and
// there were too many candidates: from the first one not taken to the paragraph still open.
void rescan(file_pass &f, const pa &m) {
    std::int64_t begin = f.rescan_begin, start = f.rescan_start, lines = f.rescan_start;
    bool line_start = true;
    for (std::int64_t at = begin; at < f.begin && !f.done;) {
        // What lies in one place, so that no byte past the paragraph it reaches is read again.
        // Comparing may read this file again, through the place a view would point into.
        const std::string_view bytes = bytes_in_place(
            f.t, at,
            static_cast<std::size_t>(std::min<std::int64_t>(f.begin - at, sizeof rescan_buffer)),
            rescan_buffer);
        const std::size_t n = bytes.size();
        if (bytes.data() != rescan_buffer)
            std::memcpy(rescan_buffer, bytes.data(), n);
        for (std::size_t i = 0; i < n && !f.done; ++i) {
            if (rescan_buffer[i] != '\n') {
                line_start = false;
                continue;
            }
            if (line_start) {
                const std::int64_t end = at + static_cast<std::int64_t>(i) + 1;
                const pa r{&f.t, 0, start, lines, begin, end};
                f.done = decide_late(f, m, r, nullptr);
                begin = end;
                start = lines + 1;
            }
            ++lines;
            line_start = true;
        }
        at += static_cast<std::int64_t>(n);
    }
    // A file read to its end closed its last paragraph without an empty line, maybe an empty one.
    if (f.ended && !f.done)
        f.done = decide_late(f, m, pa{&f.t, 0, start, f.t.count, begin, f.begin}, nullptr);
}

// A search decided late has taken the paragraphs that closed while it waited, up to the last one
// read: it keeps only those up to the one after its match, or its match, and its file's hashes
// are cut back to them.
void settle_kept(file_pass &f) {
    if (!f.done)
        return;
    const pa *last = f.found.after ? f.found.after.get() : f.found.match.get();
    if (!last)
        return;
    f.kept_end = last->end;
    if (f.ended)
        keep_only(f.t, f.kept_end);
    cut_hashes(f.t, f.kept_end);
}

} // namespace

bool search_take(file_pass &f, const pa &r, std::int64_t n) {
    found_paragraphs &found = f.found;
    if (found.match) {
        found.after = std::make_unique<pa>(r);
        return true;
    }
    if (n == 1)
        found.first = std::make_unique<pa>(r);
    const pa *m = wanted(f);
    if (!m) {
        wait_for_match(f, r);
        return false;
    }
    return matches(f, *m, r) && found_match(f, r, n);
}

bool search_marks(const file_pass &f) { return f.rule.search && wanted(f) == nullptr; }

bool search_waits(const file_pass &f) { return !f.pending.empty() || f.overflowed; }

const char *search_buffer() { return rescan_buffer; }

void resolve_search(file_pass &f) {
    const pa *m = wanted(f);
    if (!m || !search_waits(f))
        return;
    std::vector<search_candidate> waiting = std::move(f.pending);
    f.pending.clear();
    for (search_candidate &c : waiting) {
        f.done = decide_late(f, *m, c.r, std::move(c.next));
        if (f.found.match) {
            f.overflowed = false;
            break;
        }
    }
    if (f.overflowed) {
        f.overflowed = false;
        rescan(f, *m);
    }
    settle_kept(f);
    if (f.ended)
        set_filesize(f);
}
