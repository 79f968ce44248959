#include "content/assoc/service.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/strings.h"
#include "catalogue/db/store.h"
#include "catalogue/model/apps.h"
#include "kit/filekind/filekind.h"

namespace tavmo::assoc {

namespace {

std::string fileOf(std::string_view kind) { return "file." + std::string(kind); }

// What a "cannot" refusal says the handler does not do.
std::string_view verbOf(std::string_view capability) {
  if (capability == kOpen) return "open";
  if (capability == kEngine) return "run the engine for";
  return "draw thumbnails of";
}

std::vector<std::string> withoutApp(const std::vector<std::string>& ids, std::string_view app, bool* removed) {
  std::vector<std::string> out;
  for (const std::string& id : ids) {
    if (AppOf(id) == app) {
      *removed = true;
    } else {
      out.push_back(id);
    }
  }
  return out;
}

}  // namespace

Service::Service(std::shared_ptr<db::Store> store, Clock now) : store_(std::move(store)), now_(std::move(now)) {}

void Service::SetSource(std::shared_ptr<const Source> src) {
  auto eng = std::dynamic_pointer_cast<const EngineSource>(src);
  std::unique_lock l(mu_);
  tests_.src = std::move(src);
  tests_.eng = std::move(eng);
}

void Service::SetEngineSource(std::shared_ptr<const EngineSource> src) {
  std::unique_lock l(mu_);
  tests_.eng = std::move(src);
}

void Service::SetBuiltinThumb(FileTest t) {
  std::unique_lock l(mu_);
  tests_.builtinThumb = std::move(t);
}

void Service::SetOnlyOfficeThumb(FileTest t) {
  std::unique_lock l(mu_);
  tests_.ooThumb = std::move(t);
}

void Service::SetOnlyOfficeOpen(FileTest t) {
  std::unique_lock l(mu_);
  tests_.ooOpen = std::move(t);
}

void Service::SetOnlyOfficeEngine(FlagTest t) {
  std::unique_lock l(mu_);
  tests_.ooEngine = std::move(t);
}

Service::tests Service::copyTests() const {
  std::shared_lock l(mu_);
  return tests_;
}

bool Service::BuiltinThumb(std::string_view path, std::string_view mime) const {
  FileTest t = copyTests().builtinThumb;
  return t && t(path, mime);
}

bool Service::OnlyOfficeThumb(std::string_view path, std::string_view mime) const {
  FileTest t = copyTests().ooThumb;
  return t && t(path, mime);
}

bool Service::OnlyOfficeOpen(std::string_view path, std::string_view mime) const {
  if (!filekind::DocumentServerIsChoice(ExtOf(path))) return false;
  FileTest t = copyTests().ooOpen;
  return t && t(path, mime);
}

std::vector<AppHandler> Service::sortedApps(std::string_view capability) const {
  tests t = copyTests();
  std::vector<AppHandler> apps;
  if (capability == kOpen) {
    if (t.src) apps = t.src->OpenHandlers();
  } else if (capability == kEngine) {
    if (t.eng) apps = t.eng->EngineHandlers();
  } else if (t.src) {
    apps = t.src->ThumbnailHandlers();
  }
  std::stable_sort(apps.begin(), apps.end(), [](const AppHandler& a, const AppHandler& b) { return a.App < b.App; });
  return apps;
}

std::vector<Handler> Service::appHandlers(std::string_view capability, std::string_view kind,
                                          std::string_view mime) const {
  std::vector<Handler> out;
  for (AppHandler& h : sortedApps(capability))
    if (h.Matches(kind, mime)) out.push_back(std::move(static_cast<Handler&>(h)));
  return out;
}

std::vector<Handler> Service::defaultsWith(std::string_view capability, std::string_view path, std::string_view mime,
                                           std::vector<Handler> apps) const {
  std::vector<Handler> out;
  if (capability == kEngine) {
    out = std::move(apps);
    FlagTest engine = copyTests().ooEngine;
    if (ExtOf(path) == kOffice && engine && engine()) out.push_back(Plain(kOnlyOffice));
    return out;
  }
  if (capability == kThumbnail) {
    if (OnlyOfficeThumb(path, mime)) out.push_back(Plain(kOnlyOffice));
    if (BuiltinThumb(path, mime)) out.push_back(Plain(kBuiltin));
    for (Handler& h : apps) out.push_back(std::move(h));
    return out;
  }
  if (OnlyOfficeOpen(path, mime)) out.push_back(Plain(kOnlyOffice));
  for (Handler& h : apps) out.push_back(std::move(h));
  out.push_back(Plain(kBuiltin));
  return out;
}

std::vector<Handler> Service::Available(std::string_view capability, std::string_view path,
                                        std::string_view mime) const {
  return defaultsWith(capability, path, mime, appHandlers(capability, ExtOf(path), mime));
}

std::shared_ptr<const RuleMap> Service::load(const base::Context& ctx) const {
  std::lock_guard l(rulesMu_);
  base::Time now = now_();
  if (rules_ && now - loaded_ < kRulesTTL) return rules_;
  if (!store_) {
    rules_ = std::make_shared<const RuleMap>();
    loaded_ = now;
    return rules_;
  }
  auto records = store_->ListFileAssociations(ctx);
  if (!records) {
    // The last good rules, tried again on the next call; none at first.
    if (rules_) return rules_;
    return std::make_shared<const RuleMap>();
  }
  auto built = std::make_shared<RuleMap>();
  for (std::string_view cap : {kOpen, kThumbnail, kEngine}) (*built)[std::string(cap)];
  for (const model::FileAssociation& rec : *records) {
    auto cap = built->find(rec.Capability);
    if (cap == built->end()) continue;
    static const std::vector<std::string> none;
    cap->second[rec.Ext] = Clean(rec.Handlers ? *rec.Handlers : none, rec.Off ? *rec.Off : none);
  }
  rules_ = std::move(built);
  loaded_ = now;
  return rules_;
}

void Service::Forget() {
  std::lock_guard l(rulesMu_);
  rules_.reset();
}

std::optional<assoc::Rule> Service::Rule(const base::Context& ctx, std::string_view capability,
                                         std::string_view kind) const {
  if (kind.empty()) return std::nullopt;
  std::shared_ptr<const RuleMap> rules = load(ctx);
  auto cap = rules->find(capability);
  if (cap == rules->end()) return std::nullopt;
  auto it = cap->second.find(std::string(kind));
  if (it == cap->second.end()) return std::nullopt;
  return it->second;
}

std::map<std::string, assoc::Rule> Service::Rules(const base::Context& ctx, std::string_view capability) const {
  std::shared_ptr<const RuleMap> rules = load(ctx);
  auto cap = rules->find(capability);
  if (cap == rules->end()) return {};
  return cap->second;
}

assoc::Chain Service::Chain(const base::Context& ctx, std::string_view capability, std::string_view path,
                            std::string_view mime) const {
  std::vector<Handler> defaults = Available(capability, path, mime);
  std::optional<assoc::Rule> rule = Rule(ctx, capability, ExtOf(path));
  OnOff applied = Apply(defaults, rule ? &*rule : nullptr);
  return assoc::Chain{std::move(applied.On), std::move(applied.Off), rule.has_value()};
}

assoc::Chain Service::EngineChain(const base::Context& ctx, std::string_view kind) const {
  return Chain(ctx, kEngine, "engine." + std::string(kind), "");
}

bool Service::OpenAllowed(const base::Context& ctx, std::string_view path, std::string_view id) const {
  std::optional<assoc::Rule> rule = Rule(ctx, kOpen, ExtOf(path));
  return !rule || std::find(rule->Off.begin(), rule->Off.end(), id) == rule->Off.end();
}

base::Status Service::Check(std::string_view capability, std::string_view kind, std::span<const std::string> order,
                            std::span<const std::string> off) const {
  if (!KnownCapability(capability))
    return base::Fail(Refused("capability", fmt::format("capability {} must be open or thumbnail", base::Quote(capability)),
                              {{"capability", std::string(capability)}}));
  if (!filekind::ValidKind(kind))
    return base::Fail(Refused("kind",
                              fmt::format("{} is not a kind of file (an extension, lower-case, no dot)", base::Quote(kind)),
                              {{"ext", std::string(kind)}}));
  assoc::Rule cleaned = Clean(order, off);
  std::vector<Handler> available = Available(capability, fileOf(kind), MimeOf(kind));
  for (const auto* list : {&cleaned.Order, &cleaned.Off}) {
    for (const std::string& id : *list) {
      if (!ValidID(capability, id))
        return base::Fail(Refused("not_handler", fmt::format("{} is not a {} handler", base::Quote(id), capability),
                                  {{"id", id}, {"capability", std::string(capability)}}));
      if (std::none_of(available.begin(), available.end(), [&](const Handler& h) { return h.ID == id; }))
        return base::Fail(Refused("cannot",
                                  fmt::format("{} does not {} .{} files here", base::Quote(id), verbOf(capability), kind),
                                  {{"id", id}, {"ext", std::string(kind)}}));
    }
  }
  return base::Ok();
}

base::Result<assoc::Rule> Service::Put(const base::Context& ctx, std::string_view capability, std::string_view kind,
                                       std::span<const std::string> order, std::span<const std::string> off,
                                       std::optional<int64_t> by) {
  TRY(Check(capability, kind, order, off));
  assoc::Rule cleaned = Clean(order, off);
  if (!store_) return base::Fail("file associations: no catalogue to store the rule in");
  model::FileAssociation rec;
  rec.Capability = std::string(capability);
  rec.Ext = std::string(kind);
  rec.Handlers = cleaned.Order;
  rec.Off = cleaned.Off;
  rec.UpdatedBy = by;
  TRY(store_->PutFileAssociation(ctx, rec));
  Forget();
  return cleaned;
}

base::Result<bool> Service::Reset(const base::Context& ctx, std::string_view capability, std::string_view kind) {
  if (!KnownCapability(capability) || !filekind::ValidKind(kind))
    return base::Fail(Refused("unknown", "no such kind or capability", {}));
  if (!store_) return false;
  auto deleted = store_->DeleteFileAssociation(ctx, capability, kind);
  Forget();
  return deleted;
}

base::Status Service::PruneApp(const base::Context& ctx, std::string_view app) {
  if (!store_ || app.empty()) return base::Ok();
  auto records = TRY(store_->ListFileAssociations(ctx));
  for (model::FileAssociation& rec : records) {
    bool removed = false;
    std::vector<std::string> order = withoutApp(rec.Handlers.value_or(std::vector<std::string>{}), app, &removed);
    std::vector<std::string> off = withoutApp(rec.Off.value_or(std::vector<std::string>{}), app, &removed);
    if (!removed) continue;
    if (order.empty() && off.empty()) {
      TRY(store_->DeleteFileAssociation(ctx, rec.Capability, rec.Ext));
      continue;
    }
    rec.Handlers = std::move(order);
    rec.Off = std::move(off);
    TRY(store_->PutFileAssociation(ctx, rec));
  }
  Forget();
  return base::Ok();
}

std::vector<Kind> Service::Kinds(const base::Context& ctx) const {
  std::set<std::string> kinds;
  std::shared_ptr<const RuleMap> rules = load(ctx);
  for (std::string_view cap : {kOpen, kThumbnail}) {
    for (const AppHandler& h : sortedApps(cap))
      for (std::string& k : KindsOf(h)) kinds.insert(std::move(k));
    if (auto it = rules->find(cap); it != rules->end())
      for (const auto& [k, rule] : it->second) kinds.insert(k);
  }
  for (std::string_view k : OnlyOfficeOpenExts())
    if (OnlyOfficeOpen(fileOf(k), MimeOf(k))) kinds.insert(std::string(k));
  std::vector<Kind> out;
  for (const std::string& k : kinds) {
    Kind kind{k, MimeOf(k), {}, {}};
    for (auto [cap, into] : {std::pair{kOpen, &kind.Open}, std::pair{kThumbnail, &kind.Thumbnail}}) {
      assoc::Chain c = Chain(ctx, cap, fileOf(k), kind.Mime);
      *into = KindCap{std::move(c.On), std::move(c.Off), c.Custom, Rule(ctx, cap, k)};
    }
    out.push_back(std::move(kind));
  }
  return out;
}

base::Error Refused(std::string say, std::string message, std::map<std::string, std::string> params) {
  base::Error e(message);
  return e.WithPayload(ErrInvalid{std::move(message), std::move(say), std::move(params)});
}

// --- a service that may be absent ------------------------------------------

assoc::Chain ChainOf(const Service* s, const base::Context& ctx, std::string_view capability, std::string_view path,
                     std::string_view mime) {
  return s ? s->Chain(ctx, capability, path, mime) : assoc::Chain{};
}

assoc::Chain EngineChainOf(const Service* s, const base::Context& ctx, std::string_view kind) {
  return s ? s->EngineChain(ctx, kind) : assoc::Chain{};
}

std::optional<assoc::Rule> RuleOf(const Service* s, const base::Context& ctx, std::string_view capability,
                                  std::string_view kind) {
  return s ? s->Rule(ctx, capability, kind) : std::nullopt;
}

std::map<std::string, assoc::Rule> RulesOf(const Service* s, const base::Context& ctx, std::string_view capability) {
  return s ? s->Rules(ctx, capability) : std::map<std::string, assoc::Rule>{};
}

bool OpenAllowed(const Service* s, const base::Context& ctx, std::string_view path, std::string_view id) {
  return !s || s->OpenAllowed(ctx, path, id);
}

bool BuiltinThumb(const Service* s, std::string_view path, std::string_view mime) {
  return s && s->BuiltinThumb(path, mime);
}

bool OnlyOfficeThumb(const Service* s, std::string_view path, std::string_view mime) {
  return s && s->OnlyOfficeThumb(path, mime);
}

bool OnlyOfficeOpen(const Service* s, std::string_view path, std::string_view mime) {
  return s && s->OnlyOfficeOpen(path, mime);
}

base::Status PruneApp(Service* s, const base::Context& ctx, std::string_view app) {
  return s ? s->PruneApp(ctx, app) : base::Ok();
}

}  // namespace tavmo::assoc
