// The template data of the mails that carry a share link: a share mailed
// to its recipients or invited to an account, and a file request. The
// share-mail and invitation handlers both fill their templates so.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/time.h"

namespace tavmo::handlers::kit {

// Whole days until expires (half up, at least 1); 0 without an expiry.
int64_t linkDaysLeft(const std::optional<base::Time>& expires, base::Time now);
// The template data of a share mail and of a file-request mail (the
// item's or folder's shown name, the link, its PIN or that one is
// withheld, the days left, and a file request's limits).
nlohmann::json shareMailData(std::string_view lang, std::string_view name, bool folder, int64_t size,
                             std::string_view url, std::string_view pin, bool has_pin, int64_t days_left);
nlohmann::json fileRequestMailData(std::string_view folder, std::string_view url, std::string_view pin, bool has_pin,
                                   int64_t days_left, int64_t max_files, int64_t max_file_mb,
                                   const std::vector<std::string>& types);

}  // namespace tavmo::handlers::kit
