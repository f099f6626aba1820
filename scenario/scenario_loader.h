// Reading scenario files (TOML) into kv::Scenario, with --set overrides.
//
// load_scenario reads the file, applies each override to the parsed document, then reads and
// validates the whole document; every fault throws ScenarioError with the line (0 when the value
// came from an override or the place is unknown), the key and a message that names both. The
// models themselves are not looked up here: kv::Simulation does that when it loads the plug-in.
//
// Override grammar (KEY=VALUE; VALUE is a TOML integer, float, boolean or quoted string when it
// parses as one, else the text as given):
//   simulation.KEY                  a key of [simulation] (simulation.duration)
//   simulation.attributes.NAME      a simulation attribute; NAME is the rest of the key, as is
//   node.NAME.KEY                   a key of the node named NAME (node.gw-a.interval)
//   node.NAME.attributes.ATTR       a node attribute; ATTR is the rest of the key, as is
//   node.*.KEY, node.*.attributes.ATTR   the same for every node
//   link.A-B.KEY                    a key of the link between nodes A and B (either order)
//   link.N.KEY                      a key of link N, counted from 0 in file order
//   link.*.KEY                      the same for every link
//   call.N.KEY                      a key of the N-th [[call]] table, counted from 1 in file order
//   star.KEY                        an option of the file's [star] table, applied before the
//                                   table is expanded (scenario/star_table.h); the others apply
//                                   to the expanded network
// An override that names no section, node or link is a ScenarioError.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/scenario.h"

namespace kv {

struct CallPlan;

// Reads and validates a scenario file. Relative text_file paths are taken from the file's folder.
// Its [[call]] tables are compiled into the gateways' user attributes (scenario/call_plan.h);
// `calls`, when given, receives what each call set.
Scenario load_scenario(const std::filesystem::path& file,
                       std::span<const std::string> overrides = {}, CallPlan* calls = nullptr);

// The same for a document held in memory; `file` names it in messages and anchors text_file.
Scenario load_scenario_text(std::string_view text, const std::filesystem::path& file,
                            std::span<const std::string> overrides = {},
                            CallPlan* calls = nullptr);

// "FILE:LINE: MESSAGE", or "FILE: MESSAGE" when the error has no line.
std::string format_scenario_error(const std::filesystem::path& file, const ScenarioError& error);

}  // namespace kv
