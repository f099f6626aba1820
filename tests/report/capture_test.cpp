// The packet capture (--pcap): frames read back with libpcap, and Wireshark's decoding of every
// Megaco message of the call scenarios.
#include <pcap/pcap.h>

#include <algorithm>
#include <ctime>
#include <set>

#include "report/pcap_writer.h"
#include "report/streams.h"
#include "tests/report/report_fixture.h"

namespace {

using kvtest::RunnerTest;

struct Frame {
    double time = 0.0;
    std::vector<std::uint8_t> bytes;
};

std::vector<Frame> read_capture(const kvtest::fs::path& path) {
    char error[PCAP_ERRBUF_SIZE] = {};
    pcap_t* p =
        pcap_open_offline_with_tstamp_precision(path.c_str(), PCAP_TSTAMP_PRECISION_NANO, error);
    std::vector<Frame> frames;
    if (p == nullptr) {
        ADD_FAILURE() << error;
        return frames;
    }
    EXPECT_EQ(pcap_datalink(p), DLT_EN10MB);
    pcap_pkthdr* header = nullptr;
    const u_char* data = nullptr;
    while (pcap_next_ex(p, &header, &data) == 1) {
        Frame f;
        f.time =
            static_cast<double>(header->ts.tv_sec) + static_cast<double>(header->ts.tv_usec) * 1e-9;
        f.bytes.assign(data, data + header->caplen);
        frames.push_back(std::move(f));
    }
    pcap_close(p);
    return frames;
}

std::uint32_t be32(const std::vector<std::uint8_t>& b, std::size_t at) {
    return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) |
           (std::uint32_t{b[at + 2]} << 8) | b[at + 3];
}

std::uint16_t be16(const std::vector<std::uint8_t>& b, std::size_t at) {
    return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}

std::uint32_t ip(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    return (std::uint32_t{a} << 24) | (std::uint32_t{b} << 16) | (std::uint32_t{c} << 8) | d;
}

// Ones' complement sum over a range, folded; 0xffff for a correct header with its checksum.
std::uint16_t ones_sum(const std::vector<std::uint8_t>& b, std::size_t from, std::size_t n) {
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < n; i += 2) {
        sum += be16(b, from + i);
    }
    while (sum >> 16) {
        sum = (sum & 0xffff) + (sum >> 16);
    }
    return static_cast<std::uint16_t>(sum);
}

constexpr std::size_t kIp = 14;
constexpr std::size_t kUdp = 34;
constexpr std::size_t kPayload = 42;

// The UDP checksum over the pseudo-header (addresses, protocol 17, UDP length) and the datagram,
// an odd last byte padded with zero: 0xffff when the stored checksum is right.
std::uint16_t udp_sum(const std::vector<std::uint8_t>& b) {
    std::vector<std::uint8_t> d(b.begin() + kIp + 12, b.begin() + kIp + 20);
    const std::size_t length = b.size() - kUdp;
    d.insert(d.end(), {0, 17, static_cast<std::uint8_t>(length >> 8),
                       static_cast<std::uint8_t>(length & 0xff)});
    d.insert(d.end(), b.begin() + kUdp, b.end());
    if (d.size() % 2 != 0) {
        d.push_back(0);
    }
    return ones_sum(d, 0, d.size());
}

