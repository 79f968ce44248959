#include "content/templates/renderer.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "base/time.h"
#include "catalogue/db/store.h"
#include "catalogue/model/accounts.h"
#include "content/templates/catalogue.h"
#include "content/templates/defaults.h"
#include "content/templates/host.h"
#include "content/templates/sandbox.h"
#include "kit/rtl/rtl.h"
#include "lib/crypto/hash.h"
#include "lib/htmlsafe/htmlsafe.h"

namespace tavmo::templates {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::string_view kProductName = "tavmo";
constexpr std::string_view kProductURL = "https://tavmo.org";
constexpr std::string_view kDefaultAccent = "#2f6ceb";
constexpr std::string_view kDefaultAccentHover = "#2559c9";
constexpr std::string_view kDefaultOnAccent = "#ffffff";
// A rounded square with a white folder outline and a check mark.
constexpr std::string_view kProductMark =
    "<svg viewBox=\"0 0 32 32\" width=\"32\" height=\"32\" aria-hidden=\"true\" focusable=\"false\">"
    "<rect width=\"32\" height=\"32\" rx=\"7\" fill=\"#2f6ceb\"/>"
    "<path d=\"M7 11.5h6l2 2h10v9.5H7z\" fill=\"none\" stroke=\"#fff\" stroke-width=\"2\" stroke-linejoin=\"round\"/>"
    "<path d=\"M12.5 18l2.5 2.5 4.5-4.5\" fill=\"none\" stroke=\"#fff\" stroke-width=\"2\" stroke-linecap=\"round\" "
    "stroke-linejoin=\"round\"/></svg>";

constexpr auto kScopeLife = std::chrono::seconds(30);
constexpr auto kPageLife = std::chrono::seconds(60);
constexpr milliseconds kMailLimit{3000};
constexpr milliseconds kPageLimit{1000};
constexpr size_t kSubjectChars = 250;
constexpr size_t kNoteBytes = 500;

bool isKind(const Def& d, std::initializer_list<std::string_view> kinds) {
  for (auto k : kinds)
    if (d.kind == k) return true;
  return false;
}

// The first line of an error text, at most n bytes, cut at a character edge.
std::string firstLine(std::string_view s, size_t n) {
  if (auto nl = s.find('\n'); nl != std::string_view::npos) s = s.substr(0, nl);
  if (s.size() <= n) return std::string(s);
  size_t cut = n;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return std::string(s.substr(0, cut));
}

// Runs of white space as one blank, ends trimmed, at most n characters.
std::string oneLine(std::string_view s, size_t n) {
  std::string out;
  bool space = false;
  for (char c : s) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      space = true;
      continue;
    }
    if (space && !out.empty()) out += ' ';
    space = false;
    out += c;
  }
  size_t chars = 0;
  for (size_t i = 0; i < out.size(); ++i) {
    if ((static_cast<unsigned char>(out[i]) & 0xC0) == 0x80) continue;
    if (chars++ == n) {
      out.resize(i);
      break;
    }
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

std::string rightTrimmed(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\r' || s.back() == '\t')) s.pop_back();
  return s;
}

// A deep copy in which safe texts become plain ones; their dotted paths
// are collected. Lists are copied as they are.
tmpl::Value flatten(const tmpl::Value& v, const std::string& path, std::vector<std::string>* safe) {
  if (v.IsSafe()) {
    safe->push_back(path);
    return v.WithSafe(false);
  }
  if (v.kind() != tmpl::Value::Kind::Object) return v;
  tmpl::Object o;
  for (const auto& [k, child] : v.AsObject()) o[k] = flatten(child, path.empty() ? k : path + "." + k, safe);
  return tmpl::Value(std::move(o));
}

// A deep copy, lists included, so that marking paths safe changes nothing
// the caller holds.
tmpl::Value deepCopy(const tmpl::Value& v) {
  switch (v.kind()) {
    case tmpl::Value::Kind::Object: {
      tmpl::Object o;
      for (const auto& [k, child] : v.AsObject()) o[k] = deepCopy(child);
      return tmpl::Value(std::move(o));
    }
    case tmpl::Value::Kind::Array: {
      tmpl::Array a;
      a.reserve(v.AsArray().size());
      for (const auto& child : v.AsArray()) a.push_back(deepCopy(child));
      return tmpl::Value(std::move(a));
    }
    default: return v;
  }
}

std::string revisionOf(const Renderer::Piece& p) {
  return p.overridden() ? fmt::format("{}:{}", p.row_tenant, p.row_revision) : std::string("0");
}

// The map under name in data, made (or replacing a value of another kind).
tmpl::Object& mapAt(tmpl::Object& data, const std::string& name) {
  auto it = data.find(name);
  if (it == data.end() || it->second.kind() != tmpl::Value::Kind::Object) {
    data[name] = tmpl::Value(tmpl::Object{});
    it = data.find(name);
  } else {
    it->second = tmpl::Value(it->second.AsObject());  // our own copy
  }
  return it->second.MutableObject();
}

// The sanitised HTML; what was taken out joins *removed (each kind once).
std::string sanitized(std::string_view html, std::vector<std::string>* removed) {
  auto s = htmlsafe::SanitizeReport(html);
  if (removed != nullptr) {
    for (auto& kind : s.report) {
      if (std::find(removed->begin(), removed->end(), kind) == removed->end()) removed->push_back(std::move(kind));
    }
  }
  return std::move(s.html);
}

}  // namespace

