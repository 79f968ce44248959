// The client library's writes against the real executable on a loopback
// port, some through a small forwarding proxy of the test's that records
// what passes and can refuse or cut a request: small files in one request,
// large ones staged in chunks and resumed after an interruption, a stale
// resume record, a server without staging, a tree with a link and a pipe,
// and the trash, tags and share links.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/io.h"
#include "base/strings.h"
#include "cmd/cliclient/client.h"
#include "lib/http/client.h"
#include "lib/http/server.h"
#include "support/command.h"
#include "support/fm_server.h"

namespace {

namespace fs = std::filesystem;
using namespace tavmo;
using cliclient::Client;

// One request as the proxy passed it on.
struct Passed {
  std::string method, target, content_range;
};

// Forwards every request to the server; refuse (when set) may answer one
// itself with a status instead.
class Proxy {
 public:
  explicit Proxy(int upstream) : upstream_(upstream) {
    http::ServerOptions o;
    o.addr = "127.0.0.1:0";
    o.handler = [this](http::ResponseWriter& w, http::Request& r) { forward(w, r); };
    srv_ = std::move(*http::Server::Listen(std::move(o)));
    srv_->Start();
  }
  ~Proxy() { srv_->Close(); }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(srv_->Port()); }
  std::vector<Passed> Log() {
    std::lock_guard lock(mu_);
    return passed_;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    passed_.clear();
  }
  size_t Count(const std::string& method, const std::string& prefix) {
    size_t n = 0;
    for (const auto& p : Log()) n += p.method == method && p.target.starts_with(prefix);
    return n;
  }
  std::function<int(const Passed&)> refuse;

 private:
  void forward(http::ResponseWriter& w, http::Request& r) {
    Passed p{r.method, r.request_uri, r.header.Get("Content-Range")};
    if (refuse) {
      if (int status = refuse(p); status != 0) {
        w.Header().Set("Content-Type", "application/json");
        w.WriteHeader(status);
        (void)w.Write(R"({"error":"refused by the test proxy"})");
        return;
      }
    }
    {
      std::lock_guard lock(mu_);
      passed_.push_back(p);
    }
    std::string body = *base::ReadAll(r.Body());
    http::ClientRequest req = http::ClientRequest::WithBody(
        r.method, "http://127.0.0.1:" + std::to_string(upstream_) + r.request_uri, std::move(body));
    for (const auto& f : r.header.fields()) {
      if (base::EqualFold(f.name, "Host") || base::EqualFold(f.name, "Content-Length") ||
          base::EqualFold(f.name, "Transfer-Encoding") || base::EqualFold(f.name, "Connection")) {
        continue;
      }
      req.headers.Add(f.name, f.value);
    }
    auto resp = client_.Do(r.Context(), std::move(req));
    if (!resp) {
      w.WriteHeader(502);
      return;
    }
    std::string answer = *resp->ReadBody();
    for (const auto& f : resp->headers().fields()) {
      if (base::EqualFold(f.name, "Transfer-Encoding") || base::EqualFold(f.name, "Connection") ||
          base::EqualFold(f.name, "Content-Length")) {
        continue;
      }
      w.Header().Add(f.name, f.value);
    }
    w.Header().Set("Content-Length", std::to_string(answer.size()));
    w.WriteHeader(resp->status());
    (void)w.Write(answer);
  }

  int upstream_;
  static http::ClientOptions noRedirects() {
    http::ClientOptions o;
    o.redirects = http::RedirectMode::kNone;
    return o;
  }
  http::Client client_{noRedirects()};
  std::mutex mu_;
  std::vector<Passed> passed_;
  std::unique_ptr<http::Server> srv_;
};

