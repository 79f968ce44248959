#include "httpapi/handlers/accountrules/accountrules.h"

#include <set>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "base/utf8.h"
#include "catalogue/db/store.h"
#include "httpapi/handlers/kit/answers.h"
#include "httpapi/handlers/kit/lang.h"
#include "signin/auth/drivers/local/local.h"

namespace tavmo::handlers::accountrules {

namespace {

// An address parsed as an RFC 5322 addr-spec: the local part as its
// characters (quoting undone) and the domain as written.
struct addrSpec {
  std::string local;
  std::string domain;
};

// One code point of text at i (i < text.size()), or nullopt for bytes that
// are not UTF-8.
std::optional<base::DecodedRune> addrRune(std::string_view text, size_t i) {
  base::DecodedRune d = base::DecodeRune(text, i);
  if (base::InvalidRune(d)) return std::nullopt;
  return d;
}

// atext of RFC 5322, with the non-ASCII characters RFC 6532 adds.
bool addrAtext(char32_t c) {
  if (c >= 0x80) return true;
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-/=?^_`{|}~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Reads a dot-atom-text at i: atoms of atext joined by single dots. Moves i
// past it; false when there is none there.
bool addrDotAtom(std::string_view text, size_t& i, std::string& out) {
  size_t start = i;
  bool wantAtom = true;
  while (i < text.size()) {
    auto d = addrRune(text, i);
    if (!d) return false;
    if (d->rune == '.') {
      if (wantAtom) return false;
      wantAtom = true;
    } else if (addrAtext(d->rune)) {
      wantAtom = false;
    } else {
      break;
    }
    i += d->width;
  }
  if (wantAtom) return false;  // empty, or a trailing dot
  out.assign(text.substr(start, i - start));
  return true;
}

// Reads a quoted-string at i (text[i] is the opening quote); out receives
// its characters with the quoted pairs undone. White space never reaches
// here (the form refuses it first), so there is no folding to undo.
bool addrQuoted(std::string_view text, size_t& i, std::string& out) {
  ++i;
  out.clear();
  while (i < text.size()) {
    auto d = addrRune(text, i);
    if (!d) return false;
    if (d->rune == '"') {
      ++i;
      return !out.empty();
    }
    if (d->rune == '\\') {
      if (i + 1 >= text.size()) return false;
      auto q = addrRune(text, i + 1);
      // quoted-pair: a visible character (or, by RFC 6532, any non-ASCII one).
      if (!q || q->rune < 0x21 || q->rune == 0x7f) return false;
      out.append(text.substr(i + 1, q->width));
      i += 1 + q->width;
      continue;
    }
    // qtext: visible characters but the quote and the backslash.
    if (d->rune < 0x21 || d->rune == 0x7f) return false;
    out.append(text.substr(i, d->width));
    i += d->width;
  }
  return false;
}

// Reads a domain-literal at i (text[i] is "[").
bool addrLiteral(std::string_view text, size_t& i, std::string& out) {
  size_t start = i++;
  while (i < text.size()) {
    auto d = addrRune(text, i);
    if (!d) return false;
    if (d->rune == ']') {
      ++i;
      out.assign(text.substr(start, i - start));
      return true;
    }
    // dtext: visible characters but "[", "]" and "\".
    if (d->rune < 0x21 || d->rune == 0x7f || d->rune == '[' || d->rune == '\\') return false;
    i += d->width;
  }
  return false;
}

// The whole text as one addr-spec, or nullopt when it is not one.
std::optional<addrSpec> parseAddrSpec(std::string_view text) {
  addrSpec a;
  size_t i = 0;
  if (i < text.size() && text[i] == '"') {
    if (!addrQuoted(text, i, a.local)) return std::nullopt;
  } else if (!addrDotAtom(text, i, a.local)) {
    return std::nullopt;
  }
  if (i >= text.size() || text[i] != '@') return std::nullopt;
  ++i;
  if (i < text.size() && text[i] == '[') {
    if (!addrLiteral(text, i, a.domain)) return std::nullopt;
  } else if (!addrDotAtom(text, i, a.domain)) {
    return std::nullopt;
  }
  if (i != text.size()) return std::nullopt;
  return a;
}

// The address as parsing gives it back: the local part bare when it is a
// dot-atom, else quoted with only the quote and the backslash escaped.
std::string addrCanonical(const addrSpec& a) {
  std::string local;
  size_t i = 0;
  if (addrDotAtom(a.local, i, local) && i == a.local.size()) return a.local + "@" + a.domain;
  std::string out = "\"";
  for (char c : a.local) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"@" + a.domain;
}

AccountProblem emailRefusal(int status, const char* code, std::string_view address) {
  AccountProblem p{status, code, "email", std::string("server.account.") + code, {}, {}};
  if (!address.empty()) p.Vars["email"] = std::string(address);
  return p;
}

}  // namespace

std::string AccountProblem::Message(std::string_view lang) const {
  if (Count) return srvtext::Plural(lang, Key, *Count, Vars);
  return srvtext::Text(lang, Key, Vars);
}

void AccountProblem::Write(http::ResponseWriter& w, const http::Request& r) const {
  kit::WriteJSON(w, Status, nlohmann::ordered_json{{"error", Code}, {"message", Message(kit::RequestLang(r))}, {"field", Field}});
}

bool ValidEmailAddress(std::string_view address) {
  if (address.empty()) return false;
  if (address.find_first_of(" \t\r\n<>") != std::string_view::npos) return false;
  auto parsed = parseAddrSpec(address);
  if (!parsed || addrCanonical(*parsed) != address) return false;
  size_t at = address.rfind('@');
  return at != 0 && at + 1 != address.size();
}

std::optional<AccountProblem> EmailFormatProblem(std::string_view address) {
  if (address.empty()) return emailRefusal(400, "email_required", "");
  if (!ValidEmailAddress(address)) return emailRefusal(400, "email_invalid", address);
  return std::nullopt;
}

std::optional<AccountProblem> EmailProblem(const base::Context& ctx, db::UsersStore& store, std::string_view address,
                                           std::optional<int64_t> own) {
  if (auto p = EmailFormatProblem(address)) return p;
  auto holder = store.GetUserByEmail(ctx, address);
  if (holder && (!own || holder->ID != *own)) return EmailTaken(address);
  return std::nullopt;
}

AccountProblem UsernameRefusal(const identity::Problem& problem, std::string_view username) {
  static const std::set<std::string, std::less<>> kKinds = {"empty", "at",    "short", "long",
                                                           "upper", "digit", "char"};
  std::string kind = problem.Kind;
  if (kind == "char" && problem.Char == " ") kind = "space";
  if (kind != "space" && !kKinds.contains(kind)) kind = "reserved";
  // The key names the kind after "username_".
  AccountProblem p{400, "username_invalid", "username", std::string("server.account.") + "username_" + kind, {}, {}};
  if (kind == "char") p.Vars["char"] = problem.Char;
  if (kind == "short" || kind == "long") p.Count = problem.Limit;
  if (kind == "reserved") p.Vars["name"] = std::string(username);
  return p;
}

std::optional<AccountProblem> UsernameProblem(const base::Context& ctx, db::UsersStore& store,
                                              std::string_view username, std::optional<int64_t> own) {
  if (auto p = identity::Check(username)) return UsernameRefusal(*p, username);
  auto holder = store.GetUserByUsername(ctx, username);
  if (holder && (!own || holder->ID != *own)) return UsernameTaken(username);
  return std::nullopt;
}

std::optional<AccountProblem> PasswordProblem(std::string_view password) {
  if (auth::local::CheckPassword(password)) return std::nullopt;
  return AccountProblem{400, "password_too_short", "password", "server.account.password_short", {},
                        static_cast<int64_t>(auth::local::kMinPassword)};
}

AccountProblem EmailTaken(std::string_view address) { return emailRefusal(409, "email_taken", address); }

AccountProblem UsernameTaken(std::string_view username) {
  return AccountProblem{409, "username_taken", "username", "server.account.username_taken",
                        {{"name", std::string(username)}}, {}};
}

bool IsUniqueViolation(const base::Error& err) {
  std::string t = base::ToLower(err.message());
  return base::Contains(t, "unique") || base::Contains(t, "duplicate");
}

}  // namespace tavmo::handlers::accountrules