Renderer::Renderer(std::shared_ptr<db::Store> store, bool multi_tenant, std::shared_ptr<Sandbox> sandbox,
                   base::Logger log)
    : store_(std::move(store)), multi_tenant_(multi_tenant), sandbox_(sandbox ? std::move(sandbox) : BuiltinSandbox()), log_(std::move(log)) {}

Renderer::Renderer() : sandbox_(BuiltinSandbox()) {}

void Renderer::SetBrand(BrandHook brand, TenantForHostHook tenant_for_host) {
  std::lock_guard lock(hooks_mu_);
  brand_ = std::move(brand);
  tenant_for_host_ = std::move(tenant_for_host);
}

void Renderer::Forget() {
  {
    std::lock_guard lock(cache_mu_);
    cache_.clear();
    cache_bytes_ = 0;
  }
  gen_.fetch_add(1);
}

size_t Renderer::CachedPages() const {
  std::lock_guard lock(cache_mu_);
  return cache_.size();
}

size_t Renderer::CachedBytes() const {
  std::lock_guard lock(cache_mu_);
  return cache_bytes_;
}

int64_t Renderer::Scope(const base::Context& ctx, const Target& target) {
  int64_t id = target.TenantID;
  if (target.ByHost) {
    TenantForHostHook hook;
    {
      std::lock_guard lock(hooks_mu_);
      hook = tenant_for_host_;
    }
    if (hook) id = hook(ctx, target.Host);
  }
  if (!multi_tenant_ || id <= 0 || !store_) return 0;
  auto now = Clock::now();
  {
    std::lock_guard lock(mu_);
    auto it = scopes_.find(id);
    if (it != scopes_.end() && it->second.exp > now) return it->second.scope;
  }
  int64_t scope = 0;
  if (auto p = store_->GetProvider(ctx, id); p && !p->IsSupertenant) scope = p->ID;
  std::lock_guard lock(mu_);
  scopes_[id] = ScopeEntry{scope, now + kScopeLife};
  return scope;
}

std::optional<model::Template> Renderer::override(const base::Context& ctx, std::string_view key, int64_t scope) {
  if (!store_) return std::nullopt;
  if (scope > 0) {
    if (auto r = store_->GetTemplate(ctx, scope, key); r && *r) return **r;
  }
  if (auto r = store_->GetTemplate(ctx, 0, key); r && *r) return **r;
  return std::nullopt;
}

namespace {

Renderer::Piece storedPiece(std::string key, std::string src, const model::Template& row) {
  Renderer::Piece p;
  p.key = std::move(key);
  p.src = std::move(src);
  p.row_id = row.ID;
  p.row_tenant = row.TenantID;
  p.row_revision = row.Revision;
  p.row_key = row.Key;
  return p;
}

}  // namespace

Renderer::Parts Renderer::assemble(const base::Context& ctx, std::string_view key, int64_t scope, bool overrides) {
  const Def* d = Find(key);
  const std::string k(key);
  Parts p;
  p.body.key = k;
  p.body.src = Default(key);
  p.subject.key = k + ".subject";
  p.subject.src = Default(key, "subject");
  if (overrides) {
    if (auto row = override(ctx, key, scope)) {
      p.body = storedPiece(k, row->Body, *row);
      if (!base::TrimSpace(row->Subject).empty()) p.subject = storedPiece(k + ".subject", row->Subject, *row);
      if (!base::TrimSpace(row->TextBody).empty()) p.text = storedPiece(k + ".text", row->TextBody, *row);
    }
  }
  if (d != nullptr && !d->layout.empty()) {
    Piece layout;
    layout.key = d->layout;
    layout.src = Default(d->layout);
    if (overrides) {
      if (auto row = override(ctx, d->layout, scope)) layout = storedPiece(d->layout, row->Body, *row);
    }
    p.layout = std::move(layout);
  }
  return p;
}

