// Storage of the controller's trace switch.
#include "codec/mgc_console.h"

int VERBOSE = 0;
