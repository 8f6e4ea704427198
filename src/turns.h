// Reading the two files in turns, so that a producer that feeds both never waits on the program.
#pragma once

#include "reading.h"
#include "size_limits.h"

// Reads both files to their end, in turns: whichever has data, regular files a piece at a time,
// neither more than lead_bound ahead, nor (for a regular file) further ahead of the comparison
// than it can hold. A read error in file 1 ends both passes at once; one in file 2 ends only
// file 2's. b is null when both operands name one file.
void read_both(file_pass &a, file_pass *b);
