// The E-model transmission rating (ITU-T G.107 with every parameter at its default value) for
// G.711, and its mapping to a mean opinion score.
//
//   R = Ro - Is - Id - Ie_eff + A
//
// Ro (basic signal-to-noise ratio) and Is (simultaneous impairments: loudness, sidetone,
// quantisation) come from the default loudness, noise and sidetone parameters; Ro - Is = 93.355
// once the talker-echo term of the sidetone has faded (T above a few tens of milliseconds).
// Id = Idte + Idle + Idd is the full delay impairment: talker echo (mean one-way delay T of the
// echo path), listener echo (round-trip delay Tr of its loop) and absolute delay Ta. For one
// mouth-to-ear delay d of a symmetric call T = Ta = d and Tr = 2 d.
// Ie_eff = Ie + (95 - Ie) Ppl / (Ppl / BurstR + Bpl) with Ppl the packet loss in percent; for
// G.711 Ie = 0 and, with packet-loss concealment under random loss, Bpl = 25.1 and BurstR = 1.
// MOS = 1 + 0.035 R + R (R - 60)(100 - R) 7e-6, clamped to 1 ... 4.5 (the polynomial dips below
// 1 for 0 < R < about 6.5, which G.107 rates as 1).
//
// R itself is not bounded to 0 ... 100: it is at most 93.21 (no delay, no loss), 17.27 with every
// packet lost and no delay, and falls below 0 for long delays with heavy loss (-53 at 10 s with
// 100 % loss) and ever lower as the delay grows.
#pragma once

namespace kv::report::emodel {

// G.107's default parameters (its Table 3); times in ms, levels in dB.
struct Parameters {
    double slr = 8.0;     // send loudness rating
    double rlr = 2.0;     // receive loudness rating
    double stmr = 15.0;   // sidetone masking rating
    double lstr = 18.0;   // listener sidetone rating
    double ds = 3.0;      // D-value of the telephone, send side
    double dr = 3.0;      // D-value of the telephone, receive side (enters only through LSTR)
    double telr = 65.0;   // talker echo loudness rating
    double wepl = 110.0;  // weighted echo path loss
    double qdu = 1.0;     // quantising distortion units
    double nc = -70.0;    // circuit noise referred to the 0 dBr point (dBm0p)
    double nfor = -64.0;  // noise floor at the receive side (dBmp)
    double ps = 35.0;     // room noise at the send side (dB(A))
    double pr = 35.0;     // room noise at the receive side (dB(A))
    double a = 0.0;       // advantage factor
};

constexpr double kG711Ie = 0.0;
constexpr double kG711BplWithConcealment = 25.1;
constexpr double kRandomLossBurstR = 1.0;

// Ro - Is for a mean one-way echo-path delay of t_ms (the sidetone term depends on it).
double basic_minus_simultaneous(double t_ms, const Parameters& p = {});
// The delay impairments for the delays of a symmetric call with mouth-to-ear delay d_ms.
double talker_echo_impairment(double t_ms, const Parameters& p = {});
double listener_echo_impairment(double tr_ms, const Parameters& p = {});
double absolute_delay_impairment(double ta_ms);
// Idte(T = d) + Idle(Tr = 2 d) + Idd(Ta = d).
double delay_impairment(double d_ms, const Parameters& p = {});
double effective_equipment_impairment(double loss_percent, double ie = kG711Ie,
                                      double bpl = kG711BplWithConcealment,
                                      double burst_r = kRandomLossBurstR);
// R for G.711 with concealment under random loss at mouth-to-ear delay d_ms.
double r_factor(double mouth_to_ear_ms, double loss_percent, const Parameters& p = {});
// MOS from R, clamped to 1 ... 4.5; NaN stays NaN.
double mos_of_r(double r);

}  // namespace kv::report::emodel
