// The controller's AuditValue (media and statistics of tr) and AuditCapabilities (events and
// signals the gateway supports) requests; neither changes the database.
#include "mg/megaco_mg_node.h"
#include "mg/mg_handlers.h"
#include "mg/mg_text.h"

namespace {

// Reads the transaction, the context and the audited termination's name; false when refused.
template <std::size_t N>
bool MG_ReadAudit(mg::RequestReader& reader, char (&transaction_id)[10], char (&context_id)[10],
                  char (&audit_id)[N], const char* audit_name) {
    // The && chain fixes the reading order and stops at the first failure. Later buffers are then
    // left unwritten, and the callers declare them uninitialised, so a false result means none of
    // the three may be used.
    return reader.first_value(transaction_id, "transaction_id") &&
           reader.next_value(context_id, "context_id") && reader.next_value(audit_id, audit_name);
}

}  // namespace

// Reads the identifiers, notes which descriptors the request names, then builds one reply from
// TRTermination. The audited name is echoed back in that reply.
void MG_ReceiveAuditValue() {
    MG_StateBlock* sv = MG_SvPtr();
    const MEGACO_MediaDescType& media = sv->MG_Info.TRTermination.MediaDescriptor;

    mg::RequestReader reader(mg::received_text(), "MG_ReceiveAuditValue");
    char transaction_id[10];
    char context_id[10];
    char audit_value_id[20];
    // Returning here comes before the banner and the reply, so a refused request gets no partly
    // built answer from this function.
    if (!MG_ReadAudit(reader, transaction_id, context_id, audit_value_id, "audit_value_id")) {
        return;
    }
    // Both searches begin at reader.start, so the request may name the two descriptors in either
    // order. The reply still puts Media first.
    const bool media_part = reader.find(reader.start, "Media") != mg::npos;
    const bool statistics_part = reader.find(reader.start, "Statistics") != mg::npos;

    if (sv->DEBUG_MG == 1) {
        mg::print_banner(" MG (%s): Begin Execution - Receive AuditValue command\n");
    }
    mg::Reply reply;
    mg::MG_AppendReplyStart(reply, transaction_id, context_id);
    reply.appendf("AuditValue = %s {\n", audit_value_id);
    // Records that a descriptor has been written, so that a comma goes only between two of them:
    // Media alone ends in a bare brace, and Statistics alone starts without a comma.
    bool previous_desc = false;
    if (media_part) {
        // StreamModeKey indexes the name table directly and so must stay a valid
        // MEGACO_StreamModeType value; MEGACO_SendRecvModeKey, for example, picks entry 2.
        reply.appendf("Media {\nLocalControl {\nMode=%s\n},\n",
                      StreamModeString[media.LocalControlDesc.StreamModeKey]);
        reply.appendf("Local {\nv=0\nc=%s\nm=%s\n},\n", media.LocalDesc.LocalC,
                      media.LocalDesc.LocalM);
        // The last two braces close Remote and then Media. No comma or newline follows, because
        // the Statistics part adds its own separator.
        reply.appendf("Remote {\nv=0\nc=%s\nm=%s\n}\n}", media.RemoteDesc.RemoteC,
                      media.RemoteDesc.RemoteM);
        previous_desc = true;
    }
    if (statistics_part) {
        if (previous_desc) {
            reply.append(",\n");
        }
        reply.append("Statistics {\n");
        mg::append_statistics(reply);
        reply.append("}");
    }
    // The first brace closes AuditValue; the other two belong to the levels opened by
    // MG_AppendReplyStart, so the two places must change together.
    reply.append("\n}\n}\n}\n");
    reply.send();
    if (sv->DEBUG_MG == 1) {
        mg::print_banner(" MG (%s): Finsih Execution - Receive AuditValue command\n");
    }
}

// Answers from the constant name tables; the state block is used here only for the DEBUG_MG
// switch.
void MG_ReceiveAuditCapabilities() {
    MG_StateBlock* sv = MG_SvPtr();

    mg::RequestReader reader(mg::received_text(), "MG_ReceiveAuditCapabilities");
    char transaction_id[10];
    char context_id[10];
    char audit_capabilities_id[20];
    if (!MG_ReadAudit(reader, transaction_id, context_id, audit_capabilities_id,
                      "audit_capabilities_id")) {
        return;
    }
    const bool event_part = reader.find(reader.start, "Event") != mg::npos;
    const bool signal_part = reader.find(reader.start, "Signal") != mg::npos;

    if (sv->DEBUG_MG == 1) {
        mg::print_banner(" MG (%s): Begin Execution - Receive AuditCapabilities command\n");
    }
    mg::Reply reply;
    mg::MG_AppendReplyStart(reply, transaction_id, context_id);
    reply.appendf("AuditCapabilities = %s {\n", audit_capabilities_id);
    bool previous_desc = false;
    if (event_part) {
        // The events are listed one by one, so a new MEGACO_EventType value is reported only once
        // it is added to both the format and the arguments.
        reply.appendf("Event {%s,%s,%s,%s}", EventTypeString[MEGACO_KeyKdEvent],
                      EventTypeString[MEGACO_KeyKuEvent], EventTypeString[MEGACO_KeyFlashEvent],
                      EventTypeString[MEGACO_KeyDigitEvent]);
        previous_desc = true;
    }
    if (signal_part) {
        if (previous_desc) {
            reply.append(",\n");
        }
        // Signal numbers start at 1, since entry 0 of the table is "ERROR" and must not be offered
        // as a capability. This is the last descriptor, so previous_desc needs no update.
        reply.appendf("Signal {%s,%s}", SignalTypeString[MEGACO_CgDt],
                      SignalTypeString[MEGACO_CgRt]);
    }
    reply.append("\n}\n}\n}\n");
    reply.send();
    if (sv->DEBUG_MG == 1) {
        mg::print_banner(" MG (%s): Finish Execution - Receive AuditCapabilities command\n");
    }
}
