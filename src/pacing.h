// Reading the two files in turns, and how two streams are paced: when to read which file, and how
// long to give the stream behind before more of the stream ahead is read. A producer that feeds
// both is never kept waiting on the program for long.
#pragma once

#include "reading.h"

#include <cstdint>

// Reads both files to their end, in turns: whichever has data; two streams that both have data in
// turns until neither has more, the one behind first, while the one ahead stays within the
// comparison's window; regular files a piece at a time, and a regular file no further ahead of the
// comparison than it can hold. A pipe is never left unread while it has data, so that no producer
// waits on the program for long: only where the pacing asks for it (see patience()) is the stream
// behind first given a moment to bring its own. A read error in file 1 ends both passes at once;
// one in file 2 ends only file 2's. b is null when both operands name one file.
void read_both(file_pass &a, file_pass *b);

// What the pacing has learnt of the streams' producers during a run.
struct pacing {
    // What the copy held at the last wait in vain; -1 when none since the copy was last under
    // copy_budget.
    std::int64_t vain_at = -1;
    std::int64_t vain_ms = 0; // time spent in waits in vain, all told
};

// How long, in milliseconds, the stream behind may take to bring data before the stream ahead is
// read, when that read would leave `copied` bytes in the temporary copy of what runs ahead and the
// run has been reading for `elapsed_ms`. catch_up_patience_ms, but none:
// - while the copy would hold less than copy_budget: a steady lead is never slowed;
// - after a wait in vain, until the copy has doubled since or has been back under copy_budget;
// - when that wait would take the time lost to waits in vain past vain_wait_allowance_ms and a
//   vain_wait_share of the run: a producer that the program is not reading (one blocked writing the
//   stream ahead, so that the stream behind cannot come) is never slowed much by the waits.
// Two producers of their own stay within about twice copy_budget unless one is kept from the
// processor for longer than the patience.
int patience(pacing &p, std::int64_t copied, std::int64_t elapsed_ms);
// The stream behind was waited for `ms` milliseconds, and brought data or not; `copied` as above.
void waited(pacing &p, std::int64_t copied, bool brought, int ms);
