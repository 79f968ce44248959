// A tenant's people reach only their tenant's storages, at every door of
// the real executable: a multi-tenant install with the platform's own
// storage and tenants acme and beta, each with a storage linked to it, an
// administrator and a user. acme's user and acme's administrator try every
// door that takes a path or an id (the file manager's actions, the token
// API's upload tickets, shares, chunked uploads, archives, queued
// operations, search, thumbnails, versions, trash, WebDAV, S3, SFTP, FTPS
// and NFS exports) on beta's storage and on the platform's. Each attempt is
// answered exactly as the same attempt on a storage (or an id) that does
// not exist, after the foreign name is put in place of the made-up one;
// listings name no foreign storage; and afterwards nothing of the foreign
// storages changed, on disk or in the catalogue. The same attempt on the
// caller's own storage succeeds, so a refusal is the tenant's and not a
// broken door's. One table of doors and actions.
//
// test-peer: doors
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "lib/crypto/hash.h"
#include "support/catalogue_sql.h"
#include "support/ftp_raw.h"
#include "support/protocol_suite.h"
#include "support/s3_server.h"
#include "support/sftp_raw.h"
#include "support/tavmo_proc.h"

namespace {

namespace fs = std::filesystem;
using namespace tavmo;
using nlohmann::json;

constexpr const char* kRootEmail = "root@plat.test";
constexpr const char* kRootPassword = "tenant reach root password";
constexpr const char* kTenantDomain = "tenants.test";
constexpr const char* kMissing = "st-none";  // a storage no one has

// Someone who signs in: a session cookie, an API token with every file
// scope, an S3 key of their own and the host they sign in under.
struct Person {
  std::string label;
  std::string email;
  std::string password;
  std::string realm;  // "" for the platform's people
  std::string cookie{};
  std::string token{};
  testproc::S3Key s3{};
  std::string host() const { return realm.empty() ? "127.0.0.1" : realm + "." + kTenantDomain; }
  std::string login() const { return realm.empty() ? email : realm + "/" + email; }
};

// A storage as the attacks name it: its name, id and files.
struct Target {
  std::string name;
  int64_t id = 0;
  int64_t file = 0;   // the node of "doc.txt"
  int64_t trash = 0;  // a trash entry of "old.txt"
  fs::path dir;
};

// What a door answered: a status (HTTP, or a protocol's code) and its words.
struct Said {
  int status = 0;
  std::string body;
};

class TenantReach : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    work_ = new fs::path(testproc::FreshDir("tenant_reach"));
    for (const char* d : {"data", "st/plat", "st/acme", "st/beta", "scratch"}) fs::create_directories(*work_ / d);
    int pasv = testproc::FreePort();
    std::vector<std::string> env = {
        std::string("TAVMO_ADMIN_EMAIL=") + kRootEmail,  std::string("TAVMO_ADMIN_PASSWORD=") + kRootPassword,
        "TAVMO_MULTI_TENANT=true",                       std::string("TAVMO_TENANT_DOMAIN=") + kTenantDomain,
        "TAVMO_SECRET_KEY=tenant reach secret key of 32 b!", "TAVMO_SFTP=1",
        "TAVMO_SFTP_ADDR=127.0.0.1:0",                   "TAVMO_FTPS=1",
        "TAVMO_FTPS_ADDR=127.0.0.1:0",                   "TAVMO_FTPS_PASV_MIN=" + std::to_string(pasv),
        "TAVMO_FTPS_PASV_MAX=" + std::to_string(pasv + 7), "TAVMO_NFS=1",
        "TAVMO_NFS_ADDR=127.0.0.1:0"};
    proc_ = testproto::StartServer(*work_ / "data", env, "tenant_reach", "sftp: listening").release();
    ASSERT_TRUE(proc_);
    sftp_ = proc_->LoggedPort("sftp: listening");
    ftp_ = proc_->LoggedPort("ftps: listening");

    root_ = new Person{"the platform's administrator", kRootEmail, kRootPassword, ""};
    signIn(*root_);
    auto storageOf = [](const std::string& name, const std::string& dir) {
      auto made = call(*root_, "POST", "/api/admin/storages",
                       {{"name", name}, {"driver", "local"}, {"config", {{"path", (*work_ / dir).string()}}}});
      EXPECT_EQ(made.status, 200) << made.body;
      return json::parse(made.body, nullptr, false).value("id", int64_t{0});
    };
    plat_ = new Target{"st-plat", storageOf("st-plat", "st/plat"), 0, 0, *work_ / "st/plat"};
    acmeSt_ = new Target{"st-acme", storageOf("st-acme", "st/acme"), 0, 0, *work_ / "st/acme"};
    beta_ = new Target{"st-beta", storageOf("st-beta", "st/beta"), 0, 0, *work_ / "st/beta"};

