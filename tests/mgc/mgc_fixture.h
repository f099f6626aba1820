// A controller process under the test driver, and the texts that scripted gateways send it.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "mgc/mgc_console.h"
#include "kernel/driver.h"
#include "mgc/mgc_registry.h"
#include "mgc/mgc_state.h"
#include "tests/support/deliver_text.h"
#include "tests/support/sent_fields.h"

namespace mgc_test {

inline const std::string kMgcIp = "10.0.0.1";
inline const std::string kMgcPort = "2944";

struct Gateway {
    std::string ip;
    std::string port = "2944";
};

inline const Gateway kA{"10.0.0.2"};
inline const Gateway kB{"10.0.0.3"};
inline const Gateway kC{"10.0.0.4"};

inline std::string header(const Gateway& g) {
    return "MEGACO/1 [" + g.ip + "]:" + g.port + "\n";
}

inline std::string service_change_request(const Gateway& g, int tid) {
    return header(g) + "Transaction = " + std::to_string(tid) + " {\nContext = - {\n" +
           "ServiceChange = ROOT {\nService {\nMethod=Restart,\nServiceChangeAddress=" + g.port +
           ",\nProfile=IPPhone/1\n}\n}\n}\n}\n";
}

// A Notify request in hook form, or in dial form when dial is given.
inline std::string notify_request(const Gateway& g, int tid, const std::string& event,
                                  const std::string& dial = "") {
    std::string text = header(g) + "Transaction = " + std::to_string(tid) +
                       " {\nContext = - {\nNotify = ui {\nObservedEvents = 1 {\n" +
                       "20101210T416520:" + event + "\n";
    if (!dial.empty()) {
        text += "{ds=\"" + dial + "\"}\n";
    }
    return text + "}\n}\n}\n}\n";
}

// The text between the first occurrence of `from` and the next `to` after it.
inline std::string between(const std::string& text, const std::string& from,
                           const std::string& to) {
    const auto b = text.find(from);
    if (b == std::string::npos) {
        return "";
    }
    const auto e = text.find(to, b + from.size());
    return e == std::string::npos ? "" : text.substr(b + from.size(), e - b - from.size());
}

inline const char kStatistics[] =
    "Statistics {\nrtp/ps=0,\nrtp/pr=0,\nrtp/pl=0,\nrtp/jit=0,\nrtp/delay=0\n}";

// The reply a gateway gives to a command of the controller.
inline std::string reply_to(const std::string& command, const Gateway& g) {
    std::string text = header(g) + "Reply = " + between(command, "Transaction = ", " {") +
                       " {\nContext = " + between(command, "Context = ", " {") + " {\n";
    if (command.find("Modify") != std::string::npos) {
        std::string lines;
        for (const char* term : {"ui", "at/hf", "tr"}) {
            if (command.find(std::string("Modify = ") + term + " {") != std::string::npos) {
                lines += (lines.empty() ? "" : ",\n") + std::string("Modify = ") + term;
            }
        }
        text += lines + "\n";
    } else if (command.find("Add") != std::string::npos) {
        text += "Add = at/hf,\nAdd = tr {\nMedia {\nLocal {\nv=0\nc=IN IP4 " + g.ip +
                "\nm=audio 2222 RTP/AVP 0\n}\n}\n}\n";
    } else if (command.find("Subtract") != std::string::npos) {
        text += "Subtract = at/hf,\nSubtract = tr {\n" + std::string(kStatistics) + "\n}\n";
    } else if (command.find("Move") != std::string::npos) {
        text += "Move = at/hf,\nMove = tr\n";
    } else if (command.find("AuditValue") != std::string::npos) {
        text += "AuditValue = tr {\nMedia {\nLocalControl {\nMode=Inactive\n},\nLocal {\nv=0\n"
                "c=\nm=\n},\nRemote {\nv=0\nc=\nm=\n}\n},\n" +
                std::string(kStatistics) + "\n}\n";
    } else if (command.find("AuditCapabilities") != std::string::npos) {
        text += "AuditCapabilities = ui {\nEvent {key/kd,key/ku,key/kf,dd/ce},\n"
                "Signal {cg/dt,cg/rt}\n}\n";
    }
    return text + "}\n}\n";
}

inline std::string dotted(int address) {
    const auto a = static_cast<unsigned>(address);
    return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." +
           std::to_string((a >> 8) & 255) + "." + std::to_string(a & 255);
}

// One controller process, begun at time 0. Everything it prints is captured into `console`.
class Controller {
public:
    explicit Controller(int verbose = 0, kv::AttrMap attributes = default_attributes()) {
        driver.set_sim_attr("MGC debug information", std::int64_t{verbose});
        proc = driver.create("megaco_mgc_node", std::move(attributes), "mgc");
        capture([&] { driver.begin(proc, 0.0); });
    }
    // The trace switch is shared by the whole library; each controller leaves it off.
    ~Controller() { VERBOSE = 0; }

    static kv::AttrMap default_attributes() {
        return {{"MGC IP Address", kMgcIp}, {"MGC UDP Port", kMgcPort}};
    }

    // A message arrives; what the controller sent at once is returned.
    std::vector<kv::SentPacket> receive(const std::string& text) {
        now += 0.01;
        capture([&] { kvtest::deliver_text(driver, proc, 0, text, now); });
        return driver.take_sent(proc);
    }
    // One regular interrupt; what it sent.
    std::vector<kv::SentPacket> tick() {
        now += 0.01;
        capture([&] { driver.regular(proc, now); });
        return driver.take_sent(proc);
    }
    // Registers a gateway and answers its two queued commands; the texts of those commands.
    std::vector<std::string> register_gateway(const Gateway& g, int tid = 100) {
        gateways.push_back(g);
        receive(service_change_request(g, tid));
        return {answer_next(), answer_next()};
    }
    // One regular interrupt; the command it sent, answered by the gateway it went to ("" when
    // nothing left).
    std::string answer_next() {
        std::vector<kv::SentPacket> sent = tick();
        if (sent.empty()) {
            return "";
        }
        EXPECT_EQ(sent.size(), 1u);
        const std::string command = sent[0].text;
        last_dest = dotted(kvtest::int_field(sent[0], "dest_address"));
        for (const Gateway& g : gateways) {
            if (g.ip == last_dest) {
                receive(reply_to(command, g));
            }
        }
        return command;
    }
    // Answers every queued command; their texts in order, each prefixed by its destination.
    std::vector<std::string> answer_all() {
        std::vector<std::string> commands;
        for (std::string c = answer_next(); !c.empty(); c = answer_next()) {
            commands.push_back(last_dest + "\n" + c);
        }
        return commands;
    }
    STRUCT_MEGACO_MG* record(const Gateway& g) {
        driver.make_current(proc);
        return locate_mg(g.ip.c_str());
    }
    MgcStateBlock* state() { return static_cast<MgcStateBlock*>(driver.state_block(proc)); }
    int queue_size() {
        driver.make_current(proc);
        return prim_prg_list_size(state()->ptr_outstanding_message_list);
    }

    template <class F>
    void capture(F&& step) {
        testing::internal::CaptureStdout();
        step();
        console += testing::internal::GetCapturedStdout();
    }

    kv::Driver driver;
    int proc = 0;
    double now = 0.0;
    std::string console;
    std::vector<Gateway> gateways;
    std::string last_dest;
};

}  // namespace mgc_test
