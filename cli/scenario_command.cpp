// `kestrelvox scenario star`: the generated scenario and its options.
#include "cli/scenario_command.h"

#include <cstdio>
#include <string>

namespace kv::cli {

// Declares `scenario star` and writes the scenario it describes to standard output. The options
// are bound to the fields of one StarOptions, which must outlive the parsing; the values it holds
// at declaration appear as defaults in the help. Once parsed, the same object goes to
// write_star_scenario, which has the text made and prints it.
CLI::App* add_scenario_command(CLI::App& app, kv::StarOptions& star) {
    CLI::App* scenario =
        app.add_subcommand("scenario", "Write a generated scenario to standard output");
    scenario->require_subcommand(1);
    CLI::App* star_command =
        scenario->add_subcommand("star", "One controller, one hub, N gateways paired into calls");
    star_command->add_option("--gateways", star.gateways, "Number of gateways, 2 to 254")
        ->required();
    star_command
        ->add_option("--stars", star.stars,
                     "Independent stars side by side, 1 to 256, each with --gateways gateways")
        ->capture_default_str();
    star_command
        ->add_option("--tick", star.tick,
                     "Regular interrupt interval of every gateway and the controller (s)")
        ->capture_default_str();
    star_command
        ->add_option("--duration", star.duration,
                     "Simulated seconds (0: until the last call has ended)")
        ->capture_default_str();
    star_command->add_option("--call-length", star.call_length, "Least talk time of each call (s)")
        ->capture_default_str();
    star_command->add_option("--link-delay", star.link_delay, "Propagation delay of every link (s)")
        ->capture_default_str();
    star_command->add_option("--data-rate", star.data_rate, "Data rate of every link (bits/s)")
        ->capture_default_str();
    return scenario;
}

void write_star_scenario(const kv::StarOptions& star) {
    const std::string text = kv::make_star_scenario(star);
    // Written by its size, not as a format or a C string, so percent signs pass through unchanged
    // and no newline is added.
    std::fwrite(text.data(), 1, text.size(), stdout);
}

}  // namespace kv::cli
