/* A C program that does nothing: what starting a process takes, for the benchmark's row on small
   files. */
int main(void) { return 0; }
