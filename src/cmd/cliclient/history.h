// A user's history and labels on the server as the client reads them: the
// trash, file versions, tags and the user's own share links. Plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/time.h"

namespace tavmo::cliclient {

struct TrashEntry {
  int64_t ID = 0;  // the trashed node's id, to restore it by
  int64_t StorageID = 0;
  std::string StorageName;
  std::string Path;  // inside the storage, where it was deleted from
  std::string Name;
  int64_t Size = 0;
  base::Time DeletedAt{};
  std::string DeletedByName;
  bool DeletedBySelf = false;
  bool Draft = false;
  std::string E2eRoot;

  // "storage://path", or the bare path without a storage name.
  std::string Location() const;
};

struct TrashPage {
  std::vector<TrashEntry> Entries;
  int64_t Total = 0;
  int64_t Limit = 0;
  int64_t Offset = 0;
  std::string Raw;
};

struct TrashSameItem {
  int64_t ID = 0;
  std::string SHA256;  // lower-case hex of the content the caller has
};

struct TrashSameAnswer {
  int64_t ID = 0;
  bool Same = false;     // the trashed content has that digest
  bool Checked = false;  // the server made the comparison
};

struct Version {
  int64_t ID = 0;
  int64_t NodeID = 0;
  int64_t VersionN = 0;
  int64_t Size = 0;
  base::Time CreatedAt{};
};

struct VersionList {
  int64_t NodeID = 0;
  std::vector<Version> Versions;
  std::string Raw;
};

struct TagItem {
  std::string Name;
  std::string Kind;  // "personal" or "team"
};

struct FileTags {
  int64_t NodeID = 0;
  std::vector<TagItem> Items;
  bool CanEditTeam = false;
  std::string Raw;
};

struct TaggedFile {
  int64_t ID = 0;
  std::string Storage;
  std::string Path;
  std::string Name;
  std::string Type;
  int64_t Size = 0;

  std::string Location() const;
};

struct ShareLink {
  int64_t ID = 0;
  std::string Token;
  std::string Kind;
  bool HasPin = false;
  std::optional<base::Time> ExpiresAt;
  std::optional<int64_t> MaxDownloads;
  int64_t DownloadCount = 0;
  base::Time CreatedAt{};
};

struct MyShare {
  ShareLink Share;
  std::string NodePath;
  std::string StorageName;
  std::string URL;

  std::string Location() const;
};

struct SharePage {
  std::vector<MyShare> Items;
  int64_t Total = 0;
  std::string Raw;
};

// The one rule of Location: without a storage name the bare path, else the
// storage name, "://" and the path without leading and trailing "/".
std::string locationOf(const std::string& storage, const std::string& path);

// The most trash entries one same-content question may name.
inline constexpr size_t kMaxTrashSame = 50;

}  // namespace tavmo::cliclient
