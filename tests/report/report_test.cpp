// The run report (--report) in a real browser and as text, the repeatability of every report
// file, output files that cannot be written, and progress lines.

#include <cmath>
#include <cstring>
#include <map>
#include <set>
#include <string>

#include "scenario/scenario_loader.h"
#include "kernel/simulation.h"
#include "report/recorder.h"
#include "tests/report/report_fixture.h"

namespace {

using kvtest::RunnerTest;

// The value of attribute name in the element with the given id of an HTML text.
std::string attribute_of(const std::string& html, const std::string& id, const std::string& name) {
    // Finds the first `id="..."` in the text, so the id has to be unique in the page. A missing
    // element gives an empty string, the same result as a missing attribute.
    const std::size_t at = html.find("id=\"" + id + "\"");
    if (at == std::string::npos) {
        return {};
    }
    // The search runs back from the id to the '<' of its tag and forward to the next '>', so
    // attributes on either side of the id are found. It relies on no attribute value between the
    // id and the end of the tag holding a '>'.
    const std::size_t start = html.rfind('<', at);
    const std::string tag = html.substr(start, html.find('>', at) - start);
    // The space before the name keeps a short name from matching the tail of a longer one: "drawn"
    // does not match inside "data-drawn".
    return kvtest::between(tag, " " + name + "=\"", "\"");
}

std::string chromium() {
    for (const char* name : {"chromium", "chromium-browser"}) {
        if (kvtest::have_program(name)) {
            return name;
        }
    }
    // An empty name tells the browser tests to skip rather than fail.
    return {};
}

// Compares two accounts of one run: the counters that the page's script leaves on the element
// "diagram-status", read from the rendered DOM, and the messages counted from the run's own log.
TEST_F(RunnerTest, BrowserRendersTheCallFlowWithOneArrowPerMessageAndOneLifelinePerNode) {
    const std::string browser = chromium();
    if (browser.empty()) {
        GTEST_SKIP() << "chromium is not installed (Debian packages chromium and chromium-driver); "
                        ".ci/run installs it";
    }
    const auto o = run("run '" + kvtest::scenario("basic-call.toml") +
                       "' --report report.html --messages log.jsonl");
    ASSERT_EQ(o.status, 0) << o.err;
    std::size_t messages = 0;
    for (const kvtest::LoggedPacket& p : kvtest::read_message_log(path("log.jsonl"))) {
        // A relayed message is logged once on its way to the hub and again on its way out.
        // Counting only the leg that does not end at the hub gives one per message, which is what
        // the diagram draws; packets without text are left out.
        messages += p.to != "hub" && p.has_text ? 1 : 0;
    }
    const kvtest::fs::path artefacts = KV_BINARY_DIR "/report-artefacts";
    kvtest::fs::create_directories(artefacts);
    // The logging flag sends the page's console messages to stderr, where the search for
    // "Uncaught" below needs them. Chromium refuses to start as root with its sandbox on, hence
    // the extra flag for user id 0.
    const std::string flags =
        std::string(
            "--headless --disable-gpu --no-first-run --disable-background-networking "
            "--disable-component-update --disable-sync --enable-logging=stderr") +
        (::geteuid() == 0 ? " --no-sandbox" : "");
    // The single quotes are for the shell. A file URL needs an absolute path, so path() has to
    // give one.
    const std::string page = "'file://" + path("report.html").string() + "'";
    // A browser that hangs is ended by timeout, whose non-zero status then fails the check below.
    // Each of the two launches has its own profile folder in the temporary folder, so neither
    // depends on the user's profile or on what the other left behind.
    const auto dom = shell("timeout 120 " + browser + " " + flags +
                           " --user-data-dir=\"$PWD/profile-dom\" --dump-dom " + page);
    ASSERT_EQ(dom.status, 0) << dom.err;
    // An uncaught script error does not change the browser's exit status, so it has to be looked
    // for in the log.
    EXPECT_EQ(dom.err.find("Uncaught"), std::string::npos) << dom.err;
    EXPECT_EQ(attribute_of(dom.out, "diagram-status", "data-errors"), "0")
        << dom.out.substr(0, 2000);
    // The controller and the two gateways; the hub gets a lifeline only with --report-hub.
    EXPECT_EQ(attribute_of(dom.out, "diagram-status", "data-lifelines"), "3");
    EXPECT_EQ(attribute_of(dom.out, "diagram-status", "data-messages"), std::to_string(messages));
    // The ladder draws what is in view: every arrow drawn on the first screen has a laid-out size.
    const std::string drawn = attribute_of(dom.out, "diagram-status", "data-drawn");
    // The two checks come before the comparison because a missing attribute reads as empty: with
    // both counters missing, or both "0", the equality alone would hold.
    EXPECT_NE(drawn, "");
    EXPECT_NE(drawn, "0");
    EXPECT_EQ(attribute_of(dom.out, "diagram-status", "data-laid-out"), drawn);

    const kvtest::fs::path picture = artefacts / "basic-call.png";
    // The artefact folder lies in the build folder and outlasts the test, so a picture from an
    // earlier run would otherwise pass the size check.
    kvtest::fs::remove(picture);
    const auto shot =
        shell("timeout 120 " + browser + " " + flags + " --user-data-dir=\"$PWD/profile-shot\" " +
              "--window-size=1400,1800 --screenshot='" + picture.string() + "' " + page);
    ASSERT_EQ(shot.status, 0) << shot.err;
    EXPECT_GT(kvtest::fs::file_size(picture), 10000u);
}

// Debian's python3, where python3-selenium lives, ahead of another python3 on the path.
std::string python() {
    return kvtest::fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
}

TEST_F(RunnerTest, BrowserShowsOneCallOfTheStarAndKeepsTheLifelineHeadsInView) {
    if (chromium().empty() || !kvtest::have_program("chromedriver")) {
        GTEST_SKIP() << "chromium or chromium-driver is not installed; .ci/run installs them";
    }
    // 100 gateways: 50 calls lasting the whole minute, so that call 42 is one of many.
    const auto made =
        run("scenario star --gateways 100 --tick 0.02 --duration 60 --call-length 700");
    ASSERT_EQ(made.status, 0) << made.err;
    // The generator prints the scenario on stdout. The unnamed stream is closed at the end of this
    // statement, so the file is complete before the next command reads it.
    std::ofstream(path("star.toml")) << made.out;
    // One run writes all three files, so the browser script can hold the page against the call
    // table and the message log of the same calls.
    const auto o =
        run("run star.toml --quiet --report star.html --calls star.csv --messages star.jsonl");
    ASSERT_EQ(o.status, 0) << o.err;
    const kvtest::fs::path artefacts = KV_BINARY_DIR "/report-artefacts";
    const auto check = shell("timeout 240 " + python() + " '" KV_SOURCE_DIR
                             "/tests/report/browser_check.py' star.html star.csv star.jsonl '" +
                             artefacts.string() + "'");
    // Status 77 is how the script says that it cannot run here. It has to be handled before the
    // check for 0, which would turn the skip into a failure.
    if (check.status == 77) {
        GTEST_SKIP() << check.err;
    }
    ASSERT_EQ(check.status, 0) << check.out << check.err;
    for (const char* picture : {"call-table.png", "call-42-flow.png"}) {
        EXPECT_GT(kvtest::fs::file_size(artefacts / picture), 10000u) << picture;
    }
}

TEST_F(RunnerTest, ReportOfARunThatAModelEndedShowsTheEndLinesAndTheBusyCall) {
    const auto o = run("run '" + kvtest::scenario("busy.toml") + "' --report busy.html");
    // Status 3 is expected when a model ends the run, and the report must be written all the same,
    // so the test goes on to read it.
    ASSERT_EQ(o.status, 3) << o.err;
    const std::string html = kvtest::read_file(path("busy.html"));
    // The closing tag shows that the page was written to its end and not cut off when the run
    // stopped.
    ASSERT_TRUE(html.ends_with("</html>\n"));
    // The text is cut at the first closing div, so the end lines must not contain a nested one.
    const std::string end_lines = kvtest::between(html, "id=\"end-lines\">", "</div>");
    EXPECT_NE(end_lines.find("mgc: MGC ERROR: "), std::string::npos) << end_lines;
    EXPECT_NE(end_lines.find("mgc: The destination MG is busy!"), std::string::npos) << end_lines;
    EXPECT_NE(html.find("\"outcome\":\"busy\""), std::string::npos);
}

// '&' in the scenario's path (the page's title) and in a node's name (the summary and the end
// lines) is written as "&amp;": outside the scripts and the style sheet, every '&' of the page
// starts an entity.
TEST_F(RunnerTest, ReportEscapesTheAmpersandsOfThePathAndTheNodeNames) {
    std::string text = kvtest::read_file(kvtest::scenario("busy.toml"));
    for (std::size_t at = text.find("\"mgc\""); at != std::string::npos;
         at = text.find("\"mgc\"", at)) {
        // Every quoted "mgc" is replaced, so the node's name and the references to it stay in
        // step. The new text no longer matches the pattern, so searching again from the same
        // position moves on.
        text.replace(at, 5, "\"m&c\"");
    }
    write("a&b.toml", text);
    // Without the quotes the shell would take the '&' as its background operator.
    const auto o = run("run 'a&b.toml' --report r.html");
    ASSERT_EQ(o.status, 3) << o.err;
    const std::string html = kvtest::read_file(path("r.html"));
    EXPECT_NE(html.find("<title>kestrelvox: a&amp;b.toml</title>"), std::string::npos);
    EXPECT_NE(html.find("<h1>kestrelvox run: a&amp;b.toml</h1>"), std::string::npos);
    const std::string end_lines = kvtest::between(html, "id=\"end-lines\">", "</div>");
    // The simulated time is part of the expected text, so a change to the scenario's timing or
    // delays also changes this string.
    EXPECT_NE(end_lines.find("t=31.002232 m&amp;c: The destination MG is busy!"),
              std::string::npos)
        << end_lines;
    std::string page = html;
    // Browsers do not decode entities inside scripts and style sheets, where a bare '&' is legal,
    // so these blocks are cut out before the check. Only the copy is changed.
    for (const auto& [open, close] : {std::pair{"<script", "</script>"}, std::pair{"<style", "</style>"}}) {
        for (std::size_t at = page.find(open); at != std::string::npos; at = page.find(open, at)) {
            const std::size_t end = page.find(close, at);
            ASSERT_NE(end, std::string::npos);
            // The block goes together with its closing tag: one that opens at 100 and has
            // "</script>" at 150 loses 150 + 9 - 100 = 59 characters. What follows moves up to
            // `at`, so the next search starts there.
            page.erase(at, end + std::strlen(close) - at);
        }
    }
    for (std::size_t at = page.find('&'); at != std::string::npos; at = page.find('&', at + 1)) {
        // Six characters hold the longest entity accepted, "&quot;". Near the end of the page
        // substr simply returns fewer.
        const std::string rest = page.substr(at, 6);
        EXPECT_TRUE(rest.starts_with("&amp;") || rest.starts_with("&lt;") ||
                    rest.starts_with("&gt;") || rest.starts_with("&quot;") ||
                    rest.starts_with("&#39;"))
            << page.substr(at > 40 ? at - 40 : 0, 80);
    }
}

TEST_F(RunnerTest, ReportHubStandsBetweenTheControllerAndTheGateways) {
    // In the scenario file the hub comes first; the lifelines are the controller, the hub, then
    // the gateways, so that a relayed leg never runs over the controller's lifeline.
    const auto o = run("run '" + kvtest::scenario("call-waiting.toml") +
                       "' --report with.html --report-hub");
    ASSERT_EQ(o.status, 0) << o.err;
    const std::string html = kvtest::read_file(path("with.html"));
    const std::string nodes = kvtest::between(html, "\"nodes\":[", "],\"lanes\"");
    const std::string lanes = kvtest::between(html, "\"lanes\":[", "]");
    ASSERT_FALSE(nodes.empty());
    // Each node is ["name","address","r"], its role a letter just before the closing "].
    std::vector<std::string> roles;
    // `at` is the closing quote of a node's last string. In `"g"]` the letter is at at - 1 and the
    // opening quote at at - 2, so a longer string there is not taken for a role.
    for (std::size_t at = nodes.find("\"]"); at != std::string::npos;
         at = nodes.find("\"]", at + 2)) {
        if (at >= 2 && nodes[at - 2] == '"') {
            roles.push_back(nodes.substr(at - 1, 1));
        }
    }
    ASSERT_EQ(roles.size(), 5u) << nodes;
    std::vector<std::string> order;
    std::istringstream in(lanes);
    for (std::string index; std::getline(in, index, ',');) {
        // The lanes are indices into the node list. Were the roles h, c, g, g, g, lanes of
        // 1,0,2,3,4 would give c, h, g, g, g. An index beyond the list makes at() throw, which
        // fails the test.
        order.push_back(roles.at(std::stoul(index)));
    }
    EXPECT_EQ(order, (std::vector<std::string>{"c", "h", "g", "g", "g"})) << nodes << " | " << lanes;
    EXPECT_NE(html.find("\"hubDrawn\":true"), std::string::npos);
}

TEST_F(RunnerTest, ReportIsSelfContainedAndEscapesMessageText) {
    // Two script nodes joined by a link: whatever text they send is drawn as it is.
    const std::string text =
        "MEGACO/1 [10.0.0.1]:2944\nTransaction = 4 {\n</title><script>alert(1)</script> & "
        "\x01\xff\n";
    std::ofstream(path("odd.toml"))
        << "[simulation]\nduration = 2.0\n"
           "[[node]]\nname = \"a\"\nmodel = \"script\"\n[node.attributes]\n\"MG IP Address\" = "
           "\"10.0.0.1\"\n"
           "[[node.send]]\nat = 1.0\nto = \"10.0.0.2\"\ntext_file = \"odd.txt\"\n"
           "[[node]]\nname = \"b\"\nmodel = \"script\"\n[node.attributes]\n\"MG IP Address\" = "
           "\"10.0.0.2\"\n"
           "[[link]]\na = \"a\"\nb = \"b\"\n";
    std::ofstream(path("odd.txt"), std::ios::binary) << text;
    const auto o = run("run odd.toml --report report.html --pcap odd.pcap");
    ASSERT_EQ(o.status, 0) << o.err;
    const std::string html = kvtest::read_file(path("report.html"));
    // The message's own script tag must not reach the page as markup, or the browser would run it.
    EXPECT_EQ(html.find("<script>alert"), std::string::npos);
    // The text travels in the page's data, where no markup character is left as it is; a control
    // character shows as '?' and a byte outside UTF-8 as U+FFFD.
    EXPECT_NE(html.find("\\u003c/title\\u003e\\u003cscript\\u003ealert(1)\\u003c/script\\u003e "
                        "\\u0026 ?\\ufffd"),
              std::string::npos);
    // The label is built from the message's "Transaction = 4", although the rest of the text is
    // not Megaco.
    EXPECT_NE(html.find("Transaction T4"), std::string::npos);
    // Each of these would point to something loaded from elsewhere, while the page has to work as
    // a single file with no network.
    for (const char* outside : {"http://", "https://", " src=", "@import"}) {
        EXPECT_EQ(html.find(outside), std::string::npos) << outside;
    }
    // The capture keeps the text byte for byte, odd bytes included.
    EXPECT_NE(kvtest::read_file(path("odd.pcap")).find(text), std::string::npos);
}

TEST_F(RunnerTest, SameScenarioGivesTheSameReportFilesByteForByte) {
    // The Notify texts carry the wall clock's time of day: pinned, the runs repeat exactly.
    const std::string scenario =
        "'" + kvtest::scenario("call-waiting.toml") + "' --wall-clock 2010-12-10T11:34:12";
    // The two rounds differ only in their output names, so a file that recorded its own name would
    // fail the comparison.
    for (const char* round : {"1", "2"}) {
        const std::string r = round;
        const auto o = run("run " + scenario + " --report r" + r + ".html --calls c" + r +
                           ".csv --pcap p" + r + ".pcap");
        ASSERT_EQ(o.status, 0) << o.err;
    }
    for (const char* name : {"r%.html", "c%.csv", "p%.pcap"}) {
        std::string first = name;
        std::string second = name;
        first.replace(first.find('%'), 1, "1");
        second.replace(second.find('%'), 1, "2");
        const std::string a = kvtest::read_file(path(first));
        // Two empty files would compare equal, so the first must have content.
        EXPECT_FALSE(a.empty()) << first;
        EXPECT_EQ(a, kvtest::read_file(path(second))) << first;
    }
}

TEST_F(RunnerTest, ReportFileThatCannotBeWrittenStopsTheRunnerBeforeAnythingRuns) {
    const std::string scenario = "'" + kvtest::scenario("basic-call.toml") + "'";
    for (const char* option : {"--report", "--calls", "--pcap"}) {
        SCOPED_TRACE(option);
        // The folder does not exist, so the output cannot be opened. The checks then want status
        // 1, nothing on stdout and the path in the error text, for each option alone.
        const auto o = run("run " + scenario + " " + option + " no-such-dir/out");
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.out, "");
        EXPECT_NE(o.err.find("no-such-dir/out"), std::string::npos) << o.err;
    }
}

