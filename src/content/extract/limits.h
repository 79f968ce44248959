// The parent's fixed limits of an isolated extraction, changeable for
// tests, and the child's environment.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tavmo::extract {

// How long one child may run (120 s).
void setTimeLimit(std::chrono::milliseconds d);
std::chrono::milliseconds timeLimit();
// The whole environment of a child: PATH, LANG and TMPDIR of this process
// and the five TAVMO_EXTRACT_ variables.
std::vector<std::string> childEnv(std::string_view mime, std::string_view ext, int64_t limit, uint64_t ceiling);

}  // namespace tavmo::extract
