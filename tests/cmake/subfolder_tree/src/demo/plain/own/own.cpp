// Returns 6, where kept() one folder up returns 2.
int own() { return 6; }
