// The call table (--calls) of a basic call and of call waiting, against the known flow, and the
// summary lines that follow the calls.
#include <cmath>
#include <fstream>

#include <nlohmann/json.hpp>

#include "report/call_table.h"

#include "tests/report/report_fixture.h"

namespace {

using kvtest::RunnerTest;

// Moments of a call: the tick at which each column's message leaves or arrives. An arrival comes
// a few milliseconds after the tick that sent it.
struct Moment {
    // Name of a CSV column; row.at throws std::out_of_range when the table has no such column, so
    // a misspelt or renamed one ends the test.
    const char* column;
    // Lower bound of the accepted time in simulated seconds. The upper bound is 0.05 s later and
    // excluded, so 7 accepts 7.0 and 7.012 but not 7.05.
    double tick;
};

// What one row of the table must hold. A column named in neither moments nor empty goes unchecked,
// except for the names and the two delays that expect_call looks at itself.
struct ExpectedCall {
    std::string context;
    std::string caller;
    std::string callee;
    std::vector<Moment> moments;
    std::vector<const char*> empty;  // columns that must stay empty
    std::string released_by;
};

// Checks one row in three steps: the names, the moments against their ticks, and the delays
// against differences of the row's own cells. The row must have dial_reported, ringback_applied
// and post_dial_delay filled, because their conversion is unconditional and std::stod throws on an
// empty cell.
void expect_call(const std::map<std::string, std::string>& row, const ExpectedCall& e) {
    SCOPED_TRACE("context " + e.context);
    EXPECT_EQ(row.at("context"), e.context);
    EXPECT_EQ(row.at("caller"), e.caller);
    EXPECT_EQ(row.at("callee"), e.callee);
    EXPECT_EQ(row.at("released_by"), e.released_by);
    for (const Moment& m : e.moments) {
        const std::string& cell = row.at(m.column);
        // A fatal failure returns from this helper only, before std::stod can throw on the empty
        // cell; the calling test carries on with its next statement.
        ASSERT_FALSE(cell.empty()) << m.column;
        const double t = std::stod(cell);
        EXPECT_GE(t, m.tick) << m.column;
        EXPECT_LT(t, m.tick + 0.05) << m.column;
    }
    for (const char* column : e.empty) {
        EXPECT_EQ(row.at(column), "") << column;
    }
    // Both cells must be filled. The difference is taken from the printed times, so it tests that
    // the delay columns agree with the moment columns of the same row.
    const auto delay = [&](const char* from, const char* to) {
        return std::stod(row.at(to)) - std::stod(row.at(from));
    };
    EXPECT_NEAR(std::stod(row.at("post_dial_delay")), delay("dial_reported", "ringback_applied"),
                1e-9);
    // A call that was never answered has no such delay. A row that should have one is still
    // covered, because its moments list answer_reported and media_sendreceive.
    if (!row.at("answer_to_media_delay").empty()) {
        EXPECT_NEAR(std::stod(row.at("answer_to_media_delay")),
                    delay("answer_reported", "media_sendreceive"), 1e-9);
    }
}

// The statistics each gateway's Subtract reply carried, by gateway address and context, read
// straight from the message log.
std::map<std::string, std::vector<std::string>> subtract_statistics(const kvtest::fs::path& log) {
    std::map<std::string, std::vector<std::string>> found;
    for (const kvtest::LoggedPacket& p : kvtest::read_message_log(log)) {
        // Packets on their way to the hub are skipped, so a reply is read from its delivery to the
        // endpoint. The newline before Reply ties the match to the start of a line.
        if (p.to == "hub" || p.text.find("\nReply = ") == std::string::npos ||
            kvtest::first_command(p.text) != "Subtract") {
            continue;
        }
        std::vector<std::string> values;
        // Same order as in row_statistics; the two vectors are compared position by position, so a
        // change here must be made there too.
        for (const char* s : {"ps", "pr", "pl", "jit", "delay"}) {
            std::string v = kvtest::between(p.text, "rtp/" + std::string(s) + "=", "\n");
            // A statistic followed by another ends in a comma and the last one does not:
            // "rtp/ps=0," gives "0," and is cut to "0", while "rtp/delay=0" is kept as it is.
            if (!v.empty() && v.back() == ',') {
                v.pop_back();
            }
            values.push_back(v);
        }
        found[kvtest::between(p.text, "MEGACO/1 [", "]") + "/" +
              kvtest::between(p.text, "\nContext = ", " {")] = values;
    }
    return found;
}

// The side is "caller" or "callee" and forms the column name, as in "caller_ps". Cells stay text,
// so the comparison with the log is exact to the character and involves no rounding.
std::vector<std::string> row_statistics(const std::map<std::string, std::string>& row,
                                        const std::string& side) {
    std::vector<std::string> values;
    for (const char* s : {"ps", "pr", "pl", "jit", "delay"}) {
        values.push_back(row.at(side + "_" + s));
    }
    return values;
}

// A connected call's outcome and delays in seconds, and the columns added last, in this order.
void expect_connected_outcome_columns(const std::map<std::string, std::string>& row) {
    EXPECT_EQ(row.at("outcome"), "connected");
    EXPECT_EQ(row.at("outcome_detail"), "");
    EXPECT_NEAR(std::stod(row.at("talk_time_s")),
                std::stod(row.at("release_requested")) - std::stod(row.at("media_sendreceive")),
                1e-9);
    EXPECT_EQ(row.at("setup_delay_s"), row.at("answer_to_media_delay"));
    EXPECT_EQ(row.at("post_dial_delay_s"), row.at("post_dial_delay"));
    const auto columns = kv::report::call_columns();
    ASSERT_GE(columns.size(), 7u);
    EXPECT_EQ(std::vector<std::string_view>(columns.end() - 7, columns.end()),
              (std::vector<std::string_view>{"outcome", "outcome_detail", "talk_time_s",
                                             "setup_delay_s", "post_dial_delay_s", "rating",
                                             "controller"}));
}

TEST_F(RunnerTest, BasicCallTableFollowsTheKnownFlow) {
    const auto o = run("run '" + kvtest::scenario("basic-call.toml") +
                       "' --calls calls.csv --messages log.jsonl");
    ASSERT_EQ(o.status, 0) << o.err;
    const auto rows = kvtest::read_csv(path("calls.csv"));
    ASSERT_EQ(rows.size(), 1u);
    expect_call(rows[0], {"1", "gw-a", "gw-b",
                          {{"off_hook", 7}, {"dial_tone_applied", 8}, {"dial_reported", 9},
                           {"ringing_applied", 11}, {"ringback_applied", 12},
                           {"answer_reported", 14}, {"media_sendreceive", 16},
                           {"release_requested", 30}, {"callee_subtract_reply", 31},
                           {"caller_subtract_reply", 33}},
                          {},
                          "gw-a"});
    expect_connected_outcome_columns(rows[0]);
    const auto stats = subtract_statistics(path("log.jsonl"));
    EXPECT_EQ(row_statistics(rows[0], "caller"), stats.at("10.0.0.2/1"));
    EXPECT_EQ(row_statistics(rows[0], "callee"), stats.at("10.0.0.3/1"));

    EXPECT_NE(
        o.err.find("kestrelvox: 2 gateways registered, 1 call dialled, 1 set up, 1 released\n"),
        std::string::npos)
        << o.err;
    std::size_t megaco = 0;
    std::size_t voice = 0;
    for (const kvtest::LoggedPacket& p : kvtest::read_message_log(path("log.jsonl"))) {
        if (p.to != "hub") {
            (p.has_text ? megaco : voice) += 1;
        }
    }
    EXPECT_NE(o.err.find("kestrelvox: " + std::to_string(megaco) + " Megaco messages and " +
                         std::to_string(voice) + " voice packets delivered"),
              std::string::npos)
        << o.err;
}

TEST_F(RunnerTest, CallIsReleasedOnceByTheFirstPartyToHangUp) {
    // gw-b hangs up one tick after gw-a, before its Subtract arrives: its on-hook is reported
    // too, but the call was released already.
    const auto o = run("run '" + kvtest::scenario("basic-call.toml") +
                       "' --set 'node.gw-b.attributes.User On-Hook Time (sec)=31' "
                       "--calls calls.csv --messages log.jsonl");
    ASSERT_EQ(o.status, 0) << o.err;
    std::size_t on_hooks = 0;
    for (const kvtest::LoggedPacket& p : kvtest::read_message_log(path("log.jsonl"))) {
        // The condition adds 0 or 1. Counting on the way to the hub takes each report once, and
        // requiring Notify as the first command leaves out other messages that mention key/ku.
        on_hooks += p.to == "hub" && p.text.find("key/ku") != std::string::npos &&
                    kvtest::first_command(p.text) == "Notify";
    }
    // Both on-hooks must really have been reported, otherwise the single release below would prove
    // nothing.
    EXPECT_EQ(on_hooks, 2u);
    const auto rows = kvtest::read_csv(path("calls.csv"));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].at("released_by"), "gw-a");
    // The window around 30 s admits gw-a's hang-up and rules out gw-b's at 31 s, so a later
    // on-hook may not overwrite the release time.
    const double released = std::stod(rows[0].at("release_requested"));
    EXPECT_GE(released, 30.0);
    EXPECT_LT(released, 30.05);
    EXPECT_NE(o.err.find("2 gateways registered, 1 call dialled, 1 set up, 1 released\n"),
              std::string::npos)
        << o.err;
}

