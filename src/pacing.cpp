// Reading the two files in turns, and how two streams are paced: when to read which file, and how
// long to give the stream behind before more of the stream ahead is read.
#include "pacing.h"

#include "compare.h"
#include "size_limits.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <poll.h>

namespace {

// Whether f may be read now: it is not at its end, and while the other file is still being read,
// when regular, not further ahead of the comparison than its window holds, so that no byte of it
// has to be kept for the comparison. No producer waits on a regular file. Once the other file has
// ended, by its end or by an error, nothing keeps f back.
bool may_read(const file_pass &f, const file_pass *other) {
    if (f.ended)
        return false;
    if (other == nullptr || other->ended || !f.t.regular || !f.compare)
        return true;
    return compare_room(*f.compare, f.side) >= static_cast<std::int64_t>(read_chunk);
}

// Waits up to ms milliseconds (-1: as long as it takes; 0: only looks), through signals, until one
// of the files that may be read and are not regular has data or has ended. Marks each file that
// may be read ready or not: a regular one always is. The program's one wait for its input.
void wait_for_data(file_pass *files[2], const bool may[2], bool ready[2], int ms) {
    pollfd fds[2];
    int which[2];
    nfds_t n = 0;
    for (int i = 0; i < 2; ++i) {
        ready[i] = may[i] && files[i]->t.regular;
        if (may[i] && !files[i]->t.regular) {
            fds[n] = {files[i]->t.file.fd, POLLIN, 0};
            which[n++] = i;
        }
    }
    if (n == 0)
        return;
    // Reading without the wait could take a named pipe that no writer has opened yet for one at
    // its end.
    using clock = std::chrono::steady_clock;
    const clock::time_point until = clock::now() + std::chrono::milliseconds(ms);
    for (int left = ms;;) {
        const int got = ::poll(fds, n, left);
        if (got < 0 && errno != EINTR)
            return;
        if (got >= 0) {
            for (nfds_t k = 0; k < n; ++k)
                ready[which[k]] = fds[k].revents != 0;
            return;
        }
        if (ms > 0)
            left = static_cast<int>(std::max<std::int64_t>(
                std::chrono::duration_cast<std::chrono::milliseconds>(until - clock::now()).count(),
                0));
    }
}

// The pacing of the two streams, and when the reading began.
struct paced {
    pacing learnt;
    std::chrono::steady_clock::time_point began = std::chrono::steady_clock::now();
};

// Gives the stream behind time to bring data before the one ahead is read: two producers that
// each go at their own pace then stay close. Where the copy of what runs ahead has no room for the
// read, the stream behind has up to late_stream_patience_ms: a producer that starts late is waited
// for, and only one silent that long leaves the read to fail for room. Otherwise the pacing says
// how long (see patience()). Returns whether it brought some.
bool waited_for(paced &p, file_pass *files[2], int behind) {
    const file_pass &ahead = *files[1 - behind];
    if (ahead.compare == nullptr)
        return false;
    const copy_outlook next = compare_copy_outlook(*ahead.compare, ahead.side, read_chunk);
    int ms = late_stream_patience_ms;
    if (next.fits) {
        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - p.began);
        ms = patience(p.learnt, next.copied, elapsed.count());
        if (ms == 0)
            return false;
    }
    bool may[2] = {};
    may[behind] = true;
    bool ready[2];
    wait_for_data(files, may, ready, ms);
    if (next.fits)
        waited(p.learnt, next.copied, ready[behind], ms);
    return ready[behind];
}

// Whether f's next read puts none of its bytes in the comparison's copy.
bool stays_in_memory(const file_pass &f) {
    return f.compare == nullptr || compare_copy_outlook(*f.compare, f.side, read_chunk).copied == 0;
}

// Reads the two streams in turns, the one behind first, until neither has data or the one ahead
// would leave the window; no stream waits for the other meanwhile.
void drain_both(file_pass *files[2], int behind) {
    const file_pass &a = *files[0];
    for (bool more = true; more && a.error == 0;) {
        more = false;
        for (int k : {behind, 1 - behind}) {
            file_pass &f = *files[k];
            if (a.error != 0 || !may_read(f, files[1 - k]) || (k != behind && !stays_in_memory(f)))
                continue;
            more = read_step(f) || more;
        }
    }
}

} // namespace

void read_both(file_pass &a, file_pass *b) {
    file_pass *files[2] = {&a, b};
    if (b) {
        a.other = b;
        b->other = &a;
    }
    paced pace;
    int turn = 0;                // which regular file reads while both are regular
    std::int64_t turn_start = 0; // its size when its turn began
    while (a.error == 0 && (!a.ended || (b && !b->ended))) {
        const bool may[2] = {may_read(a, b), b != nullptr && may_read(*b, &a)};
        // Regular files alone read without a wait: two of them in turns.
        if ((!may[0] || a.t.regular) && (!may[1] || b->t.regular)) {
            if (may[0] && may[1] && files[turn]->t.size - turn_start >= regular_piece) {
                turn = 1 - turn;
                turn_start = files[turn]->t.size;
            }
            (void)read_step(*files[may[turn] ? turn : 1 - turn]);
            continue;
        }
        // A regular file always has data: then the others are only looked at.
        bool ready[2];
        const bool now = (may[0] && a.t.regular) || (may[1] && b->t.regular);
        wait_for_data(files, may, ready, now ? 0 : -1);
        // Of two that have data, the one behind reads; the one ahead reads alone only when the
        // other has nothing, so two streams stay as close as their producers let them.
        const std::int64_t sizes[2] = {a.t.size, b ? b->t.size : 0};
        const int behind = may[0] && may[1] && lead(sizes, 0) > 0 ? 1 : 0;
        const int ahead = 1 - behind;
        if (may[0] && may[1] && !ready[behind] && ready[ahead] && !files[behind]->t.regular)
            ready[behind] = waited_for(pace, files, behind);
        // Two streams that both have data are read in turns, the one behind first, until neither
        // has more, while the one ahead stays within the comparison's window: a producer that
        // feeds both is blocked on whichever is left unread, and would wait for the program at
        // every write. Past the window, the one behind alone reads until the copy has shrunk.
        if (ready[0] && ready[1] && !a.t.regular && !b->t.regular &&
            stays_in_memory(*files[ahead])) {
            drain_both(files, behind);
            continue;
        }
        const int i = ready[behind] ? behind : ahead;
        if (ready[i])
            (void)read_step(*files[i]);
    }
}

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
