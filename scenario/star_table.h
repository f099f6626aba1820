// A scenario file's [star] table: the star generator's options (those of `kestrelvox scenario
// star`), expanded when the file is loaded into the network that `scenario star` writes, so that a
// sweep can vary the network itself (--set star.gateways=10,50,254).
//
// The table's keys are the generator's option names with '_' for '-': gateways (required),
// stars, tick, duration, call_length, link_delay, data_rate. Overrides star.KEY=VALUE change them
// before the expansion; every other override applies to the expanded network, so link.*.loss or
// node.gw-002.interval work as in any scenario. Keys of the file's own [simulation] table (seed,
// attributes, a duration) replace the generated ones; [[node]], [[link]] and [[call]] tables
// beside [star] are refused, since the generator writes the whole network. Lines of the
// expanded network in later messages are lines of the generated text, which `check --explain`
// prints.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <toml++/toml.h>

#include "scenario/star_scenario.h"

namespace kv {

struct StarExpansion {
    StarOptions options;
    int line = 0;      // the [star] table's line in the file
    std::string text;  // the generated scenario, as `kestrelvox scenario star` writes it
};

// When `doc` holds a [star] table: applies the star.KEY overrides to its options, replaces the
// document by the generated network (the file's [simulation] keys over the generated ones) and
// returns the overrides that remain, in order, for the rest of the loader; `expansion`, when
// given, receives what it expanded to. Without a [star] table `doc` is left alone and every
// override remains, except that a star.KEY override is refused. Throws ScenarioError naming the
// line and key of the table, or the override.
std::vector<std::string> expand_star_table(toml::table& doc,
                                           std::span<const std::string> overrides,
                                           StarExpansion* expansion = nullptr);

// The expansion of the scenario file with these overrides, or nullopt when the file has no
// [star] table. Throws ScenarioError as load_scenario does.
std::optional<StarExpansion> star_expansion_of(const std::filesystem::path& file,
                                               std::span<const std::string> overrides);

// The command line that writes the same network: "kestrelvox scenario star --gateways 20 ...",
// with every option that differs from the generator's default.
std::string star_command_line(const StarOptions& options);

}  // namespace kv
