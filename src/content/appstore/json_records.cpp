// JSON forms of the store client's records: one field table per record.
#include <string>

#include "content/appstore/buildkeys.h"
#include "content/appstore/signed.h"
#include "lib/json/fields.h"
#include "lib/json/json.h"

namespace tavmo::appstore {
namespace {

using ::tavmo::json::F;
using ::tavmo::json::Fields;
using ::tavmo::json::kOmitEmpty;

constexpr auto kKeyFields = Fields(F("id", &Key::ID), F("use", &Key::Use), F("ed25519", &Key::Ed25519),
                                   F("status", &Key::Status, kOmitEmpty));
constexpr auto kKeySetFields = Fields(F("keys", &KeySet::Keys));
constexpr auto kKeyViewFields = Fields(F("id", &KeyView::ID), F("use", &KeyView::Use),
                                       F("status", &KeyView::Status, kOmitEmpty),
                                       F("fingerprint", &KeyView::Fingerprint));
constexpr auto kBuildKeysFields = Fields(F("origin", &buildKeys::Origin), F("keys", &buildKeys::Keys));

}  // namespace

#define TAVMO_APPSTORE_JSON(Type, table)                                                  \
  void to_json(nlohmann::json& j, const Type& v) { ::tavmo::json::ToJSON(j, v, table); } \
  void from_json(const nlohmann::json& j, Type& v) { ::tavmo::json::FromJSON(j, v, table); }
TAVMO_APPSTORE_JSON(Key, kKeyFields)
TAVMO_APPSTORE_JSON(KeySet, kKeySetFields)
TAVMO_APPSTORE_JSON(KeyView, kKeyViewFields)
TAVMO_APPSTORE_JSON(buildKeys, kBuildKeysFields)
#undef TAVMO_APPSTORE_JSON

base::Result<KeySet> DecodeKeySet(std::string_view text) {
  json::Json j = TRY(json::Parse(text));
  return json::As<KeySet>(j);
}

}  // namespace tavmo::appstore