TEST(Progress, LinesGiveTimePercentRateAndActiveCalls) {
    // A basic call on a fast tick, kept up long enough for several thousand events.
    const std::vector<std::string> overrides = {
        "simulation.duration=25", "node.mgc.interval=0.01", "node.gw-a.interval=0.01",
        "node.gw-b.interval=0.01", "node.gw-a.attributes.User On-Hook Time (sec)=2000"};
    const kv::Scenario scenario =
        kv::load_scenario(KV_SOURCE_DIR "/scenarios/basic-call.toml", overrides);
    std::FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    kv::report::RecorderOptions options;
    options.progress = true;
    // With no minimum interval between lines, each event tick prints one, whatever the speed of
    // the machine. The exact line count at the end depends on this.
    options.progress_interval = 0.0;
    options.progress_out = out;
    kv::report::Recorder recorder(scenario, options);
    const kv::RunResult result = kvtest::run_observed(scenario, recorder);
    recorder.finish(result);
    // The stream stands at its end after the writing, and C requires a repositioning between
    // writing to a stream and reading from it.
    std::rewind(out);
    std::string text;
    // `c` is an int so that EOF stays distinct from the byte 0xff.
    for (int c; (c = std::fgetc(out)) != EOF;) {
        text += static_cast<char>(c);
    }
    std::fclose(out);
    std::size_t lines = 0;
    bool saw_call = false;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        double time = 0.0;
        double percent = 0.0;
        double rate = 0.0;
        unsigned calls = 0;
        char tail[8] = {};
        // Five conversions succeed on a full line: time, percent, rate, calls and the tail. The
        // tail takes at most seven characters and the final null, which fills its eight bytes. It
        // must be "s" on every line, so the plural stands even for one call.
        const int n = std::sscanf(
            line.c_str(),
            "kestrelvox: progress: simulated time %lf s (%lf%%), %lf events/s, %u active call%7s",
            &time, &percent, &rate, &calls, tail);
        EXPECT_EQ(n, 5) << line;
        EXPECT_STREQ(tail, "s") << line;
        // The 25 is the duration set in the overrides and must change with it: at 12.5 s the line
        // should say 50 %. The tolerance covers the rounding of the printed numbers.
        EXPECT_NEAR(percent, 100.0 * time / 25.0, 0.06) << line;
        ++lines;
        saw_call = saw_call || calls == 1;
    }
    // The division drops the remainder: were a tick 1000 events, 4500 events would give 4 lines.
    // finish() must therefore add no progress line of its own.
    EXPECT_EQ(lines, result.events / kv::RunObserver::kEventsPerTick) << text;
    EXPECT_TRUE(saw_call) << text;
}

