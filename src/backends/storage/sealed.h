// Credentials of storage configurations at rest: with a secret key
// configured, every credential value (IsSecretField) is kept sealed by the
// secret box in the catalogue and opened only where a driver is built.
// A value is bound to its key, so a sealed password copied under another
// key does not open. Without a key nothing is sealed, and values stored
// before a key was set keep working (plain text opens as itself).
//
// Pure functions over JSON text and an immutable box; safe from any thread.
// No error text carries a configuration value.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "kit/secretbox/secretbox.h"

namespace tavmo::storage {

// The configuration with every non-blank credential text sealed; values
// already sealed and the placeholder "***" are left as they are. A
// disabled box, or text that is not a JSON object, gives it unchanged.
base::Result<std::string> SealSecrets(std::string_view driver, std::string_view configJSON,
                                      const secretbox::Box& box);
// The configuration with every sealed value opened; text that is not a
// JSON object is given unchanged. A value that does not open (another key,
// or none) fails naming the key only.
base::Result<std::string> OpenSecrets(std::string_view configJSON, const secretbox::Box& box);

}  // namespace tavmo::storage
