// The uploads against a scripted staging server: which way a file goes,
// the streamed form, resumes and what makes a record stale, retries and
// refusals of chunks, the commit and the wait for the stored file; and the
// history calls' checks and bodies.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/testdir.h"
#include "base/url.h"
#include "cmd/cliclient/apierror.h"
#include "cmd/cliclient/client.h"
#include "cmd/cliclient/fakeserver_test.h"
#include "cmd/cliclient/upload_impl.h"
#include "lib/crypto/hash.h"

namespace tavmo::cliclient {
namespace {

namespace fs = std::filesystem;
using testing::FakeServer;
using testing::Seen;

// A staging server: begin, chunks, status, commit and the transfer's
// operation, with the faults a case turns on.
struct StagingPeer {
  int64_t chunk = 1 << 20;
  int begin_status = 200;
  int chunk_status = 200;         // answered to every PUT when not 200
  int fail_first_puts = 0;        // PUTs answered 500 while still taking their bytes
  int refuse_after_puts = -1;     // PUTs after this many answered 403, their bytes not taken
  bool stall = false;             // PUTs leave the offset where it was
  bool lose_uploads = false;      // status of a known id answers 404
  std::string op_status = "ok";   // the transfer operation's end
  std::string op_error;
  bool commit_names_op = true;
  int multipart_status = 200;

  std::mutex mu;
  std::map<std::string, std::pair<int64_t, int64_t>> uploads;  // id -> (total, offset)
  std::map<std::string, std::string> bytes;                    // id -> what arrived
  std::string stored;                                          // the committed file
  int begins = 0, puts = 0, multiparts = 0, polls = 0;
  std::string multipart_body, multipart_type;

  FakeServer srv{[this](http::ResponseWriter& w, const Seen& s) { answer(w, s); }};

  Client client(const fs::path& resume_dir) {
    Client c = New(Settings{srv.URL(), "tok", "", "", false});
    c.ResumeDir = resume_dir.string();
    return c;
  }

  void answer(http::ResponseWriter& w, const Seen& s) {
    std::lock_guard lock(mu);
    if (s.path == "/api/files/manager" && s.target.find("action=upload") != std::string::npos) {
      ++multiparts;
      multipart_body = s.body;
      multipart_type = s.header.Get("Content-Type");
      return FakeServer::Reply(w, multipart_status, multipart_status == 200 ? R"({"ok":true})" : R"({"error":"precondition failed"})");
    }
    if (s.path == "/api/files/manager") {
      // Listings: a folder named "reports" exists; nothing else does.
      std::string path = base::ParseURL(s.target)->Query().Get("path");
      if (path == "docs://reports" || path == "docs://") return FakeServer::Reply(w, 200, R"({"files":[]})");
      return FakeServer::Reply(w, 404, R"({"error":"not found"})");
    }
    if (s.path == "/api/files/upload/begin") {
      ++begins;
      if (begin_status != 200) return FakeServer::Reply(w, begin_status, R"({"error":"no staging"})");
      std::string id = "up" + std::to_string(begins);
      int64_t total = nlohmann::json::parse(s.body).value("size", int64_t{0});
      uploads[id] = {total, 0};
      bytes[id].clear();
      return FakeServer::Reply(w, 200, nlohmann::json{{"id", id}, {"chunk_size", chunk}, {"offset", 0},
                                                      {"total_size", total}, {"state", "staging"}}
                                           .dump());
    }
    if (s.path.starts_with("/api/files/upload/")) {
      std::string rest = s.path.substr(18);
      bool commit = rest.ends_with("/commit");
      std::string id = commit ? rest.substr(0, rest.size() - 7) : rest;
      auto it = uploads.find(id);
      if (it == uploads.end() || (lose_uploads && s.method == "GET")) {
        return FakeServer::Reply(w, 404, R"({"error":"upload not found"})");
      }
      auto& [total, offset] = it->second;
      if (commit) {
        stored = bytes[id];
        nlohmann::json j{{"node_id", 9}, {"path", "/x"}, {"transfer_state", "staged"}};
        if (commit_names_op) j["op_id"] = 77;
        return FakeServer::Reply(w, 202, j.dump());
      }
      if (s.method == "PUT") {
        ++puts;
        if (chunk_status != 200) return FakeServer::Reply(w, chunk_status, R"({"error":"refused"})");
        if (refuse_after_puts >= 0 && puts > refuse_after_puts) {
          return FakeServer::Reply(w, 403, R"({"error":"forbidden"})");
        }
        std::string range = s.header.Get("Content-Range");
        int64_t first = std::stoll(range.substr(6));
        if (!stall && first == offset) {
          bytes[id] += s.body;
          offset += static_cast<int64_t>(s.body.size());
        }
        if (fail_first_puts > 0) {
          --fail_first_puts;
          return FakeServer::Reply(w, 500, R"({"error":"flaky"})");
        }
      }
      return FakeServer::Reply(w, 200, nlohmann::json{{"id", id}, {"offset", offset}, {"total_size", total},
                                                      {"chunk_size", chunk}, {"state", "staging"}}
                                           .dump());
    }
    if (s.path == "/api/files/ops/77") {
      ++polls;
      nlohmann::json j{{"id", 77}, {"status", op_status}};
      if (!op_error.empty()) j["error"] = op_error;
      return FakeServer::Reply(w, 200, j.dump());
    }
    FakeServer::Reply(w, 404, R"({"error":"not found"})");
  }
};

class Uploads : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = base::MakeTestDir("cliclient_upload");
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string file(const std::string& name, size_t size) {
    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 7 + i / 4096) & 0xff);
    fs::path p = dir_ / name;
    std::ofstream(p, std::ios::binary) << data;
    return p.string();
  }
  std::vector<fs::path> records() const {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir_ / "state", ec)) out.push_back(e.path());
    return out;
  }
  fs::path dir_;
};

