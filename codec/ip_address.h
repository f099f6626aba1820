// Dotted IPv4 text to the 32-bit destination-address integer that the hub routes by.
#pragma once

#include "frame/kernel_ops.h"

// Converts "a.b.c.d" to (a << 24) | (b << 16) | (c << 8) | d, each part contributing its low
// 8 bits, held in a signed int (an address whose first part is 128 or more reads as negative).
// Only the shape is checked: three dots with at least one character after each; empty parts
// count as 0, parts are read like atoi (leading blanks, digits up to the first non-digit, 0 when
// none), anything after a fourth dot is ignored. A part longer than 15 characters, a null string
// or a wrong shape gives false with *ip_value = 0. Writes no trace; the gateway's and the
// controller's conversions are built on it.
Boolean ip_string_to_int(const char* ip_string, int* ip_value);
