// Storage of the controller's trace switch.
#include "mgc/mgc_console.h"

int VERBOSE = 0;