TEST_F(RunnerTest, CallWaitingTableHasBothCallsAndLeavesTheMovedSideEmpty) {
    const auto o = run("run '" + kvtest::scenario("call-waiting.toml") +
                       "' --calls calls.csv --messages log.jsonl");
    ASSERT_EQ(o.status, 0) << o.err;
    const auto rows = kvtest::read_csv(path("calls.csv"));
    ASSERT_EQ(rows.size(), 2u);
    // When gw-a hangs up, gw-b is moved to gw-c instead of receiving a Subtract in context 1.
    expect_call(rows[0], {"1", "gw-a", "gw-b",
                          {{"off_hook", 9}, {"dial_tone_applied", 10}, {"dial_reported", 11},
                           {"ringing_applied", 13}, {"ringback_applied", 14},
                           {"answer_reported", 16}, {"media_sendreceive", 18},
                           {"release_requested", 42}, {"caller_subtract_reply", 45}},
                          {"callee_subtract_reply", "callee_ps", "callee_pr", "callee_pl",
                           "callee_jit", "callee_delay"},
                          "gw-a"});
    // The waiting call: the waiting tone is its ringing and gw-b's flash its answer.
    expect_call(rows[1], {"2", "gw-c", "gw-b",
                          {{"off_hook", 20}, {"dial_tone_applied", 21}, {"dial_reported", 22},
                           {"ringing_applied", 24}, {"ringback_applied", 25},
                           {"answer_reported", 27}, {"media_sendreceive", 31},
                           {"release_requested", 50}, {"callee_subtract_reply", 51},
                           {"caller_subtract_reply", 53}},
                          {},
                          "gw-c"});
    expect_connected_outcome_columns(rows[0]);
    const auto stats = subtract_statistics(path("log.jsonl"));
    EXPECT_EQ(row_statistics(rows[0], "caller"), stats.at("10.0.0.2/1"));
    EXPECT_EQ(row_statistics(rows[1], "caller"), stats.at("10.0.0.4/2"));
    EXPECT_EQ(row_statistics(rows[1], "callee"), stats.at("10.0.0.3/2"));
    EXPECT_NE(o.err.find("3 gateways registered, 2 calls dialled, 2 set up, 2 released"),
              std::string::npos)
        << o.err;
}

