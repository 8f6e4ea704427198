// The side-by-side search: the paragraphs of a file up to the first one equal to a match, found
// as the pass reads, or decided late once the match closes.
#pragma once

#include "reading.h"

#include <cstdint>

// Takes r, the n-th paragraph of f's file to close, under a rule with a match to look for; true
// when the rule wants no more. While the match is unknown r waits as a candidate.
bool search_take(file_pass &f, const pa &r, std::int64_t n);
// True while f's search looks for a match not yet known: any paragraph that closes may then be the
// last one it keeps.
bool search_marks(const file_pass &f);
// Decides a search's waiting candidates once the paragraph they may equal has closed.
void resolve_search(file_pass &f);
// True when f's search waits for its match.
bool search_waits(const file_pass &f);
// Where the buffer the search reads kept bytes back through, to look at paragraphs again, starts:
// on a page.
const char *search_buffer();
