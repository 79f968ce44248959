// The short note users see for a thumbnail that failed or was skipped,
// from the row's reason. Pure; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace tavmo::thumb {

// "corrupt", "encrypted", "too_large", or "" when the reason has no note.
std::string NoteForReason(std::string_view reason);

}  // namespace tavmo::thumb
