// The folder sync's server walk against the real executable: a storage's
// tree listed breadth first through the client library, never-synced names
// left out, times and sizes as the storage holds them, and a missing
// folder told apart from other failures.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/context.h"
#include "cmd/cliclient/apierror.h"
#include "cmd/cliclient/client.h"
#include "cmd/filesync/errors.h"
#include "cmd/filesync/snapshot.h"
#include "support/fm_server.h"

namespace {

namespace fs = std::filesystem;
using namespace tavmo;

// The listing half of the engine's view of the server, over the client.
class ClientLister : public filesync::RemoteLister {
 public:
  explicit ClientLister(cliclient::Client c) : c_(std::move(c)) {}
  base::Result<filesync::Listing> List(const base::Context& ctx, const std::string& remote) override {
    auto l = c_.List(ctx, remote);
    if (!l) {
      const cliclient::APIError* api = cliclient::AsAPIError(l.error());
      if (api != nullptr && api->Status == 404) {
        return base::Fail(cliclient::Rephrase(l.error(), std::string(filesync::ErrRemoteFolderNotFound.message()) +
                                                            ": " + l.error().message())
                              .AlsoIs(filesync::ErrRemoteFolderNotFound));
      }
      return base::Fail(l.error());
    }
    filesync::Listing out;
    for (const auto& e : l->Files) out.Files.push_back({e.Basename, e.Type == "dir", e.Size, e.LastModified});
    return out;
  }

 private:
  cliclient::Client c_;
};

int64_t millisOf(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
}

TEST(FilesyncServerWalk, ListsTheWholeTree) {
  testproc::FmServer server("filesync_walk");
  server.Write("files/s/a.txt", "alpha");
  server.Write("files/s/sub/b.txt", "beta!");
  server.Write("files/s/sub/deeper/c.txt", "c");
  server.Write("files/s/sub/Thumbs.db", "junk");
  server.Write("files/s/.DS_Store", "junk");
  for (int i = 0; i < 12; ++i) server.Write("files/s/wide/d" + std::to_string(i) + "/f.txt", std::to_string(i));
  fs::create_directories(server.root() / "files/s/empty");
  server.Start();
  std::string url = "http://127.0.0.1:" + std::to_string(server.port());
  auto signedIn = cliclient::New({url, "", "", "", false})
                      .Login(base::Background(), {"admin@tavmo.invalid", testproc::FmServer::kPassword, "", ""});
  ASSERT_TRUE(signedIn) << signedIn.error().message();
  ClientLister lister(cliclient::New({url, signedIn->Token, "", "", false}));

  int calls = 0, lastFolders = 0;
  auto snap = filesync::WalkRemote(base::Background(), lister, "Files://s", [&](int folders, int) {
    ++calls;
    lastFolders = folders;
  });
  ASSERT_TRUE(snap) << snap.error().message();
  std::vector<std::string> rels;
  for (const auto& [rel, n] : *snap) {
    if (rel.starts_with("wide/")) continue;
    rels.push_back(rel + (n.IsDir ? "/" : ""));
  }
  EXPECT_EQ(rels, (std::vector<std::string>{"a.txt", "empty/", "sub/", "sub/b.txt", "sub/deeper/", "sub/deeper/c.txt",
                                            "wide/"}));
  EXPECT_EQ(snap->size(), 7u + 24u);
  const filesync::Node& b = snap->at("sub/b.txt");
  EXPECT_EQ(b.Size, 5);
  EXPECT_EQ(b.ModMillis, millisOf(server.root() / "files/s/sub/b.txt"));
  // Every folder listed once: the root, empty, sub, sub/deeper, wide and
  // its twelve.
  EXPECT_EQ(calls, 17);
  EXPECT_EQ(lastFolders, 17);

  // A root ending in "/" and one level of children.
  auto top = filesync::ListRemoteDir(base::Background(), lister, "Files://", "s/sub");
  ASSERT_TRUE(top) << top.error().message();
  EXPECT_TRUE(top->contains("s/sub/b.txt"));
  EXPECT_TRUE(top->contains("s/sub/deeper"));
  EXPECT_FALSE(top->contains("s/sub/Thumbs.db"));

  auto missing = filesync::WalkRemote(base::Background(), lister, "Files://s/none");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), filesync::ErrRemoteFolderNotFound)) << missing.error().message();
  EXPECT_TRUE(missing.error().message().starts_with("list Files://s/none: remote folder not found: HTTP 404"))
      << missing.error().message();

  // A refused token is no missing folder.
  ClientLister stranger(cliclient::New({url, "not-a-token", "", "", false}));
  auto refused = filesync::WalkRemote(base::Background(), stranger, "Files://s");
  ASSERT_FALSE(refused);
  EXPECT_FALSE(base::Is(refused.error(), filesync::ErrRemoteFolderNotFound));
  EXPECT_TRUE(cliclient::IsUnauthorized(refused.error())) << refused.error().message();
}

}  // namespace
