// Leaks the sanitizer build is told to ignore. freexl keeps a few bytes of a damaged
// workbook it opened (a record whose length runs past the stream) even after freexl_close;
// the workbook tests feed it such files on purpose, and nothing of ours holds the memory.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfreexl.so\n"; }
