#include "content/search/settings.h"

#include <cstdlib>
#include <string>

#include "base/log.h"
#include "base/strings.h"

namespace tavmo::search {

namespace {

bool envSet(const std::string& name) {
  const char* v = name.empty() ? nullptr : std::getenv(name.c_str());
  return v != nullptr && *v != '\0';
}

std::optional<int64_t> decimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  size_t i = (s[0] == '-' || s[0] == '+') ? 1 : 0;
  if (i == s.size()) return std::nullopt;
  int64_t v = 0;
  for (; i < s.size(); i++) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    if (v > (INT64_MAX - 9) / 10) return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  return s[0] == '-' ? -v : v;
}

int64_t wholeMiB(int64_t bytes) { return (bytes + (1 << 20) - 1) >> 20; }

}  // namespace

std::optional<int64_t> bytesToMB(std::string_view text) {
  std::string t(base::TrimSpace(text));
  auto v = decimal(t);
  if (!v || *v <= 0) return std::nullopt;
  return wholeMiB(*v);
}

std::optional<int64_t> parsePercent(std::string_view text) {
  std::string t(base::TrimSpace(text));
  if (t.ends_with('%')) t.pop_back();
  return decimal(std::string(base::TrimSpace(t)));
}

void SeedSettings(const base::Context& ctx, dbsetting::Store* store, const config::SearchConfig& cfg,
                  const SettingSpecs& specs) {
  dbsetting::SeedAll(ctx, store,
                     {specs.Content, specs.ContentMaxMB, specs.MemoryPercent, specs.AutoRebuild, specs.ExtractMemoryMB});
  auto warn = [](const std::string& key, const base::Status& st) {
    if (!st) {
      base::DefaultLogger().Warn("search: seeding a setting from config.yaml failed", {{"key", key}, {"err", st.error()}});
    }
  };
  if (!envSet(specs.Content->EnvVar) && cfg.Content != specs.Content->Default) {
    warn(specs.Content->Key, specs.Content->SeedValue(ctx, store, cfg.Content, "config.yaml search.content"));
  }
  if (!envSet(specs.ContentMaxMB->EnvVar) && cfg.ContentMaxBytes > 0 &&
      wholeMiB(cfg.ContentMaxBytes) != specs.ContentMaxMB->Default) {
    auto [mb, moved] = specs.ContentMaxMB->Clamp(wholeMiB(cfg.ContentMaxBytes));
    warn(specs.ContentMaxMB->Key,
         specs.ContentMaxMB->SeedValue(ctx, store, mb, "config.yaml search.content_max_bytes"));
  }
  if (!envSet(specs.MemoryPercent->EnvVar) && cfg.MemoryPercent != 0 &&
      cfg.MemoryPercent != specs.MemoryPercent->Default) {
    auto [pct, moved] = specs.MemoryPercent->Clamp(cfg.MemoryPercent);
    warn(specs.MemoryPercent->Key,
         specs.MemoryPercent->SeedValue(ctx, store, pct, "config.yaml search.memory_percent"));
  }
  if (!envSet(specs.AutoRebuild->EnvVar) && cfg.AutoRebuild != specs.AutoRebuild->Default) {
    warn(specs.AutoRebuild->Key,
         specs.AutoRebuild->SeedValue(ctx, store, cfg.AutoRebuild, "config.yaml search.auto_rebuild"));
  }
}

}  // namespace tavmo::search
