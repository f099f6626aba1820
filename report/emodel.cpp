// The E-model for G.711: G.107's basic ratio, simultaneous and delay impairments at the default
// parameters, the loss impairment, and the MOS of a rating.
#include "report/emodel.h"

#include <algorithm>
#include <cmath>

namespace kv::report::emodel {

namespace {

double lg(double x) {
    return std::log10(x);
}

// Total noise power No referred to the 0 dBr point (dBm0p).
double total_noise(const Parameters& p) {
    // Each noise source is worked out in dB at the same reference point. Powers cannot be added in
    // dB, so the last step converts them to linear values, sums them and converts back; the
    // defaults give about -61.18.
    const double olr = p.slr + p.rlr;
    const double nfo = p.nfor + p.rlr;
    // Room noise heard through the sidetone path raises the receive-side noise: at the defaults 35
    // becomes about 35.64.
    const double pre = p.pr + 10.0 * lg(1.0 + std::pow(10.0, (10.0 - p.lstr) / 10.0));
    const double nor = p.rlr - 121.0 + pre + 0.008 * (pre - 35.0) * (pre - 35.0);
    const double nos = p.ps - p.slr - p.ds - 100.0 +
                       0.004 * (p.ps - olr - p.ds - 14.0) * (p.ps - olr - p.ds - 14.0);
    return 10.0 * lg(std::pow(10.0, p.nc / 10.0) + std::pow(10.0, nos / 10.0) +
                     std::pow(10.0, nor / 10.0) + std::pow(10.0, nfo / 10.0));
}

// At the defaults 15 - 1.5 (8 - 61.18) gives about 94.77.
double basic_ratio(const Parameters& p) {
    return 15.0 - 1.5 * (p.slr + total_noise(p));
}

}  // namespace

double basic_minus_simultaneous(double t, const Parameters& p) {
    const double no = total_noise(p);
    const double ro = 15.0 - 1.5 * (p.slr + no);
    const double olr = p.slr + p.rlr;

    const double xolr = olr + 0.2 * (64.0 + no - p.rlr);
    const double iolr = 20.0 * (std::pow(1.0 + std::pow(xolr / 8.0, 8.0), 1.0 / 8.0) - xolr / 8.0);

    // The echo share fades with exp(-t/4), so at t = 0 it counts in full and after some tens of
    // milliseconds only the sidetone is left.
    const double stmro = -10.0 * lg(std::pow(10.0, -p.stmr / 10.0) +
                                    std::exp(-t / 4.0) * std::pow(10.0, -p.telr / 10.0));
    const double ist = 12.0 * std::pow(1.0 + std::pow((stmro - 13.0) / 6.0, 8.0), 1.0 / 8.0) -
                       28.0 * std::pow(1.0 + std::pow((stmro + 1.0) / 19.4, 35.0), 1.0 / 35.0) -
                       13.0 * std::pow(1.0 + std::pow((stmro - 3.0) / 33.0, 13.0), 1.0 / 13.0) +
                       29.0;

    // The logarithm needs qdu above 0; the default of 1 gives q = 37.
    const double q = 37.0 - 15.0 * lg(p.qdu);
    const double g = 1.07 + 0.258 * q + 0.0602 * q * q;
    const double z = 46.0 / 30.0 - g / 40.0;
    const double y = (ro - 100.0) / 15.0 + 46.0 / 8.4 - g / 9.0;
    const double iq = 15.0 * lg(1.0 + std::pow(10.0, y) + std::pow(10.0, z));

    return ro - (iolr + ist + iq);
}

double talker_echo_impairment(double t, const Parameters& p) {
    const double roe = -1.5 * (total_noise(p) - p.rlr);
    const double terv =
        p.telr - 40.0 * lg((1.0 + t / 10.0) / (1.0 + t / 150.0)) + 6.0 * std::exp(-0.3 * t * t);
    const double re = 80.0 + 2.5 * (terv - 14.0);
    const double diff = roe - re;
    // The root is a smooth form of max(diff, 0), and the last factor makes the impairment exactly
    // 0 at t = 0.
    return (diff / 2.0 + std::sqrt(diff * diff / 4.0 + 100.0) - 1.0) * (1.0 - std::exp(-t));
}

double listener_echo_impairment(double tr, const Parameters& p) {
    const double ro = basic_ratio(p);
    // The + 1 keeps the power finite at a delay of 0.
    const double rle = 10.5 * (p.wepl + 7.0) * std::pow(tr + 1.0, -0.25);
    const double diff = ro - rle;
    return diff / 2.0 + std::sqrt(diff * diff / 4.0 + 169.0);
}

double absolute_delay_impairment(double ta) {
    constexpr double kMt = 100.0;  // mT: the delay below which absolute delay costs nothing
    constexpr double kSt = 1.0;    // sT: how sharply the cost rises
    // Written as a negation so that NaN also returns 0.
    if (!(ta > kMt)) {
        return 0.0;
    }
    // Counts doublings beyond 100 ms: 200 ms gives 1, which costs about 3.04, and 400 ms gives 2.
    // At 0 the formula yields 0, so there is no jump at the threshold.
    const double x = lg(ta / kMt) / lg(2.0);
    const double e = 6.0 * kSt;
    return 25.0 * (std::pow(1.0 + std::pow(x, e), 1.0 / e) -
                   3.0 * std::pow(1.0 + std::pow(x / 3.0, e), 1.0 / e) + 2.0);
}

double delay_impairment(double d, const Parameters& p) {
    return talker_echo_impairment(d, p) + listener_echo_impairment(2.0 * d, p) +
           absolute_delay_impairment(d);
}

double effective_equipment_impairment(double ppl, double ie, double bpl, double burst_r) {
    // No loss, a negative loss and NaN all leave the base impairment alone.
    if (!(ppl > 0.0)) {
        return ie;
    }
    // With the defaults, 1 % loss costs 95 / 26.1, about 3.64, and 100 % costs about 75.94.
    return ie + (95.0 - ie) * ppl / (ppl / burst_r + bpl);
}

double r_factor(double mouth_to_ear_ms, double loss_percent, const Parameters& p) {
    // A negative delay counts as 0.
    const double d = std::max(mouth_to_ear_ms, 0.0);
    return basic_minus_simultaneous(d, p) - delay_impairment(d, p) -
           effective_equipment_impairment(loss_percent) + p.a;
}

double mos_of_r(double r) {
    // Tested first, because every comparison below is false for NaN.
    if (std::isnan(r)) {
        return r;
    }
    if (r <= 0.0) {
        return 1.0;
    }
    if (r >= 100.0) {
        return 4.5;
    }
    const double mos = 1.0 + 0.035 * r + r * (r - 60.0) * (100.0 - r) * 7e-6;
    // At r = 3 the polynomial gives about 0.989, which the clamp lifts to 1; at 93.21 it gives
    // about 4.41.
    return std::clamp(mos, 1.0, 4.5);
}

}  // namespace kv::report::emodel
