// Returns 3, a different number from demo(), heavy(), inner(), kept() and own().
int module_entry() { return 3; }
