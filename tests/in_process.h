// Test helper: a whole run of the program inside the test process, through run().
#pragma once

#include "captured.h"
#include "diff.h"
#include "output.h"
#include "run_end.h"

#include <string>
#include <vector>

// What a run inside the test process left: its status and what it printed.
struct inside_result {
    int status = -1;
    std::string out; // standard output
    std::string err; // standard error
};

// Runs the program over args, the arguments after its name, with both its outputs captured.
inline inside_result run_inside(std::vector<std::string> args) {
    std::string program = "diff";
    std::vector<char *> argv{program.data()};
    for (std::string &arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    inside_result r;
    const captured printed(out.fd), told(err.fd);
    r.status = run(static_cast<int>(argv.size() - 1), argv.data());
    r.out = printed.written();
    r.err = told.written();
    return r;
}
