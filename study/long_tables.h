// The study's long tables, one row per observation, with the run and its swept values in front:
//   OUT/calls.csv     every run's call table (run-K/calls.csv): run, the swept keys, then the
//                     call table's columns (the union of the runs' headers, in the order they
//                     first appear; a run without a column leaves it empty)
//   OUT/gateways.csv  run, the swept keys, gateway, statistic, value: each gateway's final
//                     statistics (the last value written, 0 for one never written) and the
//                     statistics of its last Subtract reply (rtp/ps, rtp/pr, rtp/pl, rtp/jit,
//                     rtp/delay), read from run-K/messages.jsonl or, for a run kept with
//                     --keep summary, run-K/subtract.jsonl. Gateways are the nodes that
//                     registered "RTP Traffic Packet Tx" or "Rx" in the run.
#pragma once

#include <string>

#include "study/study_runs.h"

namespace kv {

std::string calls_csv(const StudyRuns& study);
std::string gateways_csv(const StudyRuns& study);

}  // namespace kv