tmpl::Object Renderer::globals(const base::Context& ctx, const Target& target, std::string_view key,
                               const tmpl::Object& data) {
  const Def* d = Find(key);
  BrandHook hook;
  {
    std::lock_guard lock(hooks_mu_);
    hook = brand_;
  }
  Brand b = hook ? hook(ctx, target) : Brand{};
  if (b.Accent.empty()) {
    b.Accent = kDefaultAccent;
    b.AccentHover = kDefaultAccentHover;
    b.OnAccent = kDefaultOnAccent;
  }
  if (target.SelfContained || (d != nullptr && d->self_contained)) b.LogoURL.clear();
  bool mailish = (d != nullptr && d->kind == "mail") || key.starts_with("mail.");

  tmpl::Object g = data;
  g["lang"] = tmpl::Value(target.Lang);
  g["dir"] = tmpl::Value(rtl::IsRTL(target.Lang) ? "rtl" : "ltr");
  g["blank"] = tmpl::Value("");
  g["empty"] = tmpl::Value("");
  g["brand"] = tmpl::Value(tmpl::Object{{"name", tmpl::Value(b.Name)},
                                        {"logo_url", tmpl::Value(b.LogoURL)},
                                        {"footer_text", tmpl::Value(b.FooterText)},
                                        {"hide_powered_by", tmpl::Value(b.HidePoweredBy)}});
  tmpl::Object theme{{"accent", tmpl::Value(b.Accent)},
                     {"accent_hover", tmpl::Value(b.AccentHover)},
                     {"on_accent", tmpl::Value(b.OnAccent)}};
  if (!mailish) theme["css"] = tmpl::Safe(b.ThemeCSS);
  g["theme"] = tmpl::Value(std::move(theme));
  g["product"] = tmpl::Value(tmpl::Object{
      {"name", tmpl::Value(kProductName)},
      {"url", tmpl::Value(kProductURL)},
      {"link", tmpl::Safe(fmt::format("<a href=\"{}\" target=\"_blank\" rel=\"noopener\" data-text=\"label\">{}</a>",
                                      kProductURL, kProductName))},
      {"mark", tmpl::Safe(std::string(kProductMark))}});
  tmpl::Object& site = mapAt(g, "site");
  if (!site.contains("name")) site["name"] = tmpl::Value(b.Name);
  if (!site.contains("url")) site["url"] = tmpl::Value(b.SiteURL);
  if (d != nullptr && isKind(*d, {"page", "shell"})) {
    tmpl::Object& page = mapAt(g, "page");
    if (!page.contains("title")) page["title"] = tmpl::Value("");
  }
  return g;
}

base::Result<std::string> Renderer::run(const base::Context& ctx, bool sandboxed, bool text, bool strict,
                                        const std::string& lang, const Piece& body, const Piece* layout,
                                        const tmpl::Object& data, milliseconds limit) {
  std::vector<std::string> safe;
  tmpl::Value flat = flatten(tmpl::Value(data), "", &safe);
  CatalogueHost host(lang);
  if (sandboxed) {
    SandboxRequest req;
    req.Text = text;
    req.Strict = strict;
    req.Name = body.key;
    req.Src = body.src;
    if (layout != nullptr) {
      req.LayoutName = layout->key;
      req.Layout = layout->src;
    }
    req.Data = std::move(flat);
    req.Safe = std::move(safe);
    req.Host = &host;
    return sandbox_->Render(ctx, req, limit);
  }
  tmpl::Value fresh = deepCopy(flat);
  tmpl::MarkSafe(fresh, safe);
  tmpl::Options o;
  o.mode = text ? tmpl::Mode::Text : tmpl::Mode::HTML;
  o.host = &host;
  o.strict = strict;
  std::string out;
  try {
    if (auto err = tmpl::RenderTo(&out, o, body.key, body.src, fresh)) return base::Fail(err->message);
    if (layout == nullptr) return out;
    fresh.MutableObject()["content"] = tmpl::Safe(std::move(out));
    std::string framed;
    if (auto err = tmpl::RenderTo(&framed, o, layout->key, layout->src, fresh)) return base::Fail(err->message);
    return framed;
  } catch (const std::exception& e) {
    return base::Fail(base::Errorf("{}: the template engine failed: {}", body.key, e.what()));
  }
}

