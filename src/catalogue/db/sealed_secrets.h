// Secrets the catalogue must hand back in clear later (tenants' sign-in
// client secrets, S3 key secrets, webhook signing secrets, Web Push
// authentication secrets and the Web Push private key) are held sealed by
// the secret box.
// Older versions stored some in the clear; SealStoredSecrets seals those
// once at start, and the store refuses unsealed values from then on
// (RequireSealed).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "catalogue/db/database.h"
#include "lib/sql/sql.h"
#include "kit/secretbox/secretbox.h"

namespace tavmo::db {

// A write of a secret that is not in the secret box's sealed form.
inline const base::Sentinel kErrUnsealedSecret{"db: secrets must be sealed before they are stored"};

// Refuses a non-empty value that is not sealed, naming what it is.
base::Status RequireSealed(std::string_view what, std::string_view value);

struct SealedSecrets {
  int64_t Sealed = 0;  // rows sealed by this call
};

// Seals every stored secret still in the clear, in one transaction; each
// row is rewritten only while it still holds the value read. Without a
// key (a disabled box) nothing is written and, when rows wait for
// sealing, the box's kErrNoKey is returned. placeholders rewrites "?"
// marks (absent: unchanged).
base::Result<SealedSecrets> SealStoredSecrets(const base::Context& ctx, const sql::DB& db,
                                              const secretbox::Box& box,
                                              const std::function<std::string(std::string_view)>& placeholders = {});
// The same on the catalogue's database as a program holds it.
base::Result<SealedSecrets> SealStoredSecrets(const base::Context& ctx, const Database& db, const secretbox::Box& box);

}  // namespace tavmo::db
