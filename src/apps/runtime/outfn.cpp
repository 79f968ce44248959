#include "apps/runtime/outfn.h"

#include <algorithm>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "apps/runtime/hostfn_impl.h"
#include "apps/runtime/registry.h"
#include "apps/runtime/scope.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "catalogue/db/store.h"
#include "kit/tenant/tenant.h"
#include "content/mailer/mailer.h"
#include "content/notify/event.h"
#include "edge/srvtext/srvtext.h"

namespace tavmo::runtime {

namespace {

constexpr size_t kTitleBytes = 200;
constexpr size_t kBodyBytes = 1000;
constexpr size_t kLabelBytes = 80;
constexpr size_t kSectionBytes = 64;
constexpr size_t kMetaValueBytes = 200;
constexpr size_t kAppMetaEntries = 8;
constexpr size_t kMaxMailBody = 64 << 10;
constexpr size_t kOtherLanguages = 16;

base::Error outInvalid(std::string_view m) { return HostErr(kInvalid, m); }

std::string outTrimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

// ---- RFC 5322 mailbox ------------------------------------------------------

bool atext(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  static constexpr std::string_view specials = "!#$%&'*+-/=?^_`{|}~";
  return specials.find(c) != std::string_view::npos || static_cast<unsigned char>(c) >= 0x80;
}

// A dot-atom: atoms of atext joined by single dots.
bool dotAtom(std::string_view s) {
  if (s.empty() || s.front() == '.' || s.back() == '.') return false;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '.') {
      if (s[i + 1] == '.') return false;
      continue;
    }
    if (!atext(s[i])) return false;
  }
  return true;
}

// A quoted string with its quotes: printable characters, "\" escaping one.
bool quotedString(std::string_view s) {
  if (s.size() < 2 || s.front() != '"' || s.back() != '"') return false;
  for (size_t i = 1; i + 1 < s.size(); i++) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '\\') {
      if (++i + 1 >= s.size()) return false;
      continue;
    }
    if (c == '"' || c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

bool domainLiteral(std::string_view s) {
  if (s.size() < 3 || s.front() != '[' || s.back() != ']') return false;
  for (char c : s.substr(1, s.size() - 2)) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x21 || u > 0x7e || c == '[' || c == ']' || c == '\\') return false;
  }
  return true;
}

// local@domain, the local part a dot-atom or quoted string.
bool addrSpec(std::string_view s) {
  size_t at = s.rfind('@');
  if (at == std::string_view::npos) return false;
  std::string_view local = s.substr(0, at), domain = s.substr(at + 1);
  if (local.empty() || domain.empty() || local.size() > 64 || s.size() > 254) return false;
  if (!dotAtom(local) && !quotedString(local)) return false;
  return dotAtom(domain) || domainLiteral(domain);
}

// A display name: words of atext, dots and spaces, or quoted strings.
bool displayName(std::string_view s) {
  s = base::TrimSpace(s);
  if (s.empty()) return true;
  if (s.front() == '"') return quotedString(s);
  return std::all_of(s.begin(), s.end(), [](char c) { return atext(c) || c == ' ' || c == '.' || c == '\t'; });
}

// ---- metadata --------------------------------------------------------------

const std::regex& languageCode() {
  static const std::regex re("^[a-z]{2,3}(-[a-z0-9]{2,8})*$");
  return re;
}

// The text in a language with the kit's fallbacks, trimmed and cut.
std::string outSaid(const pluginwire::Text& t, std::string_view lang, size_t limit) {
  return CutBytes(outTrimmed(pluginwire::TextGet(t, lang)), limit);
}

// The person behind a call: its actor, else the creator of the public page
// it serves; none otherwise.
std::optional<model::User> callPerson(const base::Context& ctx, const Scope& scope, db::Store* store) {
  if (scope.Actor() && scope.Actor()->ID > 0) return scope.Actor();
  if (scope.Page && scope.Page->CreatedBy && store != nullptr) {
    auto u = store->GetUser(ctx, *scope.Page->CreatedBy);
    if (u) return *u;
  }
  return std::nullopt;
}

}  // namespace

bool RateWindow::Take(int64_t limit, base::Time now) {
  std::lock_guard lock(mu_);
  if (!start_ || now - *start_ >= length_) {
    start_ = now;
    count_ = 0;
  }
  if (count_ >= limit) return false;
  count_++;
  return true;
}