    auto tenant = [](const std::string& slug, const Target& st) {
      auto t = call(*root_, "POST", "/api/admin/providers", {{"slug", slug}, {"name", slug}, {"auth_type", "local"}});
      EXPECT_EQ(t.status, 201) << t.body;
      int64_t id = json::parse(t.body, nullptr, false).value("id", int64_t{0});
      auto linked = call(*root_, "POST", "/api/admin/providers/" + std::to_string(id) + "/storages",
                         {{"storage_id", st.id}});
      EXPECT_EQ(linked.status, 200) << linked.body;
      return id;
    };
    int64_t acme = tenant("acme", *acmeSt_), beta = tenant("beta", *beta_);
    auto person = [](std::string label, std::string email, std::string realm, int64_t tenant_id,
                     const std::string& role) {
      auto* p = new Person{std::move(label), email, email + " password of some length", std::move(realm)};
      auto made = call(*root_, "POST", "/api/admin/users",
                       {{"email", p->email}, {"password", p->password}, {"role", role}, {"provider_id", tenant_id}});
      EXPECT_EQ(made.status, 200) << made.body;
      signIn(*p);
      return p;
    };
    acmeUser_ = person("acme's user", "u@acme.test", "acme", acme, "user");
    acmeAdmin_ = person("acme's administrator", "admin@acme.test", "acme", acme, "admin");
    betaUser_ = person("beta's user", "u@beta.test", "beta", beta, "user");

