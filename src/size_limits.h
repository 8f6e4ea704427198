// Every size limit of the reading, and the tiny ones of a test build (DIFF_TINY_LIMITS).
#pragma once

#include <cstddef>
#include <cstdint>

// A test build's limits are tiny, so that inputs of a few KiB cross each edge that takes megabytes
// otherwise; the relations between them are the real ones', and outputs never depend on them.
#ifdef DIFF_TINY_LIMITS
constexpr bool tiny_limits = true;
#else
constexpr bool tiny_limits = false;
#endif

// Files are read through one buffer of this size, small enough to stay in the cache between the
// read and the scan. Each read is taken whole before the next, so the two files share it.
constexpr std::size_t read_chunk = tiny_limits ? 64 : std::size_t{256} << 10;

// Bytes read again are checked a block at a time: a block is read whole and compared with its
// hash before any of its bytes is used. Blocks are aligned on the file's start.
constexpr std::size_t check_block = tiny_limits ? 64 : std::size_t{256} << 10;

// At most this many block hashes of one file are stored; past that, each stored hash covers a
// group of blocks twice as large as before (8 bytes each: 512 KiB, whatever the file's length).
constexpr std::size_t hash_limit = tiny_limits ? 8 : std::size_t{1} << 16;

// How much of what a run keeps of one file is held in memory; the rest is read again from the
// file, or from the temporary copy.
constexpr std::size_t held_capacity = tiny_limits ? 256 : std::size_t{1} << 20;

// How far one side's bytes may run ahead of the other's and still be held for the comparison;
// bytes further ahead are read back from what their file keeps.
constexpr std::size_t compare_window = tiny_limits ? 512 : std::size_t{4} << 20;

// Two regular files take turns in pieces of this size, so that a disk is not made to seek between
// them at every read.
constexpr std::int64_t regular_piece = tiny_limits ? 512 : std::int64_t{2} << 20;

// What the temporary copy of the bytes that run ahead of the comparison may hold before the stream
// behind is waited for: a steady lead of less than the window and this is never waited for.
constexpr std::int64_t copy_budget = tiny_limits ? 768 : std::int64_t{3} << 20;

// How long, in milliseconds, the stream behind may take to bring data before more of the stream
// ahead goes to the copy, once the copy holds copy_budget: long enough for a producer that the
// machine's other work keeps off the processors for a few time slices. Waits in vain may take
// vain_wait_allowance_ms and a vain_wait_share of the run, no more, so that a producer the program
// does not read (one blocked writing the stream ahead) loses at most that to them.
constexpr int catch_up_patience_ms = 50;
constexpr std::int64_t vain_wait_allowance_ms = std::int64_t{2} * catch_up_patience_ms;
constexpr std::int64_t vain_wait_share = 10;

// A temporary copy leaves at least one part in this many of its filesystem free: a tenth.
constexpr std::uint64_t kept_free_share = 10;

// How long, in milliseconds, the stream behind may stay silent while the stream ahead is not read,
// once the temporary copy of what runs ahead has no room for the next read (see copy_fits()): a
// producer that starts late, as a decompressor, ssh or sort does, is waited for rather than
// copied past the room. Only a stream silent for this long makes the run fail for room. A time,
// not a size: a test build has the same.
constexpr int late_stream_patience_ms = 20'000;

// The temporary copy of the bytes that run ahead of the comparison fills its file in segments of
// this size; each is handed back to the filesystem once it has been matched whole, and reused. A
// multiple of the filesystem's unit of space, 4 KiB or a divisor of it, frees whole units.
constexpr std::int64_t copy_segment = tiny_limits ? 128 : std::int64_t{256} << 10;
// Up to this many segments of that copy keep their space once matched, for its next bytes: a steady
// lead then writes into space the file has, where handing each segment back and asking for it
// again costs more than the writing (on tmpfs, a page freed and one taken for every 4 KiB).
constexpr std::size_t copy_reserve = 2;

// At most this many ends of paragraphs that closed while a search's match was unknown are marked
// in a file's hashes (16 bytes each), so that they can be cut back to the paragraphs the search
// keeps; past the last one they go back to the end of a block.
constexpr std::size_t mark_limit = tiny_limits ? 64 : std::size_t{16} << 10;

// At most this many candidates wait for the paragraph they may equal; past that, the paragraphs
// that close meanwhile are looked at again from the kept bytes once it is known.
constexpr std::size_t candidate_limit = tiny_limits ? 4 : 1024;

// Printing reads a range back a chunk at a time; a line that fits in a chunk is handed over whole.
constexpr std::size_t print_chunk = tiny_limits ? 64 : std::size_t{256} << 10;
// A line that runs from one place of the kept bytes into the next is copied with this much of
// what follows it, where its end most likely is, rather than a whole chunk.
constexpr std::size_t line_probe = tiny_limits ? 16 : std::size_t{4} << 10;
// Comparing, looking again at paragraphs and printing a line read back take bytes a chunk of this
// size at a time.
constexpr std::size_t compare_chunk = tiny_limits ? 16 : std::size_t{64} << 10;

// How long before a file is opened a write may still leave its times as they are, which makes it
// recent (see confirm_pass()). A filesystem whose times are whole seconds may keep them to 2 s
// (FAT). One whose times hold fractions of a second stamps them from the kernel's clock, which lags
// the system's by up to a tick, cut to the unit its times show: the tick is the kernel's, or the
// coarsest Linux has where it does not say. These are times, not sizes: a test build has the same.
constexpr std::int64_t coarse_time_granularity_ns = 2'000'000'000;
constexpr std::int64_t coarsest_tick_ns = 10'000'000;

// The width of each column of the two-column listings; the right column's text begins two past
// it. Not a limit of the reading: the same in a test build.
constexpr std::size_t column_width = 50;

// The buffer of standard output and of standard error.
constexpr std::size_t output_buffer = tiny_limits ? 64 : std::size_t{256} << 10;

// What a pipe on standard output is grown to hold, once the output has outgrown it, so that the
// program and its reader each go on for several buffers before they wait for the other; the
// system may allow less (see grow_pipe()). The same in a test build: its pipes are the system's.
constexpr int grown_pipe = 1 << 20;

static_assert(held_capacity % check_block == 0, "blocks read again begin where memory ends");
static_assert(compare_window % read_chunk == 0 && compare_window >= read_chunk,
              "the window holds whole reads, so that a regular file ahead of it waits for room "
              "for a whole read");
static_assert(regular_piece % static_cast<std::int64_t>(read_chunk) == 0,
              "a regular file's turn is whole reads");
static_assert(hash_limit >= 2 && (hash_limit & (hash_limit - 1)) == 0,
              "stored hashes pair off when they are too many");
static_assert(candidate_limit > 0, "a search waits with at least one candidate");
static_assert(mark_limit >= 16 * candidate_limit,
              "the ends of many more paragraphs than may wait as candidates are marked");
static_assert(line_probe < print_chunk, "the probe after a line is a small part of a chunk");
static_assert(static_cast<std::size_t>(grown_pipe) >= 4 * output_buffer,
              "a grown pipe holds several buffers of output");
