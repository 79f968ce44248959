#include "content/vaultlock/finder.h"

#include "base/io.h"
#include "base/json_quote.h"
#include "base/strings.h"
#include "content/e2e/e2e.h"
#include "kit/pathkey/pathkey.h"
#include "kit/syspath/syspath.h"

namespace tavmo::vaultlock {

namespace {

// The head of every cache key of one key file: "<storage>:<quoted path>:".
std::string keyHead(int64_t storage_id, std::string_view key_path) {
  std::string k = std::to_string(storage_id);
  k += ':';
  base::AppendQuotedJSON(k, key_path);
  k += ':';
  return k;
}

}  // namespace

Finder::Finder(std::shared_ptr<db::NodesStore> nodes, DriverFunc drivers, Cache cache, base::Logger log)
    : nodes_(std::move(nodes)), drivers_(std::move(drivers)), cache_(std::move(cache)), log_(std::move(log)) {}

std::pair<std::string, bool> Finder::VaultRoot(const base::Context& ctx, int64_t storage_id, std::string_view path) {
  auto v = Vault(ctx, storage_id, path);
  if (!v) return {"", false};
  return {v->Root, true};
}

std::optional<FoundVault> Finder::Vault(const base::Context& ctx, int64_t storage_id, std::string_view path) {
  if (!nodes_) return std::nullopt;
  auto root = e2e::FindRoot(ctx, *nodes_, storage_id, path);
  if (!root) return std::nullopt;
  std::string rootRel(base::Trim(*root, "/"));
  std::string keyPath(base::Trim(rootRel + "/" + std::string(syspath::kE2EKeyFile), "/"));
  auto node = nodes_->GetNodeByPath(ctx, storage_id, pathkey::Hash(storage_id, "/" + keyPath));
  if (!node || node->DeletedAt || node->Type == model::NodeTypeDir) return std::nullopt;

  // The row's size, ETag and modification time make the key: a rewritten
  // key file is a new entry, the old one ages out.
  std::string key = keyHead(storage_id, keyPath);
  key += std::to_string(node->Size);
  key += ':';
  base::AppendQuotedJSON(key, node->Etag);
  key += ':';
  key += std::to_string(node->BackendMtime ? base::UnixNanos(*node->BackendMtime) : 0);

  auto answer = [&](const entry& e) -> std::optional<FoundVault> {
    if (!e.vault) return std::nullopt;
    return FoundVault{rootRel, e.info};
  };
  if (auto hit = cache_.Get(key)) return answer(*hit);

  if (!drivers_) return std::nullopt;
  auto drv = drivers_(storage_id);
  if (!drv || !*drv) return std::nullopt;
  auto opened = (*drv)->Read(ctx, "/" + keyPath);
  if (!opened) {
    log_.Warn("vault: key file unreadable", {{"storage", storage_id}, {"err", opened.error()}});
    return std::nullopt;
  }
  // A key file past the limit is cut there, and then fails to parse.
  base::LimitReader limited(**opened, static_cast<int64_t>(kKeyFileReadLimit));
  auto bytes = base::ReadAll(limited);
  (void)(*opened)->Close();
  if (!bytes) return std::nullopt;

  auto parsed = e2eformat::ParseVaultKeyFile(*bytes);
  entry e;
  e.vault = parsed.Vault && !parsed.Err;
  if (e.vault) e.info = parsed.Info;
  cache_.Put(key, e);
  return answer(e);
}

void Finder::Forget(int64_t storage_id, std::string_view key_file_path) {
  std::string head = keyHead(storage_id, base::Trim(key_file_path, "/"));
  cache_.DeleteFunc([&](const std::string& k, const entry&) { return k.starts_with(head); });
}

std::shared_ptr<Finder> NewFinder(std::shared_ptr<db::NodesStore> nodes, Finder::DriverFunc drivers) {
  return std::make_shared<Finder>(std::move(nodes), std::move(drivers),
                                  Finder::Cache::New(kFinderEntries, kFinderTTL));
}

}  // namespace tavmo::vaultlock