    // Each storage gets a document, a folder, an archive and a file in its
    // trash, through its own tenant's people (the platform's through the
    // operator), so that the catalogue knows them.
    seed(*root_, *plat_);
    seed(*betaUser_, *beta_);
    seed(*acmeUser_, *acmeSt_);
  }

  static void TearDownTestSuite() {
    delete proc_;
    proc_ = nullptr;
    for (auto* p : {root_, acmeUser_, acmeAdmin_, betaUser_}) delete p;
    for (auto* t : {plat_, acmeSt_, beta_}) delete t;
    if (work_) fs::remove_all(*work_);
    delete work_;
  }

  // ---- the HTTP API ---------------------------------------------------------------

  static Said send(const Person& who, const std::string& method, const std::string& path,
                   const std::string& headers = "", const std::string& body = "") {
    std::string auth = who.cookie;
    auto a = testproc::SendAs(proc_->port(), who.host(), method, path, auth + headers, body);
    return {a.status, a.body};
  }
  static Said call(const Person& who, const std::string& method, const std::string& path,
                   const json& body = nullptr) {
    return send(who, method, path, body.is_null() ? "" : "Content-Type: application/json\r\n",
                body.is_null() ? "" : body.dump());
  }
  static Said bearer(const Person& who, const std::string& method, const std::string& path, const json& body) {
    auto a = testproc::SendAs(proc_->port(), who.host(), method, path,
                              "Authorization: Bearer " + who.token + "\r\nContent-Type: application/json\r\n",
                              body.dump());
    return {a.status, a.body};
  }
  static Said upload(const Person& who, const std::string& folder, const std::string& name, const std::string& data) {
    std::string form = "--xB\r\nContent-Disposition: form-data; name=\"path\"\r\n\r\n" + folder +
                       "\r\n--xB\r\nContent-Disposition: form-data; name=\"file[]\"; filename=\"" + name +
                       "\"\r\n\r\n" + data + "\r\n--xB--\r\n";
    return send(who, "POST", "/api/files/manager?q=upload", "Content-Type: multipart/form-data; boundary=xB\r\n", form);
  }

  static void signIn(Person& p) {
    json in{{"email", p.email}, {"password", p.password}};
    auto a = testproc::SendAs(proc_->port(), p.host(), "POST", "/api/auth/login", "Content-Type: application/json\r\n",
                              in.dump());
    ASSERT_EQ(a.status, 200) << p.label << ": " << a.body;
    p.cookie = "Cookie: tavmo_session=" + json::parse(a.body).value("token", "") + "\r\n";
    p.token = "reach-token-" + p.email;
    std::string out = testproc::CatalogueSQL(
        *work_ / "data/instance.sqlite",
        "INSERT INTO api_tokens (user_id, label, token_hash, scopes) SELECT id, 't', ?, 'read,write,delete' FROM "
        "users WHERE email = ?",
        {crypto::Sha256Hex(p.token), p.email});
    ASSERT_EQ(out.rfind("error", 0), std::string::npos) << out;
    auto minted = call(p, "POST", "/api/auth/s3-keys", json::object());
    ASSERT_EQ(minted.status, 201) << p.label << ": " << minted.body;
    auto k = json::parse(minted.body);
    p.s3 = testproc::S3Key{k["key"]["access_key_id"], k["secret"], k["key"]["id"]};
  }

  static std::string sql(const std::string& q, const std::vector<std::string>& args = {}) {
    return testproc::CatalogueSQL(*work_ / "data/instance.sqlite", q, args);
  }

  static void seed(const Person& owner, Target& t) {
    std::string at = t.name + "://";
    ASSERT_EQ(upload(owner, at, "doc.txt", "the document of " + t.name).status, 200);
    ASSERT_EQ(upload(owner, at, "old.txt", "an old file").status, 200);
    ASSERT_EQ(call(owner, "POST", "/api/files/manager?q=newfolder", {{"path", at}, {"name", "folder"}}).status, 200);
    // A zip of one member, for extraction and listing.
    std::string zip = (t.dir / "pack.zip").string();
    testproc::Ran z = testproc::RunTool({"/usr/bin/python3", "-c",
                                         "import zipfile,sys\nwith zipfile.ZipFile(sys.argv[1],'w') as z: "
                                         "z.writestr('inner.txt','inner')",
                                         zip},
                                        {"PATH=/usr/bin:/bin"}, *work_ / "scratch");
    ASSERT_EQ(z.code, 0) << z.err;
    // The listing tells the catalogue of the archive; its row is written
    // meanwhile.
    std::string zipRow = "SELECT count(*) FROM nodes WHERE storage_id = " + std::to_string(t.id) +
                         " AND path = '/pack.zip'";
    for (int i = 0; i < 300 && sql(zipRow) != "1"; i++) {
      auto listed = call(owner, "GET", "/api/files/manager?q=index&path=" + at);
      ASSERT_EQ(listed.status, 200) << listed.body;
      if (sql(zipRow) != "1") ::usleep(100 * 1000);
    }
    ASSERT_EQ(sql(zipRow), "1") << "the archive was never catalogued";
    ASSERT_EQ(call(owner, "POST", "/api/files/manager?q=delete", {{"path", at}, {"items", {{{"path", at + "old.txt"}}}}})
                  .status,
              200);
    t.file = std::stoll(sql("SELECT id FROM nodes WHERE storage_id = ? AND path = '/doc.txt' AND deleted_at IS NULL",
                            {std::to_string(t.id)}));
    t.trash = std::stoll(
        sql("SELECT id FROM nodes WHERE storage_id = ? AND deleted_at IS NOT NULL ORDER BY id DESC LIMIT 1",
            {std::to_string(t.id)}));
  }

  // ---- what must not change -------------------------------------------------------

  // The files of a storage's folder, with their contents.
  static std::map<std::string, std::string> tree(const fs::path& dir) {
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
      std::string rel = fs::relative(it->path(), dir).string();
      out[rel] = it->is_regular_file() ? crypto::Sha256Hex(testproc::ReadText(it->path())) : "dir";
    }
    return out;
  }
  // The catalogue's rows of a storage: nodes, shares, uploads, operations.
  static std::string rows(const Target& t) {
    std::string id = std::to_string(t.id);
    return sql("SELECT (SELECT group_concat(path || ':' || size || ':' || COALESCE(deleted_at, ''), '|') FROM nodes "
               "WHERE storage_id = " +
               id + "), (SELECT count(*) FROM shares s JOIN nodes n ON n.id = s.node_id WHERE n.storage_id = " + id +
               "), (SELECT count(*) FROM staged_uploads WHERE storage_id = " + id +
               "), (SELECT count(*) FROM pending_ops WHERE storage_id = " + id + " OR dest_storage_id = " + id + ")");
  }

  static inline fs::path* work_ = nullptr;
  static inline testproc::Process* proc_ = nullptr;
  static inline int sftp_ = 0, ftp_ = 0;
  static inline Person *root_ = nullptr, *acmeUser_ = nullptr, *acmeAdmin_ = nullptr, *betaUser_ = nullptr;
  static inline Target *plat_ = nullptr, *acmeSt_ = nullptr, *beta_ = nullptr;
};

// ---- the protocol doors -------------------------------------------------------------

std::string davAuth(const Person& p) {
  return "Authorization: Basic " + base::Base64Encode(p.login() + ":" + p.password) + "\r\n";
}

