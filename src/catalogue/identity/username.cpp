#include <array>
#include <utility>

#include "base/strings.h"
#include "base/utf8.h"
#include "catalogue/db/not_found.h"
#include "catalogue/identity/identity.h"
#include "kit/namefold/namefold.h"

namespace tavmo::identity {
namespace {

constexpr std::array<std::string_view, 21> kReservedNames = {
    "admin", "administrator", "root", "tavmo", "api",  "www",       "ftp",       "sftp",      "webdav",    "dav", "s3",
    "nfs",   "smb",           "system", "support", "help", "null", "undefined", "anonymous", "guest", "nobody"};

// Letters written as plain text when a username is derived.
constexpr std::array<std::pair<char32_t, std::string_view>, 28> kTranslit = {{
    {U'ı', "i"}, {U'İ', "i"}, {U'ş', "s"}, {U'Ş', "s"}, {U'ğ', "g"}, {U'Ğ', "g"}, {U'ü', "u"}, {U'Ü', "u"},
    {U'ö', "o"}, {U'Ö', "o"}, {U'ç', "c"}, {U'Ç', "c"}, {U'ä', "a"}, {U'Ä', "a"}, {U'ß', "ss"}, {U'é', "e"},
    {U'É', "e"}, {U'è', "e"}, {U'á', "a"}, {U'Á', "a"}, {U'í', "i"}, {U'ó', "o"}, {U'ú', "u"}, {U'ñ', "n"},
    {U'Ñ', "n"}, {U'å', "a"}, {U'ø', "o"}, {U'æ', "ae"},
}};

bool usernameByte(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_'; }

std::string lowerRunes(std::string_view s) { return namefold::SimpleLower(s); }

std::string trimDots(std::string_view s) { return std::string(base::Trim(s, "._-")); }

// The characters of s a username may hold: letters lower-cased or
// transliterated, anything else as ".", runs of "." collapsed, the ends
// trimmed.
std::string clean(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    base::DecodedRune d = base::DecodeRune(s, i);
    i += d.width;
    char32_t r = d.rune;
    if (r < 0x80 && usernameByte(static_cast<char>(r))) {
      out.push_back(static_cast<char>(r));
      continue;
    }
    if (r >= 'A' && r <= 'Z') {
      out.push_back(static_cast<char>(r - 'A' + 'a'));
      continue;
    }
    std::string_view repl = ".";
    if (!base::InvalidRune(d)) {
      for (const auto& [from, to] : kTranslit) {
        if (from == r) {
          repl = to;
          break;
        }
      }
    }
    out += repl;
  }
  while (out.find("..") != std::string::npos) out = base::ReplaceAll(out, "..", ".");
  return trimDots(out);
}

// The character as Go's %q quotes a rune: in single quotes.
std::string quoteChar(std::string_view ch) {
  std::string q = base::Quote(ch);  // "..."
  std::string inner = q.substr(1, q.size() - 2);
  if (inner == "\\\"") inner = "\"";
  if (inner == "'") inner = "\\'";
  return "'" + inner + "'";
}

// "<sentinel>: <detail>" with the sentinel's identity.
template <class... Args>
base::Error refusal(const base::Sentinel& s, fmt::format_string<Args...> f, Args&&... args) {
  return base::Errorf("{}: {}", s.message(), fmt::format(f, std::forward<Args>(args)...)).WithSentinel(s);
}

}  // namespace

std::string Normalize(std::string_view s) { return lowerRunes(base::TrimUnicodeSpace(s)); }

bool Reserved(std::string_view name) {
  for (std::string_view r : kReservedNames)
    if (r == name) return true;
  return false;
}

std::optional<Problem> Check(std::string_view name) {
  if (name.empty()) return Problem{"empty", "", 0};
  if (name.find('@') != std::string_view::npos) return Problem{"at", "", 0};
  if (name.size() < kMinUsername) return Problem{"short", "", static_cast<int>(kMinUsername)};
  if (name.size() > kMaxUsername) return Problem{"long", "", static_cast<int>(kMaxUsername)};
  if (lowerRunes(name) != name) return Problem{"upper", "", 0};
  if (name[0] >= '0' && name[0] <= '9') return Problem{"digit", "", 0};
  for (size_t i = 0; i < name.size();) {
    base::DecodedRune d = base::DecodeRune(name, i);
    if (d.rune >= 0x80 || !usernameByte(static_cast<char>(d.rune)))
      return Problem{"char", std::string(name.substr(i, d.width)), 0};
    i += d.width;
  }
  if (Reserved(name)) return Problem{"reserved", "", 0};
  return std::nullopt;
}

base::Status Validate(std::string_view name) {
  auto p = Check(name);
  if (!p) return base::Ok();
  if (p->Kind == "empty") return base::Fail(refusal(kErrInvalidUsername, "empty"));
  if (p->Kind == "at")
    return base::Fail(refusal(kErrInvalidUsername, "contains @, which belongs to an email address"));
  if (p->Kind == "short")
    return base::Fail(refusal(kErrInvalidUsername, "shorter than {} characters", p->Limit));
  if (p->Kind == "long")
    return base::Fail(refusal(kErrInvalidUsername, "longer than {} characters", p->Limit));
  if (p->Kind == "upper") return base::Fail(refusal(kErrInvalidUsername, "must be lowercase"));
  if (p->Kind == "digit") return base::Fail(refusal(kErrInvalidUsername, "must not start with a digit"));
  if (p->Kind == "char")
    return base::Fail(refusal(kErrInvalidUsername, "{} is not allowed (use a-z, 0-9, dot, dash, underscore)", quoteChar(p->Char)));
  return base::Fail(refusal(kErrReservedUsername, "{} is reserved", base::Quote(name)));
}

std::string Suggest(std::string_view email) {
  std::string addr = Normalize(email);
  std::string_view local = addr, domain;
  if (auto at = addr.rfind('@'); at != std::string::npos) {
    local = std::string_view(addr).substr(0, at);
    domain = std::string_view(addr).substr(at + 1);
  }
  if (auto plus = local.find('+'); plus != std::string_view::npos) local = local.substr(0, plus);
  std::string name = clean(local);
  if (name.size() > kMaxUsername) name = trimDots(std::string_view(name).substr(0, kMaxUsername));
  if (!name.empty() && name[0] >= '0' && name[0] <= '9') name = "u" + name;
  if (name.size() < kMinUsername) {
    std::string label = clean(domain.substr(0, domain.find('.')));
    if (!label.empty()) name = trimDots(name + "." + label);
    while (name.size() < kMinUsername) name += "x";
  }
  return name;
}

std::string WithSuffix(std::string_view base, int n) {
  std::string digits = std::to_string(n);
  std::string_view b = base;
  if (b.size() + digits.size() > kMaxUsername) b = b.substr(0, kMaxUsername - digits.size());
  std::string stem(base::TrimRight(b, ".-_"));
  if (stem.empty()) stem = "u";
  return stem + digits;
}

base::Result<std::string> EnsureUsername(const base::Context& ctx, Claimer& claimer, model::User* account) {
  if (account == nullptr) return base::Fail(kErrNoSuchAccount);
  if (!account->Username.empty()) return account->Username;
  const std::string base = Suggest(account->Email);
  for (int i = 1; i <= kUsernameAttempts; ++i) {
    std::string candidate = i == 1 ? base : WithSuffix(base, i);
    if (!Validate(candidate)) continue;
    auto holder = claimer.GetUserByUsername(ctx, candidate);
    if (!holder && !db::IsNotFound(holder.error())) return base::Fail(holder.error());
    if (holder && holder->ID != account->ID) continue;
    if (!claimer.SetUserUsername(ctx, account->ID, candidate)) continue;
    account->Username = candidate;
    return candidate;
  }
  return base::Fail(refusal(kErrInvalidUsername, "no free name derived from {} after {} attempts",
                            base::Quote(account->Email), kUsernameAttempts));
}

base::Status ClaimBootstrap(const base::Context& ctx, Claimer& claimer, model::User* account) {
  constexpr std::string_view kAdmin = "admin";
  if (account == nullptr) return base::Fail(kErrNoSuchAccount);
  if (account->Username == kAdmin) return base::Ok();
  auto holder = claimer.GetUserByUsername(ctx, kAdmin);
  if (!holder && !db::IsNotFound(holder.error())) return base::Fail(holder.error());
  if (holder && holder->ID != account->ID)
    return base::Fail(refusal(kErrReservedUsername, "{} already belongs to account {}", base::Quote(kAdmin), holder->ID));
  TRY(claimer.SetUserUsername(ctx, account->ID, kAdmin));
  account->Username = std::string(kAdmin);
  return base::Ok();
}

}  // namespace tavmo::identity