// Records what it is given; takes the calls of its mask.
class CountingObserver final : public kv::RunObserver {
public:
    explicit CountingObserver(std::uint32_t takes) : takes_(takes) {}
    std::uint32_t observes() const override { return takes_; }
    // Sizes the counters that on_delivery indexes by node without a check, so this call has to
    // come before the first delivery.
    void on_start(std::span<const std::string> nodes, double) override {
        voice_delivered.assign(nodes.size(), 0);
    }
    void on_delivery(const kv::Delivery& d) override {
        if (d.kind == kv::DeliveryKind::Carried) {
            ++voice_delivered[static_cast<std::size_t>(d.to)];
        } else if (d.kind == kv::DeliveryKind::Message) {
            // The separator keeps message boundaries in the comparison: "ab" then "c" differs from
            // "a" then "bc".
            messages += std::string(d.text) + "|";
        }
    }
    void on_stat_write(double, int, int, std::string_view, double) override { ++stat_writes; }
    void on_events(double, std::uint64_t) override { ++ticks; }
    // These totals come from the kernel, not from the calls this observer took, so they can be
    // compared with its own count.
    void on_end(std::span<const std::uint64_t> voice_received) override {
        voice_counted.assign(voice_received.begin(), voice_received.end());
    }
    std::vector<std::uint64_t> voice_delivered;
    std::vector<std::uint64_t> voice_counted;
    std::string messages;
    std::uint64_t stat_writes = 0;
    std::uint64_t ticks = 0;

private:
    std::uint32_t takes_;
};

