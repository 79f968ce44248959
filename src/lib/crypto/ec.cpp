#include "lib/crypto/ec.h"

#include <openssl/ec.h>
#include <openssl/obj_mac.h>

namespace tavmo::crypto {

bool ValidECPoint(std::string_view curve, std::string_view point) {
  int nid = 0;
  size_t size = 0;
  if (curve == "P-256") {
    nid = NID_X9_62_prime256v1;
    size = 65;
  } else if (curve == "P-384") {
    nid = NID_secp384r1;
    size = 97;
  } else if (curve == "P-521") {
    nid = NID_secp521r1;
    size = 133;
  } else {
    return false;
  }
  if (point.size() != size || point[0] != 0x04) return false;
  // One group per curve for the process: making one is the dearest step,
  // and a group is only read here.
  static const EC_GROUP* const p256 = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
  static const EC_GROUP* const p384 = EC_GROUP_new_by_curve_name(NID_secp384r1);
  static const EC_GROUP* const p521 = EC_GROUP_new_by_curve_name(NID_secp521r1);
  const EC_GROUP* group = nid == NID_X9_62_prime256v1 ? p256 : nid == NID_secp384r1 ? p384 : p521;
  if (group == nullptr) return false;
  EC_POINT* p = EC_POINT_new(group);
  bool ok = p != nullptr &&
            EC_POINT_oct2point(group, p, reinterpret_cast<const unsigned char*>(point.data()), point.size(), nullptr) ==
                1 &&
            EC_POINT_is_on_curve(group, p, nullptr) == 1 && EC_POINT_is_at_infinity(group, p) == 0;
  EC_POINT_free(p);
  return ok;
}

}  // namespace tavmo::crypto