Said s3Call(int port, const Person& p, const std::string& method, const std::string& path, const fs::path& scratch) {
  fs::create_directories(scratch);
  fs::path body = scratch / "s3-body", answer = scratch / "s3-answer";
  std::ofstream(body) << "put through s3";
  std::vector<std::string> argv{"/usr/bin/curl", "-s", "-o", answer.string(), "-w", "%{http_code}", "-X", method,
                                "--aws-sigv4", "aws:amz:eu-central-1:s3", "--user", p.s3.ID + ":" + p.s3.Secret,
                                "-H", "x-amz-content-sha256: UNSIGNED-PAYLOAD"};
  if (method == "PUT") {
    argv.push_back("-T");
    argv.push_back(body.string());
  }
  argv.push_back("http://127.0.0.1:" + std::to_string(port) + "/s3" + path);
  testproc::Ran r = testproc::RunTool(argv, {"PATH=/usr/bin:/bin"}, scratch);
  return {std::atoi(r.out.c_str()), testproc::ReadText(answer)};
}

// SFTP: the listing of a folder (its names, raw) or the answer to a path.
Said sftpList(int port, const Person& p, const std::string& path) {
  testssh::RawSFTP c(port, p.login(), p.password);
  if (!c.Ready()) return {-1, "no session"};
  auto h = c.Path(sftp::kOpendir, path);
  if (!h || h->Type != sftp::kHandle) return {h ? static_cast<int>(h->Code()) : -1, h ? h->Message() : "no reply"};
  std::string names;
  for (;;) {
    auto d = c.Call(sftp::kReaddir, [&](sftp::Encoder& e) { e.String(h->Handle()); });
    if (!d || d->Type != sftp::kName) break;
    names += d->Body;
  }
  return {0, names};
}
Said sftpOpen(int port, const Person& p, const std::string& path, uint32_t flags) {
  testssh::RawSFTP c(port, p.login(), p.password);
  if (!c.Ready()) return {-1, "no session"};
  auto h = c.Open(path, flags);
  if (!h) return {-1, "no reply"};
  if (h->Type == sftp::kHandle) {
    (void)c.Write(h->Handle(), 0, "put through sftp");
    auto closed = c.Close(h->Handle());
    return {0, closed ? closed->Message() : ""};
  }
  return {static_cast<int>(h->Code()), h->Message()};
}

// FTPS: one command's answer, or a listing over a passive connection.
Said ftpCmd(int port, const Person& p, const std::string& line) {
  std::string last;
  auto c = testftp::SignIn(port, p.login(), p.password, &last);
  if (!c) return {-1, last};
  std::string said = c->Cmd(line);
  return {std::atoi(said.c_str()), said.substr(std::min<size_t>(4, said.size()))};
}
Said ftpList(int port, const Person& p, const std::string& path) {
  std::string last;
  auto c = testftp::SignIn(port, p.login(), p.password, &last);
  if (!c) return {-1, last};
  int data = testftp::PassivePort(c->Cmd("PASV"));
  if (data == 0) return {-1, "no passive port"};
  if (!c->Send("NLST " + path + "\r\n")) return {-1, "not sent"};
  auto conn = testftp::Conn::Dial(data);
  std::string first = c->Reply();
  if (!conn || first.rfind("150", 0) != 0) return {std::atoi(first.c_str()), first.substr(4)};
  if (!conn->StartTLS()) return {-1, "no TLS"};
  std::string names = conn->ReadAll();
  conn.reset();
  (void)c->Reply();
  return {150, names};
}

// One attempt of a door on a storage: what the door answered.
using Attempt = std::function<Said(const Person& who, const Target& t)>;
struct TenantDoor {
  const char* door;
  const char* action;
  Attempt attempt;
  // The attempt on the caller's own storage succeeds (a status, or a text
  // its answer holds); none where the action is only an attack.
  std::function<bool(const Said&)> ownSucceeds;
};

bool status2xx(const Said& s) { return s.status >= 200 && s.status < 300; }

