// Returns 5, so its result cannot be mistaken for heavy()'s 4.
int inner() { return 5; }