TEST(Observers, GetOnlyTheCallsTheyTakeAndEveryVoiceCountAtTheEnd) {
    // A basic call on a fast tick: several thousand events, so that event ticks come too.
    const std::vector<std::string> overrides = {"simulation.duration=25", "node.mgc.interval=0.01",
                                                "node.gw-a.interval=0.01",
                                                "node.gw-b.interval=0.01"};
    const kv::Scenario scenario =
        kv::load_scenario(KV_SOURCE_DIR "/scenarios/basic-call.toml", overrides);
    CountingObserver all(kv::kObserveAll);
    CountingObserver messages_only(kv::kObserveMessages);
    kv::RunOptions run;
    run.plugin = KV_BINARY_DIR "/libkestrelvox.so";
    run.observers = {&all, &messages_only};
    {
        kv::Simulation simulation(scenario, run);
        simulation.run();
    }
    // If no message had been sent, the equality below would hold between two empty strings and
    // prove nothing.
    ASSERT_FALSE(all.messages.empty());
    EXPECT_EQ(messages_only.messages, all.messages);
    EXPECT_GT(all.stat_writes, 0u);
    EXPECT_GT(all.ticks, 0u);
    EXPECT_EQ(messages_only.stat_writes, 0u);
    EXPECT_EQ(messages_only.ticks, 0u);
    std::uint64_t voice = 0;
    for (const std::uint64_t n : all.voice_delivered) voice += n;
    EXPECT_GT(voice, 0u);
    // The length shows that on_start came in spite of the narrow mask, and the zeros that no voice
    // delivery did.
    EXPECT_EQ(messages_only.voice_delivered, std::vector<std::uint64_t>(scenario.nodes.size(), 0));
    EXPECT_EQ(all.voice_counted, all.voice_delivered);
    // An observer that takes no voice calls still gets the full totals at the end.
    EXPECT_EQ(messages_only.voice_counted, all.voice_delivered);
}

