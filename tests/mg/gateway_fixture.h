// Test helpers for the media gateway: a gateway process in one line, voice packets, and the
// controller's messages as the controller writes them.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "kernel/driver.h"
#include "mg/megaco_mg_node.h"
#include "tests/support/deliver_text.h"

namespace mgtest {

inline const char* const kSep = "*****************************************************************\n";

// A gateway at 10.0.0.1 whose controller is 10.0.0.3 and whose user dials 10.0.0.2; no hook
// action happens unless a test sets its tick.
inline kv::AttrMap gateway_attributes() {
    return {
        {"MGC IP Address", std::string("10.0.0.3")},
        {"MGC IP Port", std::string("2944")},
        {"MG IP Address", std::string("10.0.0.1")},
        {"MG IP Port", std::string("2944")},
        {"MG Transaction ID", std::int64_t{1}},
        {"User Dial-Up IP Address", std::string("10.0.0.2")},
        {"User Off-Hook Time (sec)", 0.0},
        {"User Flash-Hook 1 Time (sec)", 0.0},
        {"User Flash-Hook 2 Time (sec)", 0.0},
        {"User On-Hook Time (sec)", 0.0},
    };
}

// One gateway process, initialised at time 0; ticks come one second apart and messages arrive
// at the time of the last tick.
struct Gateway {
    kv::Driver driver;
    int proc = -1;
    double now = 0.0;

    explicit Gateway(kv::AttrMap attributes = gateway_attributes(), int debug_mg = 0,
                     int debug_voice = 0, bool start = true) {
        driver.set_sim_attr("MG debug information", std::int64_t{debug_mg});
        driver.set_sim_attr("Voice debug information", std::int64_t{debug_voice});
        proc = driver.create("megaco_mg_node", std::move(attributes), "gw");
        if (start) {
            driver.begin(proc, 0.0);
        }
    }

    MG_StateBlock& sv() { return *static_cast<MG_StateBlock*>(driver.state_block(proc)); }
    MG_TRTermination& tr() { return sv().MG_Info.TRTermination; }
    MEGACO_StatisticsDescType& stats() { return tr().StatisticsDescriptor; }
    int* signals() { return sv().MG_Info.ATTermination.SignalDescriptor.SignalTypeRequestIdNum; }
    int* events() { return sv().MG_Info.UITermination.EventDescriptor.EventTypeRequestIdNum; }

    void tick() {
        now += 1.0;
        driver.regular(proc, now);
    }
    void receive(const std::string& text) { kvtest::deliver_text(driver, proc, 0, text, now); }

    std::vector<kv::SentPacket> sent() { return driver.take_sent(proc); }
    // The texts of the message packets sent since the last look.
    std::vector<std::string> sent_texts() {
        std::vector<std::string> texts;
        for (const kv::SentPacket& p : driver.take_sent(proc)) {
            if (p.has_text) {
                texts.push_back(p.text);
            }
        }
        return texts;
    }
    // Delivers a request and returns the one reply it produced ("" when none).
    std::string reply_to(const std::string& text) {
        receive(text);
        const std::vector<std::string> texts = sent_texts();
        return texts.size() == 1 ? texts[0] : std::string();
    }

    // A voice packet from 10.0.0.2 sent at sent_at, arriving now.
    void receive_voice(int sequence_number, double sent_at, const char* source = "10.0.0.2") {
        driver.make_current(proc);
        Packet* voice = prim_pk_create_fmt("rtp_pkt_fmt");
        MegacoMsgRecord record{const_cast<char*>(source)};
        prim_pk_nfd_set(voice, "version", 1);
        prim_pk_nfd_set(voice, "sequence_number", sequence_number);
        prim_pk_nfd_set(voice, "payload", 8);
        prim_pk_nfd_set(voice, "time_stamp", sent_at);
        prim_pk_nfd_set(voice, "source_identifier", 2222.0);
        prim_pk_nfd_set(voice, "payload_data", &record, megaco_msg_record_copy_create,
                        megaco_msg_record_free, sizeof record);
        Packet* outer = prim_pk_create_fmt("megaco_pkt_v0");
        prim_pk_nfd_set(outer, "dest_address", 167772161);
        prim_pk_nfd_set(outer, "data", voice);
        driver.deliver(proc, 0, outer, now);
    }

