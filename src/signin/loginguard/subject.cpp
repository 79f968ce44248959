// Counter subjects and the texts shown to the user.
#include <string>

#include "base/strings.h"
#include "base/utf8.h"
#include "catalogue/identity/identity.h"
#include "lib/crypto/hash.h"
#include "signin/loginguard/loginguard.h"
#include "edge/srvtext/srvtext.h"

namespace tavmo::loginguard {

namespace {

std::string stripDomainPrefix(std::string_view id) {
  if (id.find('@') != std::string_view::npos) return std::string(id);
  auto bs = id.rfind('\\');
  if (bs == std::string_view::npos) return std::string(id);
  std::string_view rest = base::TrimSpace(id.substr(bs + 1));
  if (rest.empty()) return std::string(id);
  return std::string(rest);
}

bool controlRune(char32_t r) { return r <= 0x1F || (r >= 0x7F && r <= 0x9F); }

int64_t wholeSeconds(base::Duration d) {
  auto ns = d.count();
  int64_t secs = ns <= 0 ? 0 : (ns + 999'999'999) / 1'000'000'000;
  return secs < 1 ? 1 : secs;
}

}  // namespace

std::string SubjectIn(std::string_view realm, std::string_view identifier) {
  std::string id = identity::Normalize(identifier);
  std::string r = base::ToLower(base::TrimSpace(realm));
  if (r.empty()) {
    auto slash = id.find('/');
    if (slash != std::string::npos && slash > 0) {
      std::string_view head = std::string_view(id).substr(0, slash);
      if (head.find('@') == std::string_view::npos && head.find('\\') == std::string_view::npos) {
        r = std::string(head);
        id = id.substr(slash + 1);
      }
    }
  }
  id = stripDomainPrefix(base::TrimSpace(id));
  std::string joined = !r.empty() && !id.empty() ? r + "/" + id : id;
  std::string clean;
  size_t runes = 0;
  for (size_t i = 0; i < joined.size();) {
    auto d = base::DecodeRune(joined, i);
    if (!controlRune(d.rune)) {
      clean.append(joined, i, d.width);
      ++runes;
    }
    i += d.width;
  }
  if (clean.empty()) return "(empty)";
  if (runes <= 170) return clean;
  std::string head;
  size_t n = 0;
  for (size_t i = 0; i < clean.size() && n < 153; ++n) {
    auto d = base::DecodeRune(clean, i);
    head.append(clean, i, d.width);
    i += d.width;
  }
  return head + "~" + base::HexEncode(crypto::Sha256(clean).substr(0, 8));
}

std::string Subject(std::string_view identifier) { return SubjectIn("", identifier); }

std::string Guard::Account(const base::Context& ctx, std::string_view identifier) const {
  if (AccountName && !base::TrimSpace(identifier).empty()) {
    if (auto name = AccountName(ctx, identifier); name && !name->empty()) return *name;
  }
  return std::string(identifier);
}

std::string IPSubject(std::string_view ip) {
  std::string_view t = base::TrimSpace(ip);
  if (t.empty()) return "(unknown)";
  // One IPv6 host may hold a whole /64: count the network.
  if (auto a = clientip::ParseAddr(t); a && !a->v4) return clientip::Prefix{a->Masked(64), 64}.String();
  return std::string(t);
}

std::string WaitText(std::string_view locale, base::Duration wait) {
  int64_t secs = wholeSeconds(wait);
  if (secs < 60) return srvtext::Plural(locale, "server.login.wait_seconds", secs);
  return srvtext::Plural(locale, "server.login.wait_minutes", (secs + 59) / 60);
}

std::string LockedText(std::string_view locale, std::string_view scope, base::Duration wait) {
  return srvtext::Text(locale, scope == "ip" ? "server.login.locked_ip" : "server.login.locked",
                       {{"wait", WaitText(locale, wait)}});
}

std::string Verdict::Message(std::string_view locale) const { return LockedText(locale, Scope, RetryAfter); }

std::string Outcome::Message(std::string_view locale) const {
  if (Unlimited) return srvtext::Text(locale, "server.login.failed");
  if (Locked) return LockedText(locale, Scope, RetryAfter);
  return srvtext::Plural(locale, Scope == "ip" ? "server.login.failed_remaining_ip" : "server.login.failed_remaining",
                         Remaining, {{"limit", std::to_string(Limit)}});
}

}  // namespace tavmo::loginguard
