// The typed settings that start-up seeds from their environment variables
// and the settings reseed rewrites, in their fixed order.
#include "server/seed.h"

#include "content/antivirus/antivirus.h"
#include "content/search/settings.h"
#include "content/thumb/thumbnailer.h"
#include "content/usage/usage.h"
#include "edge/instancesettings/instancesettings.h"

namespace tavmo::server {
namespace {

using dbsetting::Bounded;

dbsetting::IntSpec parsed(dbsetting::IntSpec s, std::optional<int64_t> (*parse)(std::string_view)) {
  s.SeedParse = parse;
  return s;
}

struct typedSeeds {
  // The scanner's own five, with their checks and the byte-count seed.
  const dbsetting::BoolSpec& antivirusEnabled = antivirus::SettingSpecs().Enabled;
  const dbsetting::StringSpec& antivirusMode = antivirus::SettingSpecs().Mode;
  const dbsetting::StringSpec& antivirusAddr = antivirus::SettingSpecs().Addr;
  const dbsetting::IntSpec& antivirusWindow = antivirus::SettingSpecs().SaveWindowMinutes;
  const dbsetting::IntSpec& antivirusMax = antivirus::SettingSpecs().MaxScanMB;
  // The usage reports' five, with the provider's and the price list's checks.
  const dbsetting::StringSpec& usageProvider = usage::SettingSpecs().Provider;
  const dbsetting::StringSpec& usageReportStorage = usage::SettingSpecs().ReportStorage;
  const dbsetting::StringSpec& usageAccount = usage::SettingSpecs().AccountID;
  const dbsetting::StringSpec& usagePrefix = usage::SettingSpecs().Prefix;
  const dbsetting::StringSpec& usagePricing = usage::SettingSpecs().Pricing;
  dbsetting::BoolSpec searchContent{"search.content", "TAVMO_SEARCH_CONTENT", true};
  // The variable of the text size limit is a byte count; that of the
  // memory share may end in "%".
  dbsetting::IntSpec searchContentMax =
      parsed(Bounded("search.content_max_mb", "TAVMO_SEARCH_CONTENT_MAX", 5, 1, 1024, "MB"), search::bytesToMB);
  dbsetting::IntSpec searchMemory =
      parsed(Bounded("search.memory_percent", "TAVMO_SEARCH_MEMORY_PERCENT", 25, 1, 50, "percent"), search::parsePercent);
  dbsetting::BoolSpec searchRebuild{"search.auto_rebuild", "TAVMO_SEARCH_AUTO_REBUILD", true};
  dbsetting::IntSpec searchExtract =
      Bounded("search.extract_memory_mb", "TAVMO_SEARCH_EXTRACT_MEMORY_MB", 0, 0, 16384, "MB");
  dbsetting::IntSpec draftsLimit = Bounded("drafts.limit", "TAVMO_DRAFTS_LIMIT", 50, 1, 1000, "drafts");
  // The thumbnail pipeline reads its five through its own cache.
  const dbsetting::IntSpec& svgMax = thumb::SettingSpecs().SvgMaxMB;
  const dbsetting::IntSpec& svgTimeout = thumb::SettingSpecs().SvgTimeout;
  const dbsetting::BoolSpec& folderPreviews = thumb::SettingSpecs().FolderPreviews;
  const dbsetting::IntSpec& officeMax = thumb::SettingSpecs().OfficeMaxMB;
  const dbsetting::IntSpec& officeSlots = thumb::SettingSpecs().OfficeSlots;
  const dbsetting::BoolSpec& e2ePlaintext = instancesettings::AppsE2EPlaintext();

  dbsetting::Seeders list() const {
    return {&antivirusEnabled, &antivirusMode,   &antivirusAddr, &antivirusWindow,    &antivirusMax,
            &usageProvider,    &usageReportStorage, &usageAccount, &usagePrefix,     &usagePricing,
            &searchContent,    &searchContentMax, &searchMemory,  &searchRebuild,     &searchExtract,
            &draftsLimit,      &svgMax,           &svgTimeout,    &folderPreviews,    &officeMax,
            &officeSlots,      &e2ePlaintext};
  }
};

const typedSeeds& typedSpecs() {
  static const typedSeeds* specs = new typedSeeds();
  return *specs;
}

}  // namespace

const dbsetting::Seeders& TypedSettingSeeds() {
  static const dbsetting::Seeders list = typedSpecs().list();
  return list;
}

search::SettingSpecs SearchSettingSpecs() {
  const typedSeeds& s = typedSpecs();
  return {&s.searchContent, &s.searchContentMax, &s.searchMemory, &s.searchRebuild, &s.searchExtract};
}

handlers::thumbrepair::SettingSpecs ThumbSettingSpecs() {
  const typedSeeds& s = typedSpecs();
  return {&s.folderPreviews, &s.svgMax, &s.svgTimeout, &s.officeMax, &s.officeSlots};
}

}  // namespace tavmo::server
