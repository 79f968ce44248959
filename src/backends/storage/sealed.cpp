#include "backends/storage/sealed.h"

#include <nlohmann/json.hpp>

#include "backends/storage/secrets.h"
#include "base/strings.h"

namespace tavmo::storage {

namespace {

// What binds a sealed value to its place in a storage configuration.
std::string sealedBinding(std::string_view key) { return "storage-config:" + base::ToLower(base::TrimSpace(key)); }

std::optional<nlohmann::json> configObject(std::string_view text) {
  if (base::TrimSpace(text).empty()) return std::nullopt;
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

base::Result<std::string> dumpConfig(const nlohmann::json& j) {
  try {
    return j.dump();
  } catch (const std::exception&) {
    return base::Fail(base::Error("storage: the configuration cannot be written back as JSON"));
  }
}

}  // namespace

base::Result<std::string> SealSecrets(std::string_view driver, std::string_view configJSON,
                                      const secretbox::Box& box) {
  if (!box.Enabled()) return std::string(configJSON);
  auto cfg = configObject(configJSON);
  if (!cfg) return std::string(configJSON);
  bool changed = false;
  for (auto& [k, v] : cfg->items()) {
    if (!v.is_string() || !IsSecretField(driver, k)) continue;
    const std::string& text = v.get_ref<const std::string&>();
    if (base::TrimSpace(text).empty() || text == kMasked || secretbox::IsSealed(text)) continue;
    auto sealed = box.SealFor(text, sealedBinding(k));
    if (!sealed) return base::Fail(base::Errorf("storage: {} could not be sealed", base::Quote(k)));
    v = std::move(*sealed);
    changed = true;
  }
  if (!changed) return std::string(configJSON);
  return dumpConfig(*cfg);
}

base::Result<std::string> OpenSecrets(std::string_view configJSON, const secretbox::Box& box) {
  auto cfg = configObject(configJSON);
  if (!cfg) return std::string(configJSON);
  bool changed = false;
  for (auto& [k, v] : cfg->items()) {
    if (!v.is_string() || !secretbox::IsSealed(v.get_ref<const std::string&>())) continue;
    auto plain = box.OpenFor(v.get_ref<const std::string&>(), sealedBinding(k));
    if (!plain) {
      std::string why = base::Is(plain.error(), secretbox::kErrNoKey)
                            ? "no secret key is configured (TAVMO_SECRET_KEY)"
                            : "it does not open with this server's secret key";
      return base::Fail(base::Errorf("storage: the saved {} cannot be opened: {}", base::Quote(k), why));
    }
    v = std::string(plain->view());
    changed = true;
  }
  if (!changed) return std::string(configJSON);
  return dumpConfig(*cfg);
}

}  // namespace tavmo::storage
