// The controller's dotted-address conversion, with its trace lines.
#pragma once

#include "frame/kernel_ops.h"

// The conversion of ip_string_to_int (codec/ip_address.h): true with the address integer in
// *ip_value, or false with *ip_value = 0 for a string of the wrong shape or with a part longer
// than 15 characters. With VERBOSE it writes its entry lines, and after a successful conversion
// its exit lines; a failed conversion writes no exit line.
Boolean ip_string_2_ip_int(const char* ip_string, int* ip_value);
