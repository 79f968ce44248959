// A folder listing as the server's file manager answers it: the storages
// the caller sees, the folder listed and its entries in the server's order.
// Plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tavmo::cliclient {

struct ListEntry {
  std::optional<int64_t> ID;  // the catalogue id, when the entry has one
  std::string Path;
  std::string Basename;
  std::string Type;  // "dir" for folders, otherwise a file
  std::string Extension;
  int64_t Size = 0;
  std::string MimeType;
  int64_t LastModified = 0;  // milliseconds since 1970-01-01 UTC
  std::optional<bool> E2E;   // end-to-end encrypted
};

struct ListResult {
  std::string Adapter;                // the storage listed
  std::vector<std::string> Storages;  // every storage the caller can see
  std::string Dirname;                // the folder listed
  bool ReadOnly = false;
  std::vector<ListEntry> Files;
  std::optional<std::string> E2ERoot;  // the encrypted folder the listing lies in
  std::string Raw;                     // the answer body
};

}  // namespace tavmo::cliclient
