// The calls of header_calls.c as a C++ caller writes them.
#include "header_calls.c"
