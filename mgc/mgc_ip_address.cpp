// The controller's address conversion: the shared shape-checked conversion plus its trace.
#include "mgc/mgc_ip_address.h"

#include <cstdio>

#include "codec/ip_address.h"
#include "mgc/mgc_console.h"

Boolean ip_string_2_ip_int(const char* ip_string, int* ip_value) {
    // A null string is traced as empty text, because printf must not get a null pointer for %s.
    // The conversion below still receives the caller's own pointer.
    const char* shown = ip_string != nullptr ? ip_string : "";
    if (VERBOSE) {
        std::printf("MGC: Into ip_string_2_ip_int().\n");
        std::printf("MGC: Convert %s to Integer value.\n", shown);
    }
    if (!ip_string_to_int(ip_string, ip_value)) {
        return false;
    }
    if (VERBOSE) {
        std::printf("MGC: Out ip_string_2_ip_int().\n");
        // The cast matches %x, which expects an unsigned argument.
        std::printf("MGC: %s -> 0x%x\n", shown, static_cast<unsigned>(*ip_value));
    }
    return true;
}