std::optional<std::string> ParseMailbox(std::string_view text) {
  std::string_view s = base::TrimSpace(text);
  if (s.empty() || s.find_first_of("\r\n") != std::string_view::npos) return std::nullopt;
  if (s.back() == '>') {
    size_t open = s.rfind('<');
    if (open == std::string_view::npos || !displayName(s.substr(0, open))) return std::nullopt;
    std::string_view addr = base::TrimSpace(s.substr(open + 1, s.size() - open - 2));
    if (!addrSpec(addr)) return std::nullopt;
    return std::string(addr);
  }
  if (!addrSpec(s)) return std::nullopt;
  return std::string(s);
}

std::string CutBytes(std::string_view text, size_t n) {
  if (text.size() <= n) return std::string(text);
  return std::string(base::Utf8Prefix(text, n)) + "…";
}

void PerLanguage(nlohmann::json& meta, std::string_view prefix, const pluginwire::Text& text, size_t limit) {
  std::map<std::string, std::string> codes;
  for (const auto& [raw, value] : text) {
    std::string code = base::ToLower(base::TrimSpace(raw));
    if (code == "en" || code == "tr" || !std::regex_match(code, languageCode())) continue;
    std::string v = outTrimmed(value);
    if (v.empty()) continue;
    codes.emplace(std::move(code), std::move(v));  // of two spellings of one code, one stays
  }
  size_t n = 0;
  for (const auto& [code, value] : codes) {
    if (n++ == kOtherLanguages) break;
    meta[std::string(prefix) + code] = CutBytes(value, limit);
  }
}

nlohmann::json LabelMeta(std::string_view app, const pluginwire::Text& label) {
  nlohmann::json meta = {{"plugin", std::string(app)}};
  std::string en = outSaid(label, "en", kLabelBytes);
  if (en.empty()) en = CutBytes(app, kLabelBytes);
  std::string tr = outSaid(label, "tr", kLabelBytes);
  meta["plugin_label_en"] = en;
  meta["plugin_label_tr"] = tr.empty() ? en : tr;
  PerLanguage(meta, "plugin_label_", label, kLabelBytes);
  return meta;
}

nlohmann::json NoticeMeta(std::string_view app, const pluginwire::Text& label, const pluginwire::Text& title,
                          const pluginwire::Text& body) {
  nlohmann::json meta = LabelMeta(app, label);
  meta["title_en"] = outSaid(title, "en", kTitleBytes);
  meta["title_tr"] = outSaid(title, "tr", kTitleBytes);
  meta["body_en"] = outSaid(body, "en", kBodyBytes);
  meta["body_tr"] = outSaid(body, "tr", kBodyBytes);
  PerLanguage(meta, "title_", title, kTitleBytes);
  PerLanguage(meta, "body_", body, kBodyBytes);
  return meta;
}

// ---- the registry's directory ----------------------------------------------

std::optional<model::User> Registry::Person(const base::Context& ctx, const Scope& scope) const {
  return callPerson(ctx, scope, opts_.Store.get());
}

base::Context Registry::DirectoryScope(const base::Context& ctx, const Scope& scope) const {
  if (!userScope_) return ctx;
  if (auto p = Person(ctx, scope)) return userScope_(ctx, *p);
  return tenant::WithScope(ctx, tenant::Scope{});
}

bool Registry::MayAddress(const base::Context& ctx, const Scope& scope, const model::User& to) const {
  if (!userScope_) return true;
  auto theirs = tenant::FromContext(userScope_(ctx, to));
  if (!theirs) return false;
  if (scope.StorageID() >= 1) {
    const auto& ids = theirs->StorageIDs;
    return theirs->IsSupertenant || std::find(ids.begin(), ids.end(), scope.StorageID()) != ids.end();
  }
  auto p = Person(ctx, scope);
  if (!p) return false;
  auto mine = tenant::FromContext(userScope_(ctx, *p));
  return mine && mine->ProviderID != 0 && (mine->IsSupertenant || mine->ProviderID == theirs->ProviderID);
}

base::Result<std::vector<UserRow>> Registry::LookupUsers(const base::Context& ctx, std::string_view query) const {
  std::string q = base::ToLower(base::TrimSpace(query));
  std::vector<UserRow> out;
  if (q.empty()) return out;
  auto all = TRY(directory_->ListUsers(ctx));
  for (const model::User& u : all) {
    if (!u.Enabled) continue;
    if (base::ToLower(u.Email).find(q) == std::string::npos &&
        base::ToLower(u.DisplayName).find(q) == std::string::npos &&
        base::ToLower(u.Username).find(q) == std::string::npos)
      continue;
    out.push_back(UserRow{u.ID, u.Email, u.DisplayName});
    if (out.size() == kMaxUserRows) break;
  }
  return out;
}

