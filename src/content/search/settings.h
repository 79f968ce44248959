// The search settings: their seeding from the environment and from the
// configuration file's search section, and the notations their variables
// are written in.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/context.h"
#include "edge/config/config.h"
#include "edge/dbsetting/dbsetting.h"

namespace tavmo::search {

// The five settings, as the server declares them.
struct SettingSpecs {
  const dbsetting::BoolSpec* Content = nullptr;        // search.content
  const dbsetting::IntSpec* ContentMaxMB = nullptr;    // search.content_max_mb
  const dbsetting::IntSpec* MemoryPercent = nullptr;   // search.memory_percent
  const dbsetting::BoolSpec* AutoRebuild = nullptr;    // search.auto_rebuild
  const dbsetting::IntSpec* ExtractMemoryMB = nullptr; // search.extract_memory_mb
};

// Seeds each setting with nothing stored from its variable, else, when
// the variable is unset, from the configuration's value where that is not
// the default. Failures are logged.
void SeedSettings(const base::Context& ctx, dbsetting::Store* store, const config::SearchConfig& cfg,
                  const SettingSpecs& specs);

// A byte count in whole MiB, any part of one counting as one; none for a
// count that is not positive or not a number.
std::optional<int64_t> bytesToMB(std::string_view text);
// A whole number with an optional trailing "%".
std::optional<int64_t> parsePercent(std::string_view text);

}  // namespace tavmo::search
