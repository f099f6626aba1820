// Parameter sweeps: expansion, running the runs as child processes, their command lines, and the
// summary of their results.
#include "cli/sweep.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <stdexcept>
#include <tuple>

#include "cli/run_record.h"
#include "kernel/random.h"
#include "report/streams.h"
#include "scenario/scenario_loader.h"

namespace kv {

namespace fs = std::filesystem;

// Splits at the first '=' and then at each comma outside double quotes; the quotes stay in the
// value. K="a,b",3 gives the two values "a,b" (still quoted) and 3. A key with nothing after the
// '=' yields one empty value.
SweepAxis parse_sweep_axis(const std::string& setting) {
    const auto eq = setting.find('=');
    if (eq == std::string::npos || eq == 0) {
        throw std::invalid_argument("--set " + setting + ": expected KEY=V1,V2,...");
    }
    SweepAxis axis;
    axis.key = setting.substr(0, eq);
    std::string value;
    bool quoted = false;
    for (std::size_t i = eq + 1; i < setting.size(); ++i) {
        const char c = setting[i];
        if (c == '"') quoted = !quoted;
        if (c == ',' && !quoted) {
            axis.values.push_back(std::move(value));
            value.clear();
        } else {
            value += c;
        }
    }
    // The last value has no comma after it, so it is added here, even when empty. This also
    // guarantees at least one value per parsed axis, which expand_sweep needs when it reads
    // values[0] of each axis.
    axis.values.push_back(std::move(value));
    return axis;
}

// Builds the cross product of the axes, with the repeats of one combination next to each other.
// Axes a=1,2 and b=x,y with repeat 2 give 8 runs: 0 and 1 are a=1 b=x, 2 and 3 are a=1 b=y, and so
// on. A run's index is its position in the returned vector; run_sweep uses it to find the run
// again.
std::vector<SweepRun> expand_sweep(const SweepOptions& options) {
    std::vector<SweepRun> runs;
    const int repeat = std::max(options.repeat, 1);
    std::vector<std::size_t> at(options.axes.size(), 0);  // odometer over the axes, last fastest
    for (;;) {
        std::vector<std::pair<std::string, std::string>> parameters;
        std::vector<std::string> overrides;
        bool sets_seed = false;
        for (std::size_t i = 0; i < options.axes.size(); ++i) {
            const SweepAxis& axis = options.axes[i];
            parameters.emplace_back(axis.key, axis.values[at[i]]);
            overrides.push_back(axis.key + "=" + axis.values[at[i]]);
            sets_seed = sets_seed || axis.key == "simulation.seed";
        }
        // The seed from the options applies unless an axis sweeps simulation.seed; without either,
        // the loaded scenario's own seed is used. When the scenario cannot be loaded, this
        // starting value stays.
        std::uint64_t base = options.seed.value_or(kDefaultSeed);
        try {
            const Scenario scenario = load_scenario(options.scenario, overrides);
            if (sets_seed || !options.seed) base = scenario.seed;
        } catch (const ScenarioError&) {
            // This combination fails when it runs; its record says why.
        }
        // Repeats differ only in their seed: base 7 with repeat 3 gives seeds 7, 8 and 9.
        for (int r = 0; r < repeat; ++r) {
            runs.push_back(SweepRun{static_cast<int>(runs.size()), parameters, r,
                                    base + static_cast<std::uint64_t>(r)});
        }
        // Advances the odometer from the last axis: with axis sizes 2 and 3, position (0,2)
        // overflows the last digit and becomes (1,0). When the first axis overflows too, every
        // combination has been produced.
        std::size_t i = options.axes.size();
        while (i > 0) {
            --i;
            if (++at[i] < options.axes[i].values.size()) break;
            at[i] = 0;
            if (i == 0) return runs;
        }
        // Without axes the loop above has nothing to advance, so the single combination made of
        // the bare scenario ends the expansion here.
        if (options.axes.empty()) return runs;
    }
}

// collect_sweep recognises these folders by the same "run-" prefix and the number after it, so the
// two must change together.
fs::path run_dir(const fs::path& out, int index) {
    return out / ("run-" + std::to_string(index));
}

// The one place where a child's command line is made: run_sweep executes it and run_commands
// prints it, so both describe the same run. All outputs go into the run's own folder, which keeps
// parallel runs apart.
std::vector<std::string> run_arguments(const SweepOptions& options, const SweepRun& run,
                                       const fs::path& executable) {
    const fs::path dir = run_dir(options.out, run.index);
    std::vector<std::string> args{executable.string(), "run", options.scenario.string()};
    for (const auto& [key, value] : run.parameters) {
        args.push_back("--set");
        args.push_back(key + "=" + value);
    }
    // The seed is passed explicitly because the repeats of a combination share all their other
    // settings. run.json and messages.jsonl are read back by name in collect_sweep.
    args.insert(args.end(),
                {"--seed", std::to_string(run.seed), "--fingerprint", "--stats",
                 (dir / "stats.csv").string(), "--messages", (dir / "messages.jsonl").string(),
                 "--streams", (dir / "streams.csv").string(),
                 "--run-json", (dir / "run.json").string()});
    if (!options.plugin.empty()) args.insert(args.end(), {"--plugin", options.plugin});
    if (options.until) {
        char buffer[64];
        // 17 significant digits are enough for a double to survive the trip through text
        // unchanged.
        std::snprintf(buffer, sizeof buffer, "%.17g", *options.until);
        args.insert(args.end(), {"--until", buffer});
    }
    if (!options.wall_clock.empty()) args.insert(args.end(), {"--wall-clock", options.wall_clock});
    return args;
}

namespace {

// Quotes a word for a POSIX shell. Words made only of the listed harmless characters stay bare for
// readability; an empty word becomes '' so that it still counts as an argument.
std::string shell_quote(const std::string& word) {
    if (!word.empty() &&
        word.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
                               "_-./=:+,@%") == std::string::npos) {
        return word;
    }
    std::string quoted = "'";
    for (const char c : word) {
        // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one
        // added, and a new one opened: it's becomes 'it'\''s'.
        if (c == '\'') {
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    return quoted + "'";
}

// The exit status a shell would report: the code, or 128 + the signal.
int status_of(int raw) {
    if (WIFEXITED(raw)) return WEXITSTATUS(raw);
    // A child killed by signal 9 gives 137.
    if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
    return 255;
}

}  // namespace

// One shell line per run, equivalent to what run_sweep does itself. The redirections belong to the
// command after &&, so the shell opens the files only once mkdir has made the folder.
std::vector<std::string> run_commands(const SweepOptions& options,
                                      const std::vector<SweepRun>& runs,
                                      const fs::path& executable) {
    std::vector<std::string> lines;
    for (const SweepRun& run : runs) {
        const fs::path dir = run_dir(options.out, run.index);
        std::string line = "mkdir -p " + shell_quote(dir.string()) + " &&";
        for (const std::string& arg : run_arguments(options, run, executable))
            line += " " + shell_quote(arg);
        line += " >" + shell_quote((dir / "stdout.txt").string()) + " 2>" +
                shell_quote((dir / "stderr.txt").string());
        lines.push_back(std::move(line));
    }
    return lines;
}

// Keeps up to options.jobs children running, makes sure each finished run has a record that agrees
// with its exit status, then writes the summary. Returns 2 when any run failed, otherwise 3 when a
// model ended any run, otherwise 0.
int run_sweep(const SweepOptions& options, const fs::path& executable) {
    const std::vector<SweepRun> runs = expand_sweep(options);
    std::error_code ec;
    fs::create_directories(options.out, ec);
    if (ec)
        throw std::runtime_error("cannot make the folder " + options.out.string() + ": " +
                                 ec.message());

    struct Running {
        std::size_t run;
        std::chrono::steady_clock::time_point start;
    };
    std::map<pid_t, Running> running;
    std::size_t next = 0;
    int failed = 0;
    int model_ended = 0;
    const int jobs = std::max(options.jobs, 1);
    // Empties the stdio buffers before forking, so that output still pending from earlier is not
    // copied into the children.
    std::fflush(nullptr);

    // Called once per run, whether it was reaped or could not be forked. A record whose exit
    // status matches the observed one is left as the run wrote it.
    const auto finish = [&](const SweepRun& run, int status, double wall, const std::string& why) {
        const fs::path record_file = run_dir(options.out, run.index) / "run.json";
        const std::optional<RunRecord> own = read_run_record(record_file);
        if (!own || own->exit_status != status) {
            // The run could not say how it ended (killed, or never started): say it for it.
            RunRecord record;
            // Starts from what the run did manage to write, so its results are kept while the
            // fields below are corrected.
            if (own) record = *own;
            record.scenario = options.scenario.string();
            record.parameters = run.parameters;
            record.seed = run.seed;
            record.exit_status = status;
            record.wall_seconds = wall;
            // The run's own message takes precedence over the reason seen from outside.
            if (record.error.empty()) record.error = why;
            write_run_record(record_file, record);
        }
        // Status 3 is counted apart from the failures; any other nonzero status, including 126,
        // 127 and 128 + N, is a failure.
        if (status == 3) {
            ++model_ended;
        } else if (status != 0) {
            ++failed;
        }
        // The message counts from 1 while folders count from 0: "run 1 of 8" is in run-0.
        std::fprintf(stderr, "kestrelvox sweep: run %d of %zu exited %d after %.3f s\n",
                     run.index + 1, runs.size(), status, wall);
    };

    // Fills the free job slots, waits for one child to end, and repeats until nothing is left to
    // start or to wait for.
    while (next < runs.size() || !running.empty()) {
        while (next < runs.size() && static_cast<int>(running.size()) < jobs) {
            const SweepRun& run = runs[next];
            const fs::path dir = run_dir(options.out, run.index);
            // An error is not checked here: without the folder the child cannot open its output
            // files and exits with 126.
            fs::create_directories(dir, ec);
            const std::vector<std::string> args = run_arguments(options, run, executable);
            // The pointers refer into args, which must therefore stay alive and unchanged until
            // execv. Arguments and paths are all built before the fork, leaving the child only
            // system calls to make.
            std::vector<char*> argv;
            for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            const std::string out_file = (dir / "stdout.txt").string();
            const std::string err_file = (dir / "stderr.txt").string();
            const auto start = std::chrono::steady_clock::now();
            const pid_t pid = ::fork();
            if (pid == 0) {
                const int out = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                const int err = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                // An empty standard input keeps the children from competing for the terminal's.
                const int in = ::open("/dev/null", O_RDONLY);
                // _exit leaves without running the atexit handlers or flushing the stdio buffers
                // inherited from the parent. The same holds for the 127 below, reached only when
                // execv fails, since a successful execv does not return.
                if (out < 0 || err < 0 || in < 0) ::_exit(126);
                ::dup2(in, 0);
                ::dup2(out, 1);
                ::dup2(err, 2);
                ::execv(argv[0], argv.data());
                ::_exit(127);
            }
            ++next;
            // The run has already been counted as started, so a failed fork is recorded as status
            // 127 and not tried again.
            if (pid < 0) {
                finish(run, 127, 0.0,
                       std::string("could not start the run: ") + std::strerror(errno));
                continue;
            }
            running.emplace(pid, Running{static_cast<std::size_t>(run.index), start});
        }
        // If every fork of this round failed there is no child to wait for, and waitpid would
        // report an error; the loop condition decides whether runs remain.
        if (running.empty()) continue;
        int raw = 0;
        const pid_t pid = ::waitpid(-1, &raw, 0);
        if (pid < 0) {
            // A signal handler interrupted the wait; no child was lost, so wait again.
            if (errno == EINTR) continue;
            throw std::runtime_error(std::string("waiting for the runs failed: ") +
                                     std::strerror(errno));
        }
        const auto it = running.find(pid);
        // A child that this sweep did not start is ignored.
        if (it == running.end()) continue;
        const double wall =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - it->second.start)
                .count();
        const SweepRun& run = runs[it->second.run];
        // Frees the job slot. The run reference points into runs, not into this map, so it stays
        // valid.
        running.erase(it);
        const int status = status_of(raw);
        std::string why;
        if (WIFSIGNALED(raw)) why = "killed by signal " + std::to_string(WTERMSIG(raw));
        if (status == 127 && WIFEXITED(raw)) why = "could not start " + executable.string();
        finish(run, status, wall, why);
    }
    // Runs only after all children were reaped, so their files are complete.
    const std::size_t rows = collect_sweep(options.out);
    std::fprintf(stderr,
                 "kestrelvox sweep: %zu runs, %d failed, %d ended by a model; summary in %s\n",
                 rows, failed, model_ended, (options.out / "summary.csv").string().c_str());
    if (failed > 0) return 2;
    return model_ended > 0 ? 3 : 0;
}

// ---- Collecting ---------------------------------------------------------------------------------

std::optional<SubtractStats> parse_subtract_reply(std::string_view text) {
    // Looks for the five counters in a fixed order, each search starting where the previous value
    // ended. The first four values end at a comma and the delay at a newline; a missing or
    // malformed one rejects the whole reply.
    std::size_t pos = text.find("Subtract = tr {");
    if (pos == std::string_view::npos) return std::nullopt;
    SubtractStats stats;
    for (const auto& [anchor, field, end] :
         {std::tuple{std::string_view("rtp/ps="), &stats.ps, ','},
          std::tuple{std::string_view("rtp/pr="), &stats.pr, ','},
          std::tuple{std::string_view("rtp/pl="), &stats.pl, ','},
          std::tuple{std::string_view("rtp/jit="), &stats.jit, ','},
          std::tuple{std::string_view("rtp/delay="), &stats.delay, '\n'}}) {
        pos = text.find(anchor, pos);
        if (pos == std::string_view::npos) return std::nullopt;
        pos += anchor.size();
        const std::size_t stop = text.find(end, pos);
        if (stop == std::string_view::npos) return std::nullopt;
        const std::string_view digits = text.substr(pos, stop - pos);
        const auto [last, ec] =
            std::from_chars(digits.data(), digits.data() + digits.size(), *field);
        // The whole field must be a number: "12x" stops the conversion early and is refused, as is
        // an empty field.
        if (digits.empty() || ec != std::errc() || last != digits.data() + digits.size())
            return std::nullopt;
        pos = stop;
    }
    return stats;
}

namespace {

// Quotes a field only when it holds a comma, quote or line break, doubling inner quotes. A swept
// value "a,b", which keeps its quotes, is written as """a,b""".
std::string csv_field(const std::string& value) {
    if (value.find_first_of(",\"\n\r") == std::string::npos) return value;
    std::string quoted = "\"";
    for (const char c : value) {
        if (c == '"') quoted += '"';
        quoted += c;
    }
    return quoted + "\"";
}

std::string number_text(double value) {
    char buffer[64];
    // 15 digits keep decimal input readable: 0.1 prints as 0.1, where 17 digits would give
    // 0.10000000000000001.
    std::snprintf(buffer, sizeof buffer, "%.15g", value);
    return buffer;
}

// One line of the summary. The record is empty when run.json is missing or unreadable; the line is
// still written, with blank cells.
struct Row {
    int index;
    std::optional<RunRecord> record;
    std::map<std::string, SubtractStats> subtract;  // last Subtract reply of each gateway
    std::uint64_t subtract_replies = 0;
};

// The Subtract replies each gateway sent, taken on their first link (the line whose sender is
// the gateway; the hub's forwarding lines repeat them).
void read_subtract_replies(const fs::path& file, Row& row,
                           const std::vector<std::string>& gateways) {
    // A missing file simply yields no lines and leaves the row without replies.
    std::ifstream in(file, std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
        // A cheap text test that spares parsing every message as JSON. The marker has no character
        // that JSON must escape, so it can be searched for in the raw line.
        if (line.find("Subtract = tr {") == std::string::npos) continue;
        const std::optional<Json> object = parse_json(line);
        if (!object || object->kind != Json::Kind::Object || object->get("lost") != nullptr)
            continue;
        const Json* text = object->get("text");
        const Json* from = object->get("from");
        if (text == nullptr || from == nullptr || text->kind != Json::Kind::String ||
            std::find(gateways.begin(), gateways.end(), from->text) == gateways.end()) {
            continue;
        }
        const std::optional<SubtractStats> stats = parse_subtract_reply(text->text);
        if (!stats) continue;
        ++row.subtract_replies;
        // Later replies overwrite earlier ones, while the counter above includes them all.
        row.subtract[from->text] = *stats;
    }
}

// A node that recorded either statistic counts as a gateway in the summary; the names also label
// its columns.
constexpr std::string_view kTx = "RTP Traffic Packet Tx";
constexpr std::string_view kRx = "RTP Traffic Packet Rx";

}  // namespace

// Works from the run-K folders it finds, not from a list of runs, so it can also summarise runs
// started by other means. It first gathers the columns over all runs, then writes one line per run
// in which every cell is present, if only blank. Returns the number of lines.
std::size_t collect_sweep(const fs::path& out) {
    std::vector<Row> rows;
    std::error_code ec;
    for (const fs::directory_entry& entry : fs::directory_iterator(out, ec)) {
        const std::string name = entry.path().filename().string();
        if (!entry.is_directory() || !name.starts_with("run-")) continue;
        int index = 0;
        const auto [last, parse_ec] =
            std::from_chars(name.data() + 4, name.data() + name.size(), index);
        // Only digits may follow the prefix: "run-12" is taken, while "run-12b" and a bare "run-"
        // are skipped.
        if (parse_ec != std::errc() || last != name.data() + name.size() || name.size() == 4)
            continue;
        rows.push_back(Row{index, {}, {}, 0});
    }
    // A folder that cannot be opened gives an empty iteration, so the error is checked after the
    // loop.
    if (ec)
        throw std::runtime_error("cannot read the folder " + out.string() + ": " + ec.message());
    if (rows.empty()) throw std::runtime_error(out.string() + " holds no run-K folder");
    // Directory order is unspecified; sorting by number also puts run-10 after run-2.
    std::sort(rows.begin(), rows.end(),
              [](const Row& a, const Row& b) { return a.index < b.index; });

    // The columns are the union over all runs, in the order first seen, because runs may differ in
    // parameters and nodes.
    std::vector<std::string> keys;
    std::vector<std::string> gateways;
    for (Row& row : rows) {
        const fs::path dir = run_dir(out, row.index);
        row.record = read_run_record(dir / "run.json");
        if (row.record) {
            for (const auto& [key, value] : row.record->parameters) {
                if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(key);
            }
            if (row.record->result) {
                for (const StatSummary& s : row.record->result->statistics) {
                    if ((s.statistic == kTx || s.statistic == kRx) &&
                        std::find(gateways.begin(), gateways.end(), s.node) == gateways.end()) {
                        gateways.push_back(s.node);
                    }
                }
            }
        }
    }
    // Needs the complete gateway list, so it is a second pass: a run without a result can still
    // have its replies matched to gateways known from other runs.
    for (Row& row : rows)
        read_subtract_replies(run_dir(out, row.index) / "messages.jsonl", row, gateways);

    // The header and the row code below must add the same columns in the same order; each blank
    // branch holds exactly as many commas as the cells it replaces.
    std::string csv = "run,exit_status,seed,fingerprint,wall_seconds";
    for (const std::string& key : keys) csv += "," + csv_field(key);
    csv += ",sim_time,events,ended_by_model,end_lines,packets_sent,packets_lost,subtract_replies";
    for (const std::string& gw : gateways) {
        for (std::string_view column :
             {kTx, kRx, std::string_view("rtp/ps"), std::string_view("rtp/pr"),
              std::string_view("rtp/pl"), std::string_view("rtp/jit"),
              std::string_view("rtp/delay")}) {
            csv += "," + csv_field(gw + ":" + std::string(column));
        }
    }
    for (const std::string_view name : report::voice_figure_names()) csv += "," + std::string(name);
    csv += "\n";
    for (const Row& row : rows) {
        csv += std::to_string(row.index);
        const RunRecord* r = row.record ? &*row.record : nullptr;
        if (r != nullptr) {
            char fp[32] = "";
            if (r->fingerprint)
                std::snprintf(fp, sizeof fp, "%016llx",
                              static_cast<unsigned long long>(*r->fingerprint));
            csv += "," + std::to_string(r->exit_status) + "," +
                   (r->seed ? std::to_string(*r->seed) : "") + "," + fp + "," +
                   number_text(r->wall_seconds);
        } else {
            // Blank exit_status, seed, fingerprint and wall_seconds.
            csv += ",,,,";
        }
        for (const std::string& key : keys) {
            // The comma comes first, so a run without this parameter leaves a blank cell.
            csv += ",";
            if (r == nullptr) continue;
            for (const auto& [k, v] : r->parameters) {
                if (k == key) csv += csv_field(v);
            }
        }
        const RunResult* result = r != nullptr && r->result ? &*r->result : nullptr;
        if (result != nullptr) {
            std::uint64_t sent = 0;
            std::uint64_t lost = 0;
            // Totals over all links, both directions together.
            for (const LinkTraffic& t : result->links) {
                sent += t.sent_ab + t.sent_ba;
                lost += t.lost_ab + t.lost_ba;
            }
            // Several end lines share one cell, joined as "first | second".
            std::string end_lines;
            for (const EndLine& l : result->end_lines)
                end_lines += (end_lines.empty() ? "" : " | ") + l.text;
            csv += "," + number_text(result->sim_time) + "," + std::to_string(result->events) +
                   "," + (result->ended_by_model ? "1" : "0") + "," + csv_field(end_lines) + "," +
                   std::to_string(sent) + "," + std::to_string(lost);
        } else {
            // Blank sim_time, events, ended_by_model, end_lines, packets_sent and packets_lost;
            // the reply count follows in either case.
            csv += ",,,,,,";
        }
        csv += "," + std::to_string(row.subtract_replies);
        for (const std::string& gw : gateways) {
            for (std::string_view statistic : {kTx, kRx}) {
                csv += ",";
                if (result == nullptr) continue;
                // A gateway without this statistic leaves the cell blank; one that has it but took
                // no samples gets 0.
                for (const StatSummary& s : result->statistics) {
                    if (s.node == gw && s.statistic == statistic)
                        csv += number_text(s.count > 0 ? s.last : 0.0);
                }
            }
            const auto it = row.subtract.find(gw);
            if (it == row.subtract.end()) {
                // Blank cells for the five rtp columns.
                csv += ",,,,,";
            } else {
                const SubtractStats& s = it->second;
                csv += "," + std::to_string(s.ps) + "," + std::to_string(s.pr) + "," +
                       std::to_string(s.pl) + "," + std::to_string(s.jit) + "," +
                       std::to_string(s.delay);
            }
        }
        // A missing record passes an empty span. The cells must line up with the names the header
        // took from voice_figure_names.
        for (const std::string& cell : report::voice_figure_cells(
                 r != nullptr ? std::span(r->voice) : std::span<const std::pair<std::string, double>>()))
            csv += "," + cell;
        csv += "\n";
    }
    const fs::path summary = out / "summary.csv";
    std::ofstream file(summary, std::ios::binary | std::ios::trunc);
    file << csv;
    // Closing first flushes the buffered data, so the check below also catches a write that fails
    // at the very end.
    file.close();
    if (!file) throw std::runtime_error("cannot write " + summary.string());
    return rows.size();
}

}  // namespace kv