// Two independent stars in one scenario, each with its own controller, hub and addresses: both
// controllers number their contexts from 1, so calls are told apart by (controller, context).
TEST_F(RunnerTest, IndependentStarsKeepTheirCallsApart) {
    const auto star = run("scenario star --gateways 4 --duration 30");
    ASSERT_EQ(star.status, 0) << star.err;
    const std::string& one = star.out;
    // The second star: the same network under other names and in 10.0.1.0/24, without its own
    // [simulation] tables.
    std::string two = one.substr(one.find("[[node]]"));
    // The search resumes behind the inserted text, so a replacement is never itself matched again.
    const auto replace_all = [&two](const std::string& from, const std::string& to) {
        for (std::size_t at = two.find(from); at != std::string::npos;
             at = two.find(from, at + to.size())) {
            two.replace(at, from.size(), to);
        }
    };
    // The closing quote limits the hub and controller replacements to whole names. The gateway one
    // matches a prefix instead, turning "gw-002" into "gw2-002".
    replace_all("\"hub\"", "\"hub-2\"");
    replace_all("\"mgc\"", "\"mgc-2\"");
    replace_all("\"gw-", "\"gw2-");
    replace_all("10.0.0.", "10.0.1.");
    {
        // The inner block closes the stream, which flushes the file before the runner opens it.
        std::ofstream out(path("two-stars.toml"));
        out << one << "\n" << two;
    }
    const auto o = run("run two-stars.toml --calls calls.csv");
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.err.find("8 gateways registered, 4 calls dialled, 4 set up, 4 released"),
              std::string::npos)
        << o.err;
    const auto rows = kvtest::read_csv(path("calls.csv"));
    ASSERT_EQ(rows.size(), 4u);
    // With exactly four rows, four different callers in the set mean that no call was merged with
    // its namesake in the other star or listed twice.
    std::set<std::string> callers;
    for (const auto& row : rows) {
        callers.insert(row.at("caller"));
        EXPECT_FALSE(row.at("media_sendreceive").empty()) << row.at("caller");
        // The first three characters tell the stars apart, "gw-" against "gw2", so a caller paired
        // with a callee of the other star fails here.
        EXPECT_EQ(row.at("callee").substr(0, 3), row.at("caller").substr(0, 3));
    }
    EXPECT_EQ(callers, (std::set<std::string>{"gw-002", "gw-004", "gw2-002", "gw2-004"}));
}