// Counts losses and voice deliveries; declines voice at one node.
class LossObserver final : public kv::RunObserver {
public:
    explicit LossObserver(int declined) : declined_(declined) {}
    std::uint32_t observes() const override { return kv::kObserveCarried | kv::kObserveLosses; }
    // The voice fields can be read only after this lookup, so the formats have to arrive before
    // the first loss.
    void on_formats(const kv::PacketFormats& formats) override { fields_.find(formats); }
    bool takes_carried_at(int node) const override { return node != declined_; }
    // Needs no check of the kind, since the mask takes only voice deliveries. A node's entry is
    // created by its first delivery, so a missing entry means that no call came at all.
    void on_delivery(const kv::Delivery& d) override { ++voice_at[d.to]; }
    void on_loss(const kv::Delivery& d) override {
        ++lost;
        // A lost packet never arrives, and its arrival time is NaN. NaN compares unequal even to
        // itself, so only isnan can test for it.
        EXPECT_TRUE(std::isnan(d.arrival_time));
        EXPECT_GE(d.send_time, 0.0);
        if (d.kind == kv::DeliveryKind::Carried) {
            ++voice_lost;
            EXPECT_EQ(d.inner.format(), fields_.voice_format());
            EXPECT_GT(fields_.voice(d.inner).sequence_number, 0);
            EXPECT_FALSE(fields_.voice(d.inner).payload_text.empty());
        }
    }
    std::map<int, std::uint64_t> voice_at;
    std::uint64_t lost = 0;
    std::uint64_t voice_lost = 0;

private:
    int declined_;
    kv::report::PacketFields fields_;
};

