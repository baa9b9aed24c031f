// Fixture: a backend with no interface folder.
