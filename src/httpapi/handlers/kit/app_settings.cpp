// The shared instance settings of the app endpoints (app_settings.h).
#include "httpapi/handlers/kit/app_settings.h"

namespace tavmo::handlers::kit {

const dbsetting::BoolSpec& AppsE2EPlaintext() {
  static const dbsetting::BoolSpec s{"apps.e2e_plaintext", "TAVMO_APPS_E2E_PLAINTEXT", true};
  return s;
}

bool SettingOn(const base::Context& ctx, db::Store* store, const dbsetting::BoolSpec& spec) {
  if (store == nullptr) return spec.Default;
  dbsetting::StoreOf<db::Store> g(*store);
  return spec.Resolve(ctx, &g);
}

}  // namespace tavmo::handlers::kit
