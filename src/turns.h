// Reading the two files in turns, so that a producer that feeds both never waits on the program.
#pragma once

#include "reading.h"
#include "size_limits.h"

// Reads both files to their end, in turns: whichever has data, the one behind first when both
// have, regular files a piece at a time, and a regular file no further ahead of the comparison
// than it can hold. A pipe is never left unread while it has data, so that no producer waits on
// the program for long: only where the pacing asks for it (see patience()) is the stream
// behind first given a moment to bring its own. A read error
// in file 1 ends both passes at once; one in file 2 ends only file 2's. b is null when both
// operands name one file.
void read_both(file_pass &a, file_pass *b);
