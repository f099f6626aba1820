// Every way the models and the kernel end a run, as one catalogue: each ending's id, the end
// line that names it (as the model passes it to prim_sim_end), its cause and its fix in the terms
// of a scenario. `check` keys its explanations on these ids; the guide lists the table
// (`endings_markdown`), and a test holds one small scenario per ending that a scenario can reach.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "kernel/simulation.h"

namespace kv::report {

enum class EndingSource { Gateway, Controller, Kernel };

struct Ending {
    std::string_view id;          // "mg.off-hook-not-armed", stable
    EndingSource source;
    std::string_view line;        // the end line, or its start when `prefix`
    bool prefix;
    std::string_view cause;       // a sentence
    std::string_view fix;         // a sentence
    std::string_view unreachable; // why no scenario can reach it (a failed allocation, ...); "" else
};

// The catalogue, gateway endings first, then the controller's, then the kernel's.
std::span<const Ending> endings();

// The ending whose line is `line`; nullptr for a heading line ("Error in MG process model:",
// "MGC ERROR: "), a detail line ("Tx Transaction Id: ...") and an unknown text.
const Ending* ending_of_line(std::string_view line);

// The ending of a run: the first line of the first ending node that names one.
const Ending* ending_of(std::span<const EndLine> lines);

// The catalogue as the guide's Markdown table.
std::string endings_markdown();

}  // namespace kv::report
