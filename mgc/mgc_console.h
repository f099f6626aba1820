// The controller's console: its trace switch and the rule line of its message boxes.
#pragma once

// Non-zero: the controller writes its "MGC: Into", "MGC: Out", "MGC ERROR:", "MGC Info:" and
// "[Info]" lines on standard output. Shared by every controller process and controller-side
// function; 0 when the library is loaded, set by the controller's init from the simulation
// attribute "MGC debug information".
extern int VERBOSE;

// The 77 hyphens of the rule lines that frame the numbered message boxes.
inline constexpr char kMgcRuleDashes[] =
    "-----------------------------------------------------------------------------";
static_assert(sizeof(kMgcRuleDashes) - 1 == 77);
