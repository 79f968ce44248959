// Finding a server copy of a held local file, for `tavmo sync discard`:
// first the server's trash, compared by the server against the file's
// SHA-256, then the pair's storage searched by name, each candidate
// downloaded and hashed here. Names and sizes alone never count.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/url.h"
#include "cmd/cliclient/client.h"
#include "cmd/filesync/remote.h"

namespace tavmo::cmd {

// The client calls the finder needs (an interface, so tests can play the
// server's part).
class copyAPI {
 public:
  virtual ~copyAPI() = default;
  // On failure *written still holds the bytes w was given.
  virtual base::Result<int64_t> DownloadSized(const base::Context& ctx, std::string_view remote, base::Writer& w,
                                              int64_t expected, int64_t* written) = 0;
  virtual base::Result<cliclient::SearchResult> SearchFiltered(const base::Context& ctx, std::string_view query,
                                                               std::string_view scope, int64_t storage_id, int limit,
                                                               const base::Values& filters) = 0;
  virtual base::Result<cliclient::TrashPage> Trash(const base::Context& ctx, int64_t storage_id, int64_t limit,
                                                   int64_t offset) = 0;
  virtual base::Result<std::vector<cliclient::TrashSameAnswer>> TrashSame(
      const base::Context& ctx, const std::vector<cliclient::TrashSameItem>& items) = 0;
};

// copyAPI over the command-line client.
class clientCopyAPI final : public copyAPI {
 public:
  explicit clientCopyAPI(cliclient::Client c) : c_(std::move(c)) {}
  base::Result<int64_t> DownloadSized(const base::Context& ctx, std::string_view remote, base::Writer& w,
                                      int64_t expected, int64_t* written) override {
    return c_.DownloadSized(ctx, remote, w, expected, written);
  }
  base::Result<cliclient::SearchResult> SearchFiltered(const base::Context& ctx, std::string_view query,
                                                       std::string_view scope, int64_t storage_id, int limit,
                                                       const base::Values& filters) override {
    return c_.SearchFiltered(ctx, query, scope, storage_id, limit, filters);
  }
  base::Result<cliclient::TrashPage> Trash(const base::Context& ctx, int64_t storage_id, int64_t limit,
                                           int64_t offset) override {
    return c_.Trash(ctx, storage_id, limit, offset);
  }
  base::Result<std::vector<cliclient::TrashSameAnswer>> TrashSame(
      const base::Context& ctx, const std::vector<cliclient::TrashSameItem>& items) override {
    return c_.TrashSame(ctx, items);
  }

 private:
  cliclient::Client c_;
};

// The copy finder of one discard (one task; not for concurrent use).
class serverCopies final : public filesync::CopyFinder {
 public:
  static constexpr int64_t kTrashPage = 500;
  static constexpr int kTrashPages = 40;
  static constexpr size_t kTrashPerFile = 8;
  static constexpr int kSearchLimit = 50;
  static constexpr int kDownloadsPerFile = 4;
  static constexpr int64_t kDownloadBudget = int64_t{8} << 30;

  // The pair's remote: its storage is the part before "://" (all of it
  // without one).
  serverCopies(copyAPI& api, std::string_view remote);

  // "trash: <where it was deleted from>", or "<storage>://<path>" of an
  // identical file; "" when the server holds none.
  base::Result<std::string> FindCopy(const base::Context& ctx, const filesync::CopyCheck& check) override;

  // The steps (exposed for tests).
  void loadTrash(const base::Context& ctx);
  base::Result<std::string> inTrash(const base::Context& ctx, const filesync::CopyCheck& check);
  base::Result<std::string> inStorage(const base::Context& ctx, const filesync::CopyCheck& check);
  int64_t downloaded() const { return downloaded_; }
  const std::optional<base::Error>& trashErr() const { return trashErr_; }

 private:
  copyAPI& api_;
  std::string storage_;
  bool loaded_ = false;
  std::map<int64_t, std::vector<cliclient::TrashEntry>> bySize_;
  std::optional<base::Error> trashErr_;
  int64_t downloaded_ = 0;
};

}  // namespace tavmo::cmd
