// What listings and doors tell about end-to-end encrypted entries: the one
// rule that names an entry's encrypted kind, a per-request memo of the
// encrypted roots and vaults a list meets, the functions that stamp
// listing rows with "e2e_root" and "encrypted", and the kind a door (an
// app, co-editing, the assistant) refuses.
//
// A Marks memo belongs to one request and is never shared between threads.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "content/e2e/e2e.h"

namespace tavmo::e2e {

// The encrypted kinds: a file in an encrypted folder, a file in a vault, a
// standalone encrypted file outside any encrypted folder. Folders never
// have a kind; "" is "not encrypted".
inline constexpr std::string_view kKindFolder = "folder";
inline constexpr std::string_view kKindVault = "vault";
inline constexpr std::string_view kKindFile = "file";

std::string EncryptedKind(bool is_file, std::string_view name, bool in_folder, bool in_vault);

// The vault root holding a storage path and whether there is one (the
// access resolver's vault finder).
using VaultRootFunc =
    std::function<std::pair<std::string, bool>(const base::Context& ctx, int64_t storage_id, std::string_view path)>;

class Marks {
 public:
  // Without nodes only the ".tve" name rule marks anything; without vaults
  // nothing is "vault".
  explicit Marks(NodeByPathLookup* nodes, VaultRootFunc vaults = nullptr)
      : nodes_(nodes), vaults_(std::move(vaults)) {}

  // The root of the encrypted folder holding path, judged by the folder
  // that contains it (an encrypted root is not itself inside one unless
  // its parent is).
  std::optional<std::string> Find(const base::Context& ctx, int64_t storage_id, std::string_view path);
  // "<storage>://<root>" for Find, or "".
  std::string Of(const base::Context& ctx, int64_t storage_id, std::string_view storage_name, std::string_view path);
  // Whether the encrypted root is a vault.
  bool InVault(const base::Context& ctx, int64_t storage_id, std::string_view root, bool root_exists);
  // The kind of the entry at path.
  std::string EncryptedOf(const base::Context& ctx, int64_t storage_id, std::string_view path, bool is_file);
  // "e2e_root" and "encrypted" into row (its "type" says file or "dir").
  void StampRow(const base::Context& ctx, int64_t storage_id, std::string_view storage_name, std::string_view path,
                nlohmann::json& row);

  struct Mark {
    bool Marked = false;
    std::string Root;  // "<storage>://<root>", or "" for a lone ".tve" file
  };
  // Whether the entry is encrypted, and the root it lies in or is.
  Mark MarkOf(const base::Context& ctx, int64_t storage_id, std::string_view storage_name, std::string_view path,
              bool is_folder);
  // Records that the folder at root is its encrypted folder's root.
  void RootIs(int64_t storage_id, std::string_view root);

 private:
  NodeByPathLookup* nodes_;
  VaultRootFunc vaults_;
  std::map<std::string, std::optional<std::string>, std::less<>> roots_;
  std::map<std::string, bool, std::less<>> vaultRoots_;
};

// Stamps rows of one storage, each by its "path" member (a leading
// "<storage>://" dropped; a row without one lies at the top).
void AnnotateRows(const base::Context& ctx, Marks* marks, int64_t storage_id, std::string_view storage_name,
                  std::vector<nlohmann::json>& rows);
void AnnotateRows(const base::Context& ctx, Marks* marks, int64_t storage_id, std::string_view storage_name,
                  nlohmann::json& rows);

// "encrypted" on the rows of one folder listing, from what the listing
// says of the folder ("e2e_root", "e2e_vault_root") and each row's
// "basename" and "type"; no lookups.
void StampListing(nlohmann::json& rows, const nlohmann::json& listing);
void StampListing(std::vector<nlohmann::json>& rows, bool in_folder, bool in_vault);

// The kind a door refuses at path: "folder" for every entry inside an
// encrypted folder (folders and vault entries included), "file" for a
// standalone encrypted file, else "".
std::string EncryptedAtDoor(const base::Context& ctx, NodeByPathLookup* nodes, int64_t storage_id,
                            std::string_view path);

}  // namespace tavmo::e2e
