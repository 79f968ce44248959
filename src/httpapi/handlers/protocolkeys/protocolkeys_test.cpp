// Revoking a credential through its route ends the live sessions that
// signed in with it: the connection's closer runs (and the connection
// leaves the listing, as a protocol server's does), and the credential no
// longer signs in.
#include "httpapi/handlers/protocolkeys/protocolkeys.h"

#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>

#include "access/perm/loader.h"
#include "catalogue/db/sqlstore/store_fixture.h"
#include "catalogue/db/store.h"
#include "lib/crypto/bcrypt.h"
#include "lib/http/recorder.h"
#include "protocols/protocolauth/keys.h"
#include "protocols/protocolauth/live.h"
#include "signin/auth/user.h"

namespace tavmo::handlers::protocolkeys {
namespace {

class ProtocolKeyRoutes : public db::sqlstore::StoreTest {
 protected:
  void SetUp() override {
    db::sqlstore::StoreTest::SetUp();
    auto hash = crypto::BcryptHash("a password of sorts", crypto::kBcryptMinCost).value();
    alice = store->CreateUser(ctx, "alice@example.test", hash, "user", "en", "UTC").value();
    protocolauth::Resolver::Config c;
    c.Store = store;
    c.ACL = std::make_shared<acl::Resolver>(store, perm::NewLoader(store));
    c.Secrets = secretbox::Box::New("protocol key routes test key, 32 bytes").value();
    res = protocolauth::Resolver::New(std::move(c));
  }

  http::ResponseRecorder call(const http::Handler& h, const std::string& method, const std::string& path,
                              const std::string& id) {
    http::Request r = http::NewRequest(method, path);
    r.SetPathValue("id", id);
    r.SetContext(auth::WithUser(r.Context(), alice));
    return http::Serve(h, std::move(r));
  }

  // A live session of p whose closer leaves the table, as a server's
  // connection does once it is closed.
  std::shared_ptr<protocolauth::LiveSession> enter(protocolauth::PrincipalPtr p, std::atomic<int>& closed) {
    auto holder = std::make_shared<std::shared_ptr<protocolauth::LiveSession>>();
    auto s = res->Enter(std::move(p), "sftp", "10.0.0.9:50000", "alice", [holder, &closed] {
      ++closed;
      (*holder)->Leave();
    });
    *holder = s;
    return s;
  }

  model::User alice;
  std::shared_ptr<protocolauth::Resolver> res;
};

TEST_F(ProtocolKeyRoutes, DeletingAKeyEndsItsSessionsAndItsUse) {
  routes::HandlerSet set;
  config::Config cfg;
  RegisterProtocolKeys(set, NewProtocolKeys(cfg, store, res));

  model::SSHPublicKey key;
  key.UserID = alice.ID;
  key.Fingerprint = "fp-route";
  key.PublicKey = "ssh-ed25519 AAAA";
  key = store->CreateSSHPublicKey(ctx, key).value();
  protocolauth::IssueRequest ask;
  ask.User = &alice;
  auto s3key = res->Issue(ctx, ask).value();

  std::atomic<int> closed{0};
  auto bySSH = enter(res->PublicKey(ctx, "", "fp-route").value(), closed);
  auto byS3 = enter(res->AccessKey(ctx, s3key.Key.AccessKeyID).value().Principal, closed);
  ASSERT_EQ(res->Live().size(), 2u);

  EXPECT_EQ(call(set.Get("SSHKeys.Delete"), "DELETE", "/api/auth/ssh-keys/x", std::to_string(key.ID)).code, 204);
  EXPECT_EQ(call(set.Get("S3Keys.Delete"), "DELETE", "/api/auth/s3-keys/x", std::to_string(s3key.Key.ID)).code, 204);
  // The closers run on tasks of their own.
  for (int i = 0; i < 3000 && !res->Live().empty(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(res->Live().empty());
  EXPECT_EQ(closed, 2);
  EXPECT_TRUE(bySSH->Revoked());
  EXPECT_TRUE(byS3->Revoked());
  EXPECT_TRUE(base::Is(res->PublicKey(ctx, "", "fp-route").error(), protocolauth::ErrUnauthorized));
  EXPECT_TRUE(base::Is(res->AccessKey(ctx, s3key.Key.AccessKeyID).error(), protocolauth::ErrUnauthorized));
  // Gone is gone: the routes know the records no more.
  EXPECT_EQ(call(set.Get("SSHKeys.Delete"), "DELETE", "/api/auth/ssh-keys/x", std::to_string(key.ID)).code, 404);
}

}  // namespace
}  // namespace tavmo::handlers::protocolkeys