void Registry::SetMailer(std::shared_ptr<AppMailer> mailer) { mailer_ = std::move(mailer); }
void Registry::SetUserScope(UserScopeFunc fn) { userScope_ = std::move(fn); }
void Registry::SetVisibility(VisibilityFunc fn) { services_->Visible = std::move(fn); }

void Registry::SetACL(std::shared_ptr<const acl::Resolver> resolver) { services_->ACL = std::move(resolver); }
void Registry::SetHTTPTransport(http::ClientOptions transport) { outbound_ = std::move(transport); }

// ---- the handlers ------------------------------------------------------------

JSONHandler UsersLookup(const Registry* reg) {
  return [reg](const base::Context& ctx, Scope& scope, std::string_view input) -> base::Result<appclock::Value> {
    auto in = TRY(DecodeInput(input));
    std::string q = TRY(TextField(in, "q"));
    auto rows = reg->LookupUsers(reg->DirectoryScope(ctx, scope), q);
    if (!rows) return base::Fail(HostErr(kUnavailable, "directory: " + rows.error().message()));
    nlohmann::json users = nlohmann::json::array();
    for (const UserRow& u : *rows) {
      nlohmann::json row = {{"user_id", u.ID}, {"email", u.Email}};
      if (!u.Name.empty()) row["name"] = u.Name;
      users.push_back(std::move(row));
    }
    return appclock::Value{nlohmann::json{{"users", std::move(users)}}};
  };
}

namespace {

// A language-keyed text of the input: absent or null is none; an object of
// strings, else "bad json".
base::Result<pluginwire::Text> outTextField(const nlohmann::json& in, std::string_view key) {
  pluginwire::Text t;
  auto it = in.find(key);
  if (it == in.end() || it->is_null()) return t;
  if (!it->is_object()) return base::Fail(outInvalid("bad json"));
  for (const auto& [lang, v] : it->items()) {
    if (!v.is_string()) return base::Fail(outInvalid("bad json"));
    t[lang] = v.get<std::string>();
  }
  return t;
}

}  // namespace

JSONHandler NotifySend(const Registry* reg) {
  return [reg](const base::Context& ctx, Scope& scope, std::string_view input) -> base::Result<appclock::Value> {
    auto in = TRY(DecodeInput(input));
    pluginwire::Text title = TRY(outTextField(in, "title"));
    pluginwire::Text body = TRY(outTextField(in, "body"));
    std::string severity = TRY(TextField(in, "severity"));
    int64_t to = TRY(IntField(in, "to_user_id"));
    auto meta_in = in.find("meta");
    if (meta_in != in.end() && !meta_in->is_null() && !meta_in->is_object()) return base::Fail(outInvalid("bad json"));
    auto target_in = in.find("target");
    if (target_in != in.end() && !target_in->is_null() && !target_in->is_object())
      return base::Fail(outInvalid("bad json"));
    const bool has_target = target_in != in.end() && target_in->is_object();
    std::string ref, path, action, view, section;
    if (has_target) {
      ref = TRY(TextField(*target_in, "ref"));
      path = TRY(TextField(*target_in, "path"));
      action = TRY(TextField(*target_in, "action"));
      view = TRY(TextField(*target_in, "view"));
      section = TRY(TextField(*target_in, "section"));
    }
    const std::shared_ptr<notify::Service>& sink = reg->Notifications();
    if (!sink) return base::Fail(HostErr(kUnavailable, "notifications are not available on this instance"));

    const AppHost& app = scope.App();
    notify::Event e;
    if (to > 0) {
      auto u = reg->Options().Store->GetUser(ctx, to);
      if (!u || u->ID == 0 || !reg->MayAddress(ctx, scope, *u))
        return base::Fail(HostErr(kNotFound, "to_user_id: no such user"));
      e.UserID = to;
    }

    if (has_target) {
      const pluginwire::View* v = view.empty() ? nullptr : app.Manifest.View(view);
      if (ref.empty() && path.empty() && !view.empty() && action.empty()) {
        if (v == nullptr || v->Placement != "home")
          return base::Fail(outInvalid("target.view: a notice with no file may only open one of this app's home views"));
        model::NotificationTarget t;
        t.Kind = "app";
        t.Open = model::NotificationOpen{app.Name, "", view, CutBytes(outTrimmed(section), kSectionBytes)};
        e.Target = std::move(t);
      } else {
        Target rel = TRY(TargetRel(ctx, scope, ref, path));
        std::string name = rel.Rel.substr(rel.Rel.rfind('/') == std::string::npos ? 0 : rel.Rel.rfind('/') + 1);
        e.Node = notify::NodeRef{scope.StorageID(), "/" + rel.Rel, name, 0};
        model::NotificationTarget t;
        t.Kind = "file";
        t.Path = notify::CleanTargetPath(rel.Rel);
        if (!action.empty() || !view.empty()) {
          if (!action.empty() && app.Manifest.Action(action) == nullptr)
            return base::Fail(outInvalid("target.action: no such action"));
          if (!view.empty() && v == nullptr) return base::Fail(outInvalid("target.view: no such view"));
          t.Open = model::NotificationOpen{app.Name, action, view, ""};
        }
        e.Target = std::move(t);
      }
    }

    e.Title = outSaid(title, "en", kTitleBytes);
    if (e.Title.empty()) return base::Fail(outInvalid("title (en) is required"));
    severity = base::ToLower(base::TrimSpace(severity));
    e.Severity = severity == "error" || severity == "warning" ? severity : "info";
    e.Meta = NoticeMeta(app.Name, app.Manifest.Label, title, body);
    if (!scope.JobID().empty()) e.Meta["job"] = scope.JobID();
    if (meta_in != in.end() && meta_in->is_object()) {
      size_t taken = 0;
      for (const auto& [k, v] : meta_in->items()) {
        if (e.Meta->contains(k)) continue;
        if (taken++ == kAppMetaEntries) break;
        if (v.is_string()) e.Meta[k] = CutBytes(v.get<std::string>(), kMetaValueBytes);
        else if (v.is_number() || v.is_boolean()) e.Meta[k] = v;
        // any other value is dropped, yet counts toward the eight
      }
    }
    e.Body = outSaid(body, "en", kBodyBytes);
    e.Event = "plugin.notice";
    e.TS = base::Now();
    if (scope.Actor() && scope.Actor()->ID > 0) e.Actor = notify::ActorRef{scope.Actor()->ID, scope.Actor()->Email};
    auto id = sink->Send(ctx, e);
    if (!id) return base::Fail(HostErr(kUnavailable, "notify: " + id.error().message()));
    return appclock::Value{nlohmann::json{{"id", *id}}};
  };
}

