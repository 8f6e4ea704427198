// Whether a regular file still holds what the pass read from it: its size and times against those
// it was opened with, and the bytes the run uses read again and checked against their hashes.
#include "change_check.h"
#include "output.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <vector>

namespace {

// A read of the file itself that failed, with the system's reason: not a change.
[[noreturn]] void read_failed(const kept_file &t, int error) {
    fail_naming("diff: can't read '", t.path, "' again: " + system_reason(error));
}

// Reads bytes from..to of block i of t's file into t.block, at the same place; ends the run when
// the read fails or the file has become too short to hold them ("changed"). The block's bytes
// before `from` stay; those past it count no more until they are checked.
void read_block(const kept_file &t, std::size_t i, std::size_t from, std::size_t to) {
    if (!t.block)
        t.block = page_alloc(check_block);
    t.block_size = from;
    const auto at = static_cast<std::int64_t>(i * check_block + from);
    const read_end end = read_exactly(t.file.fd, t.block.get() + from, to - from, at);
    if (end == read_end::failed)
        read_failed(t, errno);
    if (end == read_end::short_of_it)
        file_changed(t);
}

// Reads group g of t's blocks again, whole, and checks it against its stored hash, so that its
// blocks' own hashes are known again; ends the run when the file no longer holds it.
void trust_group(const kept_file &t, std::size_t g) {
    const std::size_t blocks = t.hashes.group_blocks();
    std::vector<std::uint64_t> hashes(blocks);
    for (std::size_t k = 0; k < blocks; ++k) {
        read_block(t, g * blocks + k, 0, check_block);
        hashes[k] = t.hashes.hash_of({t.block.get(), check_block});
    }
    if (!t.hashes.trust(g, std::move(hashes)))
        file_changed(t);
}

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

// Whether a file's size and times are still those it was opened with. The change time moves with
// a write whose writer set the modification time back.
bool same_anchor(const file_anchor &opened, const struct stat &now) {
    return now.st_size == opened.size && same_time(now.st_mtim, opened.modified) &&
           same_time(now.st_ctim, opened.changed);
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

void file_changed(const kept_file &t) {
    fail_naming("diff: '", t.path, "' changed while it was being compared\n");
}

std::string_view checked_block(const kept_file &t, std::size_t i, std::int64_t need) {
    const std::size_t past = i * check_block;
    const auto hashed = static_cast<std::size_t>(t.hashes.size());
    // A block the pass never read was never kept: reading it would make no progress.
    if (past >= hashed)
        std::abort();
    const std::size_t block_end = std::min(hashed, past + check_block);
    const bool cached = t.block_size > 0 && t.block_index == i;
    if (cached && static_cast<std::int64_t>(past + t.block_size) >=
                      std::min(need, static_cast<std::int64_t>(block_end)))
        return {t.block.get(), t.block_size};
    if (!t.hashes.knows(i))
        trust_group(t, i / t.hashes.group_blocks());
    // The bytes checked already are read no more: the check goes on from where it stopped.
    const bool goes_on = t.block_size > 0 && t.block_index == i;
    const std::size_t from = goes_on ? t.block_size : 0;
    const auto to = static_cast<std::size_t>(t.hashes.prefix_end(i, need)) - past;
    read_block(t, i, from, to);
    if (!t.hashes.check_more(t.check, i, from, {t.block.get() + from, to - from}))
        file_changed(t);
    t.block_index = i;
    t.block_size = to;
    return {t.block.get(), to};
}

void confirm_pass(const kept_file &t) {
    if (!t.rereadable)
        return;
    struct stat now {};
    const bool known = ::fstat(t.file.fd, &now) == 0;
    if (known && now.st_size < t.size)
        file_changed(t);
    if (known && !t.opened.recent && same_anchor(t.opened, now))
        return;
    const std::size_t group = t.hashes.group_blocks();
    const auto read = static_cast<std::size_t>(t.hashes.size());
    for (std::size_t i = 0; i * check_block < read;) {
        if (t.hashes.knows(i)) {
            (void)checked_block(t, i++);
            continue;
        }
        trust_group(t, i / group);
        i += group;
    }
}
