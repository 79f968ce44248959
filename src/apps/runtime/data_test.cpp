// The data_ host functions as a guest reaches them (the forwarding guest
// hands its input to one function and answers what the host wrote back),
// over a real app data store, and the counter buffer of route visits.
#include "apps/runtime/data.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "apps/runtime/runtime.h"
#include "apps/runtime/runtime_testkit.h"
#include "backends/appdata/appdata.h"
#include "base/context.h"
#include "catalogue/db/store.h"

namespace tavmo::runtime {
namespace {

using nlohmann::json;

json refusal(const char* code, const char* message) { return {{"error", {{"code", code}, {"message", message}}}}; }

class DataFns : public testkit::RuntimeTest {
 protected:
  // The forwarder for an app granted "data", its functions over services.
  void load(std::shared_ptr<DataServices> services, bool withStore = true, int64_t budget = 0) {
    if (withStore) {
      auto store = appdata::OpenSQLite((dir / "app-data").string(), budget);
      ASSERT_TRUE(store) << store.error().message();
      services->Store = std::shared_ptr<appdata::Store>(std::move(*store));
    }
    if (!services->Counters) services->Counters = std::make_shared<CounterBuffer>();
    services_ = services;
    Options opt;
    for (auto& [name, fn] : DataFunctions(services)) opt.Handlers.JSON[name] = std::move(fn);
    start(std::move(opt));
    manifest_ = testkit::AppManifest("hostcall", {"data"});
    compiled_ = compile("hostcall", manifest_);
    ASSERT_TRUE(compiled_);
    scope_ = scope(app(manifest_));
    ASSERT_TRUE(scope_);
  }
  json call(const std::string& fn, const json& input) { return call(fn, input.dump()); }
  json call(const std::string& fn, const std::string& input) {
    auto out = compiled_->Call(WithScope(ctx, scope_), fn, input);
    EXPECT_TRUE(out) << fn << ": " << out.error().message();
    return out ? json::parse(*out, nullptr, false) : json();
  }
  appdata::Store& store() { return *services_->Store; }

