// The write gate's answers: reserved names, vault folders and their key
// files, app locks, the AI door's keyless verb, and refusals that come back
// wrapped from deeper layers.
#include "httpapi/handlers/kit/write_gate.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "edge/srvtext/srvtext.h"
#include "httpapi/handlers/kit/kit_testkit.h"

namespace tavmo::handlers::kit {
namespace {

using kit::test::KitACL;
using kit::test::KitBody;
using kit::test::KitRequest;
using kit::test::KitServe;
using kit::test::KitSet;
using kit::test::KitUser;

class WriteGate : public ::testing::Test {
 protected:
  void SetUp() override {
    KitSet view;
    model::AppPluginLock lock;
    lock.PluginName = "signer";
    lock.Rel = "docs/contract.pdf";
    view.locks["docs/contract.pdf"] = lock;
    view.vaults["safe"] = "safe";
    acl.lockView = view;
  }
  // The gate's answer for targets; went is whether the write may go on.
  std::pair<http::ResponseRecorder, bool> Ask(std::vector<writegate::Target> targets, ACLResolver* resolver,
                                              bool door = false) {
    http::Request r = KitRequest(KitUser(1, "user"), {{"Accept-Language", "tr"}});
    if (door) r.SetContext(WithKeylessDoor(r.Context()));
    return KitServe(r, [&](auto& w, auto& rq) { return !Gate(w, rq, resolver, 3, targets); });
  }
  KitACL acl;
};

TEST_F(WriteGate, OneAnswerPerRefusalKind) {
  struct Case {
    const char* name;
    std::vector<writegate::Target> targets;
    int status;  // 0: allowed
    nlohmann::json body;
  } cases[] = {
      {"plain write", {GateTarget("docs/a.txt", syspath::VerbUpload)}, 0, {}},
      {"reserved name",
       {GateTarget("docs/.tavmo-trash/x", syspath::VerbMkdir)},
       403,
       {{"code", "RESERVED_NAME"},
        {"error", "reserved_name"},
        {"message", srvtext::Text("tr", "server.error.reserved_name", {{"name", ".tavmo-trash"}})},
        {"name", ".tavmo-trash"},
        {"params", {{"name", ".tavmo-trash"}}}}},
      {"inside a vault",
       {GateTarget("safe/notes.txt", syspath::VerbUpload)},
       403,
       {{"error", "VAULT_PATH"}, {"code", "VAULT_PATH"}, {"message", srvtext::Text("tr", "server.e2e.vault.path")}}},
      {"the vault's key file",
       {GateTarget("safe/.tavmo-e2e.json", syspath::VerbWrite)},
       409,
       {{"error", "VAULT_KEYFILE"},
        {"code", "VAULT_KEYFILE"},
        {"message", srvtext::Text("tr", "server.e2e.vault.keyfile")}}},
      {"reserved before locked",
       {GateTarget("docs/contract.pdf", syspath::VerbWrite), GateTarget(".versions/x", syspath::VerbWrite)},
       403,
       nullptr},
      {"a destination name skips the lock", {GateTarget("docs/contract.pdf", syspath::VerbWrite, true)}, 0, {}},
  };
  for (const auto& c : cases) {
    auto [rec, went] = Ask(c.targets, &acl);
    EXPECT_EQ(went, c.status == 0) << c.name;
    if (c.status == 0) continue;
    EXPECT_EQ(rec.code, c.status) << c.name;
    if (!c.body.is_null()) {
      EXPECT_EQ(KitBody(rec), c.body) << c.name;
    }
  }
  auto [locked, lockedWent] = Ask({GateTarget("docs/contract.pdf", syspath::VerbWrite)}, &acl);
  EXPECT_FALSE(lockedWent);
  EXPECT_EQ(locked.code, 423);
  auto j = KitBody(locked);
  EXPECT_EQ(j["error"], "locked");
  EXPECT_EQ(j["plugin"], "signer");
  EXPECT_EQ(j["path"], "docs/contract.pdf");
  EXPECT_FALSE(j["message"].get<std::string>().empty());
}

// A lock refusal words the lock as the registered lookups give it: the
// app's label and the reason in the reader's language; before they are
// registered the app's name and a plain reason, never a message reference.
TEST_F(WriteGate, LockRefusalsNameTheAppAndItsReason) {
  auto lock = acl.lockView->locks["docs/contract.pdf"];
  auto refusal = [&](std::string reason) {
    acl.lockView->locks["docs/contract.pdf"].Reason = std::move(reason);
    return KitBody(Ask({GateTarget("docs/contract.pdf", syspath::VerbWrite)}, &acl).first);
  };
  auto plain = refusal("msg:waiting {\"date\":\"3 May\"}");
  EXPECT_EQ(plain["message"], srvtext::Text("tr", "server.applock.held", {{"app", "signer"}}));
  EXPECT_FALSE(plain.contains("plugin_label"));
  EXPECT_FALSE(plain.contains("reason"));
  EXPECT_EQ(refusal("counting")["message"],
            srvtext::Text("tr", "server.applock.held_reason", {{"app", "signer"}, {"reason", "counting"}}));

  SetAppLabels([](std::string_view app) {
    return app == "signer" ? pluginwire::Text{{"en", "Sign"}, {"tr", "İmza"}} : pluginwire::Text{};
  });
  SetLockReasons([](const model::AppPluginLock& l) -> std::pair<std::string, pluginwire::Text> {
    if (!l.Reason.starts_with("msg:")) return {l.Reason, {}};
    return {"waiting for signatures", {{"en", "waiting for signatures"}, {"tr", "imzalar bekleniyor"}}};
  });
  auto worded = refusal("msg:waiting {\"date\":\"3 May\"}");
  EXPECT_EQ(worded["message"],
            srvtext::Text("tr", "server.applock.held_reason", {{"app", "İmza"}, {"reason", "imzalar bekleniyor"}}));
  EXPECT_EQ(worded["plugin_label"], (nlohmann::json{{"en", "Sign"}, {"tr", "İmza"}}));
  EXPECT_EQ(worded["reason"], "waiting for signatures");
  EXPECT_EQ(worded["reason_text"]["tr"], "imzalar bekleniyor");
  EXPECT_EQ(lockAppLabel("other"), std::nullopt) << "an empty label is none";
  EXPECT_EQ(lockAppLabel(""), std::nullopt);
  SetAppLabels(nullptr);
  SetLockReasons(nullptr);
  EXPECT_EQ(lockAppLabel("signer"), std::nullopt);
  EXPECT_EQ(lockReasonOf(&lock).first, "");
  EXPECT_EQ(lockReasonOf(nullptr).first, "");
}

TEST_F(WriteGate, WithoutAResolverOnlyReservedNamesAreRefused) {
  EXPECT_TRUE(Ask({GateTarget("docs/contract.pdf", syspath::VerbWrite)}, nullptr).second);
  EXPECT_TRUE(Ask({GateTarget("safe/notes.txt", syspath::VerbWrite)}, nullptr).second);
  EXPECT_EQ(Ask({GateTarget(".thumbs/1.jpg", syspath::VerbWrite)}, nullptr).first.code, 403);
}

TEST(EncryptedAtDoor, OneRefusalNamesTheEntryInTheCallersLanguage) {
  struct {
    const char* kind;
    bool write;
    const char* key;  // nullptr: nothing refused
    bool named;
  } cases[] = {
      {"", false, nullptr, false},
      {"", true, nullptr, false},
      {"file", false, "server.error.app_encrypted_file_read", true},
      {"folder", false, "server.error.app_encrypted_read", true},
      {"vault", false, "server.error.app_encrypted_read", true},
      {"file", true, "server.error.app_encrypted_file_write", true},
      {"folder", true, "server.error.app_encrypted_write", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + (c.write ? " write" : " read"));
    http::Request r = KitRequest(KitUser(1, "user"), {{"Accept-Language", "tr"}});
    auto [rec, refused] =
        KitServe(r, [&](auto& w, auto& rq) { return RefuseEncryptedAtDoor(w, rq, c.kind, "rapor.docx", c.write); });
    EXPECT_EQ(refused, c.key != nullptr);
    if (c.key == nullptr) {
      EXPECT_TRUE(rec.body.empty()) << rec.body;
      continue;
    }
    EXPECT_EQ(rec.code, 403);
    auto j = KitBody(rec);
    EXPECT_EQ(j["error"], "encrypted");
    srvtext::Vars vars;
    if (c.named) vars["name"] = "rapor.docx";
    EXPECT_EQ(j["message"], srvtext::Text("tr", c.key, vars));
    EXPECT_EQ(j["message"].get<std::string>().find("rapor.docx") != std::string::npos, c.named) << j.dump();
  }
}

TEST_F(WriteGate, TheKeylessDoorReservesTheKeyFileNameForUnsetVerbs) {
  auto [door, doorWent] = Ask({GateTarget("notes/.tavmo-e2e.json", syspath::VerbWrite)}, nullptr, true);
  EXPECT_FALSE(doorWent);
  EXPECT_EQ(KitBody(door)["code"], "RESERVED_NAME");
  EXPECT_EQ(KitBody(door)["name"], ".tavmo-e2e.json");
  // A verb already set keeps it, and the same write without the door passes.
  EXPECT_TRUE(Ask({GateTarget("notes/.tavmo-e2e.json", syspath::VerbUpload)}, nullptr, true).second);
  EXPECT_TRUE(Ask({GateTarget("notes/.tavmo-e2e.json", syspath::VerbWrite)}, nullptr).second);
}

TEST(AnswerGate, WrappedRefusalsKeepTheirAnswersAndOtherErrorsWriteNothing) {
  model::AppPluginLock lock;
  lock.PluginName = "signer";
  lock.Rel = "a.pdf";
  struct Case {
    const char* name;
    base::Error err;
    int status;  // 0: not a gate refusal
    std::string error;
  } cases[] = {
      {"reserved path", base::Wrap(syspath::ReservedError{".versions/a"}.AsError(), "queued copy"), 403,
       "reserved_name"},
      {"reserved without path", base::Wrap(base::Error(syspath::kErrReserved), "driver"), 403, "reserved_name"},
      {"locked with record", base::Wrap(writegate::LockedError{lock, "a.pdf"}.AsError(), "move"), 423, "locked"},
      {"locked without record", base::Wrap(base::Error(writegate::ErrLocked), "move"), 423, "locked"},
      {"vault path", base::Wrap(base::Error(writegate::ErrVaultPath), "op"), 403, "VAULT_PATH"},
      {"vault key file", base::Wrap(writegate::VaultPathError{"v", "v/.tavmo-e2e.json", true}.AsError(), "op"), 409,
       "VAULT_KEYFILE"},
      {"network failure", base::Error("dial tcp: connection refused"), 0, ""},
  };
  for (const auto& c : cases) {
    http::Request r = KitRequest(std::nullopt);
    auto [rec, answered] = KitServe(r, [&](auto& w, auto& rq) { return AnswerGate(w, rq, c.err); });
    EXPECT_EQ(answered, c.status != 0) << c.name;
    if (c.status == 0) {
      EXPECT_EQ(rec.body, "") << c.name;
      continue;
    }
    EXPECT_EQ(rec.code, c.status) << c.name;
    EXPECT_EQ(KitBody(rec)["error"], c.error) << c.name;
  }
  http::Request r = KitRequest(std::nullopt);
  auto [plain, answered] = KitServe(r, [&](auto& w, auto& rq) {
    return AnswerGate(w, rq, base::Error(syspath::kErrReserved));
  });
  EXPECT_EQ(KitBody(plain), (nlohmann::json{{"code", "RESERVED_NAME"},
                                            {"error", "reserved_name"},
                                            {"message", srvtext::Text("en", "server.error.reserved_any")}}));
}

}  // namespace
}  // namespace tavmo::handlers::kit
