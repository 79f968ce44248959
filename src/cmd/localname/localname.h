// The names a local file system can hold, and the local names the folder
// sync gives server names that it cannot: shortened, with what Windows
// refuses replaced, numbered when two names would meet.
//
// Which rules apply is a Rules value: this machine's file systems take
// Linux's (255-byte names; only "/" and NUL are refused, and neither can be
// in a name the sync meets); a folder on a FAT, exFAT or NTFS volume or on
// a Windows share gets Windows' rules, and one on an HFS+ volume the
// letter-case and composition folding of macOS. RulesOf tells them from the
// file system a path lies on.
//
// Every function is pure and safe from any thread (RulesOf reads the file
// system).
#pragma once

#include <string>
#include <string_view>

namespace tavmo::localname {

enum class Rules {
  kPlain,    // a length limit in bytes; names compared exactly
  kWindows,  // 255 UTF-16 units; forbidden characters, endings and device names; case-insensitive
  kDarwin,   // 255 bytes; names equal when they fold to the same composed lower case
};

// The rules of a target system's name: "windows", "darwin"; plain for any
// other.
Rules RulesFor(std::string_view goos);
// The rules of the file system path (or its nearest existing ancestor)
// lies on; plain when it cannot be told.
Rules RulesOf(const std::string& path);

inline constexpr size_t kMaxLength = 255;
inline constexpr size_t kMaxExtension = 32;

// Problem codes; "" means the name is fine.
inline constexpr std::string_view kTooLong = "too_long";
inline constexpr std::string_view kForbidden = "forbidden";
inline constexpr std::string_view kTrailing = "trailing";
inline constexpr std::string_view kReserved = "reserved";

std::string Problem(std::string_view name, Rules r);
// The name shortened to the length limit, its extension kept.
std::string Fit(std::string_view name, Rules r);
// stem cut by whole characters until stem and suffix fit, then joined.
std::string fitStem(std::string_view stem, std::string_view suffix, Rules r);
// A safe local name that fits: Safe(Fit(Safe(name))).
std::string Alias(std::string_view name, Rules r);
// "Report (2).pdf": the number before the extension, fitted.
std::string Numbered(std::string_view name, int n, Rules r);
// On Windows: forbidden characters and a trailing dot or space become "_",
// a device name gets a leading "_". Never shortens.
std::string Safe(std::string_view name, Rules r);
// The key under which the file system treats two names as the same.
std::string Key(std::string_view name, Rules r);
// Composed (form C) and lower-cased: a comparison key, never a file name.
std::string Fold(std::string_view name);

// The name Windows would store instead of name, when it differs.
struct ImageName {
  std::string name;
  bool changed = false;
};
ImageName Image(std::string_view name, Rules r);

// CON, PRN, AUX, NUL, COM1-9, LPT1-9 before the first "." (trailing
// spaces dropped, any letter case).
bool reservedOnWindows(std::string_view name);

// The extension kept while shortening and numbering ("" when there is none,
// when it is longer than 32 bytes or when it is the whole name).
std::string_view extensionOf(std::string_view name);

}  // namespace tavmo::localname
