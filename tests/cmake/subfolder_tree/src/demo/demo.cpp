// Returns 1 from a global function that takes no arguments.
int demo() { return 1; }
