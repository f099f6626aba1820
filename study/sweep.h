// Parameter sweeps: the runs of a sweep (the cartesian product of the --set values, times the
// repeats), running them as separate `kestrelvox run` processes N at a time, the command lines
// that run them elsewhere, and the summary that joins every run's parameters with its results.
//
// Runs are numbered K = 0, 1, ... with the first --set varying slowest and the repeat fastest;
// run K writes everything into OUT/run-K/: stdout.txt, stderr.txt, stats.csv, messages.jsonl and
// run.json (study/run_record.h). Repeat r (from 0) of a combination uses the seed base + r, where
// base is the combination's own simulation.seed when it sets one, else --seed, else the
// scenario's seed.
//
// The parts, each in its own header: sweep_options.h (the study and its runs), sweep_axes.h (the
// --set axes and their expansion), sweep_commands.h (the runs' command lines), sweep_runner.h
// (running them here) and sweep_collect.h (summary.csv); a Subtract reply is read by
// report/megaco_scan.h.
#pragma once

#include "study/sweep_axes.h"
#include "study/sweep_collect.h"
#include "study/sweep_commands.h"
#include "study/sweep_options.h"
#include "study/sweep_runner.h"
