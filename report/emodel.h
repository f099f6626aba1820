// The E-model transmission rating (ITU-T G.107, the simplified form with every other parameter at
// its default) for G.711, and its mapping to a mean opinion score.
//
// R = 93.2 - Id - Ie_eff, with
//   Id     = 0.024 d + 0.11 (d - 177.3) H(d - 177.3)   (d: mouth-to-ear delay in ms; H the unit
//                                                        step), Cole and Rosenbluth's fit;
//   Ie_eff = Ie + (95 - Ie) Ppl / (Ppl / BurstR + Bpl) (Ppl: packet loss in percent);
// for G.711 Ie = 0 and, with packet-loss concealment under random loss, Bpl = 25.1 and BurstR = 1
// (ITU-T G.113 Appendix I). MOS = 1 + 0.035 R + R (R - 60)(100 - R) 7e-6 for 0 <= R <= 100,
// 1 below and 4.5 above.
#pragma once

namespace kv::report::emodel {

constexpr double kBasicRating = 93.2;
constexpr double kG711Ie = 0.0;
constexpr double kG711BplWithConcealment = 25.1;
constexpr double kRandomLossBurstR = 1.0;

double delay_impairment(double mouth_to_ear_ms);
double effective_equipment_impairment(double loss_percent, double ie = kG711Ie,
                                      double bpl = kG711BplWithConcealment,
                                      double burst_r = kRandomLossBurstR);
// 93.2 - Id - Ie_eff for G.711 with concealment under random loss.
double r_factor(double mouth_to_ear_ms, double loss_percent);
double mos_of_r(double r);

// The mouth-to-ear delay the rating takes: the mean one-way network delay, one packet interval
// (one voice frame is packed before it leaves) and the jitter buffer.
inline double mouth_to_ear_ms(double network_delay_ms, double packet_interval_ms,
                              double jitter_buffer_ms) {
    return network_delay_ms + packet_interval_ms + jitter_buffer_ms;
}

}  // namespace kv::report::emodel
