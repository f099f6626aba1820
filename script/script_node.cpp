// The script model's six entry points: scheduled sends, printed arrivals, the summary line.
#include "script/script_node.h"

#include <cstdio>
#include <cstring>

#include "codec/megaco_packet.h"
#include "frame/kernel_ops.h"
#include "frame/process_model.h"

namespace {

// Plays a fixed list of messages into the simulation, prints the messages that come back and
// counts every arrival. script() runs once per interrupt and finds its state through op_sv_ptr:
// the begin interrupt loads the sends and schedules one self interrupt for each, whose code
// script_send uses to pick the entry, while script_receive takes in arrivals. The begin interrupt
// has to come first, since it sets the name and the array that the others read.
// _op_script_terminate reports the counts and then gives up the memory.
struct ScriptSendType {
    double at;
    int dest_address;
    char* text;
};

// Owns the name, the array and each send's text, until _op_script_terminate frees them. After
// script_init, SCRIPT_SendCount is 0 whenever SCRIPT_Sends is null, so loops over the sends need
// no null test; the name and a send's text may be null.
struct ScriptStateBlock {
    FsmFrameFields frame;
    char* SCRIPT_Name;
    int SCRIPT_SendCount;
    ScriptSendType* SCRIPT_Sends;
    unsigned long long SCRIPT_Messages;
    unsigned long long SCRIPT_Voice;
    unsigned long long SCRIPT_Other;
};

constexpr const char* kInitLabel = "script [init enter execs]";
constexpr std::size_t kFirstCapacity = 256;
// Doubling from 256 lands exactly on this limit of 16777216 bytes, so a text that is never
// accepted costs 17 tries.
constexpr std::size_t kMaxCapacity = std::size_t{1} << 24;

ScriptStateBlock* script_sv() {
    return static_cast<ScriptStateBlock*>(op_sv_ptr());
}

// A text of any length from the kernel, in a block of its own (null when there is none). The
// kernel refuses a text longer than the buffer, or truncates a name: either way a larger buffer
// is tried until the text fits with room to spare.
template <class Read>
char* script_read_text(Read read) {
    for (std::size_t capacity = kFirstCapacity; capacity <= kMaxCapacity; capacity *= 2) {
        char* text = static_cast<char*>(prim_prg_mem_alloc(capacity));
        if (text == nullptr) {
            return nullptr;
        }
        // strlen runs only after a successful read. A name cut to fit 256 bytes has length 255,
        // and 255 + 1 < 256 fails, so the next try has 512 bytes; a text of 254 characters is
        // accepted at once.
        if (read(text, capacity) == OPC_COMPCODE_SUCCESS && std::strlen(text) + 1 < capacity) {
            return text;
        }
        prim_prg_mem_free(text);
    }
    return nullptr;
}

void script_attr_name(char (&name)[kScriptAttrNameSize], int k, const char* what) {
    std::snprintf(name, sizeof name, "send %d %s", k, what);
}

// Begin: the node's name and sends, and one self interrupt per send.
void script_init(ScriptStateBlock* sv) {
    const Objid self = prim_id_self();
    sv->SCRIPT_Name = script_read_text(
        [&](char* text, std::size_t capacity) { return prim_id_name(self, text, capacity); });
    int count = 0;
    if (prim_ima_obj_attr_get(self, "send count", &count) != OPC_COMPCODE_SUCCESS || count < 0) {
        count = 0;
    }
    sv->SCRIPT_Sends = count > 0 ? static_cast<ScriptSendType*>(prim_prg_mem_alloc(
                                       sizeof(ScriptSendType) * static_cast<std::size_t>(count)))
                                 : nullptr;
    // A failed allocation leaves a node without sends, not a count without an array.
    sv->SCRIPT_SendCount = sv->SCRIPT_Sends != nullptr ? count : 0;
    for (int k = 0; k < sv->SCRIPT_SendCount; ++k) {
        ScriptSendType& send = sv->SCRIPT_Sends[k];
        char name[kScriptAttrNameSize];
        script_attr_name(name, k, "at");
        prim_ima_obj_attr_get(self, name, &send.at);
        script_attr_name(name, k, "address");
        prim_ima_obj_attr_get(self, name, &send.dest_address);
        script_attr_name(name, k, "text");
        // A text that cannot be read is kept as null, which script_send turns into an empty
        // message.
        send.text = script_read_text([&](char* text, std::size_t capacity) {
            return prim_ima_obj_attr_get(self, name, text, capacity);
        });
        prim_intrpt_schedule_self(send.at, k);
    }
}

void script_send(ScriptStateBlock* sv) {
    const int k = prim_intrpt_code();
    // The code indexes the array, so one outside the range is dropped: with 3 sends, code 3 sends
    // nothing.
    if (k < 0 || k >= sv->SCRIPT_SendCount) {
        return;
    }
    const ScriptSendType& send = sv->SCRIPT_Sends[k];
    if (Packet* pk = megaco_message_packet_create(send.dest_address,
                                                  send.text != nullptr ? send.text : "")) {
        prim_pk_send(pk, 0);
    }
}

void script_receive(ScriptStateBlock* sv) {
    Packet* pk = prim_pk_get(prim_intrpt_strm());
    Packet* inner = nullptr;
    if (pk == nullptr || prim_pk_nfd_get(pk, "data", &inner) != OPC_COMPCODE_SUCCESS ||
        inner == nullptr) {
        // An arrival without a packet in its "data" field still counts, so the three counts add up
        // to the stream interrupts handled.
        ++sv->SCRIPT_Other;
        prim_pk_destroy(pk);
        return;
    }
    char format[16];
    prim_pk_format(inner, format);
    void* record = nullptr;
    if (std::strcmp(format, "NONE") == 0 &&
        prim_pk_fd_get(inner, 0, &record) == OPC_COMPCODE_SUCCESS && record != nullptr &&
        static_cast<MegacoMsgRecord*>(record)->msg != nullptr) {
        ++sv->SCRIPT_Messages;
        const char* text = static_cast<MegacoMsgRecord*>(record)->msg;
        std::printf("%.6f %s\n", prim_sim_time(),
                    sv->SCRIPT_Name != nullptr ? sv->SCRIPT_Name : "");
        const std::size_t n = std::strlen(text);
        std::fwrite(text, 1, n, stdout);
        // Testing n == 0 first keeps text[n - 1] from reading before the start; an empty text
        // prints as a lone line feed.
        if (n == 0 || text[n - 1] != '\n') {
            std::fputc('\n', stdout);
        }
    } else if (std::strcmp(format, "rtp_pkt_fmt") == 0) {
        ++sv->SCRIPT_Voice;
    } else {
        ++sv->SCRIPT_Other;
    }
    // The text printed above is reached through the record, so this free has to come after the
    // printing.
    megaco_msg_record_free(record);
    prim_pk_destroy(inner);
    prim_pk_destroy(pk);
}

// "1 message", "2 messages": the plural only where the count is not one.
int script_count(char* out, std::size_t size, unsigned long long count, const char* noun) {
    return std::snprintf(out, size, "%llu %s%s", count, noun, count == 1 ? "" : "s");
}

void script_summary(const ScriptStateBlock* sv) {
    char messages[48];
    char voice[48];
    char other[48];
    script_count(messages, sizeof messages, sv->SCRIPT_Messages, "message");
    script_count(voice, sizeof voice, sv->SCRIPT_Voice, "voice packet");
    script_count(other, sizeof other, sv->SCRIPT_Other, "other packet");
    const char* name = sv->SCRIPT_Name != nullptr ? sv->SCRIPT_Name : "";
    // The fixed wording and the three counts, each of up to 20 digits, take at most 125
    // characters, so 200 bytes beyond the name leave room to spare.
    const std::size_t size = std::strlen(name) + 200;
    char* line = static_cast<char*>(prim_prg_mem_alloc(size));
    if (line == nullptr) {
        return;
    }
    std::snprintf(line, size, "script node \"%s\" received %s, %s, %s", name, messages, voice,
                  other);
    prim_sim_summary_line(line);
    prim_prg_mem_free(line);
}

}  // namespace

