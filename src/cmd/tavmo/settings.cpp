#include "cmd/tavmo/settings.h"
#include "catalogue/db/store.h"

#include "cmd/tavmo/catalogue.h"
#include "cmd/tavmo/serve.h"
#include "edge/config/config.h"
#include "signin/loginguard/loginguard.h"
#include "kit/secretbox/secretbox.h"
#include "server/seed.h"

namespace tavmo::cmd {

base::Status runSettingsReseed(const std::string& config_path, const std::vector<std::string>& keys, bool all,
                               bool external, std::ostream& out) {
  auto cfg = TRY(loadConfig(config_path));
  setupLogger(cfg);
  auto cat = TRY(directCatalogue::Open(cfg));
  db::Store& store = cat->store();
  base::Context ctx = base::Background();
  auto box = TRY(secretbox::Box::New(cfg.SecretKey));

  server::ReseedResult res =
      server::ReseedFromConfig(ctx, store, keys, all, external, cfg, box, loginguard::ReseedTrustedProxies);
  for (const auto& k : res.Keys) out << "reseeded " << k << "\n";
  if (!res.Err) return res.Err;
  if (res.Keys.empty()) {
    out << "nothing to reseed: the environment sets none of these\n";
  } else {
    out << "Restart tavmo for the settings read at start to apply.\n";
  }
  return base::Ok();
}

}  // namespace tavmo::cmd
