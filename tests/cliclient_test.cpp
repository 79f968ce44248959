// The client library's reads and server operations against the real
// executable on a loopback port: listings and entries, whole downloads
// with their size check, ranged reads, pacing, moves between storages and
// the server's refusals, share links.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>

#include "base/context.h"
#include "base/io.h"
#include "cmd/cliclient/apierror.h"
#include "cmd/cliclient/client.h"
#include "support/command.h"
#include "support/fm_server.h"

namespace {

namespace fs = std::filesystem;
using namespace tavmo;
using cliclient::Client;

class ClientLibrary : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = std::make_unique<testproc::FmServer>("cliclient");
    fs::create_directories(server_->root() / "media");
    std::mt19937_64 gen(248);
    big_.resize(3 << 20);
    for (auto& ch : big_) ch = static_cast<char>(gen());
    server_->Write("files/big.bin", big_);
    server_->Write("files/tree/a.txt", "alpha");
    server_->Write("files/tree/sub/b.txt", "beta");
    server_->Start({testproc::FmServer::StorageRow("Media", server_->root() / "media", false)});
    Client anon = cliclient::New(cliclient::Settings{url(), "", "", "", false});
    auto signed_in = anon.Login(base::Background(), {"admin@tavmo.invalid", testproc::FmServer::kPassword, "", ""});
    ASSERT_TRUE(signed_in) << signed_in.error().message();
    token_ = signed_in->Token;
  }
  static void TearDownTestSuite() { server_.reset(); }

  static std::string url() { return "http://127.0.0.1:" + std::to_string(server_->port()); }
  static Client client() { return cliclient::New(cliclient::Settings{url(), token_, "", "", false}); }
  // A client whose server never answers: what it asks of the server fails.
  static Client unreachable() { return cliclient::New(cliclient::Settings{"http://127.0.0.1:1", "t", "", "", false}); }

  static inline std::unique_ptr<testproc::FmServer> server_;
  static inline std::string token_, big_;
};

TEST_F(ClientLibrary, ListingsAndEntries) {
  Client c = client();
  auto top = c.List(base::Background(), "");
  ASSERT_TRUE(top) << top.error().message();
  EXPECT_NE(std::find(top->Storages.begin(), top->Storages.end(), "Files"), top->Storages.end()) << top->Raw;
  EXPECT_NE(std::find(top->Storages.begin(), top->Storages.end(), "Media"), top->Storages.end()) << top->Raw;

  auto big = c.StatPath(base::Background(), "Files://big.bin");
  ASSERT_TRUE(big) << big.error().message();
  EXPECT_EQ(big->Size, static_cast<int64_t>(big_.size()));
  EXPECT_FALSE(big->IsDir);
  EXPECT_FALSE(base::IsZero(big->ModTime));
  // A storage root is a folder of its name, and nothing is asked for it.
  auto root = unreachable().StatPath(base::Background(), "Files://");
  ASSERT_TRUE(root) << root.error().message();
  EXPECT_EQ(root->Name, "Files");
  EXPECT_TRUE(root->IsDir);
  auto missing = c.StatPath(base::Background(), "Files://tree/none.txt");
  ASSERT_FALSE(missing);
  const cliclient::APIError* api = cliclient::AsAPIError(missing.error());
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->Status, 404);
  EXPECT_EQ(api->Message, "no such path");
  auto stats = c.ListStats(base::Background(), "Files://tree");
  ASSERT_TRUE(stats) << stats.error().message();
  EXPECT_EQ(stats->size(), 2u);
  EXPECT_TRUE(*c.IsDir(base::Background(), "Files://tree/sub"));
  EXPECT_FALSE(*c.IsDir(base::Background(), "Files://tree/a.txt"));
  EXPECT_GT(*c.NodeID(base::Background(), "Files://tree/a.txt"), 0);
  // The figures the server can give (a local storage may not know them).
  auto space = c.Space(base::Background(), "Files://");
  ASSERT_TRUE(space) << space.error().message();
  if (space->Known) {
    EXPECT_GT(space->Total, 0u);
  }
}

