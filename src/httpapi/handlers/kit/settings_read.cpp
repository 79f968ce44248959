// Instance settings read by handlers (settings_read.h).
#include "httpapi/handlers/kit/settings_read.h"
#include "catalogue/db/store.h"

namespace tavmo::handlers::kit {

bool SettingOn(const base::Context& ctx, db::Store* store, const dbsetting::BoolSpec& spec) {
  if (store == nullptr) return spec.Default;
  dbsetting::StoreOf<db::Store> g(*store);
  return spec.Resolve(ctx, &g);
}

}  // namespace tavmo::handlers::kit
