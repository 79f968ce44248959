// The external-service rows' options, address classes, advisories and the
// shared cached reader over a real catalogue.
#include "content/external/external.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "catalogue/db/sqlstore/store_fixture.h"
#include "catalogue/db/store_forwarding.h"

namespace tavmo::external {
namespace {

TEST(ExternalOptions, ReadAndWriteKeys) {
  EXPECT_EQ(CallbackURLFromOptions(R"({"callback_url":" http://tavmo:8080// "})"), "http://tavmo:8080");
  EXPECT_EQ(CallbackURLFromOptions("[1,2]"), "");
  EXPECT_EQ(CallbackURLFromOptions(R"({"callback_url":5})"), "");
  EXPECT_EQ(InternalURLFromOptions("not json"), "");
  EXPECT_EQ(EditorLangFromOptions(R"({"editor_lang":" de "})"), "de");

  auto bad = WithCallbackURL("[1,2]", "http://x");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("external: options_json is not an object: ")) << bad.error().message();
  EXPECT_FALSE(WithInternalURL("{oops", "http://x"));

  EXPECT_EQ(WithCallbackURL("null", "http://a/").value(), R"({"callback_url":"http://a"})");
  EXPECT_EQ(WithCallbackURL("", " http://a// ").value(), R"({"callback_url":"http://a"})");
  EXPECT_EQ(WithEditorLang(R"({"z":1,"editor_lang":"fr","a":"b"})", " AUTO ").value(), R"({"a":"b","z":1})");
  EXPECT_EQ(WithEditorLang(R"({"z":1})", " tr ").value(), R"({"editor_lang":"tr","z":1})");
  EXPECT_EQ(WithInternalURL(R"({"internal_url":"http://ds","x":"y"})", "").value(), R"({"x":"y"})");

  EXPECT_EQ(ServerAddress(" http://ds.example/// ", ""), "http://ds.example");
  EXPECT_EQ(ServerAddress("http://ds.example/", R"({"internal_url":"http://onlyoffice/"})"), "http://onlyoffice");
  EXPECT_EQ(ServerAddress("http://ds.example/", R"({"internal_url":"  "})"), "http://ds.example");
}

TEST(ExternalOptions, HostClasses) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"   ", ""},
      {"no host here", ""},
      {"http://", ""},
      {"http://localhost:8080", "loopback"},
      {"http://LocalHost", "loopback"},
      {"http://ds.localhost/", "loopback"},
      {"http://127.0.0.1:9000", "loopback"},
      {"http://127.8.9.1", "loopback"},
      {"http://[::1]:80", "loopback"},
      {"http://0.0.0.0:80", "unspecified"},
      {"http://[::]/", "unspecified"},
      {"http://10.1.2.3", "ip"},
      {"http://[2001:db8::1]", "ip"},
      {"http://onlyoffice", "bare"},
      {"http://Docs.Example.COM/x", "dotted"},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(HostClass(url), want) << url;
}

std::vector<std::string> codesOf(const std::vector<Advisory>& list) {
  std::vector<std::string> out;
  for (const auto& a : list) out.push_back(a.Code + "/" + a.Severity);
  return out;
}

TEST(ExternalAdvise, CasesGiveTheirCodesInOrder) {
  auto lookupNone = [](std::string_view) { return true; };
  struct Case {
    const char* name;
    AdviseInput in;
    std::vector<std::string> codes;
  };
  const std::vector<Case> cases = {
      {"blank service URL", {"onlyoffice", "  ", "http://localhost:8080", false, "", nullptr, "", ""}, {}},
      {"bare document server, dotted public URL, no frame origins",
       {"onlyoffice", "http://onlyoffice", "https://files.example.com", true, "", nullptr, "", ""},
       {"browser_bare_host/warning", "editor_same_origin/note"}},
      {"bare document server with a frame origin",
       {"onlyoffice", "http://onlyoffice", "https://files.example.com", true, "", nullptr, "", "https://ds.example"},
       {"browser_bare_host/warning"}},
      {"both on loopback", {"onlyoffice", "http://127.0.0.1:8000", "http://localhost:8080", true, "", nullptr, "x", ""},
       {"public_url_loopback/note"}},
      {"loopback document server, public dotted",
       {"onlyoffice", "http://localhost:8000", "https://files.example.com", true, "", nullptr, "x", ""},
       {"browser_loopback_host/warning"}},
      {"never-set public URL on loopback",
       {"onlyoffice", "https://ds.example.com", "http://localhost:8080", false, "", nullptr, "x", ""},
       {"public_url_loopback/warning"}},
      {"public URL set on loopback",
       {"onlyoffice", "https://ds.example.com", "http://0.0.0.0:8080", true, "", nullptr, "x", ""},
       {"public_url_loopback/warning"}},
      {"bare public URL, no callback",
       {"onlyoffice", "https://ds.example.com", "http://tavmo:8080", true, "", nullptr, "x", ""},
       {"public_url_bare_host/note"}},
      {"bare callback URL is what it should be",
       {"onlyoffice", "https://ds.example.com", "https://files.example.com", true, "http://tavmo:8080/", nullptr, "x",
        ""},
       {}},
      {"unresolved public name",
       {"onlyoffice", "https://ds.example.com", "https://files.nowhere.example", true, "", lookupNone, "x", ""},
       {"public_url_unresolved/note"}},
      {"public name resolves",
       {"onlyoffice", "https://ds.example.com", "https://files.example.com", true, "",
        [](std::string_view) { return false; }, "x", ""},
       {}},
      {"diagram editor on a bare host: browser advisory only",
       {"drawio", "http://drawio", "http://tavmo:8080", false, "", lookupNone, "", ""},
       {"browser_bare_host/warning"}},
      {"diagram editor on loopback with a loopback public URL: nothing",
       {"drawio", "http://localhost:8081", "http://localhost:8080", false, "", lookupNone, "", ""},
       {}},
      {"diagram editor on loopback, public dotted",
       {"drawio", "http://localhost:8081", "https://files.nowhere.example", true, "", lookupNone, "", ""},
       {"browser_loopback_host/warning"}},
  };
  for (const auto& c : cases) EXPECT_EQ(codesOf(Advise(c.in)), c.codes) << c.name;
}

TEST(ExternalAdvise, ExactTexts) {
  auto bare = Advise({"onlyoffice", "http://onlyoffice/", "https://files.example.com", true, "", nullptr, "", ""});
  ASSERT_EQ(bare.size(), 2u);
  EXPECT_EQ(bare[0], (Advisory{"browser_bare_host", "url", "warning", "onlyoffice",
                               "\"onlyoffice\" is a single-label host name. tavmo can reach it from inside the "
                               "container network, but the browser loads this service directly and cannot resolve "
                               "it. Use an address the browser can open."}));
  EXPECT_EQ(AdvisoryJSON(bare[1]),
            R"({"code":"editor_same_origin","field":"url","severity":"note","message":"The editor's script (api.js) runs inside tavmo's own pages, with the signed-in person's session. Set TAVMO_ONLYOFFICE_FRAME_ORIGIN to the document server's origin, and send /tavmo-frame/ on that host to tavmo, and tavmo runs it in a frame there, out of reach of tavmo's session storage and pages."})");

  auto loop = Advise({"onlyoffice", "http://localhost:8000", "https://files.example.com", true, "", nullptr, "x", ""});
  ASSERT_EQ(loop.size(), 1u);
  EXPECT_EQ(loop[0].Detail, "localhost");
  EXPECT_EQ(loop[0].Message,
            "This is a loopback address, but tavmo is published at https://files.example.com - the people who open "
            "it are not on this host, and to their browser \"localhost\" means their own machine.");

  auto both = Advise({"onlyoffice", "http://127.0.0.1:8000", "http://localhost:8080", true, "", nullptr, "x", ""});
  ASSERT_EQ(both.size(), 1u);
  EXPECT_EQ(both[0].Detail, "http://localhost:8080");
  EXPECT_EQ(both[0].Message,
            "Both tavmo (http://localhost:8080) and the document server are on loopback. That works only while they "
            "share one network namespace - host networking, or a single pod. If the document server runs in its own "
            "container, the save callback will not reach tavmo.");

  auto never = Advise({"onlyoffice", "https://ds.example.com", "http://localhost:8080", false, "", nullptr, "x", ""});
  ASSERT_EQ(never.size(), 1u);
  EXPECT_EQ(never[0].Message,
            "TAVMO_PUBLIC_URL was never set, so it defaulted to http://localhost:8080. The document server fetches "
            "the document from tavmo and posts the save back to that address - inside its own container it is the "
            "document server, not tavmo.");

  auto cb = Advise({"onlyoffice", "https://ds.example.com", "https://files.example.com", false,
                    "http://127.0.0.1:8080/", nullptr, "x", ""});
  ASSERT_EQ(cb.size(), 1u);
  EXPECT_EQ(cb[0].Detail, "http://127.0.0.1:8080");
  EXPECT_EQ(cb[0].Message,
            "The document server fetches the document from tavmo and posts the save back to http://127.0.0.1:8080. "
            "Inside its own container that address is the document server, not tavmo. Set the callback URL - or "
            "TAVMO_PUBLIC_URL - to an address the document server can reach.");

  auto pub = Advise({"onlyoffice", "https://ds.example.com", "http://tavmo:8080", true, "", nullptr, "x", ""});
  ASSERT_EQ(pub.size(), 1u);
  EXPECT_EQ(pub[0].Detail, "http://tavmo:8080");
  EXPECT_EQ(pub[0].Message,
            "TAVMO_PUBLIC_URL is http://tavmo:8080, a container-network name. The document server can reach it, but "
            "every share link and email tavmo builds from it will not open in a browser outside that network. Put "
            "the browser's address here and the container's address in the callback URL.");

  auto unres = Advise({"onlyoffice", "https://ds.example.com", "https://Files.Nowhere.Example", true, "",
                       [](std::string_view h) { return h == "files.nowhere.example"; }, "x", ""});
  ASSERT_EQ(unres.size(), 1u);
  EXPECT_EQ(unres[0].Detail, "files.nowhere.example");
  EXPECT_EQ(unres[0].Message,
            "tavmo itself cannot resolve \"files.nowhere.example\". That is expected if your document server uses a "
            "different DNS view; otherwise TAVMO_PUBLIC_URL points at a name nothing can look up.");
}

TEST(ExternalLookup, AnswersOnlyForNamesThatDoNotExist) {
  base::Context ctx = base::Background();
  auto look = SystemLookup(ctx, std::chrono::seconds(2));
  EXPECT_FALSE(look(""));
  EXPECT_FALSE(look("localhost"));
  // A context already past its deadline gives no answer, and so no
  // advisory.
  auto [past, cancel] = base::WithTimeout(ctx, base::Duration::zero());
  EXPECT_FALSE(SystemLookup(past, std::chrono::seconds(2))("name.invalid"));
  cancel();
}

// Counts the catalogue's reads of the rows and can make them fail or wait.
class countingStore : public db::ForwardingStore {
 public:
  using db::ForwardingStore::ForwardingStore;
  base::Result<std::vector<db::ExternalService>> ListExternalServices(const base::Context& ctx) override {
    ++reads;
    if (hold.load()) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    if (fail.load()) return base::Fail(base::Errorf("catalogue gone"));
    return db::ForwardingStore::ListExternalServices(ctx);
  }
  std::atomic<int> reads{0};
  std::atomic<bool> fail{false}, hold{false};
};

class ExternalResolver : public db::sqlstore::StoreTest {
 protected:
  void upsert(const std::string& name, bool enabled, const std::string& url, const std::string& options) {
    ASSERT_TRUE(store->UpsertExternalService(ctx, name, enabled, url, "sealed:abc", options, std::nullopt, "unknown"));
  }
};

TEST_F(ExternalResolver, ReadsRowsOnceAndSeesChangesAfterInvalidate) {
  auto counted = std::make_shared<countingStore>(store);
  upsert("onlyoffice", true, " http://ds.example:8000// ",
         R"({"callback_url":"http://tavmo/","internal_url":"http://onlyoffice/","editor_lang":" tr "})");
  upsert("drawio", true, "   ", "[1,2]");
  Resolver r(counted, std::chrono::hours(1));
  Settings oo = r.Get(ctx, "onlyoffice");
  EXPECT_TRUE(oo.Enabled);
  EXPECT_EQ(oo.URL, "http://ds.example:8000");
  EXPECT_EQ(oo.Secret, "sealed:abc");
  EXPECT_EQ(oo.CallbackURL, "http://tavmo");
  EXPECT_EQ(oo.InternalURL, "http://onlyoffice");
  EXPECT_EQ(oo.ServerURL(), "http://onlyoffice");
  EXPECT_EQ(oo.EditorLang, "tr");
  Settings dio = r.Get(ctx, "drawio");
  EXPECT_FALSE(dio.Enabled) << "an enabled row without an address is not enabled";
  EXPECT_EQ(dio.CallbackURL, "");
  EXPECT_EQ(r.URL(ctx, "nothing"), "");
  EXPECT_EQ(counted->reads.load(), 1);

  upsert("onlyoffice", false, "http://other", "");
  EXPECT_TRUE(r.Get(ctx, "onlyoffice").Enabled) << "within the time to live the snapshot stands";
  r.Invalidate();
  EXPECT_FALSE(r.Get(ctx, "onlyoffice").Enabled);
  EXPECT_EQ(r.URL(ctx, "onlyoffice"), "http://other");
  EXPECT_EQ(counted->reads.load(), 2);

  // A failing read keeps the last snapshot.
  counted->fail = true;
  r.Invalidate();
  EXPECT_EQ(r.URL(ctx, "onlyoffice"), "http://other");
  counted->fail = false;

  EXPECT_EQ(Get(nullptr, ctx, "onlyoffice").URL, "");
  Invalidate(nullptr);
}

TEST_F(ExternalResolver, ManyReadersShareOneCatalogueRead) {
  auto counted = std::make_shared<countingStore>(store);
  upsert("onlyoffice", true, "http://ds.example", "");
  Resolver r(counted, std::chrono::hours(1));
  counted->hold = true;
  std::vector<std::thread> ts;
  std::atomic<int> seen{0};
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([&] {
      if (r.Get(ctx, "onlyoffice").URL == "http://ds.example") ++seen;
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(seen.load(), 8) << "every first reader waits for the first snapshot";
  EXPECT_EQ(counted->reads.load(), 1);
}

}  // namespace
}  // namespace tavmo::external