  std::shared_ptr<DataServices> services_;
  appmanifest::Manifest manifest_;
  CompiledPtr compiled_;
  ScopePtr scope_;
};

TEST_F(DataFns, OneAppsHistory) {
  load(std::make_shared<DataServices>());
  const std::string k513(513, 'k');
  const json counterRefusal =
      refusal("invalid", "a counter key is written by data_incr only, and data_incr adds only to a counter");
  const json keyRefusal = refusal("invalid", "a key is 1 to 512 printable ASCII characters (no space)");
  struct Step {
    const char* what;
    const char* fn;
    json input;
    json want;
  };
  const std::vector<Step> steps = {
      {"a missing key", "data_get", {{"scope", "tenant"}, {"key", "k"}}, {{"value", ""}, {"rev", 0}, {"found", false}}},
      {"first put", "data_put", {{"scope", "tenant"}, {"key", "k"}, {"value", "v1"}}, {{"rev", 1}}},
      {"second put", "data_put", {{"scope", "tenant"}, {"key", "k"}, {"value", "v2"}}, {{"rev", 2}}},
      {"read back", "data_get", {{"scope", "tenant"}, {"key", "k"}}, {{"value", "v2"}, {"rev", 2}, {"found", true}}},
      {"the empty scope is the tenant's", "data_get", {{"key", "k"}}, {{"value", "v2"}, {"rev", 2}, {"found", true}}},
      {"the app scope is apart", "data_get", {{"scope", "app"}, {"key", "k"}},
       {{"value", ""}, {"rev", 0}, {"found", false}}},
      {"if_absent on an existing key", "data_put", {{"scope", "tenant"}, {"key", "k"}, {"value", "x"}, {"if_absent", true}},
       refusal("busy", "the condition does not hold")},
      {"another revision", "data_put", {{"scope", "tenant"}, {"key", "k"}, {"value", "x"}, {"if_rev", 1}},
       refusal("busy", "the condition does not hold")},
      {"the revision", "data_put", {{"scope", "tenant"}, {"key", "k"}, {"value", "v3"}, {"if_rev", 2}}, {{"rev", 3}}},
      {"delete a missing key with a revision", "data_delete", {{"scope", "tenant"}, {"key", "gone"}, {"if_rev", 9}},
       {{"deleted", false}}},
      {"delete at another revision", "data_delete", {{"scope", "tenant"}, {"key", "k"}, {"if_rev", 1}},
       refusal("busy", "the condition does not hold")},
      {"delete", "data_delete", {{"scope", "tenant"}, {"key", "k"}, {"if_rev", 3}}, {{"deleted", true}}},
      {"incr a missing key", "data_incr", {{"scope", "app"}, {"key", "c"}, {"by", 5}}, {{"value", 5}}},
      {"incr again", "data_incr", {{"scope", "app"}, {"key", "c"}, {"by", -2}}, {{"value", 3}}},
      {"a counter reads as its value", "data_get", {{"scope", "app"}, {"key", "c"}},
       {{"value", "3"}, {"rev", 2}, {"found", true}}},
      {"put on a counter", "data_put", {{"scope", "app"}, {"key", "c"}, {"value", "x"}}, counterRefusal},
      {"a plain record", "data_put", {{"scope", "app"}, {"key", "p"}, {"value", "x"}}, {{"rev", 1}}},
      {"incr on a plain record", "data_incr", {{"scope", "app"}, {"key", "p"}, {"by", 1}}, counterRefusal},
      {"a 513-byte key", "data_incr", {{"scope", "app"}, {"key", k513}, {"by", 1}}, keyRefusal},
      {"a key with a space", "data_get", {{"scope", "app"}, {"key", "a b"}}, keyRefusal},
      {"an empty key", "data_put", {{"scope", "app"}, {"key", ""}, {"value", "x"}}, keyRefusal},
      {"another scope", "data_get", {{"scope", "t:1"}, {"key", "k"}}, refusal("invalid", "scope is tenant or app")},
      {"a scope that is no text", "data_get", {{"scope", 1}, {"key", "k"}}, refusal("invalid", "bad input")},
      {"a revision that is no number", "data_put", {{"key", "k"}, {"value", "x"}, {"if_rev", "1"}},
       refusal("invalid", "bad input")},
      {"a counter past the top", "data_incr", {{"scope", "app"}, {"key", "c"}, {"by", INT64_MAX}},
       refusal("invalid", "the counter would leave the 64-bit range")},
  };
  for (const Step& s : steps) EXPECT_EQ(call(s.fn, s.input), s.want) << s.what;
  EXPECT_EQ(call("data_put", std::string(R"({"scope":"app","key":"u","value":")") + "\xff" + "\"}"),
            refusal("invalid", "bad input"))
      << "input that does not decode";
  EXPECT_EQ(call("data_get", std::string("not json")), refusal("invalid", "bad input"));
  // On a single-tenant install the tenant scope is t:0 in the store.
  EXPECT_EQ(store().Get(ctx, "hostcall", "t:0", "k")->Found, false);
  ASSERT_EQ(call("data_put", json{{"key", "t0"}, {"value", "here"}}), (json{{"rev", 1}}));
  EXPECT_EQ(store().Get(ctx, "hostcall", "t:0", "t0")->E.Value, "here");
}

TEST_F(DataFns, ListPagesAndSizeLimit) {
  load(std::make_shared<DataServices>(), true, 2000);
  for (int i = 0; i < 250; ++i) {
    char k[16];
    std::snprintf(k, sizeof k, "k%03d", i);
    ASSERT_TRUE(store().Put(ctx, "hostcall", "app", k, "", {}));
  }
  ASSERT_TRUE(store().Incr(ctx, "hostcall", "app", "z", 4));
  json page = call("data_list", json{{"scope", "app"}, {"prefix", "k"}, {"limit", 100}});
  ASSERT_EQ(page["items"].size(), 100u) << page;
  EXPECT_EQ(page["next"], "k099");
  EXPECT_EQ(page["items"][0], (json{{"key", "k000"}, {"value", ""}, {"rev", 1}}));
  page = call("data_list", json{{"scope", "app"}, {"prefix", "k"}, {"after", "k099"}, {"limit", 100}});
  EXPECT_EQ(page["items"].size(), 100u);
  EXPECT_EQ(page["next"], "k199");
  page = call("data_list", json{{"scope", "app"}, {"prefix", "k"}, {"after", "k199"}, {"limit", 100}});
  EXPECT_EQ(page["items"].size(), 50u);
  EXPECT_EQ(page["next"], "");
  for (int limit : {0, -1, 501}) {
    page = call("data_list", json{{"scope", "app"}, {"limit", limit}});
    EXPECT_EQ(page["items"].size(), 100u) << limit;
  }
  page = call("data_list", json{{"scope", "app"}, {"prefix", "z"}});
  EXPECT_EQ(page["items"], (json::array({{{"key", "z"}, {"value", "4"}, {"rev", 1}}})));
  EXPECT_EQ(call("data_list", json{{"scope", "app"}, {"prefix", "a b"}}),
            refusal("invalid", "a key is 1 to 512 printable ASCII characters (no space)"));
  // 250 keys of 4 bytes and a counter: 1002 bytes of 2000.
  EXPECT_EQ(call("data_put", json{{"scope", "app"}, {"key", "big"}, {"value", std::string(995, 'x')}}),
            (json{{"rev", 1}}));
  EXPECT_EQ(call("data_put", json{{"scope", "app"}, {"key", "more"}, {"value", "x"}}),
            refusal("too_large", "the app's data is at its size limit"));
  EXPECT_EQ(call("data_put", json{{"scope", "app"}, {"key", "big"}, {"value", "shorter"}}), (json{{"rev", 2}}));
}

TEST_F(DataFns, NoStore) {
  load(std::make_shared<DataServices>(), false);
  for (const char* fn : {"data_get", "data_put", "data_delete", "data_list", "data_incr"}) {
    EXPECT_EQ(call(fn, json{{"scope", "app"}, {"key", "k"}}), refusal("unavailable", "this tavmo keeps no app data"))
        << fn;
  }
}

TEST_F(DataFns, TenantScopes) {
  auto services = std::make_shared<DataServices>();
  services->MultiTenant = true;
  services->TenantKey = [](const base::Context&, int64_t id) { return id == 1 ? int64_t{0} : id; };
  load(services);
  auto putAs = [&](std::optional<int64_t> fixed, std::optional<int64_t> provider, const std::string& value) {
    ScopeOptions so;
    so.App = app(manifest_);
    if (provider) {
      model::User u;
      u.ID = 5;
      u.ProviderID = *provider;
      so.Actor = u;
    }
    auto s = rt->NewScope(std::move(so));
    ASSERT_TRUE(s);
    (*s)->DataTenant = fixed;
    auto out = compiled_->Call(WithScope(ctx, *s), "data_put", json{{"key", "who"}, {"value", value}}.dump());
    ASSERT_TRUE(out);
    EXPECT_TRUE(json::parse(*out).contains("rev")) << value << ": " << *out;
  };
  putAs(std::nullopt, 3, "tenant three's actor");
  putAs(std::nullopt, 1, "the platform's actor");
  putAs(42, 3, "a visit of tenant 42's address");
  putAs(std::nullopt, std::nullopt, "nobody");
  EXPECT_EQ(store().Get(ctx, "hostcall", "t:3", "who")->E.Value, "tenant three's actor");
  EXPECT_EQ(store().Get(ctx, "hostcall", "t:42", "who")->E.Value, "a visit of tenant 42's address");
  // The platform's tenant and no tenant share t:0.
  auto shared = store().Get(ctx, "hostcall", "t:0", "who");
  EXPECT_EQ(shared->E.Value, "nobody");
  EXPECT_EQ(shared->E.Rev, 2);
}

// Route visits count in memory: answers and reads see the sum before it is
// written, a flush writes it, a direct increment is seen with what waits.
TEST_F(DataFns, RouteVisitsCountInTheBuffer) {
  load(std::make_shared<DataServices>());
  ASSERT_EQ(store().Incr(ctx, "hostcall", "app", "hits", 10).value_or(-1), 10);
  scope_->Route = true;
  EXPECT_EQ(call("data_incr", json{{"scope", "app"}, {"key", "hits"}, {"by", 1}}), (json{{"value", 11}}));
  EXPECT_EQ(call("data_incr", json{{"scope", "app"}, {"key", "hits"}, {"by", 1}}), (json{{"value", 12}}));
  EXPECT_EQ(call("data_get", json{{"scope", "app"}, {"key", "hits"}}),
            (json{{"value", "12"}, {"rev", 1}, {"found", true}}));
  EXPECT_EQ(store().Get(ctx, "hostcall", "app", "hits")->E.Value, "10") << "not written yet";
  EXPECT_EQ(call("data_put", json{{"scope", "app"}, {"key", "x"}, {"value", "v"}}),
            refusal("permission_denied", "a route visit reads and counts the app's data and nothing else"));
  ASSERT_TRUE(store().Put(ctx, "hostcall", "app", "plain", "v", {}));
  EXPECT_EQ(call("data_incr", json{{"scope", "app"}, {"key", "plain"}, {"by", 1}}),
            refusal("invalid", "a counter key is written by data_incr only, and data_incr adds only to a counter"));
  services_->Counters->Flush(ctx);
  EXPECT_EQ(store().Get(ctx, "hostcall", "app", "hits")->E.Value, "12");
  // Outside a visit the store is written at once, and what waits is added.
  EXPECT_EQ(call("data_incr", json{{"scope", "app"}, {"key", "hits"}, {"by", 1}}), (json{{"value", 13}}));
  scope_->Route = false;
  EXPECT_EQ(call("data_incr", json{{"scope", "app"}, {"key", "hits"}, {"by", 5}}), (json{{"value", 18}}));
  EXPECT_EQ(store().Get(ctx, "hostcall", "app", "hits")->E.Value, "17");
  // A delete forgets what waited for the key.
  EXPECT_EQ(call("data_delete", json{{"scope", "app"}, {"key", "hits"}}), (json{{"deleted", true}}));
  services_->Counters->Flush(ctx);
  EXPECT_FALSE(store().Get(ctx, "hostcall", "app", "hits")->Found);
}

TEST(CounterBuffer, ManyWritersOneFlusher) {
  const auto dir = base::MakeTestDir("counter-buffer");
  auto opened = appdata::OpenSQLite((dir / "data").string(), 0);
  ASSERT_TRUE(opened);
  std::shared_ptr<appdata::Store> store(std::move(*opened));
  const base::Context ctx = base::Background();
  auto buffer = std::make_shared<CounterBuffer>();
  std::vector<std::thread> threads;
  std::atomic<int> failed{0};
  for (int t = 0; t < 10; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 100; ++i) {
        if (!buffer->Add(ctx, store, "shortener", "app", "hits", 1)) failed++;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failed.load(), 0);
  // The flusher writes within about a second; waited for with a generous
  // deadline.
  std::string stored;
  for (int i = 0; i < 300; ++i) {
    auto got = store->Get(ctx, "shortener", "app", "hits");
    if (got && got->Found) stored = got->E.Value;
    if (stored == "1000") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(stored, "1000");
  // Close writes what is left, and dropping an app forgets its sums.
  ASSERT_TRUE(buffer->Add(ctx, store, "shortener", "app", "hits", 5));
  ASSERT_TRUE(buffer->Add(ctx, store, "other", "app", "hits", 5));
  buffer->DropApp("other");
  buffer->Close(ctx);
  EXPECT_EQ(store->Get(ctx, "shortener", "app", "hits")->E.Value, "1005");
  EXPECT_FALSE(store->Get(ctx, "other", "app", "hits")->Found);
  // A batch the store refuses is dropped, and the next add reads the store.
  ASSERT_TRUE(buffer->Add(ctx, store, "shortener", "app", "hits", 1));
  ASSERT_TRUE(store->Drop(ctx, "shortener"));
  ASSERT_TRUE(store->Put(ctx, "shortener", "app", "hits", "plain", {}));
  buffer->Flush(ctx);
  EXPECT_EQ(store->Get(ctx, "shortener", "app", "hits")->E.Value, "plain");
  auto again = buffer->Add(ctx, store, "shortener", "app", "hits", 1);
  ASSERT_FALSE(again);
  EXPECT_TRUE(base::Is(again.error(), appdata::ErrCounterKey));
  buffer->Close(ctx);
  (void)store->Close();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace
}  // namespace tavmo::runtime
