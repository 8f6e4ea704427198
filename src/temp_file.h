// The temporary files of a run: unnamed files in $TMPDIR, or /tmp, that hold bytes of an input that
// cannot be read again, gone when they close. The listings' copy of a stream and the comparison's
// copy of what runs ahead are each one.
#pragma once

#include "input_file.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// A temporary copy of bytes of an input that cannot be read again: an unlinked file in $TMPDIR, or
// /tmp, gone when it closes.
struct temp_copy {
    const char *path = nullptr; // the input whose bytes it holds, named in messages
    std::string folder;         // where the file is made
    owned_fd fd;                // -1 until it is made
    // The room past the share kept free that its filesystem had at the last look, and the bytes
    // the copy has asked for since (see copy_check_room()).
    std::uint64_t room = 0;
    std::uint64_t asked = 0;
};

// Makes c's file. Ends the run with status 1, naming the input and the folder, when it cannot.
void copy_open(temp_copy &c);
// Says why c cannot be made or written, naming the input and the folder; ends the run with
// status 1.
[[noreturn]] void copy_failed(const temp_copy &c, std::string_view why);
// Ends the run as copy_failed() does when n more bytes of c would leave its filesystem less than a
// kept_free_share (a tenth) free. The filesystem is looked at again only once the bytes asked for
// since the last look would pass half the room it had then, so that a long copy looks a few times
// and the last bytes are judged to the byte. A filesystem that reports no size (ramfs, a tmpfs
// without a limit) has no tenth to keep: the copy goes on until a write fails.
void copy_check_room(temp_copy &c, std::uint64_t n);
// False when n more bytes of c, its file then `end` bytes long, would break the rule that
// copy_check_room() enforces, or pass the process's limit on file size; true when its filesystem
// cannot say, as the write will. A copy not made yet asks of the folder it would be made in.
bool copy_fits(const temp_copy &c, std::uint64_t n, std::int64_t end);
// Writes the n bytes at `bytes` at `at` of c.
void copy_write(temp_copy &c, std::int64_t at, const char *bytes, std::size_t n);
// Hands the space of c's n bytes at `at` back to its filesystem, which frees the whole units of
// them and reads them as zeros; false when the filesystem cannot, and then nothing changed.
bool copy_free(temp_copy &c, std::int64_t at, std::int64_t n);
// Cuts c's file to nothing, which frees all its space.
void copy_empty(temp_copy &c);