base::Result<Mail> Renderer::mail(const base::Context& ctx, const Target& target, const Parts& p,
                                  const tmpl::Object& data, std::string_view key, bool strict,
                                  std::vector<std::string>* removed) {
  bool sandboxed = p.overridden();
  tmpl::Object g = globals(ctx, target, key, data);
  templates::Mail m;
  m.Subject = oneLine(TRY(run(ctx, sandboxed, true, strict, target.Lang, p.subject, nullptr, g, kMailLimit)),
                      kSubjectChars);
  mapAt(g, "mail")["subject"] = tmpl::Value(m.Subject);
  std::string html = TRY(run(ctx, sandboxed, false, strict, target.Lang, p.body,
                             p.layout ? &*p.layout : nullptr, g, kMailLimit));
  html = sanitized(html, removed);
  std::string err;
  if (auto inlined = htmlsafe::InlineCSS(html, &err)) html = std::move(*inlined);
  m.HTML = std::move(html);
  if (!p.text.src.empty()) {
    m.Text = std::string(base::TrimSpace(TRY(run(ctx, sandboxed, true, strict, target.Lang, p.text, nullptr, g,
                                                  kMailLimit)))) + "\n";
  } else {
    m.Text = rightTrimmed(htmlsafe::Text(m.HTML)) + "\n";
  }
  return m;
}

