// The job queue's administration endpoints over the catalogue's own queue:
// page bounds, subjects, the answers of retry and cancel, and the gates.
#include "httpapi/handlers/queueadmin/queueadmin.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "backends/queue/drivers/sqlite/sqlite.h"
#include "catalogue/db/sqlstore/store_fixture.h"
#include "kit/tenant/tenant.h"
#include "lib/http/recorder.h"
#include "lib/http/request.h"

namespace tavmo::handlers::queueadmin {
namespace {

class QueueAdminTest : public db::sqlstore::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    auto d = std::make_shared<queue::sqlite::Driver>();
    ASSERT_TRUE(d->Init(ctx, {{"db", db_}}));
    q = NewQueue(d);
    q->AttachStore(store);
    media = MakeStorage("media");
    node = MakeNode(media.ID, "/docs/a.pdf");
  }
  std::string Enq(nlohmann::json payload, std::string type = "antivirus_scan") {
    queue::Op op;
    op.Type = std::move(type);
    op.Payload = std::move(payload);
    auto id = q->Driver->Enqueue(ctx, op);
    EXPECT_TRUE(id) << id.error().message();
    return id.value_or("");
  }
  http::ResponseRecorder Call(void (Queue::*fn)(http::ResponseWriter&, http::Request&) const, std::string target,
                              std::string id = "", std::optional<tenant::Scope> scope = std::nullopt) {
    http::Request r = http::NewRequest("GET", target);
    if (!id.empty()) r.SetPathValue("id", id);
    if (scope) r.SetContext(tenant::WithScope(r.Context(), *scope));
    return http::Serve([&](http::ResponseWriter& w, http::Request& rq) { ((*q).*fn)(w, rq); }, r);
  }
  static nlohmann::json Body(const http::ResponseRecorder& rec) { return nlohmann::json::parse(rec.body); }

  std::shared_ptr<Queue> q;
  model::Storage media;
  model::Node node;
};

TEST_F(QueueAdminTest, ListBoundsAndSubjects) {
  Enq({{"node_id", node.ID}});
  Enq({{"node_id", std::to_string(node.ID)}});
  Enq({{"node_id", 98765}, {"path", "docs/a.pdf"}, {"storage_id", media.ID}});
  Enq({{"node_id", static_cast<double>(node.ID) + 0.7}});
  Enq({{"storage_id", media.ID}});
  Enq({{"path", "x/y"}, {"storage_id", 98765}});
  Enq(nlohmann::json::object());

  struct Case {
    std::string query;
    int64_t limit, offset;
  } cases[] = {{"?limit=10000&offset=-5", 500, 0}, {"?limit=0", 50, 0}, {"?limit=x&offset=y", 50, 0},
               {"?limit=-3&offset=2", 50, 2},      {"?limit=3", 3, 0}};
  for (const auto& c : cases) {
    auto rec = Call(&Queue::List, "/api/admin/queue" + c.query);
    ASSERT_EQ(rec.code, 200) << rec.body;
    auto j = Body(rec);
    EXPECT_EQ(j["limit"], c.limit) << c.query;
    EXPECT_EQ(j["offset"], c.offset) << c.query;
    EXPECT_EQ(j["total"], 7) << c.query;
  }
  auto all = Body(Call(&Queue::List, "/api/admin/queue?limit=100"));
  std::multiset<std::string> subjects;
  for (const auto& row : all["items"]) {
    EXPECT_FALSE(row.contains("dedup_key"));
    subjects.insert(row.contains("subject") ? row["subject"].get<std::string>() : std::string("<none>"));
  }
  EXPECT_EQ(subjects, (std::multiset<std::string>{"media:docs/a.pdf", "media:docs/a.pdf", "media:docs/a.pdf",
                                                  "media:docs/a.pdf", "media", "x/y", "<none>"}));
  auto failed = Call(&Queue::List, "/api/admin/queue?status=failed");
  EXPECT_EQ(Body(failed)["total"], 0);
  EXPECT_EQ(Body(failed)["items"], nlohmann::json::array());
}

TEST_F(QueueAdminTest, OneJobRetryAndCancel) {
  std::string pending = Enq({{"node_id", node.ID}});
  auto one = Call(&Queue::Get, "/api/admin/queue/" + pending, pending);
  ASSERT_EQ(one.code, 200);
  EXPECT_EQ(Body(one)["id"], pending);
  EXPECT_FALSE(Body(one).contains("subject"));
  EXPECT_EQ(Body(Call(&Queue::Get, "/x", "nope")), (nlohmann::json{{"error", "not found"}}));

  // Only a failed job is retried, only a pending one cancelled.
  auto notFailed = Call(&Queue::Retry, "/x", pending);
  EXPECT_EQ(notFailed.code, 404);
  EXPECT_EQ(Body(notFailed), (nlohmann::json{{"error", "not found or not failed"}}));
  std::string running = Enq({}, "other");
  ASSERT_TRUE(q->Driver->Dequeue(ctx, {"other"}));
  auto cancelRunning = Call(&Queue::Cancel, "/x", running);
  EXPECT_EQ(cancelRunning.code, 400);
  EXPECT_NE(Body(cancelRunning)["error"].get<std::string>().find("running"), std::string::npos)
      << cancelRunning.body;
  ASSERT_TRUE(q->Driver->Fail(ctx, running, "boom", false));
  EXPECT_EQ(Body(Call(&Queue::Retry, "/x", running)), (nlohmann::json{{"ok", true}}));
  EXPECT_EQ(Body(Call(&Queue::Cancel, "/x", pending)), (nlohmann::json{{"ok", true}}));
  EXPECT_EQ(Call(&Queue::Cancel, "/x", "nope").code, 404);
  auto stats = Body(Call(&Queue::Stats, "/api/admin/queue/stats"));
  EXPECT_EQ(stats["pending"], 1);
  EXPECT_EQ(stats["cancelled"], 1);
  EXPECT_EQ(Body(Call(&Queue::Get, "/x", "")), (nlohmann::json{{"error", "missing id"}}));
}

TEST_F(QueueAdminTest, TenantsAreRefusedAndNoDriverIsOffline) {
  using Fn = void (Queue::*)(http::ResponseWriter&, http::Request&) const;
  tenant::Scope acme{4, "acme", false, {media.ID}};
  for (Fn fn : {&Queue::Stats, &Queue::List, &Queue::Get, &Queue::Retry, &Queue::Cancel}) {
    auto refused = Call(fn, "/x", "1", acme);
    EXPECT_EQ(refused.code, 403);
    EXPECT_EQ(Body(refused)["error"], "supertenant_only");
    EXPECT_EQ(Body(refused)["detail"], "the job queue is instance-wide and its payloads name every tenant's paths");
  }
  q->Driver = nullptr;
  auto offline = Call(&Queue::Stats, "/x", "", tenant::Scope{1, "platform", true, {}});
  EXPECT_EQ(offline.code, 503);
  EXPECT_EQ(Body(offline), (nlohmann::json{{"error", "queue offline"}}));
}

}  // namespace
}  // namespace tavmo::handlers::queueadmin
