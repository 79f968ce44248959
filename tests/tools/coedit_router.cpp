// The co-editing routes and socket on a loopback port, over a relay on a
// fresh SQLite catalogue, with a fake app plug-in side: the app "notes"
// and its view "editor" hold every grant, "Files://name" is /name on
// storage 1, the account ann@coedit.test may write and bob@coedit.test
// may only read. A request says who it is with the header X-Test-As
// (ann or bob). GET /editor serves the test editor page (its file is the
// second argument).
//
//   coedit_router DATA_DIR EDITOR_HTML
//
// Prints "port N" once it listens; ends on standard input's end.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>

#include "base/context.h"
#include "catalogue/db/drivers/sqlite/driver.h"
#include "catalogue/db/migrate.h"
#include "catalogue/db/store.h"
#include "content/coedit/coedit.h"
#include "httpapi/handlers/coeditapi/coeditapi.h"
#include "kit/secretbox/secretbox.h"
#include "lib/http/router.h"
#include "lib/http/server.h"
#include "signin/auth/user.h"

namespace {

using namespace tavmo;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "coedit_router: %s\n", what.c_str());
  std::exit(1);
}

class fakeApps final : public handlers::CoEditApps {
 public:
  int64_t writer = 0;
  std::variant<handlers::CoEditApp, handlers::CoEditRefusal> App(http::Request&, std::string_view plugin,
                                                                 std::string_view view) override {
    if (plugin != "notes") return handlers::CoEditRefusal{404, "not_found", "app_missing", {}, false};
    if (view != "editor") return handlers::CoEditRefusal{404, "not_found", "app_screen_missing", {}, false};
    return handlers::CoEditApp{"notes", "1.0.0", "", {"files:co-edit", "files:read", "files:write"}};
  }
  std::variant<handlers::CoEditOpening, handlers::CoEditRefusal> Open(http::Request& r, const handlers::CoEditApp&,
                                                                      std::string_view, std::string_view path,
                                                                      bool) override {
    if (!path.starts_with("Files://")) return handlers::CoEditRefusal{400, "bad_path", "", {}, false};
    const model::User* u = auth::UserFrom(r.Context());
    return handlers::CoEditOpening{1, "/" + std::string(path.substr(8)), "server", u && u->ID == writer, 5,
                                   base::FromUnixMillis(1000), "e1"};
  }
  bool StillAllowed(const base::Context&, const model::User&, const model::CoEditSession&, bool) override {
    return true;
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) die("usage: coedit_router DATA_DIR EDITOR_HTML");
  const std::filesystem::path data = argv[1];
  std::ifstream in(argv[2]);
  std::stringstream html;
  html << in.rdbuf();
  if (html.str().empty()) die("no editor page");
  base::Context ctx = base::Background();
  db::sqlite::Driver d;
  auto sdb = d.Open(ctx, (data / "catalogue.sqlite").string());
  if (!sdb || !db::Migrate(ctx, d, *sdb)) die("catalogue");
  auto made = d.NewStore(*sdb);
  if (!made) die("store");
  std::shared_ptr<db::Store> store = *made;
  std::map<std::string, model::User> who;
  for (const char* name : {"ann", "bob"}) {
    auto u = store->CreateUser(ctx, std::string(name) + "@coedit.test", "", "user", "en", "UTC");
    if (!u) die("account: " + u.error().message());
    u->DisplayName = name;
    who[name] = *u;
  }
  auto box = secretbox::Box::New("the co-editing router's own secret key");
  if (!box) die("key");
  coedit::Options o;
  o.Store = store;
  o.BlobDir = (data / "blobs").string();
  o.Keys = std::make_shared<const secretbox::Box>(*box);
  auto apps = std::make_shared<fakeApps>();
  apps->writer = who["ann"].ID;
  auto h = std::make_shared<handlers::CoEdit>();
  h->Relay = coedit::Relay::New(std::move(o));
  h->Store = store;
  h->Apps = apps;

  http::Router rt;
  rt.Get("/editor", [page = html.str()](http::ResponseWriter& w, http::Request&) {
    w.Header().Set("Content-Type", "text/html; charset=utf-8");
    w.WriteHeader(200);
    (void)w.Write(page);
  });
  rt.Get("/favicon.ico", [](http::ResponseWriter& w, http::Request&) { w.WriteHeader(204); });
  rt.Get("/api/coedit/ws", [h](http::ResponseWriter& w, http::Request& r) { h->Socket(w, r); });
  auto as = [&who](http::Handler next) {
    return [&who, next](http::ResponseWriter& w, http::Request& r) {
      auto it = who.find(r.header.Get("X-Test-As"));
      if (it != who.end()) r.SetContext(auth::WithUser(r.Context(), it->second));
      next(w, r);
    };
  };
  const std::string co = "/api/files/plugins/ui/{plugin}/{view}/coedit";
  auto bind = [&](void (handlers::CoEdit::*fn)(http::ResponseWriter&, http::Request&)) {
    return as([h, fn](http::ResponseWriter& w, http::Request& r) { ((*h).*fn)(w, r); });
  };
  rt.Post(co + "/join", bind(&handlers::CoEdit::Join));
  rt.Post(co + "/{sid}/append", bind(&handlers::CoEdit::Append));
  rt.Post(co + "/{sid}/lease", bind(&handlers::CoEdit::Lease));
  rt.Post(co + "/{sid}/ticket", bind(&handlers::CoEdit::Ticket));
  rt.Post(co + "/{sid}/leave", bind(&handlers::CoEdit::Leave));
  rt.Put(co + "/{sid}/blob/{name}", bind(&handlers::CoEdit::PutBlob));
  rt.Get(co + "/{sid}/blob/{name}", bind(&handlers::CoEdit::GetBlob));

  http::ServerOptions so;
  so.handler = rt;
  auto srv = http::Server::Listen(std::move(so));
  if (!srv) die("listen: " + srv.error().message());
  (*srv)->Start();
  std::printf("port %d\n", (*srv)->Port());
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  (*srv)->Close();
  return 0;
}
