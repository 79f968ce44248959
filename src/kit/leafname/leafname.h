// Whether one file or folder name may be created, and how names are shown
// and written into saved file names.
//
// Every function is pure and safe to call from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tavmo::leafname {

// The identity every name refusal carries.
inline const base::Sentinel kErrNotAllowed{"this name is not allowed"};

// Reason codes of a refusal.
inline constexpr std::string_view kReasonEmpty = "empty";
inline constexpr std::string_view kReasonSeparator = "separator";
inline constexpr std::string_view kReasonNUL = "nul";
inline constexpr std::string_view kReasonControl = "control";
inline constexpr std::string_view kReasonDots = "dots";

// The refusal of one name; carried as the payload of the error Check
// returns (base::As<leafname::Error>).
struct Error {
  std::string Name;    // the refused name, unchanged
  std::string Reason;  // one of the reason codes

  // The user-facing message for Reason.
  std::string Message() const;
  const base::Sentinel& Unwrap() const { return kErrNotAllowed; }
  base::Error AsError() const;
};

// Whether err is, or wraps, a name refusal.
bool IsNotAllowed(const base::Error& err);

// Checks one name; the error carries a leafname::Error.
base::Status Check(std::string_view name);
// Checks every "/"-separated segment of a relative path; an empty segment is
// refused as empty. The first refusal is returned.
base::Status CheckPath(std::string_view path);

// The name holds "." and nothing but "." and spaces.
bool OnlyDots(std::string_view name);
// The segment is "." or "..", or holds ".." and nothing but "." and spaces.
bool DotSegment(std::string_view segment);

// text with every bidirectional formatting rune replaced by U+FFFD; text
// without one comes back unchanged.
std::string Visible(std::string_view text);

// "_" for a control or bidirectional formatting rune, the rune otherwise.
char32_t SavedRune(char32_t r);

}  // namespace tavmo::leafname
