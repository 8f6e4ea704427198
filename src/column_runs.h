// The column forms drawn for a run of whole lines held in memory, at the speed of a copy.
#pragma once

#include "columns.h"

// Each draws every line of `run` to `out` as left_line(), right_line() or both_line() draws it,
// byte for byte: the lines go into the output buffer whole, most of them with copies of fixed
// size.
void left_run(const line_run &run);
void right_run(const line_run &run);
void both_run(const line_run &run);
