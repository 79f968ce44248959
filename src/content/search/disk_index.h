// The search index: one on-disk full-text document per catalogued node of
// every storage, in a directory of the data directory. It answers name and
// content searches and is fed by every path that changes the catalogue.
//
// When no directory is configured, or after Close, every write is a
// harmless no-op and every search answers no hits, so callers fall back to
// the catalogue's names. Safe for concurrent use: writes and searches share
// a reader-writer lock whose write side only attaches, swaps and closes
// handles.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "catalogue/model/files.h"
#include "content/search/index.h"
#include "content/search/index_file.h"

namespace tavmo::search {

// The document schema the index is written in; another stamp asks for a
// rebuild.
inline constexpr std::string_view kIndexSchema = "4";
inline constexpr std::string_view kSchemaKey = "tavmo:index_schema";
inline constexpr std::string_view kBuiltAtKey = "tavmo_built_at";
// What an index without a stamp reports as its schema.
inline constexpr std::string_view kUnstampedSchema = "1 (pre-0.29, unstamped)";

inline const base::Sentinel ErrIndexDisabled{"search: index disabled"};

struct IndexStats {
  uint64_t DocCount = 0;
  uint64_t Files = 0;
  uint64_t Folders = 0;
  int64_t SizeBytes = 0;
  std::string LastUpdated;  // the tavmo_built_at value
  bool NeedsRebuild = false;
  bool Rebuilding = false;
  std::optional<base::Time> LastRebuildAt;
  std::string LastRebuildError;
};

// Which parts of a node a search looks at: "name", "content" or "all".
using Scope = std::string;

class DiskIndex final : public Index, public Searcher {
 public:
  using ContentHook = std::function<void(const base::Context&, const model::Node&)>;

  DiskIndex() = default;
  ~DiskIndex() override;

  // True while a live handle exists.
  bool Enabled() const;
  bool NeedsRebuild() const;
  // The stamp a stale index carries.
  std::string FoundSchema() const;
  // Called with each file whose content must be extracted again.
  void SetContentHook(ContentHook hook);

  // One document per node, in one batch; the stored text of a file whose
  // content did not change is kept, and the hook is asked for the others.
  base::Status IndexNodes(const base::Context& ctx, const std::vector<model::Node>& nodes) override;
  base::Status IndexNode(const base::Context& ctx, const model::Node& node);
  base::Status DeleteNode(const base::Context& ctx, int64_t node_id) override;

  IndexStats Stats();
  base::Status Close();

  // One page of hits, best first, and whether more would have matched.
  base::Result<HitPage> SearchPage(const base::Context& ctx, std::string_view query, int limit,
                                   std::string_view scope, const Filter& filter) override;
  base::Result<std::vector<Hit>> SearchFiltered(const base::Context& ctx, std::string_view query, int limit,
                                                std::string_view scope, const Filter& filter);
  base::Result<std::vector<Hit>> SearchScoped(const base::Context& ctx, std::string_view query, int limit,
                                              std::string_view scope);
  base::Result<std::vector<Hit>> Search(const base::Context& ctx, std::string_view query, int limit);
  // As above; a failure is logged and answers no hits.
  std::vector<Hit> SafeSearchFiltered(const base::Context& ctx, std::string_view query, int limit,
                                      std::string_view scope, const Filter& filter);
  std::vector<Hit> SafeSearchScoped(const base::Context& ctx, std::string_view query, int limit,
                                    std::string_view scope);
  std::vector<Hit> SafeSearch(const base::Context& ctx, std::string_view query, int limit);

 private:
  friend base::Result<std::shared_ptr<DiskIndex>> Open(const std::string& path);

  // Writes the pairs to the live handle (carrying its stored content) and
  // repeats them on a replacement; the caller holds mu_ for reading.
  base::Status writeDocsLocked(std::vector<std::pair<int64_t, doc>>& docs, bool carry);
  // Marks ids dirty and runs write on the replacement; failures are logged.
  void dualWrite(const std::vector<int64_t>& ids, const std::function<base::Status(indexFile&)>& write);
  void markDirty(int64_t id);

  mutable std::shared_mutex mu_;
  std::unique_ptr<indexFile> live_;
  std::string path_;
  ContentHook contentHook_;
  bool staleSchema_ = false;
  std::string foundSchema_;
  indexFile* pending_ = nullptr;  // the replacement while a rebuild runs
  bool closed_ = false;

  std::atomic<bool> rebuilding_{false};
  std::mutex lastMu_;
  std::optional<base::Time> lastRebuildAt_;
  std::string lastRebuildErr_;
  std::mutex dirtyMu_;
  std::optional<std::unordered_set<int64_t>> dirty_;
};

// Opens the index in path, creating it when the directory does not exist;
// an empty path gives a disabled index.
base::Result<std::shared_ptr<DiskIndex>> Open(const std::string& path);

// The document of a node: canonical name and path, their normalised
// forms, storage, MIME type and type; no content.
doc docFor(const model::Node& node);

// The stored fragment of a content hit as display text: the marks become
// « and », the text around them is HTML-escaped, blanks are collapsed.
std::string plainSnippet(std::string_view fragment);

}  // namespace tavmo::search
