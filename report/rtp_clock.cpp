// The RTP timestamp of send times outside the inline fast path.
#include "report/rtp_clock.h"

#include <cmath>

namespace kv::report {

std::uint32_t rtp_timestamp_of_wide_units(double units) {
    if (!std::isfinite(units)) {
        return 0;
    }
    const double m = std::fmod(std::round(units), 4294967296.0);
    return static_cast<std::uint32_t>(m < 0 ? m + 4294967296.0 : m);
}

}  // namespace kv::report