TEST(Observers, SeeEveryPacketALinkLosesAndNoVoiceWhereTheyDeclineIt) {
    // The delay study with 1 % loss on every link; node 0 is the hub.
    const std::vector<std::string> overrides = {"link.*.loss=0.01", "simulation.seed=2"};
    const kv::Scenario scenario =
        kv::load_scenario(KV_SOURCE_DIR "/scenarios/study-delay.toml", overrides);
    LossObserver observer(0);
    kv::RunOptions run;
    run.plugin = KV_BINARY_DIR "/libkestrelvox.so";
    run.observers = {&observer};
    kv::RunResult result;
    {
        kv::Simulation simulation(scenario, run);
        result = simulation.run();
    }
    std::uint64_t link_lost = 0;
    for (const kv::LinkTraffic& t : result.links) link_lost += t.lost_ab + t.lost_ba;
    EXPECT_GT(observer.voice_lost, 0u);
    // Lost messages count here as well as voice. The link totals include packets lost on their way
    // to the hub, so declining voice at a node must not hide the losses on the way to it.
    EXPECT_EQ(observer.lost, link_lost);
    EXPECT_EQ(observer.voice_at.count(0), 0u);  // the hub, declined
    EXPECT_GT(observer.voice_at[2], 0u);        // gw-a
}