TEST_F(Uploads, TheThresholdChoosesTheWay) {
  StagingPeer peer;
  Client c = peer.client(dir_ / "state");
  std::string below = file("below.bin", (8 << 20) - 1);
  std::string at = file("at.bin", 8 << 20);
  ASSERT_TRUE(c.Upload(base::Background(), below, "docs://reports"));
  EXPECT_EQ(peer.multiparts, 1);
  EXPECT_EQ(peer.begins, 0);
  auto staged = c.Upload(base::Background(), at, "docs://reports/");
  ASSERT_TRUE(staged) << staged.error().message();
  EXPECT_EQ(staged->first.String(), "docs://reports/at.bin");
  EXPECT_EQ(peer.begins, 1);
  EXPECT_EQ(peer.puts, 8);
  EXPECT_EQ(peer.polls, 1);
  EXPECT_EQ(peer.stored.size(), size_t{8} << 20);
  EXPECT_TRUE(records().empty());
  // Off: every file goes in one request.
  c.StagedThreshold = -1;
  ASSERT_TRUE(c.Upload(base::Background(), at, "docs://reports"));
  EXPECT_EQ(peer.multiparts, 2);
  EXPECT_EQ(peer.begins, 1);
}

TEST_F(Uploads, TheFormIsStreamedWithItsFields) {
  StagingPeer peer;
  Client c = peer.client(dir_ / "state");
  std::string local = file("we\"ird\\name.txt", 1000);
  auto r = uploadFile(c, WithConversion(base::Background()), RemotePath{"docs", "reports"}, "we\"ird\\na\r\nme.txt",
                      local, "1000:1773065100000");
  ASSERT_TRUE(r) << r.error().message();
  std::string type = peer.multipart_type;
  ASSERT_TRUE(type.starts_with("multipart/form-data; boundary=")) << type;
  std::string boundary = type.substr(30);
  const std::string& body = peer.multipart_body;
  auto field = [&](const std::string& name, const std::string& value) {
    return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
  };
  EXPECT_NE(body.find(field("path", "docs://reports")), std::string::npos) << body.substr(0, 400);
  EXPECT_NE(body.find(field("expect", "1000:1773065100000")), std::string::npos);
  EXPECT_NE(body.find(field("e2e_convert", "1")), std::string::npos);
  EXPECT_NE(body.find("name=\"file[]\"; filename=\"we\\\"ird\\\\na%0D%0Ame.txt\"\r\n"), std::string::npos);
  EXPECT_TRUE(body.ends_with("\r\n--" + boundary + "--\r\n"));
  size_t at = body.find("\r\n\r\n", body.find("file[]")) + 4;
  EXPECT_EQ(body.substr(at, 1000), *base::ReadFile(local));
  // Without a marked context no conversion is asked for.
  ASSERT_TRUE(uploadFile(c, base::Background(), RemotePath{"docs", ""}, "n.txt", local, ""));
  EXPECT_EQ(peer.multipart_body.find("e2e_convert"), std::string::npos);
  EXPECT_EQ(peer.multipart_body.find("\"expect\""), std::string::npos);

  // A precondition that does not hold.
  peer.multipart_status = 412;
  auto changed = uploadFile(c, base::Background(), RemotePath{"docs", ""}, "n.txt", local, "none");
  ASSERT_FALSE(changed);
  EXPECT_TRUE(base::Is(changed.error(), ErrChanged));
  EXPECT_EQ(changed.error().message(),
            "the file changed on the server since it was listed (HTTP 412: precondition failed)");
  EXPECT_EQ(AsAPIError(changed.error())->Status, 412);
}

