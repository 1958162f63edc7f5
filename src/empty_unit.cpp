// Keeps a folder library valid before its first module exists.
