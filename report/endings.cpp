// The catalogue of endings; see endings.h.
#include "report/endings.h"

#include <array>

namespace kv::report {
namespace {

using S = EndingSource;

// Shared as the last field of the three controller endings about memory and the queue.
// endings_markdown sets that field between an opening "(No scenario reaches it: " and a closing
// ".)", so this text, like the others in that field, is a clause without a full stop of its own.
constexpr std::string_view kAllocation =
    "the kernel's memory ran out (an allocation failed); no scenario reaches it on a working machine";
constexpr std::string_view kLostFix =
    "Lower the loss of the links on the way, or try another --seed: nothing is sent again.";

// Gateway lines come after "Error in MG process model:" (or "Error in MG_Pr module:"), the
// controller's after "MGC ERROR: " (or "Error in MGC Module process model: ").
constexpr std::array kEndings = {
    Ending{"mg.off-hook-not-armed", S::Gateway, "Invalid user-initiated operation - Off-Hook", false,
           "The gateway's user went off-hook (a call's `at` or `answer`) before its controller had "
           "armed key/kd on it: the gateway was not registered yet, its controller's queue had not "
           "reached the Modify that arms it, or an answer came before the ringing.",
           "Move the off-hook later: `check` names the earliest time that works, checked by a dry "
           "run; when the controller's queue waits on a command whose reply never comes, mend that "
           "first.",
           ""},
    Ending{"mg.flash-1-not-armed", S::Gateway, "Invalid user-initiated operation - Flash-Hook 1", false,
           "The gateway's user flashed the hook (a call's first `flash`) while key/kf was not armed: "
           "it was in no answered call.",
           "Flash only during an answered call: move the `flash` after the callee's `answer` (and "
           "after the ringing of the waiting call).",
           ""},
    Ending{"mg.flash-2-not-armed", S::Gateway, "Invalid user-initiated operation - Flash-Hook 2", false,
           "The gateway's user flashed the hook a second time while key/kf was not armed.",
           "Move the second `flash` to a time when the gateway is in an answered call.", ""},
    Ending{"mg.on-hook-not-armed", S::Gateway, "Invalid user-initiated operation - On-Hook", false,
           "The gateway's user hung up (`hang_up`) while key/ku was not armed: before the "
           "controller had answered its off-hook with dial tone.",
           "Move the `hang_up` later, after the off-hook's dial tone has reached the gateway.", ""},
    Ending{"mg.service-change-reply-id", S::Gateway,
           "MG Transaction ID Verification Failed in MG_ReceiveServiceChange", false,
           "A ServiceChange reply reached the gateway with another transaction id than the one it "
           "waits for: its \"MGC IP Address\" is another gateway's (which took the request for a "
           "reply), or its \"MG Transaction ID\" has ten digits, which the gateway cannot read back.",
           "Set \"MGC IP Address\" to the controller's \"MGC IP Address\", and keep \"MG Transaction "
           "ID\" below 999999995.",
           ""},
    Ending{"mg.notify-reply-id", S::Gateway, "MG Transaction ID Verification Failed in MG_ReceiveNotify",
           false,
           "A Notify reply did not carry the transaction id the gateway expects: the gateway sent "
           "two requests in one tick (a hang-up or flash in the tick of its dial report), or its id "
           "reached ten digits.",
           "Put one tick or more between the gateway's actions (a `hang_up` two ticks or more after "
           "`at`), and keep \"MG Transaction ID\" below 999999995.",
           ""},
    Ending{"mg.address-unconvertible", S::Gateway,
           "IP String to 32-bit IP Address Failed in MG_SendTransactionMsg", false,
           "The gateway could not turn the address it sends its voice to into a number: the far "
           "end's media address, the `c=IN IP4` line of the Remote descriptor it was given (a script "
           "node's Add, Modify or Move, or another gateway's Add reply that the controller passed on), "
           "is not four dotted numbers. (An \"MGC IP Address\" of that kind is refused before the run.)",
           "Write the media address in the script node's text as four dotted numbers "
           "(`c=IN IP4 10.0.0.3`).",
           ""},
    Ending{"mg.too-long", S::Gateway, "Simulation is too long!", false,
           "The gateway's tick or packet counter reached 2147483647.",
           "Shorten the run (`duration`) or use a longer `interval`.",
           "no run of a scenario reaches 2^31 ticks of one gateway within a check's budget"},
    Ending{"mg.attribute-missing", S::Gateway, "Can't obtain ", true,
           "The gateway could not read one of its attributes (missing, of another type, or longer "
           "than its field).",
           "Give the attribute the line names (`kestrelvox models megaco_mg_node` lists them); "
           "`check` names the line.",
           ""},
    Ending{"mg.invalid-message", S::Gateway, "MG receives invalid message", false,
           "A message reached the gateway that is neither a command nor a reply it knows (a script "
           "node's text, or a packet addressed to the wrong node).",
           "Check what is sent to the gateway's address: a script node's `text`, or the addresses "
           "of the nodes.",
           ""},
    Ending{"mg.subtract-termination", S::Gateway,
           "MG Termination ID Verification Failed in MG_ReceiveSubtract", false,
           "A Subtract reached the gateway whose first command does not name at/hf or whose second "
           "does not name tr (the line after the end line says which is missing): the gateway "
           "releases its line and its media together (a script node's hand-written text).",
           "Subtract both terminations, at/hf first and tr second, as the controller does "
           "(`Subtract = at/hf,` then `Subtract = tr`).",
           ""},
    Ending{"mg.unknown-command", S::Gateway, "Receiving unknown Megaco command!", false,
           "The gateway classified a message as a command it has no handler for.",
           "Send the gateway only the commands it executes (Add, Subtract, Modify, Move, AuditValue, "
           "AuditCapabilities).",
           "it follows \"MG receives invalid message\", which names the ending"},
    Ending{"mg.unreadable-command", S::Gateway, "MG_Receive", true,
           "A command reached the gateway without an anchor or value it reads, or with a value "
           "longer than its field (a script node's hand-written text).",
           "Write the command as the controller composes it (`kestrelvox run` with --messages shows "
           "one); the line names the handler and the value.",
           ""},
    Ending{"mg.unreadable-reply", S::Gateway, "MG_VerifyReplyId: ", true,
           "A reply reached the gateway whose transaction id cannot be read.",
           "Write the reply as \"Reply = ID {\" with an id of at most nine digits.",
           "the gateway reads a reply's id only when it fits between its anchors, so this refusal "
           "never comes"},

    Ending{"mgc.address-missing", S::Controller, "Failed to obtain the MGC IP Address!", false,
           "The controller has no readable \"MGC IP Address\".",
           "Give the controller \"MGC IP Address\" (four dotted numbers).", ""},
    Ending{"mgc.port-missing", S::Controller, "Failed to obtain the MGC UDP Port!", false,
           "The controller has no readable \"MGC UDP Port\".",
           "Give the controller \"MGC UDP Port\" as a string (\"2944\").", ""},
    Ending{"mgc.parameters-missing", S::Controller, "Failed to retrieve ", true,
           "A message reached the controller without a parameter it reads (its transaction id, the "
           "sender's address or port, an event, a media address).",
           "Write the message as a gateway does; a gateway's own messages always carry them, so look "
           "at the script node that sent it.",
           "the controller's reader of each message kind already requires every value that the "
           "kind's handler checks: a message without one is refused by the reader, and the run ends "
           "with \"Failed to determine the command type!\" instead"},
    Ending{"mgc.unevaluable", S::Controller, "Failed to evaluate the command!", false,
           "A message reached the controller that is neither a request nor a reply it knows.",
           "Send the controller only ServiceChange and Notify requests and replies to its commands.",
           ""},
    Ending{"mgc.command-type", S::Controller, "Failed to determine the command type!", false,
           "The controller could not tell which command a message carries.",
           "Send the controller only messages a gateway sends.", ""},
    Ending{"mgc.no-message", S::Controller, "There is no message!", false,
           "A packet without a message text reached the controller.",
           "Send the controller Megaco messages only.",
           "every packet a node of a scenario sends to the controller carries a text"},
    Ending{"mgc.unknown-gateway", S::Controller, "Failed to locate the MG!", false,
           "A request or reply came from an address the controller has no registered gateway for: "
           "the gateway never registered (its ServiceChange or the reply was lost), or it registered "
           "under another address.",
           "Let the gateway register first (its \"MGC IP Address\" and its link to the hub), and keep "
           "its \"MG IP Address\" the same in everything it sends.",
           ""},
    Ending{"mgc.dialled-unknown", S::Controller, "Failed to locate the second MG!", false,
           "A gateway dialled an address (its \"User Dial-Up IP Address\", a call's `to`) that no "
           "registered gateway has.",
           "Dial the \"MG IP Address\" of a gateway of the scenario, and let that gateway register "
           "before the dial.",
           ""},
    Ending{"mgc.other-party-unknown", S::Controller, "Failed to locate the other MG!", false,
           "An Add reply came for a call whose other party the controller looks for by that party's "
           "media address, and no registered gateway has it: the party's own Add reply gave, in its "
           "Local descriptor (`c=IN IP4`), another address than its \"MG IP Address\" (a script "
           "node's hand-written reply; a gateway gives its own).",
           "Let every Add reply give the replying gateway's own \"MG IP Address\" as its media "
           "address (`c=IN IP4` in its Local descriptor).",
           ""},
    Ending{"mgc.third-party-unknown", S::Controller, "Failed to locate the third MG!", false,
           "A gateway with two calls flashed the hook, and no registered gateway has the media "
           "address its second line leads to: the waiting caller's Add reply gave, in its Local "
           "descriptor (`c=IN IP4`), another address than its \"MG IP Address\" (a script node's "
           "hand-written reply; a gateway gives its own).",
           "Let the waiting caller's Add reply give its own \"MG IP Address\" as its media address "
           "(`c=IN IP4` in its Local descriptor).",
           ""},
    Ending{"mgc.busy", S::Controller, "The destination MG is busy!", false,
           "A gateway dialled a gateway whose two lines are in use (a call and a waiting call).",
           "Dial it when one of its calls has ended (move the caller's `at`), or dial another "
           "gateway.",
           ""},
    Ending{"mgc.answer-too-early", S::Controller, "Failed to set {key/ku, key/kf} for both parties!",
           false,
           "The callee answered before the controller had set the call up on both sides (the "
           "ringing had not reached it, or the replies of the set-up were still on their way).",
           "Move the call's `answer` later: `check` names the earliest time that works.", ""},
    Ending{"mgc.call-scenario", S::Controller, "Failed to determine the call scenario of the MG!", false,
           "An Add reply came for a gateway whose lines are in no state the controller expects: "
           "typically the callee answered while its Add was on its way, so the call changed under "
           "the set-up.",
           "Move the call's `answer` later, after the ringing has reached the callee.", ""},
    Ending{"mgc.other-party-address", S::Controller, "Failed to find the IP address of the other party!",
           false,
           "An Add reply came from a gateway for which the controller has no other party's address: "
           "it answered another command than an Add (the AuditCapabilities or Modify at the head of "
           "the controller's queue) with an Add reply, or its call's other party had given an empty "
           "media address (`c=IN IP4` and nothing after it) in its own Add reply; only a script "
           "node's hand-written text does either.",
           "Answer each command with the reply of its own kind, an Add reply only to an Add, and "
           "give the replying gateway's own \"MG IP Address\" as an Add reply's media address "
           "(`kestrelvox run` with --messages shows the controller's commands and their transaction "
           "ids).",
           ""},
    Ending{"mgc.flash-without-waiting", S::Controller, "The call-waiting MG does not have 2 lines!",
           false,
           "A gateway's user flashed the hook while no second call waited at it: a flash switches "
           "between two calls.",
           "Flash only while a second call waits (after its waiting tone), or remove the `flash`.", ""},
    Ending{"mgc.switch-party", S::Controller, "Failed to determine which party to switch to!", false,
           "A gateway with two calls flashed the hook while it talked on neither line and waited on "
           "neither, as a gateway does that has not answered its first call, still ringing when the "
           "second came (a gateway cannot flash before its answer has armed key/kf; a script node's "
           "Notify key/kf can).",
           "Flash only after the gateway has answered (its Notify key/kd while it rings) and the "
           "second call waits: move the flash's `at` after the answer's.",
           ""},
    Ending{"mgc.invalid-switch", S::Controller, "Invalid switching operation!", true,
           "A gateway with two calls was switched to the party on its other line (by its hook flash, "
           "or by a hang-up of its current party), and none of that party's lines leads back to it: "
           "the party is another gateway than the caller, because the waiting caller's Add reply "
           "gave that gateway's address as its media address (`c=IN IP4` in its Local descriptor; a "
           "script node's hand-written reply, a gateway gives its own).",
           "Let the waiting caller's Add reply give its own \"MG IP Address\" as its media address, "
           "not another gateway's.",
           ""},
    Ending{"mgc.unknown-event", S::Controller, "Failed to determine the event!", false,
           "A Notify reported an event the controller does not handle (only key/kd, key/ku, key/kf "
           "and dd/ce).",
           "Report only those events (a script node's Notify).", ""},
    Ending{"mgc.allocation", S::Controller, "Failed to allocate ", true, "The controller could not allocate memory.",
           "Run a smaller scenario, or on a machine with more memory.", kAllocation},
    Ending{"mgc.queue-create", S::Controller, "Failed to create ", true,
           "The controller could not create its queue or gateway list.",
           "Run on a machine with more memory.", kAllocation},
    Ending{"mgc.queue-invalid", S::Controller, "Memory queue is invalid!", false,
           "The controller's queue was not created.", "Run on a machine with more memory.",
           kAllocation},

    Ending{"kernel.zero-time-loop", S::Kernel, "zero-time loop among nodes ", true,
           "More events than --max-events-per-instant came at one simulated time: packets circle "
           "without time passing (hubs linked in a loop, a link of delay 0).",
           "Break the loop of hubs (`check` warns about it), or give the links a delay.", ""},
    Ending{"kernel.livelock", S::Kernel, "livelock in ", true,
           "A model's states entered one another without end in one invocation.",
           "A fault of the model, not of the scenario: report it with the scenario.",
           "the shipped models have an unforced state in each cycle"},
};

// These lines announce an ending without saying which one, so ending_of_line turns them away
// before it looks at the table. They are compared whole, including the trailing space that the
// third and fourth have: a caller that trims its lines first would no longer match those two. The
// array's size is written out, so adding a heading means raising the 4 as well.
constexpr std::array<std::string_view, 4> kHeadings = {
    "Error in MG process model:", "Error in MG_Pr module:", "MGC ERROR: ",
    "Error in MGC Module process model: "};

// Makes a text fit one cell of a Markdown table. A bare | would end the cell early and shift the
// columns after it, and a line break would end the whole row.
std::string escape_cell(std::string_view text) {
    std::string out;
    for (char c : text) {
        // The bar gets a backslash in front, so a|b becomes a\|b and is shown as a plain bar.
        if (c == '|') out += "\\|";
        else if (c != '\n') out += c;
    }
    return out;
}

}  // namespace

// The span views the constant table itself, without a copy, and stays valid for the whole run. Its
// order is the order in which ending_of_line tries the entries and endings_markdown prints them.
std::span<const Ending> endings() {
    return kEndings;
}

// Maps one printed line to its catalogue entry in two steps: headings are refused, then the table
// is searched from the top and the first entry that fits is returned. The result points into the
// constant table, so the caller may keep it but does not own it. A null result means that the line
// names no known ending.
const Ending* ending_of_line(std::string_view line) {
    for (std::string_view heading : kHeadings) {
        // A heading comes before the line that matters, so it has to give null here for ending_of
        // to move on to the next line. Refusing it before the search also means that a prefix
        // entry added later cannot claim a heading by accident.
        if (line == heading) return nullptr;
    }
    // The loop variable must stay a reference: the address of the entry is returned, and the
    // address of a copy would dangle as soon as the function ends.
    for (const Ending& e : kEndings) {
        // An entry marked as a prefix stands for a message whose tail varies, so "Failed to create
        // " followed by anything gives mgc.queue-create. The other entries must match to the last
        // character, which is what separates Flash-Hook 1 from Flash-Hook 2, and the failed id
        // check in MG_ReceiveServiceChange from the one in MG_ReceiveNotify. Since the first fit
        // wins, a new prefix that also covers an exact line has to stand below that line's entry,
        // or the exact entry would never be reached.
        if (e.prefix ? line.starts_with(e.line) : line == e.line) return &e;
    }
    // Reached by ordinary output and by details printed around an ending, such as the line that
    // follows a refused Subtract. An empty line ends here too, as no entry has an empty text.
    return nullptr;
}

// Names the ending of a whole run from the lines it printed. The lines must be in the order in
// which they were printed, because the first one that the catalogue knows decides and the ones
// after it are not read.
const Ending* ending_of(std::span<const EndLine> lines) {
    for (const EndLine& l : lines) {
        // When "MG receives invalid message" is followed by "Receiving unknown Megaco command!",
        // the result is mg.invalid-message, although the second line has an entry of its own.
        // Headings and unknown lines give null and are passed over.
        if (const Ending* e = ending_of_line(l.text)) return e;
    }
    // Also the result for an empty list, so a caller has to test for null before it reads the
    // entry.
    return nullptr;
}

// Renders the table as Markdown, one row per entry in table order, so the document comes from the
// same data that the lookup uses and changes along with it. Every row ends in a line break, the
// last one included.
std::string endings_markdown() {
    // The heading and the rule below it both have five columns. A column added here needs a
    // matching cell in the row built below, or the table falls out of step.
    std::string text = "| Id | From | End line | Cause | Fix |\n|---|---|---|---|---|\n";
    for (const Ending& e : kEndings) {
        // The kernel is what remains after the other two sources are tested, so a new value of
        // EndingSource would be printed as kernel until it gets a branch of its own.
        const std::string_view from = e.source == S::Gateway      ? "gateway"
                                      : e.source == S::Controller ? "controller"
                                                                  : "kernel";
        // For a prefix entry the dots go inside the quotes to show that the line continues: "Can't
        // obtain ..." against "Simulation is too long!". The note that no scenario reaches an
        // ending joins the cause cell, and only when the entry has one. The id and that note are
        // written without escape_cell, so neither may contain a | or a line break. The string_view
        // fields are turned into std::string because the two cannot be joined with + directly.
        text += "| `" + std::string(e.id) + "` | " + std::string(from) + " | \"" +
                escape_cell(e.line) + (e.prefix ? "...\"" : "\"") + " | " + escape_cell(e.cause) +
                (e.unreachable.empty() ? "" : " (No scenario reaches it: " + std::string(e.unreachable) + ".)") +
                " | " + escape_cell(e.fix) + " |\n";
    }
    return text;
}

}  // namespace kv::report
