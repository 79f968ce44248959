// A catalogue store that gives every account a username.
//
// It passes every operation to the store it wraps except CreateUser, which
// claims a username for the new account (identity::EnsureUsername). A
// failed claim never fails the creation: the account stays without a
// username, can still sign in by e-mail, and Backfill names it later.
// Stateless; as safe for concurrent use as the store it wraps.
#pragma once

#include <memory>

#include "catalogue/db/store_forwarding.h"
#include "catalogue/model/accounts.h"

namespace tavmo::identitystore {

class Store : public db::ForwardingStore {
 public:
  explicit Store(std::shared_ptr<db::Store> inner) : ForwardingStore(std::move(inner)) {}

  base::Result<model::User> CreateUser(const base::Context& ctx, std::string_view email,
                                       std::string_view password_hash, std::string_view role, std::string_view locale,
                                       std::string_view timezone) override;
};

// Names every account that has no username yet, in list order; single
// failures are logged and skipped. The number of accounts named; an error
// only when the accounts cannot be listed.
base::Result<int64_t> Backfill(const base::Context& ctx, db::Store& store);

}  // namespace tavmo::identitystore
