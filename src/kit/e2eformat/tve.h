// Standalone encrypted files (".tve") as the server sees them: the magic,
// a version byte, a 4-byte header length H (1 to 65,536) and a JSON header
// of H bytes, then the body. The server never decrypts one; it reads the
// header to tell which slots changed between two versions of a file. None
// of these ever fails: bytes that hold no header give "no header".
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavmo::e2eformat {

inline constexpr std::string_view kTveExt = ".tve";
inline constexpr size_t kTvePrefixSize = 13;
inline constexpr uint32_t kMaxTveHeader = 65536;

// The header's members (name to the value's canonical text) when the
// bytes begin with a whole header; else nothing.
std::optional<std::map<std::string, std::string>> ReadFileHeader(std::string_view head);

struct FileHeaderDiff {
  bool Current = false, Previous = false;  // which side holds a header
  std::vector<std::string> Classes;        // sorted: "content", "escrow", "name", "other", "password",
                                           // "recovery_key"
  bool SecretChanged = false;
};

FileHeaderDiff DiffFileHeaders(std::string_view prev, std::string_view cur);
// Both hold headers whose dek members are the same non-empty JSON string.
bool SameFileKey(std::string_view a, std::string_view b);
// The previous version keeps the same content key behind an older
// password or recovery slot.
bool RetiredSecret(std::string_view prev, std::string_view cur);

}  // namespace tavmo::e2eformat