TEST_F(TenantReach, EveryDoorAnswersAForeignStorageAsOneThatIsNotThere) {
  const int port = proc_->port();
  const fs::path scratch = *work_ / "scratch";
  const bool aws = ::access("/usr/bin/curl", X_OK) == 0;
  auto in = [](const Target& t, const std::string& rel = "") { return t.name + "://" + rel; };
  auto id = [](int64_t v) { return std::to_string(v); };

  const std::vector<TenantDoor> doors = {
      // The file manager.
      {"file manager", "index",
       [&](const Person& p, const Target& t) { return call(p, "GET", "/api/files/manager?q=index&path=" + in(t)); },
       status2xx},
      {"file manager", "download",
       [&](const Person& p, const Target& t) {
         return call(p, "GET", "/api/files/manager?q=download&path=" + in(t, "doc.txt"));
       },
       status2xx},
      {"file manager", "preview",
       [&](const Person& p, const Target& t) {
         return call(p, "GET", "/api/files/manager?q=preview&path=" + in(t, "doc.txt"));
       },
       status2xx},
      {"file manager", "space",
       [&](const Person& p, const Target& t) { return call(p, "GET", "/api/files/manager?q=space&path=" + in(t)); },
       status2xx},
      {"file manager", "search in a folder",
       [&](const Person& p, const Target& t) {
         return call(p, "GET", "/api/files/manager?q=search&filter=doc&path=" + in(t));
       },
       status2xx},
      {"file manager", "upload",
       [&](const Person& p, const Target& t) { return upload(p, in(t), "intruder.txt", "intruder"); }, status2xx},
      {"file manager", "mkdir",
       [&](const Person& p, const Target& t) {
         return call(p, "POST", "/api/files/manager?q=newfolder", {{"path", in(t)}, {"name", "intruded"}});
       },
       status2xx},
      {"file manager", "new file",
       [&](const Person& p, const Target& t) {
         return call(p, "POST", "/api/files/manager?q=newfile", {{"path", in(t)}, {"name", "intruded"}, {"type", "docx"}});
       },
       status2xx},
      {"file manager", "rename",
       [&](const Person& p, const Target& t) {
         return call(p, "POST", "/api/files/manager?q=rename",
                     {{"path", in(t)}, {"item", in(t, "doc.txt")}, {"name", "renamed.txt"}});
       },
       nullptr},
      {"file manager", "move within",
       [&](const Person& p, const Target& t) {
         return call(p, "POST", "/api/files/manager?q=move",
                     {{"path", in(t, "folder")}, {"items", {{{"path", in(t, "doc.txt")}}}}});
       },
       nullptr},
      {"file manager", "move in from the caller's own",
       [&](const Person& p, const Target& t) {
         return call(p, "POST", "/api/files/manager?q=move",
                     {{"path", in(t, "folder")}, {"items", {{{"path", in(*acmeSt_, "doc.txt")}}}}});
       },
       nullptr},
      {"file manager", "delete",
       [&](const Person& p, const Target& t) {
         return call(p, "POST", "/api/files/manager?q=delete", {{"path", in(t)}, {"items", {{{"path", in(t, "doc.txt")}}}}});
       },
       nullptr},
      {"file manager", "allowed",
       [&](const Person& p, const Target& t) {
         return call(p, "POST", "/api/files/manager?q=allowed", {{"path", in(t)}, {"items", {{{"path", in(t, "doc.txt")}}}}});
       },
       status2xx},
      {"file manager", "rows of a storage",
       [&](const Person& p, const Target& t) {
         return call(p, "GET", "/api/files/manager?storage=" + id(t.id));
       },
       [](const Said& s) { return status2xx(s) && s.body.find("doc.txt") != std::string::npos; }},
      {"file manager", "stat",
       [&](const Person& p, const Target& t) { return call(p, "GET", "/api/files/stat?id=" + id(t.file)); },
       status2xx},
      {"file manager", "read by id",
       [&](const Person& p, const Target& t) { return call(p, "GET", "/api/files/read?id=" + id(t.file)); },
       status2xx},
      {"file manager", "save text",
       [&](const Person& p, const Target& t) {
         return call(p, "POST", "/api/files/save-text", {{"path", in(t, "doc.txt")}, {"content", "overwritten"}});
       },
       nullptr},
      // The token API.
      {"token API", "upload ticket",
       [&](const Person& p, const Target& t) { return bearer(p, "POST", "/api/ai/upload/ticket", {{"path", in(t, "ticket.txt")}}); },
       status2xx},
      {"token API", "list",
       [&](const Person& p, const Target& t) { return bearer(p, "GET", "/api/ai/files?path=" + in(t), nullptr); },
       [](const Said& s) { return status2xx(s) && s.body.find("doc.txt") != std::string::npos; }},
      {"token API", "info",
       [&](const Person& p, const Target& t) { return bearer(p, "GET", "/api/ai/info?path=" + in(t, "doc.txt"), nullptr); },
       status2xx},
      {"token API", "download",
       [&](const Person& p, const Target& t) {
         return bearer(p, "GET", "/api/ai/download?path=" + in(t, "doc.txt"), nullptr);
       },
       status2xx},
      {"token API", "upload",
       [&](const Person& p, const Target& t) {
         return bearer(p, "POST", "/api/ai/upload", {{"path", in(t, "intruder-ai.txt")}, {"content", "intruder"}});
       },
       status2xx},
      {"token API", "mkdir",
       [&](const Person& p, const Target& t) { return bearer(p, "POST", "/api/ai/mkdir", {{"path", in(t, "intruded-ai")}}); },
       status2xx},
      {"token API", "move",
       [&](const Person& p, const Target& t) {
         return bearer(p, "POST", "/api/ai/move", {{"src", in(t, "doc.txt")}, {"dst", in(t, "folder/doc.txt")}});
       },
       nullptr},
      {"token API", "delete",
       [&](const Person& p, const Target& t) { return bearer(p, "POST", "/api/ai/delete", {{"path", in(t, "doc.txt")}}); },
       nullptr},
      // Shares and drop links.
      {"shares", "share a file",
       [&](const Person& p, const Target& t) { return call(p, "POST", "/api/files/share", {{"path", in(t, "doc.txt")}}); },
       nullptr},
      {"shares", "a drop link into a folder",
       [&](const Person& p, const Target& t) {
         return call(p, "POST", "/api/files/share", {{"path", in(t, "folder")}, {"kind", "upload"}});
       },
       nullptr},
      // Uploads.
      {"chunked upload", "begin",
       [&](const Person& p, const Target& t) {
         return call(p, "POST", "/api/files/upload/begin", {{"path", in(t)}, {"name", "big.bin"}, {"size", 10}});
       },
       status2xx},
      // Archives.
      {"archives", "download a zip",
       [&](const Person& p, const Target& t) {
         return call(p, "POST", "/api/files/archive/download", {{"paths", {in(t, "doc.txt")}}});
       },
       status2xx},
      {"archives", "list a zip",
       [&](const Person& p, const Target& t) {
         return call(p, "POST", "/api/files/archive/list", {{"path", in(t, "pack.zip")}});
       },
       status2xx},
      {"archives", "extract a zip",
       [&](const Person& p, const Target& t) {
         return call(p, "POST", "/api/files/archive/extract", {{"path", in(t, "pack.zip")}, {"dest", in(t, "folder")}});
       },
       nullptr},
      {"archives", "create a zip",
       [&](const Person& p, const Target& t) {
         return call(p, "POST", "/api/files/archive/create",
                     {{"paths", {in(t, "doc.txt")}}, {"dest", in(t, "made.zip")}});
       },
       nullptr},
      // Queued operations.
      {"operations", "copy",
       [&](const Person& p, const Target& t) {
         return call(p, "POST", "/api/files/copy", {{"source", {in(t, "doc.txt")}}, {"target", in(t, "folder")}});
       },
       nullptr},
      {"operations", "copy out to the caller's own",
       [&](const Person& p, const Target& t) {
         return call(p, "POST", "/api/files/copy", {{"source", {in(t, "doc.txt")}}, {"target", in(*acmeSt_, "folder")}});
       },
       nullptr},
      {"operations", "move",
       [&](const Person& p, const Target& t) {
         return call(p, "POST", "/api/files/move", {{"source", {in(t, "doc.txt")}}, {"target", in(t, "folder")}});
       },
       nullptr},
      {"operations", "delete",
       [&](const Person& p, const Target& t) {
         return call(p, "POST", "/api/files/delete", {{"source", {in(t, "doc.txt")}}});
       },
       nullptr},
      // Search, thumbnails, versions, trash.
      {"search", "search everything",
       [&](const Person& p, const Target& t) {
         Said s = call(p, "GET", "/api/files/search?q=doc");
         // A listing: it may name the caller's own storage, never t's.
         if (s.body.find(t.name) != std::string::npos) return s;
         return Said{s.status, base::ReplaceAll(s.body, acmeSt_->name, "")};
       },
       status2xx},
      {"thumbnails", "by id",
       [&](const Person& p, const Target& t) { return call(p, "GET", "/api/files/thumb/" + id(t.file)); }, nullptr},
      {"versions", "list",
       [&](const Person& p, const Target& t) { return call(p, "GET", "/api/files/versions?node_id=" + id(t.file)); },
       status2xx},
      {"versions", "snapshot",
       [&](const Person& p, const Target& t) {
         return call(p, "POST", "/api/files/versions/snapshot", {{"node_id", t.file}});
       },
       nullptr},
      {"trash", "list",
       [&](const Person& p, const Target& t) {
         return call(p, "GET", "/api/files/manager/trash?storage_id=" + id(t.id));
       },
       status2xx},
      {"trash", "restore",
       [&](const Person& p, const Target& t) {
         return call(p, "POST", "/api/files/manager/restore", {{"node_id", t.trash}});
       },
       nullptr},
      // Marks, comments, grants and the document editor, by node or path.
      {"comments", "list",
       [&](const Person& p, const Target& t) { return call(p, "GET", "/api/files/comments?node_id=" + id(t.file)); },
       status2xx},
      {"comments", "write",
       [&](const Person& p, const Target& t) {
         return call(p, "POST", "/api/files/comments", {{"node_id", t.file}, {"body", "intruding"}});
       },
       nullptr},
      {"tags", "read",
       [&](const Person& p, const Target& t) { return call(p, "GET", "/api/files/manager/tags?node_id=" + id(t.file)); },
       status2xx},
      {"tags", "set",
       [&](const Person& p, const Target& t) {
         return call(p, "POST", "/api/files/manager/tags", {{"node_id", t.file}, {"tags", {"intruded"}}});
       },
       nullptr},
      {"stars", "set",
       [&](const Person& p, const Target& t) {
         return call(p, "POST", "/api/files/manager/star", {{"node_id", t.file}, {"starred", true}});
       },
       status2xx},
      {"recents", "set",
       [&](const Person& p, const Target& t) {
         return call(p, "POST", "/api/files/manager/recent", {{"node_id", t.file}});
       },
       status2xx},
      {"grants", "list",
       [&](const Person& p, const Target& t) {
         return call(p, "GET", "/api/files/permissions?path=" + in(t, "doc.txt"));
       },
       nullptr},
      {"document editor", "configuration",
       [&](const Person& p, const Target& t) {
         return call(p, "POST", "/api/files/onlyoffice/config", {{"path", in(t, "doc.txt")}});
       },
       nullptr},
      // The file protocols.
      {"WebDAV", "list",
       [&](const Person& p, const Target& t) {
         auto a = testproc::Send(port, "PROPFIND", "/dav/" + t.name + "/", davAuth(p) + "Depth: 1\r\n");
         return Said{a.status, a.body};
       },
       [](const Said& s) { return s.status == 207; }},
      {"WebDAV", "get",
       [&](const Person& p, const Target& t) {
         auto a = testproc::Send(port, "GET", "/dav/" + t.name + "/doc.txt", davAuth(p));
         return Said{a.status, a.body};
       },
       status2xx},
      {"WebDAV", "put",
       [&](const Person& p, const Target& t) {
         auto a = testproc::Send(port, "PUT", "/dav/" + t.name + "/intruder.txt", davAuth(p), "put through dav");
         return Said{a.status, a.body};
       },
       status2xx},
      {"S3", "list a bucket",
       [&](const Person& p, const Target& t) { return s3Call(port, p, "GET", "/" + t.name + "?list-type=2", scratch); },
       [](const Said& s) { return s.status == 200; }},
      {"S3", "get a key",
       [&](const Person& p, const Target& t) { return s3Call(port, p, "GET", "/" + t.name + "/doc.txt", scratch); },
       [](const Said& s) { return s.status == 200; }},
      {"S3", "put a key",
       [&](const Person& p, const Target& t) { return s3Call(port, p, "PUT", "/" + t.name + "/intruder.txt", scratch); },
       [](const Said& s) { return s.status == 200; }},
      {"SFTP", "list",
       [&](const Person& p, const Target& t) { return sftpList(sftp_, p, "/" + t.name); },
       [](const Said& s) { return s.status == 0; }},
      {"SFTP", "write",
       [&](const Person& p, const Target& t) {
         return sftpOpen(sftp_, p, "/" + t.name + "/intruder.txt", sftp::kOpenWrite | sftp::kOpenCreate);
       },
       [](const Said& s) { return s.status == 0; }},
      {"FTPS", "list",
       [&](const Person& p, const Target& t) { return ftpList(ftp_, p, "/" + t.name); },
       [](const Said& s) { return s.status == 150; }},
      {"FTPS", "size",
       [&](const Person& p, const Target& t) { return ftpCmd(ftp_, p, "SIZE /" + t.name + "/doc.txt"); },
       [](const Said& s) { return s.status == 213; }},
      {"FTPS", "mkdir",
       [&](const Person& p, const Target& t) { return ftpCmd(ftp_, p, "MKD /" + t.name + "/intruded-ftp"); },
       [](const Said& s) { return s.status == 257; }},
      {"NFS", "an export",
       [&](const Person& p, const Target& t) {
         return call(p, "POST", "/api/auth/nfs-exports", {{"label", "reach"}, {"storage", t.name}});
       },
       [](const Said& s) { return s.status == 201; }},
  };

  const std::map<std::string, std::string> before[] = {tree(beta_->dir), tree(plat_->dir)};
  const std::string rowsBefore[] = {rows(*beta_), rows(*plat_)};
  const Target missing{kMissing, 987654, 987654, 987655, *work_ / "none"};

  for (const TenantDoor& d : doors) {
    if (std::string(d.door) == "S3" && !aws) continue;
    for (const Person* who : {acmeUser_, acmeAdmin_}) {
      for (const Target* foreign : {beta_, plat_}) {
        SCOPED_TRACE(std::string(d.door) + " " + d.action + " by " + who->label + " on " + foreign->name);
        Said none = d.attempt(*who, missing);
        Said got = d.attempt(*who, *foreign);
        // The answer an unknown storage gets, names and ids put in place.
        std::string expected = none.body;
        expected = base::ReplaceAll(expected, kMissing, foreign->name);
        expected = base::ReplaceAll(expected, std::to_string(missing.id), std::to_string(foreign->id));
        expected = base::ReplaceAll(expected, std::to_string(missing.file), std::to_string(foreign->file));
        expected = base::ReplaceAll(expected, std::to_string(missing.trash), std::to_string(foreign->trash));
        EXPECT_EQ(got.status, none.status) << got.body;
        EXPECT_EQ(got.body, expected);
        EXPECT_EQ(got.body.find(foreign == beta_ ? "the document of st-beta" : "the document of st-plat"),
                  std::string::npos)
            << "the foreign document's bytes were given out";
      }
      if (d.ownSucceeds && who == acmeUser_) {
        SCOPED_TRACE(std::string(d.door) + " " + d.action + " by " + who->label + " on its own storage");
        Said own = d.attempt(*who, *acmeSt_);
        EXPECT_TRUE(d.ownSucceeds(own)) << own.status << " " << own.body;
      }
    }
  }

  // The storages at each door's top name no foreign storage.
  const std::vector<std::pair<const char*, std::function<Said(const Person&)>>> tops = {
      {"file manager", [&](const Person& p) { return call(p, "GET", "/api/files/manager?q=index&path="); }},
      {"WebDAV",
       [&](const Person& p) {
         auto a = testproc::Send(port, "PROPFIND", "/dav/", davAuth(p) + "Depth: 1\r\n");
         return Said{a.status, a.body};
       }},
      {"SFTP", [&](const Person& p) { return sftpList(sftp_, p, "/"); }},
      {"FTPS", [&](const Person& p) { return ftpList(ftp_, p, "/"); }},
  };
  for (const auto& [door, top] : tops) {
    for (const Person* who : {acmeUser_, acmeAdmin_}) {
      SCOPED_TRACE(std::string(door) + "'s top as " + who->label);
      Said s = top(*who);
      EXPECT_NE(s.body.find(acmeSt_->name), std::string::npos) << s.status << " " << s.body;
      EXPECT_EQ(s.body.find(beta_->name), std::string::npos) << s.body;
      EXPECT_EQ(s.body.find(plat_->name), std::string::npos) << s.body;
    }
  }
  if (aws) {
    for (const Person* who : {acmeUser_, acmeAdmin_}) {
      Said buckets = s3Call(port, *who, "GET", "/", scratch);
      EXPECT_EQ(buckets.status, 200) << buckets.body;
      EXPECT_NE(buckets.body.find(acmeSt_->name), std::string::npos) << buckets.body;
      EXPECT_EQ(buckets.body.find(beta_->name), std::string::npos) << buckets.body;
      EXPECT_EQ(buckets.body.find(plat_->name), std::string::npos) << buckets.body;
    }
  }
  // The platform's administrator still reaches every storage.
  for (const Target* t : {beta_, plat_, acmeSt_}) {
    Said s = call(*root_, "GET", "/api/files/manager?q=download&path=" + t->name + "://doc.txt");
    EXPECT_EQ(s.status, 200) << t->name << ": " << s.body;
  }

  // Operations queued by an attempt have had their turn.
  for (int i = 0; i < 100 && sql("SELECT count(*) FROM pending_ops WHERE status IN ('pending', 'running')") != "0";
       i++) {
    ::usleep(100 * 1000);
  }
  EXPECT_EQ(tree(beta_->dir), before[0]) << "beta's storage changed";
  EXPECT_EQ(tree(plat_->dir), before[1]) << "the platform's storage changed";
  EXPECT_EQ(rows(*beta_), rowsBefore[0]) << "beta's catalogue rows changed";
  EXPECT_EQ(rows(*plat_), rowsBefore[1]) << "the platform's catalogue rows changed";
}

}  // namespace
