// When to give the stream behind a moment before more of the stream ahead is read: the one rule of
// how two streams are paced, apart from the reading that follows it.
#pragma once

#include <cstdint>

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
// - while the copy would hold less than copy_budget: a steady lead is never held up;
// - after a wait in vain, until the copy has doubled since or has been back under copy_budget;
// - when that wait would take the time lost to waits in vain past vain_wait_allowance_ms and a
//   vain_wait_share of the run: a producer that the program is not reading (one blocked writing the
//   stream ahead, so that the stream behind cannot come) is never slowed much by the waits.
// Two producers of their own stay within about twice copy_budget unless one is kept from the
// processor for longer than the patience.
int patience(pacing &p, std::int64_t copied, std::int64_t elapsed_ms);
// The stream behind was waited for `ms` milliseconds, and brought data or not; `copied` as above.
void waited(pacing &p, std::int64_t copied, bool brought, int ms);
