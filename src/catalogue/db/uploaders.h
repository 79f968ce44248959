// Uploaders (personal upload destinations reached with a key of their own)
// and the deletion links of files uploaded through them (tables uploaders
// and upload_deletions).
//
// UploaderSQL is dialect-neutral: each catalogue store embeds one with the
// shared handle and, for PostgreSQL, the placeholder hook. Keys and tokens
// arrive hashed; the component never sees them in the clear. Times are
// whole Unix seconds from the server's clock. It holds no state besides
// its fields and is safe for concurrent use; statements run on Conn, so
// they join a transaction carried in the context.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "catalogue/db/nodes_under.h"
#include "lib/sql/sql.h"
#include "catalogue/model/sharing.h"

namespace tavmo::db {

// "private" stays "private"; anything else is "public".
std::string NormalizeUploaderVisibility(std::string_view v);

class UploaderSQL {
 public:
  sql::DB Pool;
  PlaceholderHook Placeholders;  // absent: "?" marks kept

  // Inserts the uploader (user, storage and key hash required) and returns
  // the stored row, read back by its key hash.
  base::Result<model::Uploader> CreateUploader(const base::Context& ctx, const model::Uploader& u) const;
  // The no-rows error when nothing matches.
  base::Result<model::Uploader> GetUploader(const base::Context& ctx, int64_t id) const;
  // A blank hash is the no-rows error without a query.
  base::Result<model::Uploader> GetUploaderByKey(const base::Context& ctx, std::string_view key_hash) const;
  // The user's uploaders, newest first.
  base::Result<std::vector<model::Uploader>> ListUploaders(const base::Context& ctx, int64_t user_id) const;
  // Rewrites the settings of the user's uploader (not its key or times);
  // false when the user has no uploader with that id.
  base::Result<bool> UpdateUploader(const base::Context& ctx, const model::Uploader& u) const;
  // Replaces the key hash of the user's uploader; false when not found.
  base::Result<bool> SetUploaderKey(const base::Context& ctx, int64_t id, int64_t user_id,
                                    std::string_view key_hash) const;
  // Stamps the last use (any user's uploader).
  base::Status TouchUploader(const base::Context& ctx, int64_t id) const;
  // Removes the user's uploader; its deletion links stay. True when a row went.
  base::Result<bool> DeleteUploader(const base::Context& ctx, int64_t id, int64_t user_id) const;

  // Records a deletion link (user, storage, node and token hash required).
  base::Status CreateUploadDeletion(const base::Context& ctx, const model::UploadDeletion& d) const;
  // A blank hash is the no-rows error without a query.
  base::Result<model::UploadDeletion> GetUploadDeletion(const base::Context& ctx, std::string_view token_hash) const;
  base::Result<bool> DeleteUploadDeletion(const base::Context& ctx, int64_t id) const;

 private:
  std::string q(std::string_view stmt) const;
  base::Result<model::Uploader> getUploaderWhere(const base::Context& ctx, std::string_view where,
                                                 const sql::Value& arg) const;
  // Found flag of an update of (id, user): changed rows, else whether the
  // row exists (engines that count only changed rows report 0 for an
  // update that writes the stored values).
  base::Result<bool> uploaderFound(const base::Context& ctx, const sql::ExecResult& res, int64_t id,
                                   int64_t user_id) const;
};

}  // namespace tavmo::db