class ClientUploads : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = std::make_unique<testproc::FmServer>("cliclient_upload");
    server_->Write("files/keep/readme.txt", "hello");
    server_->Start();
    Client anon = cliclient::New(cliclient::Settings{url(), "", "", "", false});
    auto signed_in = anon.Login(base::Background(), {"admin@tavmo.invalid", testproc::FmServer::kPassword, "", ""});
    ASSERT_TRUE(signed_in) << signed_in.error().message();
    token_ = signed_in->Token;
  }
  static void TearDownTestSuite() { server_.reset(); }
  void SetUp() override {
    dir_ = testproc::FreshDir("cliclient_upload_local");
    proxy_ = std::make_unique<Proxy>(server_->port());
  }
  void TearDown() override {
    proxy_.reset();
    fs::remove_all(dir_);
  }

  static std::string url() { return "http://127.0.0.1:" + std::to_string(server_->port()); }
  Client client(bool through_proxy = true) const {
    Client c = cliclient::New(cliclient::Settings{through_proxy ? proxy_->URL() : url(), token_, "", "", false});
    c.ResumeDir = (dir_ / "state").string();
    return c;
  }
  std::string file(const std::string& name, size_t size, unsigned seed = 1) {
    std::mt19937_64 gen(seed);
    std::string data(size, '\0');
    for (auto& ch : data) ch = static_cast<char>(gen());
    fs::path p = dir_ / name;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << data;
    return p.string();
  }
  static std::string sha256Of(const fs::path& p) {
    return testcmd::Run({"sh", "-c", "sha256sum '" + p.string() + "' | cut -d' ' -f1"}).out;
  }
  std::vector<fs::path> records() const {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir_ / "state", ec)) out.push_back(e.path());
    return out;
  }
  // Waits for the server's request log to hold a line with every part.
  static bool logged(const std::vector<std::string>& parts) {
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         std::chrono::steady_clock::now() < until;) {
      std::istringstream lines(server_->log());
      for (std::string line; std::getline(lines, line);) {
        bool all = line.find("msg=http ") != std::string::npos;
        for (const auto& p : parts) all = all && line.find(p) != std::string::npos;
        if (all) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  static inline std::unique_ptr<testproc::FmServer> server_;
  static inline std::string token_;
  fs::path dir_;
  std::unique_ptr<Proxy> proxy_;
};

TEST_F(ClientUploads, SmallFilesGoInOneRequestLargeOnesStaged) {
  Client c = client();
  std::string below = file("below.bin", (8 << 20) - 1);
  auto one = c.Upload(base::Background(), below, "Files://in/");
  ASSERT_TRUE(one) << one.error().message();
  EXPECT_EQ(one->first.String(), "Files://in/below.bin");
  EXPECT_EQ(proxy_->Count("POST", "/api/files/manager?action=upload"), 1u);
  EXPECT_EQ(proxy_->Count("POST", "/api/files/upload/begin"), 0u);
  EXPECT_TRUE(logged({"method=POST", "path=/api/files/manager", "action=upload", "status=200"})) << server_->log();
  EXPECT_EQ(sha256Of(server_->root() / "files/in/below.bin"), sha256Of(below));

  proxy_->Clear();
  std::string at = file("at.bin", 8 << 20, 2);
  auto staged = c.Upload(base::Background(), at, "Files://in/exactly.bin");
  ASSERT_TRUE(staged) << staged.error().message();
  EXPECT_EQ(staged->first.String(), "Files://in/exactly.bin");
  EXPECT_EQ(proxy_->Count("POST", "/api/files/manager?action=upload"), 0u);
  EXPECT_EQ(proxy_->Count("POST", "/api/files/upload/begin"), 1u);
  size_t puts = 0;
  for (const auto& p : proxy_->Log()) {
    if (p.method != "PUT") continue;
    EXPECT_TRUE(p.content_range.starts_with("bytes ") && p.content_range.ends_with("/8388608")) << p.content_range;
    ++puts;
  }
  EXPECT_GE(puts, 1u);
  EXPECT_EQ(proxy_->Count("POST", "/api/files/upload/"), 2u);  // begin and commit
  EXPECT_GE(proxy_->Count("GET", "/api/files/ops/"), 1u);
  EXPECT_EQ(sha256Of(server_->root() / "files/in/exactly.bin"), sha256Of(at));
  EXPECT_TRUE(records().empty());
}

TEST_F(ClientUploads, AnInterruptedStagedUploadResumesWhereTheServerStopped) {
  std::string big = file("forty.bin", 40 << 20, 3);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // The third chunk cuts the run, as Ctrl-C would.
  std::atomic<int> puts{0};
  proxy_->refuse = [&, stop = cancel](const Passed& p) {
    if (p.method == "PUT" && ++puts == 3) {
      stop();
      return 503;
    }
    return 0;
  };
  Client c = client();
  c.ChunkSize = 8 << 20;
  auto cut = c.Upload(ctx, big, "Files://big/");
  ASSERT_FALSE(cut);
  EXPECT_TRUE(base::Is(cut.error(), base::kErrCanceled)) << cut.error().message();
  auto recs = records();
  ASSERT_EQ(recs.size(), 1u);
  auto rec = nlohmann::json::parse(*base::ReadFile(recs[0]));
  const int64_t chunk = rec.value("chunk_size", int64_t{0});
  ASSERT_GT(chunk, 0);
  EXPECT_EQ(rec.value("offset", int64_t{0}), 2 * chunk) << rec.dump();
  EXPECT_EQ(rec.value("remote", ""), "Files://big/forty.bin");
  EXPECT_EQ(rec.dump().find(token_), std::string::npos);

  // Again: no begin, and the first chunk starts at that offset.
  proxy_->refuse = nullptr;
  proxy_->Clear();
  auto done = c.Upload(base::Background(), big, "Files://big/");
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(proxy_->Count("POST", "/api/files/upload/begin"), 0u);
  for (const auto& p : proxy_->Log()) {
    if (p.method != "PUT") continue;
    EXPECT_TRUE(p.content_range.starts_with("bytes " + std::to_string(2 * chunk) + "-")) << p.content_range;
    break;
  }
  EXPECT_EQ(sha256Of(server_->root() / "files/big/forty.bin"), sha256Of(big));
  EXPECT_TRUE(records().empty());
}

TEST_F(ClientUploads, ATouchedFileStartsAnew) {
  std::string big = file("touched.bin", 20 << 20, 4);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::atomic<int> puts{0};
  proxy_->refuse = [&, stop = cancel](const Passed& p) {
    if (p.method == "PUT" && ++puts == 2) {
      stop();
      return 503;
    }
    return 0;
  };
  Client c = client();
  c.ChunkSize = 8 << 20;
  ASSERT_FALSE(c.Upload(ctx, big, "Files://touched/"));
  ASSERT_EQ(records().size(), 1u);
  struct stat st {};
  ASSERT_EQ(::stat(big.c_str(), &st), 0);
  timespec times[2] = {st.st_atim, {st.st_mtim.tv_sec + 60, st.st_mtim.tv_nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, big.c_str(), times, 0), 0);
  proxy_->refuse = nullptr;
  proxy_->Clear();
  ASSERT_TRUE(c.Upload(base::Background(), big, "Files://touched/"));
  EXPECT_EQ(proxy_->Count("POST", "/api/files/upload/begin"), 1u);
  auto first = proxy_->Log();
  for (const auto& p : first) {
    if (p.method == "PUT") {
      EXPECT_TRUE(p.content_range.starts_with("bytes 0-")) << p.content_range;
      break;
    }
  }
  EXPECT_TRUE(records().empty());
  EXPECT_EQ(sha256Of(server_->root() / "files/touched/touched.bin"), sha256Of(big));
}

TEST_F(ClientUploads, AServerWithoutStagingTakesTheFileInOneRequest) {
  proxy_->refuse = [](const Passed& p) { return p.target == "/api/files/upload/begin" ? 404 : 0; };
  std::string big = file("nostage.bin", 9 << 20, 5);
  auto r = client().Upload(base::Background(), big, "Files://plain/");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(proxy_->Count("POST", "/api/files/manager?action=upload"), 1u);
  EXPECT_EQ(proxy_->Count("PUT", "/api/files/upload/"), 0u);
  EXPECT_TRUE(records().empty());
  EXPECT_EQ(sha256Of(server_->root() / "files/plain/nostage.bin"), sha256Of(big));
}

// The remote tree below folder as relative paths, folders ending in "/".
std::set<std::string> remoteTree(const Client& c, const std::string& folder, const std::string& rel = "") {
  std::set<std::string> out;
  auto l = c.List(base::Background(), folder);
  EXPECT_TRUE(l) << folder << ": " << l.error().message();
  if (!l) return out;
  for (const auto& e : l->Files) {
    std::string path = rel + e.Basename;
    if (e.Type == "dir") {
      out.insert(path + "/");
      for (const auto& below : remoteTree(c, folder + "/" + e.Basename, path + "/")) out.insert(below);
    } else {
      out.insert(path);
    }
  }
  return out;
}

TEST_F(ClientUploads, ATreeSkipsLinksAndPipes) {
  fs::path tree = dir_ / "album";
  file("album/a.jpg", 1000);
  file("album/sub/b.jpg", 2000);
  file("album/sub/deeper/c.txt", 10);
  fs::create_directories(tree / "empty");
  fs::create_symlink(tree / "a.jpg", tree / "link.jpg");
  ASSERT_EQ(::mkfifo((tree / "sub/pipe").c_str(), 0600), 0);
  std::vector<std::string> kinds;
  cliclient::TreeReport report;
  auto st = client().UploadTree(
      base::Background(), tree.string(), "Files://",
      [&](std::string_view kind, const std::string& local, const cliclient::RemotePath&, const base::Status&) {
        kinds.push_back(std::string(kind) + " " + fs::path(local).lexically_relative(dir_).string());
      },
      &report);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(report.Files, 3);
  EXPECT_EQ(report.Dirs, 4);
  EXPECT_EQ(report.Symlinks, std::vector<std::string>{(tree / "link.jpg").string()});
  EXPECT_EQ(report.Special, std::vector<std::string>{(tree / "sub/pipe").string()});
  EXPECT_TRUE(report.Errors.empty());
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "symlink album/link.jpg"), 1) << ::testing::PrintToString(kinds);
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "special album/sub/pipe"), 1);
  // The remote tree is the local tree's folders and regular files.
  std::string local_find = testcmd::Run({"sh", "-c", "cd '" + tree.string() +
                                                         "' && find . -mindepth 1 \\( -type d -printf '%P/\\n' \\) -o "
                                                         "\\( -type f -printf '%P\\n' \\) | sort"})
                               .out;
  std::string remote;
  for (const auto& p : remoteTree(client(false), "Files://album")) remote += p + "\n";
  EXPECT_EQ(remote, local_find);
  EXPECT_FALSE(fs::exists(server_->root() / "files/album/link.jpg"));
  EXPECT_FALSE(fs::exists(server_->root() / "files/album/sub/pipe"));
}