TEST_F(ClientLibrary, DownloadsHoldToTheListedSize) {
  Client c = client();
  base::StringWriter whole;
  auto n = c.DownloadSized(base::Background(), "Files://big.bin", whole, static_cast<int64_t>(big_.size()));
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, static_cast<int64_t>(big_.size()));
  EXPECT_TRUE(whole.str() == big_);

  base::StringWriter off_by_one;
  int64_t written = -1;
  auto wrong = c.DownloadSized(base::Background(), "Files://big.bin", off_by_one,
                               static_cast<int64_t>(big_.size()) + 1, &written);
  ASSERT_FALSE(wrong);
  const auto* mismatch = base::As<cliclient::SizeMismatchError>(wrong.error());
  ASSERT_NE(mismatch, nullptr) << wrong.error().message();
  EXPECT_EQ(mismatch->Want, static_cast<int64_t>(big_.size()) + 1);
  EXPECT_EQ(mismatch->Got, static_cast<int64_t>(big_.size()));
  EXPECT_EQ(wrong.error().message(), "Files://big.bin: the server listed 3145729 bytes but sent 3145728; nothing was "
                                     "written");
  EXPECT_EQ(off_by_one.str().size(), 0u);
  EXPECT_EQ(written, 0);

  auto part = c.ReadRange(base::Background(), "Files://big.bin", 1 << 20, 10);
  ASSERT_TRUE(part) << part.error().message();
  auto dd = testcmd::Run({"sh", "-c",
                          "dd if='" + (server_->root() / "files/big.bin").string() +
                              "' bs=1 skip=1048576 count=10 status=none | od -An -tx1"});
  auto hex = testcmd::Run({"sh", "-c", "od -An -tx1"}, *part);
  EXPECT_EQ(hex.out, dd.out);
  EXPECT_EQ(*part, big_.substr(1 << 20, 10));
  auto tail = c.ReadRange(base::Background(), "Files://big.bin", static_cast<int64_t>(big_.size()) - 4, 100);
  ASSERT_TRUE(tail) << tail.error().message();
  EXPECT_EQ(*tail, big_.substr(big_.size() - 4));
  auto past = c.ReadRange(base::Background(), "Files://big.bin", static_cast<int64_t>(big_.size()), 1);
  ASSERT_FALSE(past);
  EXPECT_TRUE(base::Is(past.error(), cliclient::ErrEOF)) << past.error().message();
  EXPECT_EQ(*c.SizeOf(base::Background(), "Files://big.bin"), static_cast<int64_t>(big_.size()));
  auto none = c.SizeOf(base::Background(), "Files://nothing.bin");
  ASSERT_FALSE(none);
  EXPECT_EQ(cliclient::AsAPIError(none.error())->Status, 404) << none.error().message();
}

TEST_F(ClientLibrary, APacedDownloadKeepsToItsRate) {
  Client c = client();
  c.DownLimit = cliclient::NewRateLimiter(1 << 20);
  base::StringWriter w;
  auto start = std::chrono::steady_clock::now();
  auto n = c.Download(base::Background(), "Files://big.bin", w);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(w.str().size(), big_.size());
  // One second of transfer in the full bucket, two more of debt waited off:
  // never less than two seconds, whatever the machine.
  EXPECT_GE(took, std::chrono::seconds(2));
}

