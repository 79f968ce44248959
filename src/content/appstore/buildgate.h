// The storage build gate: asked by the storage plug-in manager after a
// build's signature verified against a trusted key, it finds the stores
// that published that key (the build-key records) and lets the build in
// only when one of them vouches for it here: the install comes through
// that store's own link, or the store's catalogue still lists that version
// of that plug-in. Every doubt refuses: records that cannot be read, a
// store that cannot be asked, a stale catalogue, the app store turned off.
//
// The gate keeps no state; it reads the records and the service's cached
// catalogues, so it may run for several builds at once.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "kit/plugsig/plugsig.h"

namespace tavmo::appstore {

class Service;
class StateStore;

// The manager's gate: the context, the store origin whose link the install
// comes through (empty: none), the normal build claim, the key whose
// signature verified and whether only the legacy form (the digest alone)
// did; an error's message is the refusal.
using StorageGate = std::function<base::Status(const base::Context& ctx, std::string_view origin,
                                               const plugsig::BuildClaim& claim, const plugsig::PublicKey& key,
                                               bool legacy)>;

// The gate over the state store's build-key records; svc may be none (the
// app store client is off).
StorageGate StorageBuildGate(std::shared_ptr<StateStore> state, std::shared_ptr<Service> svc);

}  // namespace tavmo::appstore
