// The program's entry: a whole run over the command line, its status the process's.
#include "diff.h"

int main(int argc, char **argv) { return run(argc, argv); }