// Takes voice both ways (the lean arrival and the whole delivery) and every loss; declines voice
// at the hub (node 0).
class VoiceSenderObserver final : public kv::RunObserver {
public:
    std::uint32_t observes() const override {
        return kv::kObserveCarried | kv::kObserveCarriedArrivals | kv::kObserveLosses;
    }
    void on_formats(const kv::PacketFormats& formats) override { fields_.find(formats); }
    bool takes_carried_at(int node) const override { return node != 0; }
    // The kernel hands over the lean arrival first, then the delivery of the same packet.
    void on_carried_arrival(const kv::CarriedArrival& a) override {
        // pending_ pairs the calls: an arrival sets it and the delivery clears it, so two arrivals
        // in a row or a delivery on its own fail the test.
        EXPECT_FALSE(pending_) << "an arrival without its delivery";
        pending_ = true;
        last_ = a;
        ++arrivals;
    }
    void on_delivery(const kv::Delivery& d) override {
        // A failed ASSERT leaves the function at once, so a delivery is not compared with the
        // arrival of an earlier packet.
        ASSERT_TRUE(pending_) << "a voice delivery without its arrival";
        pending_ = false;
        EXPECT_EQ(last_.to, d.to);
        EXPECT_EQ(last_.origin, d.origin);
        // The sequence number and time stamp are read by two routes, from the lean arrival and
        // from the whole delivery, and must agree.
        EXPECT_EQ(fields_.sequence_number(last_.carried), fields_.voice(d.inner).sequence_number);
        EXPECT_EQ(fields_.time_stamp(last_.carried), fields_.voice(d.inner).time_stamp);
        EXPECT_EQ(last_.arrival_time, d.arrival_time);
        // `from` is the last hop and `origin` the first sender: a voice packet from node 2 reaches
        // the other gateway with from 0 and origin 2.
        EXPECT_EQ(d.from, 0) << "voice reaches a gateway through the hub";
        sender_of(d);
    }
    void on_loss(const kv::Delivery& d) override {
        // Losses of messages come here too, and they have no voice fields to read. A lost packet
        // has no arrival call before it, so pending_ is left alone.
        if (d.kind == kv::DeliveryKind::Carried) {
            ++voice_lost;
            sender_of(d);
        }
    }
    // Each gateway sends its own address as the payload: one first sender per address, never
    // the hub, whether the packet arrived or was lost on either side of the hub.
    void sender_of(const kv::Delivery& d) {
        const std::string_view text = fields_.voice(d.inner).payload_text;
        EXPECT_GT(d.origin, 0) << text;
        EXPECT_NE(d.origin, d.to);
        // try_emplace stores the sender only for an address not seen before; otherwise `it` points
        // to the sender stored first. If an address was first seen from node 2, a later packet
        // with the same address and origin 3 fails the next check.
        const auto [it, added] = origin_of_text.try_emplace(std::string(text), d.origin);
        EXPECT_EQ(it->second, d.origin) << text;
    }
    std::map<std::string, int> origin_of_text;
    std::uint64_t arrivals = 0;
    std::uint64_t voice_lost = 0;

private:
    bool pending_ = false;
    kv::CarriedArrival last_;
    kv::report::PacketFields fields_;
};

