#include "httpapi/handlers/kit/share_mail_data.h"

#include <chrono>
#include <cmath>

#include <nlohmann/json.hpp>

#include "edge/srvtext/srvtext.h"
#include "kit/leafname/leafname.h"

namespace tavmo::handlers::kit {

namespace {

// The name a mail shows: the visible name, "/" for a nameless folder, the
// word for an unnamed item otherwise.
std::string shownMailName(std::string_view lang, std::string_view name, bool folder) {
  std::string shown = leafname::Visible(name);
  if (!shown.empty()) return shown;
  return folder ? "/" : srvtext::Text(lang, "server.notify.word.unnamed");
}

}  // namespace

int64_t linkDaysLeft(const std::optional<base::Time>& expires, base::Time now) {
  if (!expires) return 0;
  double hours = std::chrono::duration<double, std::ratio<3600>>(*expires - now).count();
  auto days = static_cast<int64_t>(std::floor(hours / 24 + 0.5));
  return days <= 0 ? 1 : days;
}

nlohmann::json shareMailData(std::string_view lang, std::string_view name, bool folder, int64_t size,
                             std::string_view url, std::string_view pin, bool has_pin, int64_t days_left) {
  int64_t sz = folder ? 0 : size;
  return {{"item",
           {{"name", shownMailName(lang, name, folder)},
            {"kind", folder ? "folder" : "file"},
            {"size", sz},
            {"size_text", sz > 0 ? srvtext::Bytes(lang, sz) : std::string()}}},
          {"link", {{"url", url}, {"pin", pin}, {"pin_withheld", pin.empty() && has_pin}, {"days_left", days_left}}}};
}

nlohmann::json fileRequestMailData(std::string_view folder, std::string_view url, std::string_view pin, bool has_pin,
                                   int64_t days_left, int64_t max_files, int64_t max_file_mb,
                                   const std::vector<std::string>& types) {
  std::string shown = leafname::Visible(folder);
  return {{"folder", {{"name", shown.empty() ? std::string("/") : shown}}},
          {"link", {{"url", url}, {"pin", pin}, {"pin_withheld", pin.empty() && has_pin}, {"days_left", days_left}}},
          {"limits",
           {{"max_files", max_files > 0 ? max_files : 20},
            {"max_file_mb", max_file_mb > 0 ? max_file_mb : 500},
            {"types", types}}}};
}

}  // namespace tavmo::handlers::kit
