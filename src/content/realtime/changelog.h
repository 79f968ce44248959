// The change log: per storage, a numbered ring of the latest folder changes
// and the cursors handed out over it, so that a client can ask cheaply
// whether anything under a folder changed since it last looked. Kept in
// memory only; a random epoch in every cursor makes the cursors of an
// earlier run count as changed.
//
// One mutex guards the log: every writer records under it and every reader
// answers under it, from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "content/realtime/emitter.h"

namespace tavmo::realtime {

// Whether the caller may see a storage-relative path.
using VisibleFunc = std::function<bool(std::string_view path)>;

class ChangeLog final : public Emitter, public std::enable_shared_from_this<ChangeLog> {
 public:
  // A capacity below 1 keeps 4096 changes per storage.
  explicit ChangeLog(int capacity);

  // Records the change (derived ones, storage ids below 1 and changes of
  // the server's own folders are not kept).
  void EmitChange(int64_t storage_id, const std::string& folder, const ChangeEvent& ev) override;

  // {changed, current cursor}: whether something under folder changed since
  // cursor; unsure counts as changed.
  std::pair<bool, std::string> ChangedSince(int64_t storage_id, std::string_view folder, std::string_view cursor);
  // As ChangedSince, counting only changes whose path visible accepts (none:
  // every change counts).
  std::pair<bool, std::string> ChangedSinceFor(int64_t storage_id, std::string_view folder, std::string_view cursor,
                                               const VisibleFunc& visible);

  // An emitter that records each change here, then passes it on unchanged
  // to inner (none: recorded only). The log must be owned by a shared_ptr.
  std::shared_ptr<Emitter> Wrap(std::shared_ptr<Emitter> inner);

  // "changelog(epoch=...)".
  std::string String() const;
  const std::string& Epoch() const { return epoch_; }

 private:
  struct entry {
    uint64_t seq = 0;
    std::string dir, name, newName;
  };
  struct storageLog {
    uint64_t seq = 0;
    std::vector<entry> entries;
    size_t head = 0;
  };

  std::string epoch_;
  size_t capacity_;
  std::mutex mu_;
  std::map<int64_t, storageLog> logs_;
};

std::shared_ptr<ChangeLog> NewChangeLog(int capacity);

// The log's form of a folder: trimmed of white space and "/", cleaned; the
// root is "".
std::string cleanChangeDir(std::string_view folder);

}  // namespace tavmo::realtime
