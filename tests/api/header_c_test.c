/* The public header as a plain C compiler sees it, warnings as errors; the
 * layout checks run at compile time. */
#include "tevrixdevicelibrary.h"

#include "headerlayout.h"

int main(void)
{
    return 0;
}