JSONHandler MailSend(const Registry* reg) {
  return [reg](const base::Context& ctx, Scope& scope, std::string_view input) -> base::Result<appclock::Value> {
    auto in = TRY(DecodeInput(input));
    std::string to = TRY(TextField(in, "to"));
    std::string subject = TRY(TextField(in, "subject"));
    std::string body = TRY(TextField(in, "body"));
    std::string lang = TRY(TextField(in, "lang"));
    const std::shared_ptr<AppMailer>& sink = reg->Mailer();
    if (!sink) return base::Fail(HostErr(kUnavailable, "mail is not configured on this instance"));
    auto addr = ParseMailbox(to);
    if (!addr) return base::Fail(outInvalid("to: not an email address"));
    std::replace(subject.begin(), subject.end(), '\r', ' ');
    std::replace(subject.begin(), subject.end(), '\n', ' ');
    subject = CutBytes(outTrimmed(subject), kTitleBytes);
    if (subject.empty()) return base::Fail(outInvalid("subject is required"));
    if (body.size() > kMaxMailBody) return base::Fail(HostErr(kTooLarge, "body over 64 KiB"));
    auto app = reg->ByName(scope.App().Name);
    if (!app) return base::Fail(HostErr(kUnavailable, "the app was removed"));
    if (!(*app)->MailRate().Take(kMailsPerHour, scope.Now()))
      return base::Fail(HostErr("busy", "this plugin may send " + std::to_string(kMailsPerHour) + " mails per hour"));
    AppMail m;
    m.To = *addr;
    m.Subject = subject;
    m.Body = body;
    m.Lang = srvtext::Pick({lang, scope.Locale()});
    m.App = outTrimmed(pluginwire::TextGet(scope.App().Manifest.Label, m.Lang));
    if (m.App.empty()) m.App = scope.App().Name;
    if (auto st = sink->SendAppMail(ctx, m); !st) {
      if (base::Is(st.error(), mailer::ErrNotConfigured) || base::Is(st.error(), mailer::ErrNotVerified))
        return base::Fail(HostErr(kUnavailable, "mail is not configured on this instance"));
      return base::Fail(HostErr(kUnavailable, "mail: " + st.error().message()));
    }
    AppLog(scope, "mail sent to " + m.To + ": " + m.Subject);
    return appclock::Value{nlohmann::json{{"ok", true}}};
  };
}

}  // namespace tavmo::runtime
