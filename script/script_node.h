// The script model: a node that sends the message texts its scenario gives at their times and
// prints every message it receives.
//
// Its sends come as node attributes, which the network build makes from the node's
// `[[node.send]]` tables: "send count" (integer), and for send k = 0 .. count - 1 "send k at"
// (double, seconds), "send k address" (integer, the destination as a 32-bit address) and
// "send k text" (string). At its begin interrupt it schedules one self interrupt per send, in
// their order, with the send's index as the code; each sends one "megaco_pkt_v0" carrying a copy
// of the text on output stream 0. On each arrival it prints "TIME NAME" (six decimals) and the
// text of a message, ending the text with a line feed when it has none, and counts messages,
// voice packets ("rtp_pkt_fmt") and any other packet; at its terminate it gives the summary line
// `script node "NAME" received N messages, M voice packets, K other packets`. Everything that
// arrives is destroyed. It has no state table, so it writes no state-machine trace.
#pragma once

// The model's name, as scenarios give it.
inline constexpr const char* kScriptModel = "script";

// The attribute names of send k ("send k at" and the like) fit this buffer.
inline constexpr int kScriptAttrNameSize = 48;
