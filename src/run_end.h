// Ending a run early, from any depth: the run driver catches run_end and turns it into the exit
// status, so that a run can also be driven in-process without the process ending.
#pragma once

#include <string>
#include <string_view>

// What finish() throws: the run's exit status.
struct run_end {
    int status;
};
// Ends the run with `status`.
[[noreturn]] void finish(int status);
// A message on standard error, `before`, then the path of the file it names, then `after`; then
// the end of the run with status 1.
[[noreturn]] void fail_naming(std::string_view before, std::string_view path,
                              std::string_view after);
// The system's reason for errno `error`, as it ends a message: with its newline.
std::string system_reason(int error);
