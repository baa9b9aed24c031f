// Returns 4 and depends on no header, argument or state.
int heavy() { return 4; }
