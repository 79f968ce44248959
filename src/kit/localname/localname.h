// Names of files written to a local disk for a given operating system:
// made valid where that system forbids them, and folded into the key two
// names share when that system would take them for one.
//
// Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace tavmo::localname {

// name made valid on system. For "windows": every character below 32 and
// each of < > : " | ? * \ / becomes "_", every trailing dot or space
// becomes "_", and a reserved device name (CON, PRN, AUX, NUL, COM1-9,
// LPT1-9, with or without an extension, in any case) gets "_" in front.
// Any other system keeps the name as it is. Never fails.
std::string Safe(std::string_view name, std::string_view system);

// The name in Unicode NFC, in lower case: the key of names that collide
// when case is ignored.
std::string Fold(std::string_view name);

}  // namespace tavmo::localname
