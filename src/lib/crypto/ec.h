// Elliptic-curve public points: whether a peer's encoded point is a point
// of a NIST curve. Stateless; safe from any thread.
#pragma once

#include <string_view>

namespace tavmo::crypto {

// Whether point is an uncompressed SEC 1 point (0x04 || X || Y) on the
// curve named "P-256", "P-384" or "P-521"; false for any other name.
bool ValidECPoint(std::string_view curve, std::string_view point);

}  // namespace tavmo::crypto