TEST_F(RunnerTest, CaptureHoldsEveryDeliveryToAnEndpointWithRealAddressesAndTheTextByteForByte) {
    const auto o = run("run '" + kvtest::scenario("basic-call.toml") +
                       "' --pcap call.pcap --messages log.jsonl --wall-clock 2010-12-10T11:34:12");
    ASSERT_EQ(o.status, 0) << o.err;
    // The capture's clock starts at the run's wall clock (local time, as the runner reads it).
    std::tm pinned{};
    pinned.tm_year = 2010 - 1900;
    pinned.tm_mon = 11;
    pinned.tm_mday = 10;
    pinned.tm_hour = 11;
    pinned.tm_min = 34;
    pinned.tm_sec = 12;
    pinned.tm_isdst = -1;
    const double epoch = static_cast<double>(std::mktime(&pinned));
    std::vector<kvtest::LoggedPacket> delivered;
    for (kvtest::LoggedPacket& p : kvtest::read_message_log(path("log.jsonl"))) {
        if (p.to != "hub") {
            delivered.push_back(std::move(p));
        }
    }
    const std::vector<Frame> frames = read_capture(path("call.pcap"));
    ASSERT_EQ(frames.size(), delivered.size());
    const std::map<std::string, std::uint32_t> address = {
        {"mgc", ip(10, 0, 0, 1)}, {"gw-a", ip(10, 0, 0, 2)}, {"gw-b", ip(10, 0, 0, 3)}};
    std::map<std::string, std::set<std::uint32_t>> ssrcs_to;  // by receiver
    for (std::size_t i = 0; i < frames.size(); ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        const auto& b = frames[i].bytes;
        const kvtest::LoggedPacket& p = delivered[i];
        ASSERT_GE(b.size(), kPayload);
        EXPECT_NEAR(frames[i].time - epoch, p.arrival_time, 1e-6);
        EXPECT_EQ(be16(b, 12), 0x0800);
        EXPECT_EQ(ones_sum(b, kIp, 20), 0xffff);
        EXPECT_NE(be16(b, kUdp + 6), 0);  // a checksum is present
        EXPECT_EQ(udp_sum(b), 0xffff);
        EXPECT_EQ(be16(b, kIp + 2), b.size() - kIp);
        EXPECT_EQ(be32(b, kIp + 16), address.at(p.to));
        EXPECT_EQ(be16(b, kUdp + 4), b.size() - kUdp);
        const std::string payload(b.begin() + kPayload, b.end());
        if (p.has_text) {
            EXPECT_EQ(payload, p.text);
            EXPECT_EQ(be16(b, kUdp), 2944);
            EXPECT_EQ(be16(b, kUdp + 2), 2944);
            const std::string sender = kvtest::between(p.text, "MEGACO/1 [10.0.0.", "]");
            ASSERT_FALSE(sender.empty());
            EXPECT_EQ(be32(b, kIp + 12),
                      ip(10, 0, 0, static_cast<std::uint8_t>(std::stoi(sender))));
        } else {
            EXPECT_EQ(be16(b, kUdp), 2222);
            EXPECT_EQ(be16(b, kUdp + 2), 2222);
            // RTP version 2, payload type 0 (the SDP's "RTP/AVP 0"); the payload starts with the
            // sender's own address, which is also the frame's source, and is padded with zeros
            // to the RTP packet's simulated size (the outer packet less its 32-bit address).
            EXPECT_EQ(b[kPayload], 0x80);
            EXPECT_EQ(b[kPayload + 1], 0);
            const std::string peer = p.to == "gw-a" ? "10.0.0.3" : "10.0.0.2";
            EXPECT_EQ(payload.substr(12, peer.size()), peer);
            EXPECT_EQ(payload.find_first_not_of('\0', 12 + peer.size()), std::string::npos);
            EXPECT_EQ(payload.size(), static_cast<std::size_t>((p.size_bits - 32 + 7) / 8));
            EXPECT_EQ(be32(b, kIp + 12), address.at(p.to == "gw-a" ? "gw-b" : "gw-a"));
            ssrcs_to[p.to].insert(be32(b, kPayload + 8));
        }
    }
    // One call: one stream each way, each with an SSRC of its own.
    ASSERT_EQ(ssrcs_to.size(), 2u);
    EXPECT_EQ(ssrcs_to["gw-a"].size(), 1u);
    EXPECT_EQ(ssrcs_to["gw-b"].size(), 1u);
    EXPECT_NE(*ssrcs_to["gw-a"].begin(), *ssrcs_to["gw-b"].begin());
}

TEST(RtpHeader, CarriesVersion2TheAnnouncedPayloadTypeAndTheStreamsTimestampAndSsrc) {
    kv::report::RtpHeaderFields v;
    v.sequence_number = 65536 + 7;
    v.timestamp = kv::report::rtp_timestamp(12.5);
    v.ssrc = 2222;
    const auto h = kv::report::rtp_header(v);
    EXPECT_EQ(h[0], 0x80);  // version 2, not the model's 1
    EXPECT_EQ(h[1], 0);     // what the SDP's "RTP/AVP 0" announces, not the model's 8
    EXPECT_EQ((h[2] << 8) | h[3], 7);
    EXPECT_EQ((std::uint32_t{h[4]} << 24) | (std::uint32_t{h[5]} << 16) |
                  (std::uint32_t{h[6]} << 8) | h[7],
              100000u);
    EXPECT_EQ((std::uint32_t{h[8]} << 24) | (std::uint32_t{h[9]} << 16) |
                  (std::uint32_t{h[10]} << 8) | h[11],
              2222u);
}