base::Result<std::string> Renderer::page(const base::Context& ctx, const Target& target, const Parts& p,
                                         const tmpl::Object& data, std::string_view key, bool strict,
                                         std::vector<std::string>* removed) {
  bool sandboxed = p.overridden();
  tmpl::Object g = globals(ctx, target, key, data);
  std::string cacheKey;
  if (sandboxed && !strict) {
    std::vector<std::string> safe;
    tmpl::Value flat = flatten(tmpl::Value(g), "", &safe);
    cacheKey = crypto::Sha256Hex(fmt::format("{}|{}|{}|{}|[{}]|", key, target.Lang, revisionOf(p.body),
                                             p.layout ? revisionOf(*p.layout) : std::string("-"),
                                             base::Join(safe, " ")) +
                                 flat.ToJSON().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    if (auto hit = cached(cacheKey)) return *hit;
  }
  std::string out = TRY(run(ctx, sandboxed, false, strict, target.Lang, p.body, p.layout ? &*p.layout : nullptr, g,
                            kPageLimit));
  out = sanitized(out, removed);
  if (!cacheKey.empty()) keep(cacheKey, out);
  return out;
}

void Renderer::noteFailure(const Parts& p, const base::Error& err) {
  std::vector<const Piece*> all;
  for (const Piece* x : {&p.body, &p.subject, &p.text}) {
    if (x->overridden()) all.push_back(x);
  }
  if (p.layout && p.layout->overridden()) all.push_back(&*p.layout);
  std::string text = err.message();
  std::vector<const Piece*> kept;
  for (const Piece* x : all) {
    if (text.find(x->row_key) != std::string::npos) kept.push_back(x);
  }
  if (kept.empty()) kept = all;
  std::string line = firstLine(text, kNoteBytes);
  std::vector<int64_t> seen;
  for (const Piece* x : kept) {
    if (std::find(seen.begin(), seen.end(), *x->row_id) != seen.end()) continue;
    seen.push_back(*x->row_id);
    {
      // A broken revision is recorded once; the next revision is noted afresh.
      std::lock_guard lock(mu_);
      auto it = noted_.find(*x->row_id);
      if (it != noted_.end() && it->second == x->row_revision) continue;
      noted_[*x->row_id] = x->row_revision;
    }
    log_.Warn("templates: an edited template failed, tavmo's own was used instead",
              {{"template", x->row_key}, {"tenant_id", x->row_tenant}, {"err", line}});
    if (store_) {
      (void)store_->NoteTemplateFailure(base::WithoutCancel(base::Background()), x->row_tenant, x->row_key,
                                        x->row_revision, line, base::Now());
    }
  }
}

base::Result<Mail> Renderer::Mail(const base::Context& ctx, const Target& target, std::string_view key,
                                  const tmpl::Object& data) {
  const Def* d = Find(key);
  if (d == nullptr || d->kind != "mail") return base::Fail(kErrNoTemplate);
  int64_t scope = Scope(ctx, target);
  Parts p = assemble(ctx, key, scope, true);
  auto m = mail(ctx, target, p, data, key, false);
  if (m || !p.overridden()) return m;
  noteFailure(p, m.error());
  return mail(ctx, target, assemble(ctx, key, scope, false), data, key, false);
}

base::Result<std::string> Renderer::Page(const base::Context& ctx, const Target& target, std::string_view key,
                                         const tmpl::Object& data) {
  const Def* d = Find(key);
  if (d == nullptr || !isKind(*d, {"page", "shell"})) return base::Fail(kErrNoTemplate);
  int64_t scope = Scope(ctx, target);
  Parts p = assemble(ctx, key, scope, true);
  auto out = page(ctx, target, p, data, key, false);
  if (out || !p.overridden()) return out;
  noteFailure(p, out.error());
  return page(ctx, target, assemble(ctx, key, scope, false), data, key, false);
}

std::string Renderer::Slot(const base::Context& ctx, const Target& target, std::string_view key,
                           const tmpl::Object& data) {
  const Def* d = Find(key);
  if (d == nullptr || d->kind != "slot") return {};
  Parts p = assemble(ctx, key, Scope(ctx, target), true);
  if (base::TrimSpace(p.body.src).empty()) return {};
  auto out = page(ctx, target, p, data, key, false);
  if (out) return std::string(base::TrimSpace(*out));
  if (p.overridden()) noteFailure(p, out.error());
  return {};
}

std::optional<std::string> Renderer::cached(const std::string& key) {
  std::lock_guard lock(cache_mu_);
  auto it = cache_.find(key);
  if (it == cache_.end() || it->second.exp <= Clock::now()) return std::nullopt;
  return it->second.out;
}

void Renderer::keep(const std::string& key, const std::string& out) {
  if (out.size() > kCacheBytes) return;
  std::lock_guard lock(cache_mu_);
  auto now = Clock::now();
  if (auto old = cache_.find(key); old != cache_.end()) {
    cache_bytes_ -= old->second.out.size();
    cache_.erase(old);
  }
  if (cache_.size() >= kCacheEntries || cache_bytes_ + out.size() > kCacheBytes) {
    for (auto it = cache_.begin(); it != cache_.end();) {
      if (it->second.exp <= now) {
        cache_bytes_ -= it->second.out.size();
        it = cache_.erase(it);
      } else {
        ++it;
      }
    }
  }
  if (cache_.size() >= kCacheEntries) {
    cache_bytes_ -= cache_.begin()->second.out.size();
    cache_.erase(cache_.begin());
  }
  // The byte cap holds whatever it takes: the soonest to expire go first.
  while (!cache_.empty() && cache_bytes_ + out.size() > kCacheBytes) {
    auto oldest = cache_.begin();
    for (auto it = cache_.begin(); it != cache_.end(); ++it)
      if (it->second.exp < oldest->second.exp) oldest = it;
    cache_bytes_ -= oldest->second.out.size();
    cache_.erase(oldest);
  }
  cache_[key] = CacheEntry{out, now + kPageLife};
  cache_bytes_ += out.size();
}

base::Status Send(const base::Context& ctx, Renderer* renderer, MessageSender* sender, std::string_view to,
                  const Target& target, std::string_view key, const tmpl::Object& data) {
  if (sender == nullptr) return base::Fail(mailer::ErrNotConfigured);
  Renderer zero;
  if (renderer == nullptr) renderer = &zero;
  auto m = renderer->Mail(ctx, target, key, data);
  if (!m) return base::Fail(m.error());
  return sender->SendMessage(mailer::WithLanguage(ctx, target.Lang), to,
                             mailer::Message{m->Subject, m->Text, m->HTML});
}

tmpl::Object DataFromJSON(const nlohmann::json& j) {
  std::function<tmpl::Value(const nlohmann::json&)> conv = [&](const nlohmann::json& v) -> tmpl::Value {
    if (v.is_object()) {
      if (v.size() == 1 && v.contains("raw") && v["raw"].is_string()) return tmpl::Safe(v["raw"].get<std::string>());
      tmpl::Object o;
      for (const auto& [k, child] : v.items()) o[k] = conv(child);
      return tmpl::Value(std::move(o));
    }
    if (v.is_array()) {
      tmpl::Array a;
      for (const auto& child : v) a.push_back(conv(child));
      return tmpl::Value(std::move(a));
    }
    return tmpl::Value::FromJSON(v);
  };
  if (!j.is_object()) return {};
  return conv(j).AsObject();
}

}  // namespace tavmo::templates
