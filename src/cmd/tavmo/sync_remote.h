// The folder sync engine's view of the server (filesync::RemoteFS) over the
// command-line client: listings, downloads held to their listed size,
// uploads that state the server version they replace, folders and
// deletions (the server keeps what it deletes in its trash).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "cmd/cliclient/client.h"
#include "cmd/filesync/remote.h"

namespace tavmo::cmd {

class apiAdapter : public filesync::RemoteFS {
 public:
  explicit apiAdapter(cliclient::Client c) : c_(std::move(c)) {}

  // A 404 wraps filesync::ErrRemoteFolderNotFound.
  base::Result<filesync::Listing> List(const base::Context& ctx, const std::string& remote) override;
  base::Result<int64_t> Download(const base::Context& ctx, const std::string& remote, int64_t size,
                                 base::Writer& w) override;
  base::Status Mkdir(const base::Context& ctx, const std::string& remote) override;
  base::Status Remove(const base::Context& ctx, const std::string& remote) override;
  // A 412 (the server file no longer matches expected) wraps
  // filesync::ErrChangedOnServer.
  base::Result<std::optional<filesync::ListedFile>> Upload(const base::Context& ctx, const std::string& local,
                                                           const std::string& remote,
                                                           const std::string& expected) override;

 private:
  cliclient::Client c_;
};

// The file called name in an upload's answer (the listing of its folder);
// none when the answer does not parse or holds no such file.
std::optional<filesync::ListedFile> listedIn(std::string_view answer, std::string_view name);

}  // namespace tavmo::cmd
