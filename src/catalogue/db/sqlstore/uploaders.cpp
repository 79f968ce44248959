// Uploaders and deletion links, answered by the shared component.
#include "catalogue/db/sqlstore/store.h"
#include "catalogue/db/uploaders.h"

namespace tavmo::db::sqlstore {
namespace {

// SQLite and MySQL both take "?" marks: the component needs only the handle.
UploaderSQL uploaderSQL(const Store& s) { return UploaderSQL{s.db(), {}}; }

}  // namespace

base::Result<model::Uploader> Store::CreateUploader(const base::Context& ctx, const model::Uploader& uploader) {
  return uploaderSQL(*this).CreateUploader(ctx, uploader);
}
base::Result<model::Uploader> Store::GetUploader(const base::Context& ctx, int64_t id) {
  return uploaderSQL(*this).GetUploader(ctx, id);
}
base::Result<model::Uploader> Store::GetUploaderByKey(const base::Context& ctx, std::string_view key_hash) {
  return uploaderSQL(*this).GetUploaderByKey(ctx, key_hash);
}
base::Result<std::vector<model::Uploader>> Store::ListUploaders(const base::Context& ctx, int64_t user_id) {
  return uploaderSQL(*this).ListUploaders(ctx, user_id);
}
base::Result<bool> Store::UpdateUploader(const base::Context& ctx, const model::Uploader& uploader) {
  return uploaderSQL(*this).UpdateUploader(ctx, uploader);
}
base::Result<bool> Store::SetUploaderKey(const base::Context& ctx, int64_t id, int64_t user_id,
                                         std::string_view key_hash) {
  return uploaderSQL(*this).SetUploaderKey(ctx, id, user_id, key_hash);
}
base::Result<void> Store::TouchUploader(const base::Context& ctx, int64_t id) {
  return uploaderSQL(*this).TouchUploader(ctx, id);
}
base::Result<bool> Store::DeleteUploader(const base::Context& ctx, int64_t id, int64_t user_id) {
  return uploaderSQL(*this).DeleteUploader(ctx, id, user_id);
}
base::Result<void> Store::CreateUploadDeletion(const base::Context& ctx, const model::UploadDeletion& deletion) {
  return uploaderSQL(*this).CreateUploadDeletion(ctx, deletion);
}
base::Result<model::UploadDeletion> Store::GetUploadDeletion(const base::Context& ctx, std::string_view token_hash) {
  return uploaderSQL(*this).GetUploadDeletion(ctx, token_hash);
}
base::Result<bool> Store::DeleteUploadDeletion(const base::Context& ctx, int64_t id) {
  return uploaderSQL(*this).DeleteUploadDeletion(ctx, id);
}

}  // namespace tavmo::db::sqlstore