TEST_F(Uploads, AResumedUploadSendsOnlyWhatTheServerLacks) {
  StagingPeer peer;
  Client c = peer.client(dir_ / "state");
  c.StagedThreshold = 1;
  std::string local = file("big.bin", 5 << 20);
  // Two chunks go, the third is refused for good (403: no retry): the run
  // ends and the record stays.
  peer.refuse_after_puts = 2;
  auto ctx = base::Background();
  auto r = c.Upload(ctx, local, "docs://reports/");
  ASSERT_FALSE(r);
  EXPECT_EQ(AsAPIError(r.error())->Status, 403) << r.error().message();
  EXPECT_EQ(peer.puts, 3);
  int puts_then = peer.puts;
  auto recs = records();
  ASSERT_EQ(recs.size(), 1u);
  struct stat st {};
  ASSERT_EQ(::stat(recs[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto rec = decodeResume(*base::ReadFile(recs[0]));
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->id, "up1");
  EXPECT_EQ(rec->url, peer.srv.URL());
  EXPECT_EQ(rec->remote, "docs://reports/big.bin");
  EXPECT_EQ(rec->size, 5 << 20);
  EXPECT_EQ(rec->hash, "sha256:" + crypto::Sha256Hex(*base::ReadFile(local)));
  int64_t held = peer.uploads["up1"].second;
  EXPECT_EQ(held, 2 * peer.chunk);
  EXPECT_EQ(rec->offset, held);
  EXPECT_EQ(base::ReadFile(recs[0])->find("tok"), std::string::npos);  // never the token

  // Again: no begin; the first chunk starts where the server stands.
  peer.refuse_after_puts = -1;
  size_t seen_before = peer.srv.Requests().size();
  auto again = c.Upload(ctx, local, "docs://reports/");
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(peer.begins, 1);
  EXPECT_EQ(peer.puts - puts_then, static_cast<int>(((5 << 20) - held) / peer.chunk));
  const std::vector<Seen> sent = peer.srv.Requests();
  for (size_t i = seen_before; i < sent.size(); ++i) {
    const Seen& s = sent[i];
    if (s.method != "PUT") continue;
    EXPECT_EQ(s.header.Get("Content-Range"), "bytes " + std::to_string(held) + "-" +
                                                 std::to_string(held + peer.chunk - 1) + "/" +
                                                 std::to_string(5 << 20));
    break;
  }
  EXPECT_EQ(peer.stored, *base::ReadFile(local));
  EXPECT_TRUE(records().empty());
}

TEST_F(Uploads, ProgressFollowsTheFileFromWhereTheServerStands) {
  StagingPeer peer;
  Client c = peer.client(dir_ / "state");
  c.StagedThreshold = 1;
  std::string local = file("big.bin", 5 << 20);
  std::vector<std::pair<int64_t, int64_t>> steps;
  std::vector<std::string> names;
  base::Context ctx = WithByteProgress(base::Background(), [&](std::string_view name, int64_t done, int64_t total) {
    steps.emplace_back(done, total);
    names.emplace_back(name);
  });
  peer.refuse_after_puts = 2;
  ASSERT_FALSE(c.Upload(ctx, local, "docs://reports/"));
  ASSERT_FALSE(steps.empty());
  EXPECT_EQ(steps.front(), (std::pair<int64_t, int64_t>{0, 5 << 20}));
  // The run that goes on starts at the server's offset and ends at the size.
  const int64_t held = peer.uploads["up1"].second;
  steps.clear();
  peer.refuse_after_puts = -1;
  ASSERT_TRUE(c.Upload(ctx, local, "docs://reports/"));
  ASSERT_FALSE(steps.empty());
  EXPECT_EQ(steps.front(), (std::pair<int64_t, int64_t>{held, 5 << 20}));
  EXPECT_EQ(steps.back(), (std::pair<int64_t, int64_t>{5 << 20, 5 << 20}));
  for (const auto& n : names) EXPECT_EQ(n, local);

  // One request: from the first byte to the size.
  steps.clear();
  c.StagedThreshold = -1;
  ASSERT_TRUE(c.Upload(ctx, local, "docs://reports/"));
  ASSERT_FALSE(steps.empty());
  EXPECT_EQ(steps.back(), (std::pair<int64_t, int64_t>{5 << 20, 5 << 20}));
  for (size_t i = 1; i < steps.size(); ++i) EXPECT_GE(steps[i].first, steps[i - 1].first);
}

TEST_F(Uploads, ARecordThatNoLongerFitsIsDropped) {
  StagingPeer peer;
  Client c = peer.client(dir_ / "state");
  c.StagedThreshold = 1;
  std::string local = file("f.bin", 3 << 20);
  peer.chunk_status = 503;  // every chunk fails: five attempts, then the run ends
  auto r = c.Upload(base::Background(), local, "docs://reports/");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("chunk at offset 0 failed after 5 attempts: HTTP 503: refused", 0), 0u)
      << r.error().message();
  EXPECT_EQ(peer.puts, 5);
  ASSERT_EQ(records().size(), 1u);

  // The file touched: its record is stale and a new upload begins.
  struct stat st {};
  ::stat(local.c_str(), &st);
  timespec times[2] = {st.st_atim, {st.st_mtim.tv_sec + 10, st.st_mtim.tv_nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, local.c_str(), times, 0), 0);
  peer.chunk_status = 200;
  ASSERT_TRUE(c.Upload(base::Background(), local, "docs://reports/"));
  EXPECT_EQ(peer.begins, 2);

  // The server lost the upload: begun anew as well.
  peer.chunk_status = 503;
  ::stat(local.c_str(), &st);
  ASSERT_FALSE(c.Upload(base::Background(), local, "docs://reports/"));
  EXPECT_EQ(peer.begins, 3);
  peer.chunk_status = 200;
  peer.lose_uploads = true;
  ASSERT_TRUE(c.Upload(base::Background(), local, "docs://reports/"));
  EXPECT_EQ(peer.begins, 4);

  // A record that is no JSON is dropped too.
  std::string key = resumeKey(c.BaseURL, "docs://x.bin", fs::absolute(local).string());
  fs::create_directories(dir_ / "state");
  std::ofstream(resumePath(c.ResumeDir, key)) << "{broken";
  EXPECT_FALSE(loadResume(c, key, 3 << 20, 0));
  EXPECT_FALSE(fs::exists(resumePath(c.ResumeDir, key)));
}

TEST_F(Uploads, ChunksThatArriveOrStallAndTheirRefusals) {
  std::string local = file("g.bin", 3 << 20);
  {
    // Failed on the wire but taken: the status shows it, nothing is resent.
    StagingPeer peer;
    Client c = peer.client(dir_ / "state");
    c.StagedThreshold = 1;
    peer.fail_first_puts = 1;
    ASSERT_TRUE(c.Upload(base::Background(), local, "docs://reports/"));
    EXPECT_EQ(peer.puts, 3);
    EXPECT_EQ(peer.stored, *base::ReadFile(local));
  }
  {
    StagingPeer peer;
    Client c = peer.client(dir_ / "state2");
    c.StagedThreshold = 1;
    peer.stall = true;
    auto r = c.Upload(base::Background(), local, "docs://reports/");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "upload up1 stalled at offset 0");
  }
  for (auto [status, error, want] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"partial", "", "upload up1 staged but not stored: transfer failed (commit can be retried without re-uploading)"},
           {"cancelled", "", "upload up1 staged but not stored: transfer failed (commit can be retried without re-uploading)"},
           {"failed", "disk full", "upload up1 staged but not stored: disk full (commit can be retried without re-uploading)"},
       }) {
    StagingPeer peer;
    Client c = peer.client(dir_ / ("state-" + status));
    c.StagedThreshold = 1;
    peer.op_status = status;
    peer.op_error = error;
    auto r = c.Upload(base::Background(), local, "docs://reports/");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), want);
  }
  {
    // A commit naming no operation: nothing to poll, the record goes.
    StagingPeer peer;
    Client c = peer.client(dir_ / "state3");
    c.StagedThreshold = 1;
    peer.commit_names_op = false;
    auto r = c.Upload(base::Background(), local, "docs://reports/");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(peer.polls, 0);
    EXPECT_NE(r->second.find("\"node_id\":9"), std::string::npos);
  }
  {
    // Begin answered 404: the same file by multipart, no record left.
    StagingPeer peer;
    Client c = peer.client(dir_ / "state4");
    c.StagedThreshold = 1;
    peer.begin_status = 404;
    ASSERT_TRUE(c.Upload(base::Background(), local, "docs://reports/"));
    EXPECT_EQ(peer.multiparts, 1);
    std::error_code ec;
    EXPECT_TRUE(fs::is_empty(dir_ / "state4", ec) || !fs::exists(dir_ / "state4"));
  }
}

