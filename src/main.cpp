// The program's entry: a whole run over the command line, its status the process's.
#include "diff.h"

#include <csignal>

int main(int argc, char **argv) {
    // Output cut short by a file-size limit is then a failed write, reported like a full disk.
    // Ignoring a valid signal cannot fail, and the handler it replaces is not needed.
    (void)std::signal(SIGXFSZ, SIG_IGN);
    return run(argc, argv);
}
