#include "files/callerfs/freename.h"

#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <fmt/format.h>

#include "base/strings.h"
#include "files/callerfs/callerfs.h"
#include "backends/storage/guards.h"

namespace tavmo::callerfs {

namespace {

constexpr std::string_view kEncryptedTail =
    "an item with this name already exists in this encrypted folder, and the server cannot choose another name for "
    "it";

// "<err>: suffix" that keeps err's sentinel and payload.
base::Error freenameSuffixed(const base::Error& err, std::string_view suffix) {
  base::Error out(fmt::format("{}: {}", err.message(), suffix));
  if (base::Is(err, ErrNoFreeName)) out = out.WithSentinel(ErrNoFreeName);
  if (base::Is(err, base::kErrCanceled)) out = out.WithSentinel(base::kErrCanceled);
  if (base::Is(err, base::kErrDeadlineExceeded)) out = out.WithSentinel(base::kErrDeadlineExceeded);
  if (base::As<EncryptedNameTaken>(err) != nullptr) out = out.WithPayload(EncryptedNameTaken{});
  return out;
}

}  // namespace

const base::Error& ErrEncryptedNameTaken() {
  static const base::Error err =
      freenameSuffixed(base::Error(ErrNoFreeName), kEncryptedTail).WithPayload(EncryptedNameTaken{});
  return err;
}

std::string copyName(std::string_view stem, std::string_view ext, int n) {
  if (n <= 1) return fmt::format("{}-copy{}", stem, ext);
  return fmt::format("{}-copy-{}{}", stem, n, ext);
}

std::string numberedName(std::string_view stem, std::string_view ext, int n) {
  return fmt::format("{} ({}){}", stem, n + 1, ext);
}

namespace {

bool freenameTakenBy(const std::vector<TakenFunc>& taken, std::string_view path) {
  for (const auto& t : taken) {
    if (t && t(path)) return true;
  }
  return false;
}

bool freenameFoldEqual(std::string_view a, std::string_view b) {
  icu::UnicodeString ua = icu::UnicodeString::fromUTF8(icu::StringPiece(a.data(), static_cast<int32_t>(a.size())));
  icu::UnicodeString ub = icu::UnicodeString::fromUTF8(icu::StringPiece(b.data(), static_cast<int32_t>(b.size())));
  return ua.caseCompare(ub, U_FOLD_CASE_DEFAULT) == 0;
}

}  // namespace

bool caseOnlyRename(std::string_view source, std::string_view wanted) {
  std::string s = CleanRel(source);
  std::string w = CleanRel(wanted);
  return !s.empty() && s != w && freenameFoldEqual(s, w);
}

CaseOnlyAnswer caseOnlyFree(const base::Context& ctx, storage::Driver& d, std::string_view source,
                            std::string_view wanted, const std::vector<TakenFunc>& taken) {
  std::string w = CleanRel(wanted);
  std::string folder;
  std::string leaf = w;
  if (size_t slash = w.rfind('/'); slash != std::string::npos) {
    folder = w.substr(0, slash);
    leaf = w.substr(slash + 1);
  }
  auto entries = d.List(ctx, folder);
  if (!entries) return {};
  for (const auto& e : *entries) {
    if (e.Name == leaf) return {.free = false, .decided = true};
  }
  if (freenameTakenBy(taken, wanted)) return {.free = false, .decided = true};
  return {.free = true, .decided = true};
}

bool encryptedDirOnDriver(const base::Context& ctx, storage::Driver& d, std::string_view prefix) {
  bool rooted = !prefix.empty() && prefix.front() == '/';
  std::string folder(base::Trim(prefix, "/"));
  std::string lead = rooted ? "/" : "";
  while (true) {
    std::string probe = folder.empty() ? lead + std::string(E2EKeyFile) : lead + folder + "/" + std::string(E2EKeyFile);
    if (storage::Exists(ctx, d, probe)) return true;
    if (folder.empty()) return false;
    size_t slash = folder.rfind('/');
    folder = slash == std::string::npos ? std::string() : folder.substr(0, slash);
  }
}

base::Result<std::string> uniqueDest(const base::Context& ctx, storage::Driver& d, std::string_view source,
                                     std::string_view wanted, const NameFunc& name,
                                     const std::vector<TakenFunc>& taken, const EncryptedNameTest& looksEncrypted) {
  if (source != wanted && caseOnlyRename(source, wanted)) {
    CaseOnlyAnswer a = caseOnlyFree(ctx, d, source, wanted, taken);
    if (a.decided && a.free) return std::string(wanted);
  }
  if (source != wanted && !storage::Exists(ctx, d, wanted) && !freenameTakenBy(taken, wanted)) {
    return std::string(wanted);
  }
  size_t slash = wanted.rfind('/');
  std::string prefix = slash == std::string_view::npos ? std::string() : std::string(wanted.substr(0, slash + 1));
  std::string baseName(slash == std::string_view::npos ? wanted : wanted.substr(slash + 1));
  if (looksEncrypted && looksEncrypted(baseName) && encryptedDirOnDriver(ctx, d, prefix)) {
    return base::Fail(freenameSuffixed(ErrEncryptedNameTaken(), wanted));
  }
  std::string stem = baseName;
  std::string ext;
  if (size_t dot = baseName.rfind('.'); dot != std::string::npos && dot != 0) {
    stem = baseName.substr(0, dot);
    ext = baseName.substr(dot);
  }
  for (int n = 1; n <= 100; n++) {
    if (ctx.Done()) return base::Fail(freenameSuffixed(ctx.Err().error(), wanted));
    std::string candidate = prefix + name(stem, ext, n);
    if (candidate == source) continue;
    if (!storage::Exists(ctx, d, candidate) && !freenameTakenBy(taken, candidate)) return candidate;
  }
  return base::Fail(freenameSuffixed(base::Error(ErrNoFreeName), wanted));
}

base::Result<std::string> createdDest(const base::Context& ctx, storage::Driver& d, std::string_view wanted,
                                      const std::vector<TakenFunc>& taken, const EncryptedNameTest& looksEncrypted) {
  return uniqueDest(ctx, d, "", wanted, numberedName, taken, looksEncrypted);
}

base::Result<std::string> placeFree(const std::function<base::Result<std::string>()>& choose,
                                    const std::function<base::Status(const std::string&)>& place,
                                    const std::function<bool(const base::Error&)>& taken) {
  for (int attempt = 0; attempt < kPlaceAttempts; ++attempt) {
    std::string path = TRY(choose());
    base::Status st = place(path);
    if (st) return path;
    if (taken ? !taken(st.error()) : !base::Is(st.error(), storage::ErrExist)) return base::Fail(st.error());
  }
  return base::Fail(freenameSuffixed(base::Error(ErrNoFreeName), "every name chosen was taken meanwhile"));
}

base::Result<std::string> UniqueDest(const base::Context& ctx, storage::Driver& dd, std::string_view wanted,
                                     const std::vector<TakenFunc>& taken, const EncryptedNameTest& looksEncrypted) {
  return uniqueDest(ctx, dd, "", wanted, copyName, taken, looksEncrypted);
}

base::Result<std::string> MoveDest(const base::Context& ctx, storage::Driver& d, std::string_view src,
                                   std::string_view wanted, const std::vector<TakenFunc>& taken,
                                   const EncryptedNameTest& looksEncrypted) {
  if (CleanRel(src) == CleanRel(wanted)) return std::string(src);
  return uniqueDest(ctx, d, src, wanted, copyName, taken, looksEncrypted);
}

}  // namespace tavmo::callerfs
