// The stored thumbnail failure reasons read back as a code and its fields
// ("app_timeout:viewer:30" is code app_timeout, app viewer, limit 30), for
// the administrators' problem lists; and the app a handler id belongs to.
//
// Pure functions over fixed tables; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tavmo::thumb {

struct ReasonFields {
  std::string Code;
  int64_t Limit = 0;
  std::string App, Tool, Detail;
  int64_t Tries = 0;
  bool operator==(const ReasonFields&) const = default;
};

// The code and fields of a stored reason. Each form matches only whole
// (its ":"-separated parts exactly, numbers in decimal); anything else,
// the empty text included, is code "failed" with the text as detail.
ReasonFields DecodeReason(std::string_view reason);

// The app of a handler id: the name after "app:" up to the next "/"
// ("app:viewer/thumb" is viewer); "" for the built-in handlers.
std::string AppOf(std::string_view handler);

}  // namespace tavmo::thumb
