// Whether a regular file may have been written since it was opened: its size and times then, and
// whether they were too recent to tell a later write.
#include "change_check.h"
#include "size_limits.h"

#include <limits>

namespace {

// How long before the open a write may leave a file's times as they are: on a filesystem that keeps
// whole seconds, the coarsest there is; else a tick of the kernel's clock, the most its timestamps
// may lag behind the system's clock, and the unit the times are kept in. That unit is the largest
// power of ten of nanoseconds, up to a second, that divides both times: times cut to a unit are
// multiples of it, so the unit shown is never finer than the filesystem's; by chance it may be
// coarser, which is only slower.
std::int64_t granularity(const struct stat &st) {
    std::int64_t unit = 1;
    while (unit < 1'000'000'000 && st.st_mtim.tv_nsec % (unit * 10) == 0 &&
           st.st_ctim.tv_nsec % (unit * 10) == 0)
        unit *= 10;
    if (unit == 1'000'000'000)
        return coarse_time_granularity_ns;
    timespec tick{};
    const bool told = ::clock_getres(CLOCK_REALTIME_COARSE, &tick) == 0 && tick.tv_sec == 0;
    return (told ? tick.tv_nsec : coarsest_tick_ns) + unit;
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

// The change time moves with a write whose writer set the modification time back. Times are
// compared field by field, as no time need fit in nanoseconds.
bool unwritten_since(const file_anchor &opened, const struct stat &now) {
    return !opened.recent && now.st_size == opened.size &&
           now.st_mtim.tv_sec == opened.modified.tv_sec &&
           now.st_mtim.tv_nsec == opened.modified.tv_nsec &&
           now.st_ctim.tv_sec == opened.changed.tv_sec &&
           now.st_ctim.tv_nsec == opened.changed.tv_nsec;
}
