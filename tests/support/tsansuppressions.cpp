// What ThreadSanitizer reports of code outside this project that it cannot
// see synchronised, linked into the test programs of a ThreadSanitizer build.
//
// glibc keeps its time zone (tzset), its character-set converters (gconv,
// wcsmbs) and its locale data (_nl_*) behind locks of its own, which
// ThreadSanitizer does not know: reading two update packages on two devices'
// threads at once (libarchive's mktime and iconv, each read's thread locale)
// shows as races there.
//
// stdio allocates a stream's buffer at its first use (_IO_file_doallocate,
// through malloc, which ThreadSanitizer sees) and writes it under the
// stream's lock (flockfile), in code ThreadSanitizer does not see: the log
// printer's reads of what a program has buffered in stdout, under that
// lock, show as races with that allocation. The printer's own reads and
// writes of the stream's fields stay checked against each other.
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
           "race:_IO_file_doallocate\n"
           "race:tvx::test::StdoutIntoAPipe\n";
}
