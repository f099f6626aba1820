// The E-model for G.711: delay and loss impairments, the rating and its MOS.
#include "report/emodel.h"

#include <cmath>

namespace kv::report::emodel {

double delay_impairment(double d) {
    double id = 0.024 * d;
    // The steeper term starts from zero, so the curve has no jump; 200 ms gives 4.8 + 2.497 =
    // 7.297.
    if (d - 177.3 >= 0.0) {
        id += 0.11 * (d - 177.3);
    }
    return id;
}

double effective_equipment_impairment(double ppl, double ie, double bpl, double burst_r) {
    // The negated test also catches a NaN loss, which returns ie.
    if (!(ppl > 0.0)) {
        return ie;
    }
    // With the defaults, 1% loss gives 95 / 26.1, about 3.64.
    return ie + (95.0 - ie) * ppl / (ppl / burst_r + bpl);
}

double r_factor(double mouth_to_ear_ms, double loss_percent) {
    return kBasicRating - delay_impairment(mouth_to_ear_ms) -
           effective_equipment_impairment(loss_percent);
}

double mos_of_r(double r) {
    if (std::isnan(r)) {
        return r;
    }
    if (r < 0.0) {
        return 1.0;
    }
    if (r > 100.0) {
        return 4.5;
    }
    // The cubic term vanishes at 0 and 100, meeting the clamps at 1.0 and 4.5.
    return 1.0 + 0.035 * r + r * (r - 60.0) * (100.0 - r) * 7e-6;
}

}  // namespace kv::report::emodel
