#include "content/e2e/marks.h"

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "catalogue/model/files.h"
#include "kit/pathkey/pathkey.h"

namespace tavmo::e2e {

namespace {

std::string trimmed(std::string_view path) { return std::string(base::Trim(path, "/")); }

std::string memoKey(int64_t storage_id, std::string_view rel) {
  std::string k = std::to_string(storage_id);
  k += '|';
  k.append(rel);
  return k;
}

std::string_view baseName(std::string_view rel) {
  auto slash = rel.rfind('/');
  return slash == std::string_view::npos ? rel : rel.substr(slash + 1);
}

std::string_view folderOf(std::string_view rel) {
  auto slash = rel.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash);
}

bool nonEmptyText(const nlohmann::json& j, const char* key) {
  if (!j.is_object()) return false;
  auto it = j.find(key);
  return it != j.end() && it->is_string() && !it->get_ref<const std::string&>().empty();
}

std::string textOf(const nlohmann::json& j, const char* key) {
  if (!j.is_object()) return {};
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

void stampOne(nlohmann::json& row, bool in_folder, bool in_vault) {
  if (!row.is_object()) return;
  std::string kind = EncryptedKind(textOf(row, "type") == "file", textOf(row, "basename"), in_folder, in_vault);
  if (!kind.empty()) row["encrypted"] = std::move(kind);
}

void annotateOne(const base::Context& ctx, Marks* marks, int64_t storage_id, std::string_view storage_name,
                 nlohmann::json& row) {
  if (!row.is_object()) return;
  std::string path = textOf(row, "path");
  std::string_view rel = path;
  std::string prefix = std::string(storage_name) + "://";
  if (!storage_name.empty() && rel.starts_with(prefix)) rel.remove_prefix(prefix.size());
  marks->StampRow(ctx, storage_id, storage_name, rel, row);
}

}  // namespace

std::string EncryptedKind(bool is_file, std::string_view name, bool in_folder, bool in_vault) {
  if (!is_file) return {};
  if (in_folder) return std::string(in_vault ? kKindVault : kKindFolder);
  if (LooksEncryptedFile(name)) return std::string(kKindFile);
  return {};
}

std::optional<std::string> Marks::Find(const base::Context& ctx, int64_t storage_id, std::string_view path) {
  if (nodes_ == nullptr) return std::nullopt;
  std::string rel = trimmed(path);
  std::string folder(folderOf(rel));
  std::string key = memoKey(storage_id, folder);
  if (auto it = roots_.find(key); it != roots_.end()) return it->second;
  std::optional<std::string> root = FindRoot(ctx, *nodes_, storage_id, folder);
  roots_.emplace(std::move(key), root);
  return root;
}

std::string Marks::Of(const base::Context& ctx, int64_t storage_id, std::string_view storage_name,
                      std::string_view path) {
  if (storage_name.empty()) return {};
  auto root = Find(ctx, storage_id, path);
  if (!root) return {};
  return std::string(storage_name) + "://" + trimmed(*root);
}

bool Marks::InVault(const base::Context& ctx, int64_t storage_id, std::string_view root, bool root_exists) {
  if (!root_exists || !vaults_) return false;
  std::string rel = trimmed(root);
  std::string key = memoKey(storage_id, rel);
  if (auto it = vaultRoots_.find(key); it != vaultRoots_.end()) return it->second;
  bool vault = vaults_(ctx, storage_id, rel).second;
  vaultRoots_.emplace(std::move(key), vault);
  return vault;
}

std::string Marks::EncryptedOf(const base::Context& ctx, int64_t storage_id, std::string_view path, bool is_file) {
  if (!is_file) return {};
  std::string rel = trimmed(path);
  auto root = Find(ctx, storage_id, rel);
  return EncryptedKind(true, baseName(rel), root.has_value(),
                       root && InVault(ctx, storage_id, *root, true));
}

void Marks::StampRow(const base::Context& ctx, int64_t storage_id, std::string_view storage_name,
                     std::string_view path, nlohmann::json& row) {
  if (!row.is_object()) return;
  if (std::string of = Of(ctx, storage_id, storage_name, path); !of.empty()) row["e2e_root"] = std::move(of);
  if (std::string kind = EncryptedOf(ctx, storage_id, path, textOf(row, "type") == "file"); !kind.empty())
    row["encrypted"] = std::move(kind);
}

Marks::Mark Marks::MarkOf(const base::Context& ctx, int64_t storage_id, std::string_view storage_name,
                          std::string_view path, bool is_folder) {
  std::string rel = trimmed(path);
  if (is_folder && !rel.empty() && nodes_ != nullptr && MarkerAt(ctx, *nodes_, storage_id, rel))
    return Mark{true, std::string(storage_name) + "://" + rel};
  if (std::string of = Of(ctx, storage_id, storage_name, rel); !of.empty()) return Mark{true, std::move(of)};
  if (!is_folder && LooksEncryptedFile(baseName(rel))) return Mark{true, ""};
  return Mark{};
}

void Marks::RootIs(int64_t storage_id, std::string_view root) {
  std::string rel = trimmed(root);
  roots_.insert_or_assign(memoKey(storage_id, rel), std::optional<std::string>(rel));
}

void AnnotateRows(const base::Context& ctx, Marks* marks, int64_t storage_id, std::string_view storage_name,
                  std::vector<nlohmann::json>& rows) {
  if (marks == nullptr) return;
  for (auto& row : rows) annotateOne(ctx, marks, storage_id, storage_name, row);
}

void AnnotateRows(const base::Context& ctx, Marks* marks, int64_t storage_id, std::string_view storage_name,
                  nlohmann::json& rows) {
  if (marks == nullptr || !rows.is_array()) return;
  for (auto& row : rows) annotateOne(ctx, marks, storage_id, storage_name, row);
}

void StampListing(nlohmann::json& rows, const nlohmann::json& listing) {
  if (!rows.is_array()) return;
  const bool inVault = nonEmptyText(listing, "e2e_vault_root");
  const bool inFolder = inVault || nonEmptyText(listing, "e2e_root");
  for (auto& row : rows) stampOne(row, inFolder, inVault);
}

void StampListing(std::vector<nlohmann::json>& rows, bool in_folder, bool in_vault) {
  for (auto& row : rows) stampOne(row, in_folder || in_vault, in_vault);
}

std::string EncryptedAtDoor(const base::Context& ctx, NodeByPathLookup* nodes, int64_t storage_id,
                            std::string_view path) {
  Marks marks(nodes);
  std::string rel = trimmed(path);
  const bool inFolder = marks.Find(ctx, storage_id, rel).has_value();
  std::string_view name = baseName(rel);
  if (nodes != nullptr && LooksEncryptedFile(name)) {
    // A folder named like an encrypted file is none.
    auto n = nodes->GetNodeByPath(ctx, storage_id, pathkey::Hash(storage_id, "/" + rel));
    if (n && n->Type == model::NodeTypeDir) name = {};
  }
  return EncryptedKind(true, name, inFolder, false);
}

}  // namespace tavmo::e2e
