// The command line: the option flags and the file operands, scanned from the arguments (declared
// with the driver, in diff.h).
#pragma once

// Clears every flag and operand, for a fresh run.
void reset_options();