extern "C" {

void script() {
    ScriptStateBlock* sv = script_sv();
    if (sv == nullptr) {
        return;
    }
    switch (prim_intrpt_type()) {
        case OPC_INTRPT_BEGSIM:
            script_init(sv);
            break;
        case OPC_INTRPT_SELF:
            script_send(sv);
            break;
        case OPC_INTRPT_STRM:
            script_receive(sv);
            break;
        default:
            break;
    }
}

VosT_Obtype _op_script_init(int* init_block_ptr) {
    if (init_block_ptr != nullptr) {
        *init_block_ptr = 0;
    }
    return Vos_Define_Object_Prstate("proc state vars (script)", sizeof(ScriptStateBlock));
}

VosT_Address _op_script_alloc(VosT_Obtype obtype, int init_block) {
    auto* sv = static_cast<ScriptStateBlock*>(Vos_Alloc_Object(obtype));
    if (sv != nullptr) {
        sv->frame._op_current_block = init_block;
        sv->frame._op_current_state = kInitLabel;
    }
    return sv;
}

// Answers null whatever the name, so no state variable can be looked up through this entry.
void _op_script_svar(void* /*gen_ptr*/, const char* /*var_name*/, void** var_p_ptr) {
    if (var_p_ptr != nullptr) {
        *var_p_ptr = nullptr;
    }
}

void _op_script_diag() {}

// Gives the summary line, then releases the block and everything it holds.
void _op_script_terminate() {
    ScriptStateBlock* sv = script_sv();
    if (sv == nullptr) {
        return;
    }
    // The order matters: the summary reads the name, the texts are reached through the array, and
    // the array through the block, so each goes before what leads to it.
    script_summary(sv);
    for (int k = 0; k < sv->SCRIPT_SendCount; ++k) {
        prim_prg_mem_free(sv->SCRIPT_Sends[k].text);
    }
    prim_prg_mem_free(sv->SCRIPT_Sends);
    prim_prg_mem_free(sv->SCRIPT_Name);
    Vos_Poolmem_Dealloc(sv);
}

}  // extern "C"
