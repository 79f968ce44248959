// Kind guards and write preconditions over Stat and List: keep writes from
// making a file and a folder of one name, find such pairs, read back what a
// write landed and re-check a change's premises once it runs.
//
// Stateless; safe to call from any thread. Guards allow a write unless they
// saw the conflicting kind; preconditions refuse unless the premise holds.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "backends/storage/storage.h"

namespace tavmo::storage {

// A name that is both a folder and a file or link in one folder.
struct Collision {
  std::string Path;
  std::string Dir;
};
void to_json(nlohmann::ordered_json& j, const Collision& v);

// Refuses a file write where a folder stands.
base::Status EnsureFileTarget(const base::Context& ctx, Driver* d, std::string_view path);
// Refuses a folder creation where something other than a folder stands.
base::Status EnsureDirTarget(const base::Context& ctx, Driver* d, std::string_view path);
// False only when Stat answered ErrNotFound.
bool Exists(const base::Context& ctx, Driver& d, std::string_view path);
// Every kind collision below start, sorted by path.
base::Result<std::vector<Collision>> ScanKindCollisions(const base::Context& ctx, Driver* d, std::string_view start,
                                                         std::vector<Collision>* partial = nullptr);

struct LandedInfo {
  int64_t Size = 0;
  std::string Etag;
  base::Time Mtime;
};
// What a write produced, or the expected size, no etag and now.
LandedInfo Landed(const base::Context& ctx, Driver* d, std::string_view path, int64_t expected);

// The destination of a rename or move is still free (a case-only rename of
// the source itself passes).
base::Status StillFree(const base::Context& ctx, Driver& d, std::string_view destination, std::string_view source);
// The entry is still the one the client saw.
base::Status StillAsSeen(const base::Context& ctx, Driver& d, std::string_view path, const Object& seen);

}  // namespace tavmo::storage
