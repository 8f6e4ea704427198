// Whether a regular file may have been written since it was opened: its size and times then, and
// whether they were too recent to tell a later write.
#include "change_check.h"
#include "size_limits.h"

#include <limits>

namespace {

// The unit a file's times are kept in, as far as they show it: the largest power of ten of
// nanoseconds, up to a second, that divides both. Times cut to a unit are multiples of it, so the
// unit shown is never finer than the filesystem's; by chance it may be coarser, which is only
// slower.
std::int64_t stamp_unit(const struct stat &st) {
    std::int64_t unit = 1;
    while (unit < 1'000'000'000 && st.st_mtim.tv_nsec % (unit * 10) == 0 &&
           st.st_ctim.tv_nsec % (unit * 10) == 0)
        unit *= 10;
    return unit;
}

// How far behind the system's clock the kernel's timestamps may lag: one tick of its coarse clock.
std::int64_t clock_tick() {
    timespec tick{};
    if (::clock_getres(CLOCK_REALTIME_COARSE, &tick) != 0 || tick.tv_sec != 0)
        return coarsest_tick_ns;
    return tick.tv_nsec;
}

// How long before the open a write may leave a file's times as they are: on a filesystem that keeps
// whole seconds, the coarsest there is; else a tick of the kernel's clock and the times' unit.
std::int64_t granularity(const struct stat &st) {
    const std::int64_t unit = stamp_unit(st);
    if (unit == 1'000'000'000)
        return coarse_time_granularity_ns;
    return clock_tick() + unit;
}

// Whether two times are the same, compared field by field, as no time need fit in nanoseconds.
bool same_time(const timespec &a, const timespec &b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

} // namespace

std::int64_t time_before(const timespec &at, const timespec &now) {
    if (at.tv_sec > now.tv_sec || (at.tv_sec == now.tv_sec && at.tv_nsec >= now.tv_nsec))
        return 0;
    std::int64_t seconds = 0;
    std::int64_t ns = 0;
    if (__builtin_sub_overflow(now.tv_sec, at.tv_sec, &seconds) ||
        __builtin_mul_overflow(seconds, 1'000'000'000, &ns) ||
        __builtin_add_overflow(ns, now.tv_nsec, &ns) || __builtin_sub_overflow(ns, at.tv_nsec, &ns))
        return std::numeric_limits<std::int64_t>::max();
    return ns;
}

// A file is recent when its modification or its change time lies within its filesystem's
// granularity before the open, or after it: then a write after the open could leave both as they
// are. A time too far back to count in nanoseconds is long past.
file_anchor anchor_of(const struct stat &opened) {
    timespec now{};
    (void)::clock_gettime(CLOCK_REALTIME, &now);
    const std::int64_t within = granularity(opened);
    return {opened.st_size, opened.st_mtim, opened.st_ctim,
            time_before(opened.st_mtim, now) <= within ||
                time_before(opened.st_ctim, now) <= within};
}

// The change time moves with a write whose writer set the modification time back.
bool unwritten_since(const file_anchor &opened, const struct stat &now) {
    return !opened.recent && now.st_size == opened.size &&
           same_time(now.st_mtim, opened.modified) && same_time(now.st_ctim, opened.changed);
}
