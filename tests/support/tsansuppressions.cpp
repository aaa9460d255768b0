// What ThreadSanitizer reports of code outside this project that it cannot
// see synchronised, linked into the test programs of a ThreadSanitizer build.
//
// glibc keeps its time zone (tzset), its character-set converters (gconv,
// wcsmbs) and its locale data (_nl_*) behind locks of its own, which
// ThreadSanitizer does not know: reading two update packages on two devices'
// threads at once (libarchive's mktime and iconv, each read's thread locale)
// shows as races there.
//
// stdio guards each stream with a lock of its own (flockfile), which
// ThreadSanitizer does not know either: the log printer reads and changes
// what a program has buffered in stdout (stdiobuffer.cpp) only under that
// lock, while the program's stdio calls write it under the same lock.
//
// The printer's tests point the C library's `stdout` at a stream of their
// own and back (StdoutIntoAPipe), which no program does while threads print:
// the printer's own thread, which outlives a test, reads `stdout` without a
// lock of the test's. Each test has the lines it logged out, by that thread
// too, before it points `stdout` back.
extern "C" const char *__tsan_default_suppressions()
{
    return "race:tzset_internal\n"
           "race:__gconv_\n"
           "race:__wcsmbs_\n"
           "race:_nl_\n"
           "race:hid/report/stdiobuffer.cpp\n"
           "race:tvx::test::StdoutIntoAPipe\n";
}
