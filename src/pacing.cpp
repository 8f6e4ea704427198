// When to give the stream behind a moment before more of the stream ahead is read: the one rule of
// how two streams are paced, apart from the reading that follows it.
#include "pacing.h"

#include "size_limits.h"

int patience(pacing &p, std::int64_t copied, std::int64_t elapsed_ms) {
    if (copied < copy_budget) {
        // The stream behind has caught up: a wait for it is worth its time again.
        p.vain_at = -1;
        return 0;
    }
    if (p.vain_at >= 0 && copied < 2 * p.vain_at)
        return 0;
    if (p.vain_ms + catch_up_patience_ms > vain_wait_allowance_ms + elapsed_ms / vain_wait_share)
        return 0;
    return catch_up_patience_ms;
}

void waited(pacing &p, std::int64_t copied, bool brought, int ms) {
    if (brought)
        return;
    p.vain_at = copied;
    p.vain_ms += ms;
}