TEST_F(ClientLibrary, MovesAcrossStoragesAreAwaited) {
  Client c = client();
  server_->Write("files/moving/one.txt", "1");
  server_->Write("files/moving/deep/two.txt", "22");
  ASSERT_TRUE(c.Mkdir(base::Background(), "Media://in"));
  auto moved = c.Move(base::Background(), "Files://moving", "Media://in");
  ASSERT_TRUE(moved) << moved.error().message();
  EXPECT_TRUE(moved->Into);
  EXPECT_EQ(moved->To.String(), "Media://in/moving");
  ASSERT_TRUE(moved->Op);
  EXPECT_EQ(moved->Op->Status, "ok");
  EXPECT_FALSE(c.StatPath(base::Background(), "Files://moving"));
  auto listed = c.List(base::Background(), "Media://in/moving");
  ASSERT_TRUE(listed) << listed.error().message();
  EXPECT_EQ(listed->Files.size(), 2u);
  EXPECT_EQ(*c.SizeOf(base::Background(), "Media://in/moving/deep/two.txt"), 2);
  EXPECT_TRUE(fs::exists(server_->root() / "media/in/moving/deep/two.txt"));

  // A rename in place, and a copy under a new name.
  auto renamed = c.Move(base::Background(), "Media://in/moving/one.txt", "Media://in/moving/uno.txt");
  ASSERT_TRUE(renamed) << renamed.error().message();
  EXPECT_FALSE(renamed->Op);
  auto copied = c.Copy(base::Background(), "Media://in/moving/uno.txt", "Files://tree/uno-copy.txt");
  ASSERT_TRUE(copied) << copied.error().message();
  EXPECT_EQ(*c.SizeOf(base::Background(), "Files://tree/uno-copy.txt"), 1);
  auto again = c.Copy(base::Background(), "Media://in/moving/uno.txt", "Files://tree/uno-copy.txt");
  ASSERT_FALSE(again);
  EXPECT_TRUE(base::Is(again.error(), cliclient::ErrTargetExists));

  // A folder copied into itself: the server's own refusal, in its words.
  cliclient::Transfer planned;
  auto into_itself = c.Copy(base::Background(), "Media://in/moving", "Media://in/moving/deep", &planned);
  ASSERT_FALSE(into_itself);
  EXPECT_EQ(into_itself.error().message(),
            "HTTP 400: A folder cannot be copied or moved into itself or into one of its own folders.");
  EXPECT_EQ(planned.To.String(), "Media://in/moving/deep/moving");
  // A copy onto itself: the server keeps both under a new name.
  auto onto_itself = c.Copy(base::Background(), "Media://in/moving/uno.txt", "Media://in/moving/");
  ASSERT_TRUE(onto_itself) << onto_itself.error().message();
  EXPECT_TRUE(c.StatPath(base::Background(), "Media://in/moving/uno-copy.txt")) << onto_itself->Raw;
  // An operation that fails on the server: its words as the OpError's.
  server_->Write("files/ghosts/ghost.txt", "boo");
  ASSERT_TRUE(c.StatPath(base::Background(), "Files://ghosts/ghost.txt"));
  fs::remove(server_->root() / "files/ghosts/ghost.txt");
  auto ghost = c.Copy(base::Background(), "Files://ghosts/ghost.txt", "Media://");
  ASSERT_FALSE(ghost);
  EXPECT_NE(base::As<cliclient::OpError>(ghost.error()), nullptr) << ghost.error().message();
  EXPECT_TRUE(ghost.error().message().starts_with("operation #")) << ghost.error().message();
  EXPECT_NE(ghost.error().message().find(" failed: "), std::string::npos) << ghost.error().message();
}

TEST_F(ClientLibrary, SharesAndRefusalsBeforeAnyRequest) {
  Client c = client();
  // No expiry asked: the link lasts as long as the server's policy lets it
  // (it says it chose, and a link of 3 days is not cut).
  auto link = c.Share(base::Background(), "Files://tree/a.txt", false, 0);
  ASSERT_TRUE(link) << link.error().message();
  EXPECT_FALSE(link->URL.empty());
  EXPECT_NE(link->Raw.find("\"expiry_clamped\":true"), std::string::npos) << link->Raw;
  EXPECT_EQ(server_->SQL("SELECT COUNT(*) FROM shares WHERE token = ?", {link->Token}), "1");
  auto open = testproc::Send(server_->port(), "GET", "/s/" + link->Token);
  EXPECT_EQ(open.status, 200) << open.body;
  auto dated = c.Share(base::Background(), "Files://tree/sub/b.txt", true, 3);
  ASSERT_TRUE(dated) << dated.error().message();
  ASSERT_TRUE(dated->ExpiresAt);
  EXPECT_NEAR(static_cast<double>(base::UnixSeconds(*dated->ExpiresAt) - base::UnixSeconds(base::Now())), 3 * 86400.0,
              300.0);
  EXPECT_EQ(dated->Raw.find("\"expiry_clamped\":true"), std::string::npos) << dated->Raw;
  EXPECT_TRUE(dated->HasPin);
  EXPECT_EQ(dated->PIN.size(), 8u);
  EXPECT_EQ(server_->SQL("SELECT COUNT(*) FROM shares WHERE token = ? AND expires_at IS NOT NULL", {dated->Token}),
            "1");
  Client nowhere = unreachable();
  EXPECT_EQ(nowhere.Remove(base::Background(), "Files://").error().message(), "refusing to delete a storage root");
  EXPECT_EQ(nowhere.Mkdir(base::Background(), "Files://").error().message(),
            "mkdir needs a folder path below the storage root");
  // Whereas a call that asks fails on the wire.
  EXPECT_NE(nowhere.Remove(base::Background(), "Files://x").error().message().find("Connection refused"),
            std::string::npos);
  // The trash takes what Remove sends.
  ASSERT_TRUE(c.Remove(base::Background(), "Files://tree/sub/b.txt"));
  EXPECT_FALSE(c.StatPath(base::Background(), "Files://tree/sub/b.txt"));
  auto refused = client().Move(base::Background(), "Files://tree/none", "Media://");
  EXPECT_FALSE(refused);
}

}  // namespace