    // Puts the TR termination into a call with 10.0.0.2 in the given mode.
    void set_call(int mode) {
        tr().MediaDescriptor.LocalControlDesc.StreamModeKey = mode;
        std::strcpy(tr().MediaDescriptor.RemoteDesc.RemoteIPAddress, "10.0.0.2");
    }
};

// ---- The controller's messages ------------------------------------------------------------------

inline std::string header() {
    return "MEGACO/1 [10.0.0.3]:2944\n";
}

inline std::string servicechange_reply(const std::string& tid) {
    return header() + "Reply = " + tid +
           " {\nContext = - {\nServiceChange = ROOT {\nServices {\nServiceChangeAddress=2944,\n"
           "Profile=IPPhone/1\n}\n}\n}\n}\n";
}

inline std::string notify_reply(const std::string& tid) {
    return header() + "Reply = " + tid + " {\nContext = - {\nNotify = ui\n}}\n";
}

// The caller's Add: no signal, ReceiveOnly, dual-codec Local.
inline std::string add_caller(const std::string& tid = "5", const std::string& ctx = "1") {
    return header() + "Transaction = " + tid + " {\nContext = " + ctx +
           " {\nAdd = at/hf,\nAdd = tr {\nMedia {\nLocalControl {\nMode=ReceiveOnly\n},\n"
           "Local {\nv=0\nc=IN IP4 $\nm=audio $ RTP/AVP 0\nv=0\nc=IN IP4 $\nm=audio $ RTP/AVP 8\n"
           "}}}}}\n";
}

// The called party's Add: ringing, SendReceive, single-codec Local and the far end.
inline std::string add_called(const std::string& signal = "cg/rt", const std::string& ip = "10.0.0.2",
                              const std::string& port = "2222", const std::string& codec = "8") {
    return header() + "Transaction = 6 {\nContext = 2 {\nAdd = at/hf {\nSignal {" + signal +
           "}\n},\nAdd = tr {\nMedia {\nLocalControl {\nMode=SendReceive\n},\nLocal {\nv=0\n"
           "c=IN IP4 $\nm=audio $ RTP/AVP 0\n},\nRemote {\nv=0\nc=IN IP4 " + ip +
           "\nm=audio " + port + " RTP/AVP " + codec + "\n}}}}}\n";
}

inline std::string subtract(const std::string& tid = "9", const std::string& ctx = "2") {
    return header() + "Transaction = " + tid + " {\nContext = " + ctx +
           " {\nSubtract = at/hf,\nSubtract = tr\n}}\n";
}

// An events block in the null context, then a signal and a media block in context 3.
inline std::string modify_worked_example() {
    return "MEGACO/1 [192.0.2.1]:2944\nTransaction = 17 {\nContext = - {\nModify = ui {\n"
           "Events = 4 {key/ku, key/kf}\n}},\nContext = 3 {\nModify = at/hf {\nSignal = {}\n},\n"
           "Modify = tr {\nMedia {\nLocalControl {\nMode=SendReceive\n}}}}}\n";
}

// Events (and optionally a signal list) in the null context.
inline std::string modify_events(const std::string& request_id, const std::string& events,
                                 const char* signal = nullptr) {
    std::string text = header() + "Transaction = 3 {\nContext = - {\nModify = ui {\nEvents = " +
                       request_id + " {" + events + "}\n}";
    if (signal != nullptr) {
        text += ",\nModify = at/hf {\nSignal = {" + std::string(signal) + "}\n}";
    }
    return text + "}}\n";
}

// A media block alone: "Mode=" and/or a Remote descriptor.
inline std::string modify_media(const char* mode, const char* remote_ip) {
    std::string text = header() + "Transaction = 8 {\nContext = 2 {\nModify = tr {\nMedia {\n";
    if (mode != nullptr) {
        text += "LocalControl {\nMode=" + std::string(mode) + "\n}";
    } else if (remote_ip != nullptr) {
        text += "Remote {\nv=0\nc=IN IP4 " + std::string(remote_ip) + "\nm=audio 2222 RTP/AVP 0\n}";
    }
    return text + "}}}}\n";
}

inline std::string move(const std::string& signal = "", const std::string& port = "2222") {
    return header() + "Transaction = 11 {\nContext = 4 {\nMove = at/hf {\nSignal {" + signal +
           "}\n},\nMove = tr {\nMedia {\nLocalControl {\nMode=SendReceive\n},\nRemote {\nv=0\n"
           "c=IN IP4 10.0.0.7\nm=audio " + port + " RTP/AVP 0\n}}}}}\n";
}

inline std::string audit_value(const std::string& audit = "Audit{Media, Statistics}") {
    return header() + "Transaction = 12 {\nContext = - {\nAuditValue = tr {\n" + audit +
           "\n}}}\n";
}

inline std::string audit_capabilities() {
    return header() + "Transaction = 13 {\nContext = - {\nAuditCapabilities = ui {\n"
           "Audit{Events, Signals}\n}}}\n";
}

// A date and time of day on the host's local clock, as an instant.
inline std::time_t local_instant(int year, int month, int day, int hour, int minute, int second) {
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    t.tm_isdst = -1;
    return std::mktime(&t);
}

}  // namespace mgtest