TEST_F(Uploads, WhereASingleFileLands) {
  StagingPeer peer;
  Client c = peer.client(dir_ / "state");
  std::string local = file("local.txt", 10);
  struct Case {
    std::string remote, stored, form_path;
  };
  for (const Case& k : std::vector<Case>{
           {"docs://reports/", "docs://reports/local.txt", "docs://reports"},
           {"docs://reports", "docs://reports/local.txt", "docs://reports"},
           {"docs://missing/", "docs://missing/local.txt", "docs://missing"},
           {"docs://renamed.txt", "docs://renamed.txt", "docs://"},
           {"docs://", "docs://local.txt", "docs://"},
       }) {
    auto r = c.Upload(base::Background(), local, k.remote);
    ASSERT_TRUE(r) << k.remote << ": " << r.error().message();
    EXPECT_EQ(r->first.String(), k.stored) << k.remote;
    EXPECT_NE(peer.multipart_body.find("name=\"path\"\r\n\r\n" + k.form_path + "\r\n"), std::string::npos) << k.remote;
  }
  auto folder = c.Upload(base::Background(), dir_.string(), "docs://");
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().message(),
            dir_.string() + " is a directory - upload takes a single file (pass -r/--recursive to upload the folder)");
  ::mkfifo((dir_ / "pipe").c_str(), 0600);
  auto pipe = c.Upload(base::Background(), (dir_ / "pipe").string(), "docs://");
  ASSERT_FALSE(pipe);
  EXPECT_EQ(pipe.error().message(), "open " + (dir_ / "pipe").string() + ": not a regular file");
}

