// Protocol credentials: S3 access keys, SSH public keys and NFS exports.
// Each belongs to an account, is found at sign-in by one unique column and
// can be touched, switched off and on, and deleted by its owner.
#include <fmt/format.h>

#include "catalogue/db/sqlstore/rows.h"
#include "catalogue/db/sqlstore/dialect.h"
#include "catalogue/db/sqlstore/store.h"
#include "catalogue/db/sealed_secrets.h"

namespace tavmo::db::sqlstore {
namespace {

struct credentialTable {
  std::string_view table;
  std::string_view columns;
};

constexpr credentialTable kS3Keys{
    "s3_access_keys",
    "id, access_key_id, secret_enc, user_id, api_token_id, label, bucket, prefix, created_at, last_used_at, "
    "expires_at, disabled_at"};
constexpr credentialTable kSSHKeys{
    "ssh_public_keys", "id, user_id, name, fingerprint, public_key, created_at, last_used_at, disabled_at"};
constexpr credentialTable kNFSExports{
    "nfs_exports",
    "id, user_id, api_token_id, label, token_hash, storage_name, prefix, read_only, allow_cidrs, created_at, "
    "last_used_at, expires_at, disabled_at"};

base::Result<model::S3AccessKey> scanS3AccessKey(sql::RowScanner& row) {
  model::S3AccessKey k;
  TRY(row.Scan(k.ID, k.AccessKeyID, k.SecretEnc, k.UserID, k.APITokenID, k.Label, k.Bucket, k.Prefix, k.CreatedAt,
               k.LastUsedAt, k.ExpiresAt, k.DisabledAt));
  return k;
}

base::Result<model::SSHPublicKey> scanSSHPublicKey(sql::RowScanner& row) {
  model::SSHPublicKey k;
  TRY(row.Scan(k.ID, k.UserID, k.Name, k.Fingerprint, k.PublicKey, k.CreatedAt, k.LastUsedAt, k.DisabledAt));
  return k;
}

base::Result<model::NFSExport> scanNFSExport(sql::RowScanner& row) {
  model::NFSExport e;
  int64_t read_only = 0;
  TRY(row.Scan(e.ID, e.UserID, e.APITokenID, e.Label, e.TokenHash, e.StorageName, e.Prefix, read_only, e.AllowCIDRs,
               e.CreatedAt, e.LastUsedAt, e.ExpiresAt, e.DisabledAt));
  e.ReadOnly = TRY(StrictFlag(read_only, "read_only"));
  return e;
}

// One row by a column that is unique (id or the lookup column); missing
// is the no-rows error.
template <class T, class V>
base::Result<T> credentialBy(const base::Context& ctx, const sql::DB& db, const credentialTable& t,
                             std::string_view column, const V& value, base::Result<T> (*scan)(sql::RowScanner&)) {
  sql::Row row =
      Conn(ctx, db).QueryRow(ctx, fmt::format("SELECT {} FROM {} WHERE {}=?", t.columns, t.table, column), value);
  return scan(row);
}

template <class T>
base::Result<std::vector<T>> credentialsOf(const base::Context& ctx, const sql::DB& db, const credentialTable& t,
                                           int64_t user_id, base::Result<T> (*scan)(sql::RowScanner&)) {
  auto rows = TRY(Conn(ctx, db).Query(
      ctx, fmt::format("SELECT {} FROM {} WHERE user_id=? ORDER BY created_at DESC, id DESC", t.columns, t.table),
      user_id));
  return CollectRows(rows, scan);
}

base::Status touchCredential(const base::Context& ctx, const sql::DB& db, const credentialTable& t, int64_t id) {
  TRY(Conn(ctx, db).Exec(ctx, fmt::format("UPDATE {} SET last_used_at=CURRENT_TIMESTAMP WHERE id=?", t.table), id));
  return base::Ok();
}

base::Status setCredentialDisabled(const base::Context& ctx, const sql::DB& db, const credentialTable& t, int64_t id,
                                   bool disabled) {
  std::string stmt = fmt::format("UPDATE {} SET disabled_at={} WHERE id=?", t.table,
                                 disabled ? "CURRENT_TIMESTAMP" : "NULL");
  TRY(Conn(ctx, db).Exec(ctx, stmt, id));
  return base::Ok();
}

base::Status deleteCredential(const base::Context& ctx, const sql::DB& db, const credentialTable& t, int64_t id,
                              int64_t user_id) {
  TRY(Conn(ctx, db).Exec(ctx, fmt::format("DELETE FROM {} WHERE id=? AND user_id=?", t.table), id, user_id));
  return base::Ok();
}

}  // namespace

// ---- S3 access keys --------------------------------------------------------------

base::Result<model::S3AccessKey> Store::CreateS3AccessKey(const base::Context& ctx, const model::S3AccessKey& k) {
  // The secret is read again to check signatures, so it is stored sealed.
  TRY(RequireSealed("sqlite: S3 key secret", k.SecretEnc));
  auto res = TRY(InsertID(ctx, *this, "INSERT INTO s3_access_keys (access_key_id, secret_enc, user_id, api_token_id, "
                                     "label, bucket, prefix, expires_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                                     k.AccessKeyID, k.SecretEnc, k.UserID, k.APITokenID, k.Label, k.Bucket, k.Prefix,
                                     k.ExpiresAt));
  return GetS3AccessKeyByID(ctx, res);
}
base::Result<model::S3AccessKey> Store::GetS3AccessKeyByID(const base::Context& ctx, int64_t id) {
  return credentialBy(ctx, db_, kS3Keys, "id", id, &scanS3AccessKey);
}
base::Result<model::S3AccessKey> Store::GetS3AccessKey(const base::Context& ctx, std::string_view access_key_id) {
  return ExactMatch(credentialBy(ctx, db_, kS3Keys, "access_key_id", access_key_id, &scanS3AccessKey),
                    &model::S3AccessKey::AccessKeyID, access_key_id);
}
base::Result<std::vector<model::S3AccessKey>> Store::ListS3AccessKeys(const base::Context& ctx, int64_t user_id) {
  return credentialsOf(ctx, db_, kS3Keys, user_id, &scanS3AccessKey);
}
base::Result<void> Store::TouchS3AccessKey(const base::Context& ctx, int64_t id) {
  return touchCredential(ctx, db_, kS3Keys, id);
}
base::Result<void> Store::SetS3AccessKeyDisabled(const base::Context& ctx, int64_t id, bool disabled) {
  return setCredentialDisabled(ctx, db_, kS3Keys, id, disabled);
}
base::Result<void> Store::DeleteS3AccessKey(const base::Context& ctx, int64_t id, int64_t user_id) {
  return deleteCredential(ctx, db_, kS3Keys, id, user_id);
}

// ---- SSH public keys -------------------------------------------------------------

base::Result<model::SSHPublicKey> Store::CreateSSHPublicKey(const base::Context& ctx, const model::SSHPublicKey& k) {
  auto res = TRY(InsertID(
      ctx, *this,
      "INSERT INTO ssh_public_keys (user_id, name, fingerprint, public_key) VALUES (?, ?, ?, ?)", k.UserID, k.Name,
      k.Fingerprint, k.PublicKey));
  return GetSSHPublicKeyByID(ctx, res);
}
base::Result<model::SSHPublicKey> Store::GetSSHPublicKeyByID(const base::Context& ctx, int64_t id) {
  return credentialBy(ctx, db_, kSSHKeys, "id", id, &scanSSHPublicKey);
}
base::Result<model::SSHPublicKey> Store::GetSSHPublicKey(const base::Context& ctx, std::string_view fingerprint) {
  return ExactMatch(credentialBy(ctx, db_, kSSHKeys, "fingerprint", fingerprint, &scanSSHPublicKey),
                    &model::SSHPublicKey::Fingerprint, fingerprint);
}
base::Result<std::vector<model::SSHPublicKey>> Store::ListSSHPublicKeys(const base::Context& ctx, int64_t user_id) {
  return credentialsOf(ctx, db_, kSSHKeys, user_id, &scanSSHPublicKey);
}
base::Result<void> Store::TouchSSHPublicKey(const base::Context& ctx, int64_t id) {
  return touchCredential(ctx, db_, kSSHKeys, id);
}
base::Result<void> Store::SetSSHPublicKeyDisabled(const base::Context& ctx, int64_t id, bool disabled) {
  return setCredentialDisabled(ctx, db_, kSSHKeys, id, disabled);
}
base::Result<void> Store::DeleteSSHPublicKey(const base::Context& ctx, int64_t id, int64_t user_id) {
  return deleteCredential(ctx, db_, kSSHKeys, id, user_id);
}

// ---- NFS exports -----------------------------------------------------------------

base::Result<model::NFSExport> Store::CreateNFSExport(const base::Context& ctx, const model::NFSExport& e) {
  auto res = TRY(InsertID(
      ctx, *this,
      "INSERT INTO nfs_exports (user_id, api_token_id, label, token_hash, storage_name, "
                                     "prefix, read_only, allow_cidrs, expires_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                                     e.UserID, e.APITokenID, e.Label, e.TokenHash, e.StorageName, e.Prefix,
                                     e.ReadOnly, e.AllowCIDRs, e.ExpiresAt));
  return GetNFSExportByID(ctx, res);
}
base::Result<model::NFSExport> Store::GetNFSExportByID(const base::Context& ctx, int64_t id) {
  return credentialBy(ctx, db_, kNFSExports, "id", id, &scanNFSExport);
}
base::Result<model::NFSExport> Store::GetNFSExport(const base::Context& ctx, std::string_view token_hash) {
  return ExactMatch(credentialBy(ctx, db_, kNFSExports, "token_hash", token_hash, &scanNFSExport),
                    &model::NFSExport::TokenHash, token_hash);
}
base::Result<std::vector<model::NFSExport>> Store::ListNFSExports(const base::Context& ctx, int64_t user_id) {
  return credentialsOf(ctx, db_, kNFSExports, user_id, &scanNFSExport);
}
base::Result<void> Store::TouchNFSExport(const base::Context& ctx, int64_t id) {
  return touchCredential(ctx, db_, kNFSExports, id);
}
base::Result<void> Store::SetNFSExportDisabled(const base::Context& ctx, int64_t id, bool disabled) {
  return setCredentialDisabled(ctx, db_, kNFSExports, id, disabled);
}
base::Result<void> Store::DeleteNFSExport(const base::Context& ctx, int64_t id, int64_t user_id) {
  return deleteCredential(ctx, db_, kNFSExports, id, user_id);
}

}  // namespace tavmo::db::sqlstore
