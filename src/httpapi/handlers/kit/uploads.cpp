#include "httpapi/handlers/kit/uploads.h"

#include <charconv>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "base/time.h"
#include "content/quota/quota.h"
#include "kit/leafname/leafname.h"
#include "kit/pathkey/pathkey.h"
#include "httpapi/handlers/kit/answers.h"
#include "httpapi/handlers/kit/names.h"

namespace tavmo::handlers::kit {

// ---- names --------------------------------------------------------------------

base::Result<std::string> CheckUploadName(std::string_view name) {
  std::string_view last = name;
  if (auto cut = last.find_last_of("/\\"); cut != std::string_view::npos) last = last.substr(cut + 1);
  if (last.empty()) {
    return base::Fail(leafname::Error{std::string(name), std::string(leafname::kReasonEmpty)}.AsError());
  }
  TRY(leafname::Check(last));
  return std::string(last);
}

bool KeepsExistingName(const base::Error& refusal, const ExistsTest& exists) {
  const auto* e = base::As<leafname::Error>(refusal);
  return e != nullptr && e->Reason == leafname::kReasonControl && exists != nullptr;
}

base::Result<std::vector<std::string>> UploadNames(const std::vector<std::string>& name_values,
                                                   const std::vector<std::string>& file_names,
                                                   const ExistsTest& exists) {
  bool given = name_values.size() == file_names.size();
  std::vector<std::string> out;
  for (size_t i = 0; i < file_names.size(); i++) {
    const std::string& raw = given ? name_values[i] : file_names[i];
    auto checked = CheckUploadName(raw);
    if (checked) {
      out.push_back(std::move(*checked));
      continue;
    }
    std::string_view last = raw;
    if (auto cut = last.find_last_of("/\\"); cut != std::string_view::npos) last = last.substr(cut + 1);
    if (KeepsExistingName(checked.error(), exists) && exists(last)) {
      out.emplace_back(last);
      continue;
    }
    return base::Fail(checked.error());
  }
  return out;
}

// ---- the precondition -------------------------------------------------------------

std::optional<int64_t> ListingMtimeMillis(const model::Node& n) {
  if (n.BackendMtime && !base::IsZero(*n.BackendMtime)) return base::UnixMillis(*n.BackendMtime);
  if (!base::IsZero(n.CreatedAt)) return base::UnixMillis(n.CreatedAt);
  return std::nullopt;
}

std::pair<std::optional<storage::Object>, bool> statOnStorage(const base::Context& ctx,
                                                               const StorageResolverFunc& resolver,
                                                               int64_t storage_id, std::string_view path) {
  if (!resolver) return {std::nullopt, false};
  auto d = resolver(storage_id);
  if (!d || !*d) return {std::nullopt, false};
  if (path.starts_with("/")) path.remove_prefix(1);
  auto obj = (*d)->Stat(ctx, path);
  if (obj) return {std::move(*obj), true};
  if (base::Is(obj.error(), storage::ErrNotFound)) return {std::nullopt, true};
  return {std::nullopt, false};
}

namespace {

std::optional<int64_t> uploadParseInt(std::string_view s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

}  // namespace

bool UploadExpectHolds(const base::Context& ctx, db::NodesStore* store, const StorageResolverFunc& resolver,
                       int64_t storage_id, std::string_view path, std::string_view expect) {
  expect = base::TrimSpace(expect);
  if (expect.empty()) return true;
  std::string normal = NormalizeDBPath(path);
  std::optional<model::Node> row;
  if (store) {
    auto got = store->GetNodeByPath(ctx, storage_id, pathkey::Hash(storage_id, normal));
    if (got && !got->DeletedAt) row = std::move(*got);
  }
  if (expect == "none") {
    if (row) return false;
    auto [obj, known] = statOnStorage(ctx, resolver, storage_id, path);
    return !(known && obj);
  }
  auto colon = expect.find(':');
  if (colon == std::string_view::npos) return false;
  auto size = uploadParseInt(expect.substr(0, colon));
  auto mtime = uploadParseInt(expect.substr(colon + 1));
  if (!size || !mtime) return false;
  if (row) {
    if (row->Type == model::NodeTypeDir) return false;
    if (row->Size == *size && ListingMtimeMillis(*row).value_or(0) == *mtime) return true;
  }
  auto [obj, known] = statOnStorage(ctx, resolver, storage_id, path);
  return known && obj && obj->Kind == storage::KindFile && obj->Size == *size &&
         base::UnixMillis(obj->Mtime) == *mtime;
}

void WritePreconditionFailed(http::ResponseWriter& w) {
  WriteJSON(w, 412, nlohmann::ordered_json{{"error", "the file changed on the server since it was listed"},
                                           {"code", "PRECONDITION_FAILED"}});
}

// ---- quota -------------------------------------------------------------------------

int64_t CatalogedFileSize(const base::Context& ctx, db::NodesStore* store, int64_t storage_id, std::string_view path) {
  if (store == nullptr) return 0;
  auto n = store->GetNodeByPath(ctx, storage_id, pathkey::Hash(storage_id, NormalizeDBPath(path)));
  if (!n || n->DeletedAt || n->Type != model::NodeTypeFile) return 0;
  return n->Size;
}

base::Status CheckWriteQuota(const base::Context& ctx, const quota::Service* quota, int64_t new_size,
                             int64_t old_size, const std::function<void(std::string_view guard)>& refused) {
  int64_t owner = quota::OwnerFrom(ctx);
  if (quota == nullptr || owner <= 0) return base::Ok();
  auto st = quota->CheckFile(ctx, owner, new_size, new_size - old_size);
  if (!st && base::Is(st.error(), quota::kErrExceeded) && refused) refused("quota");
  return st;
}

}  // namespace tavmo::handlers::kit
