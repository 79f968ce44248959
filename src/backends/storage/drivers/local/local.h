// The "local" driver: a folder of the server's own file system served as a
// storage.
//
// Every path is resolved beneath an open descriptor of the root folder
// (openat2 with RESOLVE_BENEATH, or a step-by-step walk that maps absolute
// links back into the root), and every operation then works through the
// *at calls on the folder found, so a link swapped in between a check and
// a use can never reach outside the root. Named pipes, sockets and device
// nodes are never opened. Safe for concurrent use after Init; the driver
// holds no open descriptors between calls.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <string>

#include "kit/regfile/regfile.h"
#include "backends/storage/adopt.h"
#include "backends/storage/bulkdelete.h"
#include "backends/storage/exclusive.h"
#include "backends/storage/localfolder.h"
#include "backends/storage/registry.h"
#include "backends/storage/storage.h"

namespace tavmo::storage::local {

inline const base::Sentinel errPathEscapesRoot{"local: path escapes root"};
inline const base::Sentinel errLinkOutsideRoot{"local: symlink target is outside the storage root"};

// Registers the descriptor and the factory once (later calls do nothing).
void Register();
// The driver's descriptor.
Descriptor LocalDescriptor();

class Driver final : public storage::Driver,
                     public BriefStater,
                     public Writer,
                     public RangeReader,
                     public Mover,
                     public ExclusiveMover,
                     public Copier,
                     public ExclusiveCopier,
                     public Deleter,
                     public BulkDeleter,
                     public Mkdirer,
                     public ExclusiveMkdirer,
                     public Toucher,
                     public SpaceReporter,
                     public LocalOpener,
                     public LocalFileWriter,
                     public LocalFileAdopter,
                     public LocalFolderOpener,
                     public LinkFollower {
 public:
  storage::Capabilities Capabilities() const override;
  base::Status Init(const base::Context& ctx, const Config& config) override;
  // Init with only the root folder set: {"path": root}.
  base::Status InitAt(const base::Context& ctx, const std::string& root);
  base::Result<std::vector<Object>> List(const base::Context& ctx, std::string_view folder) override;
  std::string Name() const override { return "local"; }
  base::Result<Reader> Read(const base::Context& ctx, std::string_view path) override;
  base::Result<Object> Stat(const base::Context& ctx, std::string_view path) override;
  base::Result<Object> StatBrief(const base::Context& ctx, std::string_view path) override;

  base::Status Write(const base::Context& ctx, std::string_view path, base::Reader& r, int64_t size) override;
  base::Result<Reader> ReadRange(const base::Context& ctx, std::string_view path, int64_t offset,
                                 int64_t length) override;
  base::Status Move(const base::Context& ctx, std::string_view from, std::string_view to) override;
  base::Status MoveNoReplace(const base::Context& ctx, std::string_view from, std::string_view to) override;
  base::Status Copy(const base::Context& ctx, std::string_view from, std::string_view to) override;
  base::Status CopyNoReplace(const base::Context& ctx, std::string_view from, std::string_view to) override;
  base::Status Delete(const base::Context& ctx, std::string_view path) override;
  // Paths grouped by folder: each folder resolved once, its entries
  // removed through its descriptor.
  std::vector<base::Status> DeleteAll(const base::Context& ctx, const std::vector<std::string>& paths) override;
  base::Status Mkdir(const base::Context& ctx, std::string_view path) override;
  base::Status MkdirNoReplace(const base::Context& ctx, std::string_view path) override;
  base::Status SetMtime(const base::Context& ctx, std::string_view path, base::Time t) override;
  base::Result<storage::Space> Space(const base::Context& ctx, std::string_view path) override;
  base::Result<std::unique_ptr<base::File>> OpenLocal(const base::Context& ctx, std::string_view path) override;
  base::Result<int64_t> WriteFromLocal(const base::Context& ctx, std::string_view path, base::File& src,
                                       const LocalFileWriter::Options& opt) override;
  base::Status AdoptLocal(const base::Context& ctx, std::string_view path, const std::filesystem::path& src) override;
  base::Result<std::unique_ptr<LocalFolder>> OpenFolder(const base::Context& ctx, std::string_view path) override;
  // Where path leads beneath the root; a root that is missing holds no
  // link, so every path then stands as named.
  base::Result<storage::Reach> ReachOf(const base::Context& ctx, std::string_view path) override;

  // The configured root, absolute, links not resolved.
  const std::string& Root() const { return root_; }
  // Logs a skipped special entry once (absolute path).
  void reportSkipped(const std::string& absPath, mode_t mode);

  class Impl;

 private:
  // Stat, the content type sniffed from the first bytes when sniff.
  base::Result<Object> stat(std::string_view path, bool sniff);
  base::Status move(const base::Context& ctx, std::string_view from, std::string_view to, bool noReplace);
  base::Status copy(const base::Context& ctx, std::string_view from, std::string_view to, bool noReplace);
  base::Status mkdir(std::string_view path, bool noReplace);

  std::string root_;
  std::string realRoot_;
  bool followSymlinks_ = false;
  std::atomic<bool> noClone_{false};  // the file system refused a clone
  regfile::Skipped skipped_;
};

}  // namespace tavmo::storage::local
