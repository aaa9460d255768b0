#include "tevrixdevicelibrary.h"

#include "hid/report/logging.h"
