// The runner's output files as a whole: refusing two outputs on one file (or an output on an
// input) before anything is opened, and the end of standard output.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace kv::cli {

// A file the run reads or writes, and how the command line named it ("--stats", "the scenario").
struct NamedPath {
    std::string what;
    std::filesystem::path path;
};

struct SharedPathError : std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};

// Throws SharedPathError when two outputs name one file, or an output names one of the
// inputs (the scenario, a text_file, the plug-in, the runner itself): "--stats and --messages
// both name out.csv" / "--report names the scenario file x.toml, which the run reads".
// Paths are compared after making them absolute and resolving the links and dot parts that
// exist (std::filesystem::weakly_canonical), and existing files also by identity (hard links).
// A character device (/dev/null, /dev/full, a terminal) may take any number of outputs. Empty
// paths are ignored.
void refuse_shared_paths(const std::vector<NamedPath>& outputs,
                         const std::vector<NamedPath>& inputs);

// Throws SharedPathError when an output names the regular file that standard output or standard
// error already writes (`run --stats f > f`): the output's rename or truncation would take that
// file from under the stream, and what the stream writes would be lost. Compared by device and
// inode; a stream on a terminal, pipe or device is no clash.
void refuse_standard_stream_files(const std::vector<NamedPath>& outputs);

// Flushes and closes standard output; "" when everything written reached it, else
// "cannot write standard output: REASON". Nothing may be printed to stdout afterwards; a later
// call returns "".
std::string finish_standard_output();

}  // namespace kv::cli
