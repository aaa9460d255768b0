// The calls of header_calls.c as a C++ caller writes them, and the layout
// the C translation units check, as C++ sees it.
#include "headerlayout.h"

#include "header_calls.c"
