// Ending a run early, from any depth: the exception that carries the status, and the messages
// that end a run naming a file.
#include "run_end.h"
#include "output.h"

#include <cstring>

void finish(int status) { throw run_end{status}; }

void fail_naming(std::string_view before, std::string_view path, std::string_view after) {
    put(err, before);
    put(err, path);
    put(err, after);
    finish(1);
}

std::string system_reason(int error) { return std::string(std::strerror(error)) + "\n"; }
