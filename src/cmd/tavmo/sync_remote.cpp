#include "cmd/tavmo/sync_remote.h"

#include <nlohmann/json.hpp>

#include "cmd/cliclient/apierror.h"
#include "cmd/cliclient/remote_path.h"
#include "cmd/cliclient/upload.h"
#include "cmd/filesync/errors.h"

namespace tavmo::cmd {

base::Result<filesync::Listing> apiAdapter::List(const base::Context& ctx, const std::string& remote) {
  auto l = c_.List(ctx, remote);
  if (!l) {
    const cliclient::APIError* api = cliclient::AsAPIError(l.error());
    if (api != nullptr && api->Status == 404) {
      return base::Fail(cliclient::Rephrase(l.error(), std::string(filesync::ErrRemoteFolderNotFound.message()) + ": " +
                                                           l.error().message())
                            .AlsoIs(filesync::ErrRemoteFolderNotFound));
    }
    return base::Fail(l.error());
  }
  filesync::Listing out;
  out.Files.reserve(l->Files.size());
  for (const cliclient::ListEntry& e : l->Files) out.Files.push_back({e.Basename, e.Type == "dir", e.Size, e.LastModified});
  return out;
}

base::Result<int64_t> apiAdapter::Download(const base::Context& ctx, const std::string& remote, int64_t size,
                                           base::Writer& w) {
  return c_.DownloadSized(ctx, remote, w, size < 0 ? -1 : size);
}

base::Status apiAdapter::Mkdir(const base::Context& ctx, const std::string& remote) {
  TRY(c_.Mkdir(ctx, remote));
  return base::Ok();
}

base::Status apiAdapter::Remove(const base::Context& ctx, const std::string& remote) {
  TRY(c_.Remove(ctx, remote));
  return base::Ok();
}

base::Result<std::optional<filesync::ListedFile>> apiAdapter::Upload(const base::Context& ctx, const std::string& local,
                                                                     const std::string& remote,
                                                                     const std::string& expected) {
  cliclient::RemotePath target = TRY(cliclient::ParseRemotePath(remote));
  cliclient::RemotePath folder = target.Dir();
  std::string name = target.Base();
  auto answer = c_.UploadTo(ctx, local, folder, name, expected);
  if (!answer) {
    if (base::Is(answer.error(), cliclient::ErrChanged)) {
      return base::Fail(cliclient::Rephrase(answer.error(), std::string(filesync::ErrChangedOnServer.message()) + " (" +
                                                                answer.error().message() + ")")
                            .AlsoIs(filesync::ErrChangedOnServer));
    }
    return base::Fail(answer.error());
  }
  if (auto f = listedIn(*answer, name)) return f;
  auto l = List(ctx, folder.String());
  if (l) {
    for (const filesync::ListedFile& f : l->Files) {
      if (f.Basename == name && !f.IsDir) return std::optional<filesync::ListedFile>(f);
    }
  }
  return std::optional<filesync::ListedFile>();
}

std::optional<filesync::ListedFile> listedIn(std::string_view answer, std::string_view name) {
  nlohmann::json j = nlohmann::json::parse(answer, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  auto files = j.find("files");
  if (files == j.end() || !files->is_array()) return std::nullopt;
  for (const auto& e : *files) {
    if (!e.is_object()) continue;
    auto base = e.find("basename");
    auto type = e.find("type");
    if (base == e.end() || !base->is_string() || base->get<std::string>() != name) continue;
    if (type != e.end() && type->is_string() && type->get<std::string>() == "dir") continue;
    filesync::ListedFile f;
    f.Basename = std::string(name);
    if (auto s = e.find("size"); s != e.end() && s->is_number_integer()) f.Size = s->get<int64_t>();
    if (auto m = e.find("last_modified"); m != e.end() && m->is_number()) f.LastModified = m->get<int64_t>();
    return f;
  }
  return std::nullopt;
}

}  // namespace tavmo::cmd