// A lost command stalls the controller for good (it never retransmits): the call waiting on it is
// broken, and the table names the command, its transaction and the link that lost it. The run
// record counts it among the run's figures.
TEST_F(RunnerTest, ACallWhoseCommandWasLostIsBrokenAndSaysWhere) {
    ASSERT_EQ(run("scenario star --gateways 4").status, 0);
    std::ofstream(path("star.toml"), std::ios::binary) << kvtest::read_file(path("kv-stdout.txt"));
    // With this seed the link from the controller loses the Add of the first call.
    const auto o = run("run star.toml --quiet --set 'link.*.loss=0.05' --seed 17 --calls calls.csv "
                       "--run-json run.json --report report.html");
    ASSERT_EQ(o.status, 3) << o.err;
    const auto rows = kvtest::read_csv(path("calls.csv"));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].at("outcome"), "broken");
    EXPECT_EQ(rows[0].at("outcome_detail"),
              "Add T11 to gw-003, sent at t=0.300000: lost on the link from mgc to hub at "
              "t=0.300000");
    EXPECT_EQ(rows[0].at("talk_time_s"), "");
    // The report's call table says the same.
    EXPECT_NE(kvtest::read_file(path("report.html"))
                  .find("\"outcome\":\"broken\",\"detail\":\"Add T11 to gw-003, sent at"),
              std::string::npos);
    const auto record = nlohmann::json::parse(kvtest::read_file(path("run.json")));
    const nlohmann::json& figures = record.at("figures");
    EXPECT_EQ(figures.at("gateways"), 4);
    EXPECT_EQ(figures.at("gateways_registered"), 4);
    EXPECT_EQ(figures.at("calls_dialled"), 1);
    EXPECT_EQ(figures.at("calls_broken"), 1);
    EXPECT_EQ(figures.at("calls_connected"), 0);
    EXPECT_EQ(figures.at("call_completion_ratio"), 0.0);
    EXPECT_TRUE(figures.at("setup_delay_mean_s").is_null());
    EXPECT_GT(figures.at("registration_time_max_s").get<double>(), 0.0);
}

// The run stops at 12.5 s, between the ringback at 12 and the answer due at 14. The post-dial
// delay is therefore known, while everything from the answer onwards must be blank rather than
// zero.
TEST_F(RunnerTest, CallCutShortByTheEndOfTheRunHasEmptyCells) {
    const auto o =
        run("run '" + kvtest::scenario("basic-call.toml") + "' --until 12.5 --calls calls.csv");
    ASSERT_EQ(o.status, 0) << o.err;
    const auto rows = kvtest::read_csv(path("calls.csv"));
    ASSERT_EQ(rows.size(), 1u);
    expect_call(rows[0], {"1", "gw-a", "gw-b",
                          {{"off_hook", 7}, {"dial_tone_applied", 8}, {"dial_reported", 9},
                           {"ringing_applied", 11}, {"ringback_applied", 12}},
                          {"answer_reported", "media_sendreceive", "release_requested",
                           "caller_subtract_reply", "callee_subtract_reply",
                           "answer_to_media_delay", "caller_ps", "callee_delay", "released_by"},
                          ""});
    EXPECT_NE(o.err.find("1 call dialled, 0 set up, 0 released"), std::string::npos) << o.err;
}

}  // namespace
