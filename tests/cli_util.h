// Test harness: runs a program as a child process and keeps fixture files in a temporary directory.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// How to start one child process.
struct run_options {
    std::string program;           // path handed to execv; not searched for in PATH
    std::vector<std::string> args; // the arguments after the program name
    std::string cwd;               // working directory of the child; empty: the caller's
    std::string stdin_path;        // file opened as standard input; empty: /dev/null
    std::string stdout_path;       // file opened for writing as standard output; empty: captured
};

// What a child process left behind.
struct run_result {
    std::string out; // captured standard output; empty when it went to stdout_path
    std::string err; // captured standard error
    int status = -1; // exit status, or -1 when a signal ended the process
    int signal = 0;  // the signal that ended the process, or 0 when it exited
};

// Runs opts.program to its end and collects its output. SIGPIPE is set back to its default in
// the child. Throws std::system_error when the child cannot be started (fork, redirection, exec).
run_result run_program(const run_options &opts);

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it when the object goes.
class temp_dir {
  public:
    temp_dir();
    ~temp_dir();
    temp_dir(const temp_dir &) = delete;
    temp_dir &operator=(const temp_dir &) = delete;

    const std::string &path() const { return root; }
    // The full path of name inside the directory.
    std::string file(std::string_view name) const;
    // Writes exactly these bytes to name (creating parent directories) and returns its full path.
    std::string write(std::string_view name, std::string_view bytes) const;
    // Creates the directory name (and its parents) and returns its full path.
    std::string make_dir(std::string_view name) const;

  private:
    std::string root;
};