TEST(Observers, VoiceNamesItsFirstSenderBeyondTheHubInTheArrivalTheDeliveryAndTheLoss) {
    const std::vector<std::string> overrides = {"link.*.loss=0.01", "link.*.jitter=0.03",
                                                "simulation.seed=2"};
    const kv::Scenario scenario =
        kv::load_scenario(KV_SOURCE_DIR "/scenarios/study-delay.toml", overrides);
    VoiceSenderObserver observer;
    kv::RunOptions run;
    run.plugin = KV_BINARY_DIR "/libkestrelvox.so";
    run.observers = {&observer};
    {
        kv::Simulation simulation(scenario, run);
        simulation.run();
    }
    EXPECT_GT(observer.arrivals, 0u);
    EXPECT_GT(observer.voice_lost, 0u);
    EXPECT_EQ(observer.origin_of_text.size(), 2u);  // the study's two gateways
    std::set<int> senders;
    // The map could hold two addresses for one node, so the senders are also counted as a set.
    for (const auto& [text, origin] : observer.origin_of_text) senders.insert(origin);
    EXPECT_EQ(senders.size(), 2u);
}

TEST_F(RunnerTest, SummaryCountsTheSameDeliveriesWhetherOrNotReportFilesAreWritten) {
    // Voice crosses the hub both ways; only what reaches the gateways is counted.
    const auto made = run("scenario star --gateways 2 --call-length 2");
    ASSERT_EQ(made.status, 0) << made.err;
    std::ofstream(path("star.toml")) << made.out;
    const auto plain = run("run star.toml");
    const auto files = run("run star.toml --report r.html --pcap p.pcap --calls c.csv");
    ASSERT_EQ(plain.status, 0) << plain.err;
    ASSERT_EQ(files.status, 0) << files.err;
    const auto counts = [](const std::string& err) {
        const std::size_t end = err.find(" voice packets delivered to controllers and gateways");
        // If the summary is the first line there is no newline before it: rfind gives npos, and
        // start + 1 wraps round to 0, the start of the text.
        const std::size_t start = err.rfind('\n', end);
        return end == std::string::npos ? std::string() : err.substr(start + 1, end - start - 1);
    };
    // The lambda gives an empty string when the phrase is missing, and two empty strings would
    // pass the last comparison.
    EXPECT_NE(counts(plain.err), "") << plain.err;
    EXPECT_EQ(counts(plain.err).find(" and 0"), std::string::npos) << plain.err;
    EXPECT_EQ(counts(plain.err), counts(files.err));
}

}  // namespace
