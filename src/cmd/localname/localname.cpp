#include "cmd/localname/localname.h"

#include <sys/statfs.h>

#include <array>
#include <cerrno>

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "base/strings.h"
#include "base/utf8.h"
#include "kit/namefold/icu.h"
#include "kit/namefold/namefold.h"

namespace tavmo::localname {

namespace {

// File systems whose names follow Windows' rules: FAT, exFAT, NTFS (both
// drivers, and NTFS through FUSE shows as fuseblk, which is not told apart)
// and SMB shares.
constexpr std::array<unsigned long, 7> kWindowsFS = {
    0x4d44,      // vfat, msdos
    0x2011BAB0,  // exfat
    0x5346544e,  // ntfs
    0x7366746e,  // ntfs3
    0xFF534D42,  // cifs
    0xFE534D42,  // smb2
    0x517B,      // smb
};
constexpr unsigned long kHFSPlus = 0x482b;

size_t lengthOf(std::string_view name, Rules r) {
  if (r != Rules::kWindows) return name.size();
  size_t units = 0;
  for (size_t i = 0; i < name.size();) {
    base::DecodedRune d = base::DecodeRune(name, i);
    units += d.rune >= 0x10000 ? 2 : 1;
    i += d.width;
  }
  return units;
}

bool fits(std::string_view name, Rules r) { return lengthOf(name, r) <= kMaxLength; }

bool forbiddenOnWindows(char32_t c) {
  return c < 0x20 || c == '<' || c == '>' || c == ':' || c == '"' || c == '|' || c == '?' || c == '*' || c == '\\' ||
         c == '/';
}

// The byte length of the last character of s (a byte that is not valid
// UTF-8 counts as one character).
size_t lastCharWidth(std::string_view s) {
  size_t i = 0, last = 0;
  while (i < s.size()) {
    last = base::DecodeRune(s, i).width;
    i += last;
  }
  return last;
}


}  // namespace

Rules RulesFor(std::string_view goos) {
  if (goos == "windows") return Rules::kWindows;
  if (goos == "darwin") return Rules::kDarwin;
  return Rules::kPlain;
}

Rules RulesOf(const std::string& path) {
  std::string p = path.empty() ? std::string(".") : path;
  for (;;) {
    struct statfs fs {};
    if (::statfs(p.c_str(), &fs) == 0) {
      auto type = static_cast<unsigned long>(fs.f_type) & 0xFFFFFFFFul;
      for (unsigned long w : kWindowsFS) {
        if (type == w) return Rules::kWindows;
      }
      return type == kHFSPlus ? Rules::kDarwin : Rules::kPlain;
    }
    if (errno != ENOENT && errno != ENOTDIR) return Rules::kPlain;
    std::string parent = base::PathDir(p);
    if (parent == p) return Rules::kPlain;
    p = parent;
  }
}

bool reservedOnWindows(std::string_view name) {
  static constexpr std::array<std::string_view, 22> kDevices = {
      "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
      "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};
  std::string_view head = name.substr(0, name.find('.'));
  head = base::TrimRight(head, " ");
  if (head.size() < 3 || head.size() > 4) return false;
  std::string upper = base::ToUpper(head);
  for (std::string_view d : kDevices) {
    if (upper == d) return true;
  }
  return false;
}

std::string Problem(std::string_view name, Rules r) {
  if (!fits(name, r)) return std::string(kTooLong);
  if (r != Rules::kWindows) return "";
  for (size_t i = 0; i < name.size();) {
    base::DecodedRune d = base::DecodeRune(name, i);
    if (!base::InvalidRune(d) && forbiddenOnWindows(d.rune)) return std::string(kForbidden);
    i += d.width;
  }
  if (!name.empty() && (name.back() == '.' || name.back() == ' ')) return std::string(kTrailing);
  if (reservedOnWindows(name)) return std::string(kReserved);
  return "";
}

std::string_view extensionOf(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  std::string_view ext = name.substr(dot);
  return ext.size() <= kMaxExtension ? ext : std::string_view();
}

std::string fitStem(std::string_view stem, std::string_view suffix, Rules r) {
  std::string s(stem);
  while (!s.empty() && !fits(s + std::string(suffix), r)) s.resize(s.size() - lastCharWidth(s));
  return s + std::string(suffix);
}

std::string Fit(std::string_view name, Rules r) {
  if (fits(name, r)) return std::string(name);
  std::string_view ext = extensionOf(name);
  return fitStem(name.substr(0, name.size() - ext.size()), ext, r);
}

std::string Safe(std::string_view name, Rules r) {
  if (r != Rules::kWindows) return std::string(name);
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size();) {
    base::DecodedRune d = base::DecodeRune(name, i);
    if (!base::InvalidRune(d) && forbiddenOnWindows(d.rune)) {
      out.push_back('_');
    } else {
      out.append(name.substr(i, d.width));
    }
    i += d.width;
  }
  for (size_t i = out.size(); i > 0 && (out[i - 1] == '.' || out[i - 1] == ' '); --i) out[i - 1] = '_';
  if (reservedOnWindows(out)) out.insert(out.begin(), '_');
  return out;
}

std::string Alias(std::string_view name, Rules r) { return Safe(Fit(Safe(name, r), r), r); }

std::string Numbered(std::string_view name, int n, Rules r) {
  std::string_view ext = extensionOf(name);
  std::string_view stem = name.substr(0, name.size() - ext.size());
  return fitStem(stem, " (" + std::to_string(n) + ")" + std::string(ext), r);
}

std::string Fold(std::string_view name) {
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeString composed = namefold::NFC().normalize(namefold::ToUTF16(name), status);
  if (U_FAILURE(status)) composed = namefold::ToUTF16(name);
  composed.toLower(icu::Locale::getRoot());
  std::string out;
  composed.toUTF8String(out);
  return out;
}

std::string Key(std::string_view name, Rules r) {
  switch (r) {
    case Rules::kDarwin:
      return Fold(name);
    case Rules::kWindows:
      return namefold::SimpleLower(name);
    case Rules::kPlain:
      break;
  }
  return std::string(name);
}

ImageName Image(std::string_view name, Rules r) {
  if (r != Rules::kWindows) return {};
  size_t bs = name.find('\\');
  if (bs != std::string_view::npos && bs > 0) return {std::string(name.substr(0, bs)), true};
  std::string_view trimmed = base::TrimRight(name, ". ");
  if (!trimmed.empty() && trimmed != name) return {std::string(trimmed), true};
  return {};
}

}  // namespace tavmo::localname