TEST_F(ClientUploads, TrashTagsAndShareLinks) {
  Client c = client(false);
  auto ctx = base::Background();
  Client nowhere = cliclient::New(cliclient::Settings{"http://127.0.0.1:1", "t", "", "", false});
  std::vector<cliclient::TrashSameItem> many(51, {1, std::string(64, 'a')});
  EXPECT_EQ(nowhere.TrashSame(ctx, many).error().message(), "at most 50 trash entries at a time, not 51");

  std::string local = file("notes.txt", 300, 6);
  ASSERT_TRUE(c.Upload(ctx, local, "Files://desk/"));
  // The catalogue row the tags hang on (a folder's first listing may come
  // from the disk before its rows are written).
  int64_t id = 0;
  for (int i = 0; i < 300 && id == 0; ++i) {
    if (auto n = c.NodeID(ctx, "Files://desk/notes.txt")) id = *n;
    else std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_GT(id, 0);
  auto tagged = c.EditTags(ctx, id, {"Quarter", "urgent"}, {}, "");
  ASSERT_TRUE(tagged) << tagged.error().message();
  EXPECT_EQ(tagged->Items.size(), 2u);
  auto files = c.TaggedFiles(ctx, "urgent", "", 0);
  ASSERT_TRUE(files) << files.error().message();
  ASSERT_EQ(files->first.size(), 1u);
  EXPECT_EQ(files->first[0].Location(), "Files://desk/notes.txt");
  auto all = c.AllTags(ctx);
  ASSERT_TRUE(all);
  EXPECT_GE(all->first.size(), 2u);
  auto untagged = c.EditTags(ctx, id, {}, {"URGENT"}, "");
  ASSERT_TRUE(untagged);
  ASSERT_EQ(untagged->Items.size(), 1u);
  EXPECT_EQ(untagged->Items[0].Name, "Quarter");
  EXPECT_EQ(c.TagsOf(ctx, id)->Items.size(), 1u);
  auto versions = c.Versions(ctx, id);
  ASSERT_TRUE(versions) << versions.error().message();

  // The trash gives the file back at its path.
  ASSERT_TRUE(c.Remove(ctx, "Files://desk/notes.txt"));
  EXPECT_FALSE(fs::exists(server_->root() / "files/desk/notes.txt"));
  auto trash = c.Trash(ctx, 0, 0, 0);
  ASSERT_TRUE(trash) << trash.error().message();
  const cliclient::TrashEntry* gone = nullptr;
  for (const auto& e : trash->Entries)
    if (e.Name == "notes.txt") gone = &e;
  ASSERT_NE(gone, nullptr) << trash->Raw;
  EXPECT_EQ(gone->Location(), "Files://desk/notes.txt");
  auto same = c.TrashSame(ctx, {{gone->ID, std::string(sha256Of(local)).substr(0, 64)}});
  ASSERT_TRUE(same) << same.error().message();
  ASSERT_EQ(same->size(), 1u);
  EXPECT_TRUE((*same)[0].Checked);
  EXPECT_TRUE((*same)[0].Same);
  ASSERT_TRUE(c.RestoreTrash(ctx, gone->ID));
  EXPECT_EQ(sha256Of(server_->root() / "files/desk/notes.txt"), sha256Of(local));

  // A share link, listed, removed: its address answers 404.
  auto link = c.Share(ctx, "Files://desk/notes.txt", false, 0);
  ASSERT_TRUE(link) << link.error().message();
  EXPECT_EQ(testproc::Send(server_->port(), "GET", "/s/" + link->Token).status, 200);
  auto mine = c.MyShares(ctx, true, 0, 0);
  ASSERT_TRUE(mine) << mine.error().message();
  const cliclient::MyShare* listed = nullptr;
  for (const auto& s : mine->Items)
    if (s.Share.Token == link->Token) listed = &s;
  ASSERT_NE(listed, nullptr) << mine->Raw;
  EXPECT_EQ(listed->Location(), "Files://desk/notes.txt");
  ASSERT_TRUE(c.Unshare(ctx, listed->Share.ID));
  EXPECT_EQ(testproc::Send(server_->port(), "GET", "/s/" + link->Token).status, 404);
}

}  // namespace
