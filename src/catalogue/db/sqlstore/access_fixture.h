// The store fixture with the accounts and tenants the sign-in, credential
// and access tests need. Accounts are inserted directly, so these tests do
// not depend on the account operations.
#pragma once

#include <string>

#include "catalogue/db/sqlstore/dialect.h"
#include "catalogue/db/sqlstore/rows.h"
#include "catalogue/db/sqlstore/store_fixture.h"
#include "catalogue/model/accounts.h"
#include "kit/secretbox/secretbox.h"

namespace tavmo::db::sqlstore {

class AccessTest : public StoreTest {
 protected:
  // An account row with that e-mail, in the tenant when one is given.
  int64_t MakeUser(const std::string& email, std::optional<int64_t> provider = std::nullopt) {
    auto r = InsertID(ctx, *store, "INSERT INTO users (email, role, provider_id) VALUES (?, 'user', ?)", email, provider);
    EXPECT_TRUE(r) << email << ": " << r.error().message();
    return r.value_or(0);
  }

  // The account read back with the store's row reader.
  base::Result<model::User> ReadUser(const base::Context& c, int64_t id) {
    sql::Row row = db_.QueryRow(c, std::string("SELECT ") + std::string(kUserColumns) + " FROM users WHERE id=?", id);
    return ScanUser(row);
  }

  model::Provider MakeProvider(std::string slug, std::string host = "", bool enabled = true) {
    model::Provider p;
    p.Slug = std::move(slug);
    p.Name = p.Slug;
    p.Host = std::move(host);
    p.Enabled = enabled;
    auto r = store->CreateProvider(ctx, p);
    EXPECT_TRUE(r) << p.Slug << ": " << r.error().message();
    return r.value_or(model::Provider{});
  }

  // A box with a fixed test key.
  static secretbox::Box TestBox() { return secretbox::Box::New("a test key that is long enough to use").value(); }
};

}  // namespace tavmo::db::sqlstore
