// The run's output files: opening them, the statistics CSV and the message log's lines.
#include "kernel/simulation_impl.h"

#include <charconv>
#include <stdexcept>

#include "kernel/csv.h"

namespace kv {

namespace {

// Output times and values are written with std::to_chars, which gives exactly what printf gives
// for the same format ("%.9f", "%.15g") and is several times faster.
char* put_time(char* first, char* last, double t) {
    // to_chars writes no terminating NUL, so callers use the returned end pointer as the length. A
    // time of 1.5 becomes 1.500000000.
    return std::to_chars(first, last, t, std::chars_format::fixed, 9).ptr;
}

void put_time(std::string& out, double t) {
    char buf[400];  // room for the largest finite double in fixed notation
    out.append(buf, put_time(buf, buf + sizeof buf, t));
}

}  // namespace

// The output files the options name; one that cannot be opened is an OutputError.
void Simulation::Impl::open_outputs() {
    try {
        if (options.stats_file) {
            stats_out = std::make_unique<detail::OutputFile>(*options.stats_file);
            // The header goes out once at opening, ahead of the rows that on_stat_write adds.
            stats_out->write("time,node,statistic,value\n");
        }
        if (options.messages_file) {
            messages_out = std::make_unique<detail::OutputFile>(*options.messages_file);
        }
        if (options.trace && options.trace_file) {
            trace_out = std::make_unique<detail::OutputFile>(*options.trace_file);
            trace_out->write("# kestrelvox run of " + scenario_file.string() + ", seed " +
                             std::to_string(seed) + "\n");
        }
    } catch (const std::runtime_error& e) {
        throw OutputError(e.what());
    }
}

void Simulation::Impl::on_stat_write(int stat, double value) {
    // Observers are told before the file check, so they receive values even when no statistics
    // file is open.
    for (RunObserver* o : stat_observers) {
        o->on_stat_write(invocation.now, stat, stats[stat].node, stat_names[stat], value);
    }
    if (!stats_out) {
        return;
    }
    const auto index = static_cast<std::size_t>(stat);
    if (index >= stat_columns.size()) {
        stat_columns.resize(stats.size());
    }
    std::string& columns = stat_columns[index];
    // The middle of the row, node and statistic name between commas, is built at a statistic's
    // first write and reused, so the CSV quoting is done once. It starts with a comma, so an empty
    // string reliably means not built yet.
    if (columns.empty()) {
        columns = ",";
        append_csv_field(columns, procs[stats[index].node].name);
        columns += ',';
        append_csv_field(columns, stat_names[index]);
        columns += ',';
    }
    // log_delivery fills this same buffer, so each row must start by clearing it; the capacity is
    // kept between rows.
    line.clear();
    put_time(line, invocation.now);
    line += columns;
    // The longest finite value needs 22 characters: a sign, 15 digits, a point and an exponent
    // such as e-308.
    char buf[32];
    line.append(buf, std::to_chars(buf, buf + sizeof buf, value, std::chars_format::general, 15).ptr);
    line += '\n';
    stats_out->write(line);
}

void Simulation::Impl::log_delivery(const Packet* pk, int proc, int stream, bool lost) {
    line.clear();
    line += "{\"packet\":";
    char id[24];
    // Incremented before it is written, and lost packets take a number too.
    line.append(id, std::to_chars(id, id + sizeof id, ++logged_packets).ptr);
    line += ",\"send_time\":";
    put_time(line, pk->send_time);
    line += ",\"arrival_time\":";
    if (lost) {
        line += "null";
    } else {
        put_time(line, invocation.now);
    }
    line += ",\"from\":\"";
    // create sets from_node to -1, and a packet still carrying that is logged with an empty
    // sender.
    if (pk->from_node >= 0) {
        detail::append_json_escaped(line, procs[pk->from_node].name);
    }
    line += "\",\"to\":\"";
    detail::append_json_escaped(line, procs[proc].name);
    line += "\",\"in_stream\":";
    line += std::to_string(stream);
    const Packet* inner = detail::packet_inner(pk);
    line += ",\"format\":\"";
    line += pk->format != nullptr ? pk->format->name : "NONE";
    line += "\",\"inner_format\":";
    if (inner != nullptr) {
        line += "\"";
        line += inner->format != nullptr ? inner->format->name : "NONE";
        line += "\"";
    } else {
        line += "null";
    }
    line += ",\"size_bits\":";
    // Includes the sizes of nested packets, not just the outer one's declared fields.
    line += std::to_string(detail::packet_total_bits(pk));
    // Null unless the inner packet exists, is unformatted and has a record set in field 0; the key
    // is then left out.
    if (const char* text = detail::packet_message_text(inner)) {
        line += ",\"text\":\"";
        detail::append_json_escaped(line, text);
        line += "\"";
    }
    if (lost) {
        line += ",\"lost\":true";
    }
    line += "}\n";
    // Not checked for null here, so this may be called only while the message log is open.
    messages_out->write(line);
}

}  // namespace kv
