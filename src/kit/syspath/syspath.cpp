#include "kit/syspath/syspath.h"

#include <re2/re2.h>

#include <array>
#include <charconv>
#include <vector>

#include "base/strings.h"
#include "base/utf8.h"

namespace tavmo::syspath {
namespace {

constexpr std::array<std::string_view, 5> kFolders = {kThumbs, kVersions, kOpenWith, kTrash,
                                                      kDrafts};

const RE2& draftKeyPattern() {
  static const RE2 re("^[0-9a-f]{8,32}$");
  return re;
}

const RE2& workCopyPrefixPattern() {
  static const RE2 re("^[0-9a-f]{1,32}-");
  return re;
}

bool isFolderName(std::string_view trimmed) {
  for (auto f : kFolders) {
    if (trimmed == f) return true;
  }
  return false;
}

// The segments of a path: trimmed, "\" read as "/", a "name://" prefix
// dropped, cleaned beneath the root and split at "/".
std::vector<std::string> segments(std::string_view path) {
  std::string s(base::TrimUnicodeSpace(path));
  for (char& c : s) {
    if (c == '\\') c = '/';
  }
  if (size_t at = s.find("://"); at != std::string::npos) s.erase(0, at + 3);
  std::string cleaned = base::CleanPath("/" + s);
  std::string_view rest = base::Trim(cleaned, "/");
  if (rest.empty()) return {};
  return base::Split(rest, "/");
}

bool anyFolderSegment(const std::vector<std::string>& segs) {
  for (const auto& seg : segs) {
    if (isFolderName(base::TrimUnicodeSpace(seg))) return true;
  }
  return false;
}

bool hidden(const std::vector<std::string>& segs) {
  return anyFolderSegment(segs) || (!segs.empty() && segs.back() == kKeepDir);
}

// The canonical decimal user id in seg, if it is one.
std::optional<int64_t> userSegment(std::string_view seg) {
  int64_t id = 0;
  auto [end, ec] = std::from_chars(seg.data(), seg.data() + seg.size(), id, 10);
  if (ec != std::errc() || end != seg.data() + seg.size() || id <= 0) return std::nullopt;
  if (std::to_string(id) != seg) return std::nullopt;
  return id;
}

bool isDraftOf(const std::vector<std::string>& segs, int64_t user) {
  if (user <= 0 || segs.size() != 4 || segs[0] != kDrafts) return false;
  if (segs[1] != std::to_string(user)) return false;
  if (!RE2::FullMatch(segs[2], draftKeyPattern())) return false;
  return !IsName(segs[3]);
}

std::optional<std::string> openWithOriginal(const std::vector<std::string>& segs) {
  if (segs.size() != 2 || segs[0] != kOpenWith) return std::nullopt;
  const std::string& copy = segs[1];
  if (!RE2::PartialMatch(copy, workCopyPrefixPattern())) return std::nullopt;
  std::string original = copy.substr(copy.find('-') + 1);
  if (original.empty()) return std::nullopt;
  return original;
}

bool isWorkCopy(const std::vector<std::string>& segs) {
  auto original = openWithOriginal(segs);
  return original && !IsName(*original) && !IsName(segs[1]);
}

}  // namespace

std::string ReservedError::Error() const {
  const std::string seg = Reserved(Rel);
  if (seg == kE2EKeyFile) {
    return base::Quote(seg) + " is an encrypted folder's key file: only the tavmo web UI writes it";
  }
  return base::Quote(seg) + " is " + std::string(kErrReserved.message());
}

base::Error ReservedError::AsError() const {
  return base::Error(Error()).WithSentinel(kErrReserved).WithPayload(*this);
}

bool IsReserved(const base::Error& err) {
  return base::Is(err, kErrReserved) || base::As<ReservedError>(err) != nullptr;
}

bool IsName(std::string_view name) {
  std::string_view t = base::TrimUnicodeSpace(name);
  return isFolderName(t) || t == kKeepDir;
}

bool IsUploadTemp(std::string_view name) {
  // The local driver's own temporary where a file system has no unnamed ones.
  constexpr std::string_view kWriteTemp = ".tavmo-part-";
  if (name.size() > kWriteTemp.size() && name.starts_with(kWriteTemp)) return true;
  return name.size() > kUploadTempPrefix.size() + kUploadTempSuffix.size() && name.starts_with(kUploadTempPrefix) &&
         name.ends_with(kUploadTempSuffix);
}

bool Unlisted(std::string_view name) {
  return IsName(name) || IsUploadTemp(name) || base::TrimUnicodeSpace(name) == kE2EKeyFile;
}

bool InDir(std::string_view path) { return anyFolderSegment(segments(path)); }

bool InTrash(std::string_view path) {
  std::string_view t = base::Trim(path, "/");
  return t == kTrash || (t.size() > kTrash.size() && t.starts_with(kTrash) && t[kTrash.size()] == '/');
}

bool Hidden(std::string_view path) { return hidden(segments(path)); }

std::vector<std::string> Segments(std::string_view path) { return segments(path); }

std::optional<int64_t> DraftOwner(std::string_view path) {
  auto segs = segments(path);
  if (segs.size() < 2 || segs[0] != kDrafts) return std::nullopt;
  return userSegment(segs[1]);
}

SaveKind SaveVerb(std::string_view path) {
  if (auto owner = DraftOwner(path)) return SaveKind{VerbDraft, *owner};
  return SaveKind{};
}

bool IsDraftOf(std::string_view path, int64_t user) { return isDraftOf(segments(path), user); }

bool SealedFor(std::string_view path, int64_t user) {
  auto segs = segments(path);
  for (const auto& seg : segs) {
    if (seg == kThumbs || seg == kVersions || seg == kTrash || seg == kDrafts) {
      return !isDraftOf(segs, user);
    }
  }
  return false;
}

std::optional<std::string> OpenWithOriginal(std::string_view path) {
  return openWithOriginal(segments(path));
}

std::string Reserved(std::string_view path) {
  auto segs = segments(path);
  for (const auto& seg : segs) {
    if (isFolderName(base::TrimUnicodeSpace(seg))) return seg;
  }
  if (!segs.empty() && segs.back() == kKeepDir) return std::string(kKeepDir);
  if (!segs.empty() && segs.back() == kE2EKeyFile) return std::string(kE2EKeyFile);
  return {};
}

bool Refused(Verb verb, std::string_view path) {
  auto segs = segments(path);
  if (verb == VerbKeyless && !segs.empty() && segs.back() == kE2EKeyFile) return true;
  if (!hidden(segs)) return false;
  switch (verb) {
    case VerbMkdir:
      return !(segs.size() == 1 && segs[0] == kOpenWith);
    case VerbUpload:
    case VerbDelete:
      return !isWorkCopy(segs);
    case VerbMounted:
      return anyFolderSegment(segs);
    default:
      return true;
  }
}

bool RefusedBy(Verb verb, std::string_view path, int64_t person) {
  if (verb == VerbDraft && IsDraftOf(path, person)) return false;
  return Refused(verb, path);
}

}  // namespace tavmo::syspath
