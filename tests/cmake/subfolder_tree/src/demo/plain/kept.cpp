// Returns 2 through external linkage, so other sources can declare it.
int kept() { return 2; }