TEST(History, ChecksBeforeAnyRequestAndWhatIsSent) {
  std::vector<Seen> seen;
  FakeServer srv([](http::ResponseWriter& w, const Seen& s) {
    if (s.path == "/api/files/manager/tags" && s.method == "GET") {
      return FakeServer::Reply(
          w, 200,
          R"({"node_id":4,"items":[{"name":"report ","kind":"personal"},{"name":"X","kind":"team"},{"name":"x","kind":"personal"}],"can_edit_team":true})");
    }
    if (s.path == "/api/files/manager/tags") return FakeServer::Reply(w, 200, s.body);
    if (s.path == "/api/files/manager/trash/same") {
      return FakeServer::Reply(w, 200, R"({"items":[{"id":1,"same":true,"checked":true}]})");
    }
    FakeServer::Reply(w, 200, R"({"ok":true})");
  });
  Client c = New(Settings{srv.URL(), "t", "", "", false});
  auto ctx = base::Background();
  std::vector<TrashSameItem> many(51, TrashSameItem{1, std::string(64, 'a')});
  EXPECT_EQ(c.TrashSame(ctx, many).error().message(), "at most 50 trash entries at a time, not 51");
  EXPECT_TRUE(c.TrashSame(ctx, {})->empty());
  EXPECT_EQ(c.RestoreTrash(ctx, 0).error().message(), "bad trash entry id 0");
  EXPECT_EQ(c.RestoreVersion(ctx, 3, 0).error().message(), "bad file id 3 or version id 0");
  EXPECT_EQ(c.Unshare(ctx, -2).error().message(), "bad share id -2");
  EXPECT_EQ(c.EditTags(ctx, 4, {"a"}, {}, "Team").error().message(), "bad tag kind \"Team\": want personal or team");
  EXPECT_TRUE(srv.Requests().empty());

  auto tags = [&](std::vector<std::string> add, std::vector<std::string> rm, std::string kind) {
    auto r = c.EditTags(ctx, 4, add, rm, kind);
    EXPECT_TRUE(r) << r.error().message();
    return nlohmann::json::parse(srv.Requests().back().body);
  };
  // Adding Report to a file tagged "report ": nothing changes.
  EXPECT_EQ(tags({"Report"}, {}, "")["items"].size(), 3u);
  // Removing x without a kind takes both; with "team" only that one.
  auto both = tags({}, {"x"}, "");
  EXPECT_EQ(both, (nlohmann::json{{"node_id", 4}, {"items", {{{"name", "report "}, {"kind", "personal"}}}}}));
  auto team = tags({}, {" x "}, "team");
  EXPECT_EQ(team["items"].size(), 2u);
  EXPECT_EQ(team["items"][1], (nlohmann::json{{"name", "x"}, {"kind", "personal"}}));
  // The same name twice is added once, trimmed, of its kind.
  auto added = tags({" new ", "NEW", ""}, {}, "team");
  EXPECT_EQ(added["items"].size(), 4u);
  EXPECT_EQ(added["items"][3], (nlohmann::json{{"name", "new"}, {"kind", "team"}}));
  // Every tag removed: an empty list, never a null.
  auto none = tags({}, {"report", "x"}, "");
  EXPECT_EQ(none["items"], nlohmann::json::array());

  ASSERT_TRUE(c.Trash(ctx, 0, 0, 0));
  ASSERT_TRUE(c.Trash(ctx, 2, 10, 20));
  ASSERT_TRUE(c.MyShares(ctx, true, 5, 0));
  ASSERT_TRUE(c.Unshare(ctx, 12));
  ASSERT_TRUE(c.RestoreVersion(ctx, 3, 4));
  auto same = c.TrashSame(ctx, {{1, std::string(64, 'b')}});
  ASSERT_TRUE(same);
  EXPECT_TRUE((*same)[0].Same);
  auto s = srv.Requests();
  size_t n = s.size();
  EXPECT_EQ(s[n - 6].target, "/api/files/manager/trash");
  EXPECT_EQ(s[n - 5].target, "/api/files/manager/trash?limit=10&offset=20&storage_id=2");
  EXPECT_EQ(s[n - 4].target, "/api/shares?active=true&limit=5");
  EXPECT_EQ(s[n - 3].method, "DELETE");
  EXPECT_EQ(s[n - 3].target, "/api/files/share/12");
  EXPECT_EQ(nlohmann::json::parse(s[n - 2].body),
            (nlohmann::json{{"node_id", 3}, {"version_id", 4}, {"snapshot_current", true}}));
  EXPECT_EQ(nlohmann::json::parse(s[n - 1].body),
            (nlohmann::json{{"items", {{{"id", 1}, {"sha256", std::string(64, 'b')}}}}}));

  EXPECT_EQ(locationOf("docs", "/a/b/"), "docs://a/b");
  EXPECT_EQ(locationOf("", "/a/b/"), "/a/b/");
  EXPECT_EQ(locationOf("docs", "/"), "docs://");
  TrashEntry entry;
  entry.StorageName = "docs";
  entry.Path = "/x.txt";
  EXPECT_EQ(entry.Location(), "docs://x.txt");
}

}  // namespace
}  // namespace tavmo::cliclient