TEST_F(RunnerTest, APayloadLongerThanOneDatagramIsCutAndCountedAndTimesStartAtTheEpoch) {
    {
        kv::report::PcapWriter writer(path("long.pcap"), 1292000000.25);
        const std::vector<std::uint8_t> small(100, 'a');
        const std::vector<std::uint8_t> huge(kv::report::kMaxUdpPayload + 10, 'b');
        writer.write(1.5, {ip(10, 0, 0, 1), 2944}, {ip(10, 0, 0, 2), 2944}, small);
        writer.write(2.0, {ip(10, 0, 0, 1), 2944}, {ip(10, 0, 0, 2), 2944}, huge);
        EXPECT_EQ(writer.cut(), 1u);
        ASSERT_TRUE(writer.finish());
    }
    const std::vector<Frame> frames = read_capture(path("long.pcap"));
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_NEAR(frames[0].time, 1292000001.75, 1e-6);
    EXPECT_NEAR(frames[1].time, 1292000002.25, 1e-6);
    EXPECT_EQ(frames[1].bytes.size(), kPayload + kv::report::kMaxUdpPayload);
}

TEST_F(RunnerTest, WiresharkDecodesEveryMegacoMessageWithItsTransactionAndCommand) {
    if (!kvtest::have_program("tshark")) {
        GTEST_SKIP() << "tshark is not installed (Debian package tshark); .ci/run installs it";
    }
    // The call scenarios of these tests and every shipped scenario.
    std::vector<std::string> scenarios = {kvtest::scenario("basic-call.toml"),
                                          kvtest::scenario("call-waiting.toml")};
    for (const auto& entry : kvtest::fs::directory_iterator(KV_SOURCE_DIR "/scenarios")) {
        if (entry.path().extension() == ".toml") {
            scenarios.push_back(entry.path().string());
        }
    }
    std::sort(scenarios.begin() + 2, scenarios.end());
    for (const std::string& name : scenarios) {
        SCOPED_TRACE(name);
        const auto o = run("run '" + name + "' --pcap call.pcap --messages log.jsonl");
        ASSERT_TRUE(o.status == 0 || o.status == 3) << o.err;  // 3: a model ended the run
        // What each message says of itself, in delivery order.
        std::vector<std::string> expected;
        for (const kvtest::LoggedPacket& p : kvtest::read_message_log(path("log.jsonl"))) {
            if (p.to == "hub" || !p.text.starts_with("MEGACO/1 ")) {
                continue;
            }
            const std::string id = kvtest::transaction_of(p.text);
            const std::string command = kvtest::first_command(p.text);
            ASSERT_TRUE(!id.empty() && !command.empty()) << p.text;
            expected.push_back(id + "\t" + command);
        }
        const auto t =
            shell("tshark -r call.pcap -Y megaco -T fields -e megaco.transid -e megaco.command");
        ASSERT_EQ(t.status, 0) << t.err;
        std::vector<std::string> decoded;
        std::istringstream lines(t.out);
        for (std::string line; std::getline(lines, line);) {
            // Several commands of one transaction come comma-separated: keep the first.
            decoded.push_back(line.substr(0, line.find(',')));
        }
        EXPECT_EQ(decoded, expected);
        // Every frame's UDP checksum, which tshark checks only when asked to (1: good).
        const auto c = shell("tshark -r call.pcap -o udp.check_checksum:TRUE -T fields "
                             "-e frame.number -e udp.checksum.status");
        ASSERT_EQ(c.status, 0) << c.err;
        std::istringstream statuses(c.out);
        std::size_t frames = 0;
        std::string not_good;  // "frame<TAB>status" of each frame not checked good
        for (std::string line; std::getline(statuses, line); ++frames) {
            if (line.substr(line.find('\t') + 1) != "1") not_good += line + "\n";
        }
        EXPECT_GT(frames, 0u);
        EXPECT_EQ(not_good.substr(0, 200), "");
    }
}

}  // namespace
