// The server-copy finder of a discard against a scripted server: the trash
// read once in pages and judged by the server's own digest comparison, at
// most 8 entries per file with same-named ones first, storage candidates
// downloaded and hashed here (at most 4, within the byte budget), and each
// failure said as the discard reports it.
#include "cmd/tavmo/sync_copies.h"

#include <gtest/gtest.h>

#include <map>

#include <fmt/format.h>

#include "lib/crypto/hash.h"

namespace tavmo::cmd {
namespace {

struct scriptedServer : copyAPI {
  std::vector<cliclient::TrashEntry> trash;
  std::map<int64_t, std::string> trashBytes;  // id -> content
  std::vector<cliclient::SearchHit> hits;
  std::map<std::string, std::string> files;  // remote path -> content
  std::optional<base::Error> searchFails, trashFailsAt;
  std::vector<int64_t> offsets;
  std::vector<std::vector<cliclient::TrashSameItem>> sameAsked;
  std::vector<std::string> downloads;
  base::Values lastFilters;
  std::string lastQuery;

  base::Result<int64_t> DownloadSized(const base::Context&, std::string_view remote, base::Writer& w, int64_t expected,
                                      int64_t* written) override {
    downloads.emplace_back(remote);
    auto it = files.find(std::string(remote));
    if (it == files.end()) return base::Fail(base::Error("HTTP 404: no such file"));
    if (static_cast<int64_t>(it->second.size()) != expected) return base::Fail(base::Error("size changed"));
    TRY(w.Write(it->second));
    if (written != nullptr) *written = expected;
    return expected;
  }
  base::Result<cliclient::SearchResult> SearchFiltered(const base::Context&, std::string_view query,
                                                       std::string_view scope, int64_t storage_id, int limit,
                                                       const base::Values& filters) override {
    EXPECT_EQ(scope, "name");
    EXPECT_EQ(storage_id, 0);
    EXPECT_EQ(limit, 50);
    lastQuery = std::string(query);
    lastFilters = filters;
    if (searchFails) return base::Fail(*searchFails);
    cliclient::SearchResult r;
    r.Results = hits;
    return r;
  }
  base::Result<cliclient::TrashPage> Trash(const base::Context&, int64_t storage_id, int64_t limit,
                                           int64_t offset) override {
    EXPECT_EQ(storage_id, 0);
    EXPECT_EQ(limit, 500);
    offsets.push_back(offset);
    if (trashFailsAt && offset > 0) return base::Fail(*trashFailsAt);
    cliclient::TrashPage p;
    p.Total = static_cast<int64_t>(trash.size());
    for (int64_t i = offset; i < offset + limit && i < p.Total; ++i) p.Entries.push_back(trash[static_cast<size_t>(i)]);
    return p;
  }
  base::Result<std::vector<cliclient::TrashSameAnswer>> TrashSame(
      const base::Context&, const std::vector<cliclient::TrashSameItem>& items) override {
    sameAsked.push_back(items);
    std::vector<cliclient::TrashSameAnswer> out;
    for (const auto& i : items) {
      auto it = trashBytes.find(i.ID);
      bool checked = it != trashBytes.end();
      out.push_back({i.ID, checked && crypto::Sha256Hex(it->second) == i.SHA256, checked});
    }
    return out;
  }

  void trashed(int64_t id, std::string storage, std::string path, std::string name, const std::string& body,
               bool comparable = true) {
    cliclient::TrashEntry e;
    e.ID = id;
    e.StorageName = std::move(storage);
    e.Path = std::move(path);
    e.Name = std::move(name);
    e.Size = static_cast<int64_t>(body.size());
    trash.push_back(e);
    if (comparable) trashBytes[id] = body;
  }
  void stored(const std::string& path, const std::string& name, const std::string& body) {
    cliclient::SearchHit h;
    h.Name = name;
    h.Path = path;
    h.Type = "file";
    h.Size = static_cast<int64_t>(body.size());
    hits.push_back(h);
    files["Files://" + std::string(base::Trim(path, "/"))] = body;
  }
};

filesync::CopyCheck checkOf(const std::string& rel, const std::string& body) {
  return {rel, rel.substr(rel.rfind('/') + 1), static_cast<int64_t>(body.size()), crypto::Sha256Hex(body)};
}

TEST(SyncCopies, TheTrashFirstByTheServersDigest) {
  scriptedServer srv;
  srv.trashed(1, "Files", "/old/report.txt", "report.txt", "other bytes");     // same size, other content
  srv.trashed(2, "Photos", "/2024/report.txt", "report.txt", "the report!");   // another storage: found there
  srv.stored("/docs/report.txt", "report.txt", "the report!");
  serverCopies finder(srv, "Files://docs");
  auto where = finder.FindCopy(base::Background(), checkOf("report.txt", "the report!"));
  ASSERT_TRUE(where) << where.error().message();
  EXPECT_EQ(*where, "trash: Photos://2024/report.txt");
  EXPECT_TRUE(srv.downloads.empty()) << "a trash match costs no download";
  // The trash is read once for the whole discard.
  auto again = finder.FindCopy(base::Background(), checkOf("b.txt", "no such bytes"));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, "");
  EXPECT_EQ(srv.offsets, (std::vector<int64_t>{0}));
}

TEST(SyncCopies, AtMostEightTrashEntriesNamesFirst) {
  scriptedServer srv;
  const std::string body = "0123456789";
  for (int i = 1; i <= 8; ++i) srv.trashed(i, "Files", fmt::format("/x/other{}.bin", i), fmt::format("other{}.bin", i), "abcdefghij");
  srv.trashed(9, "Files", "/y/notes.txt", "notes.txt", body);  // read last, compared first
  serverCopies finder(srv, "Files://");
  auto where = finder.FindCopy(base::Background(), checkOf("notes.txt", body));
  ASSERT_TRUE(where) << where.error().message();
  EXPECT_EQ(*where, "trash: Files://y/notes.txt");
  ASSERT_EQ(srv.sameAsked.size(), 1u);
  ASSERT_EQ(srv.sameAsked[0].size(), 8u);
  EXPECT_EQ(srv.sameAsked[0][0].ID, 9);
  EXPECT_EQ(srv.sameAsked[0][7].ID, 7) << "the eighth other entry is never compared";

  // An entry the server could not compare, and no match: the file stays
  // unchecked rather than taken for one without a copy.
  scriptedServer unsure;
  unsure.trashed(1, "Files", "/a.txt", "a.txt", body, false);
  serverCopies f2(unsure, "Files://");
  auto err = f2.FindCopy(base::Background(), checkOf("a.txt", body));
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message(),
            "the server's trash could not be searched: the server did not compare every trash entry of its size");
}

TEST(SyncCopies, StorageCandidatesAreDownloadedAndHashed) {
  scriptedServer srv;
  const std::string body = "held bytes";
  for (int i = 1; i <= 5; ++i) srv.stored(fmt::format("/c{}/data.csv", i), "data.csv", fmt::format("other {:04}", i));
  serverCopies finder(srv, "Files://team/docs");
  auto where = finder.FindCopy(base::Background(), checkOf("data.csv", body));
  ASSERT_TRUE(where) << where.error().message();
  EXPECT_EQ(*where, "");
  EXPECT_EQ(srv.downloads.size(), 4u) << "a fifth candidate is never downloaded";
  EXPECT_EQ(finder.downloaded(), 40);
  EXPECT_EQ(srv.lastQuery, "data.csv");
  EXPECT_EQ(srv.lastFilters.Get("type"), "file");
  EXPECT_EQ(srv.lastFilters.Get("min_size"), "10");
  EXPECT_EQ(srv.lastFilters.Get("max_size"), "10");
  EXPECT_EQ(srv.lastFilters.Get("under"), "Files://");

  // Hits of another name, size or type are passed over; the match found.
  scriptedServer mixed;
  mixed.stored("/a/DATA.csv", "DATA.csv", body);
  mixed.stored("/a/data.csv.bak", "data.csv.bak", body);
  mixed.stored("/a", "data.csv", body);
  mixed.hits.back().Type = "dir";
  mixed.stored("/b/data.csv", "data.csv", body);
  serverCopies f2(mixed, "Files");  // no "://": the whole text is the storage
  auto found = f2.FindCopy(base::Background(), checkOf("data.csv", body));
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(*found, "Files://b/data.csv");
  EXPECT_EQ(mixed.downloads, (std::vector<std::string>{"Files://b/data.csv"}));
}

TEST(SyncCopies, FailuresAreSaidNotTakenForNoCopy) {
  const std::string body = "x";
  {
    // 20,000 entries in 40 pages; one more is more than a discard reads.
    scriptedServer srv;
    for (int i = 0; i < 20001; ++i) srv.trashed(i + 1, "Files", "/t", "t", "zz", false);
    serverCopies finder(srv, "Files://");
    auto where = finder.FindCopy(base::Background(), checkOf("t.txt", body));
    ASSERT_FALSE(where);
    EXPECT_EQ(where.error().message(),
              "the server's trash could not be searched: the trash holds more entries than one discard reads");
    EXPECT_EQ(srv.offsets.size(), 40u);
    EXPECT_EQ(srv.offsets.back(), 19500);
    // Exactly 20,000 are read whole.
    srv.trash.pop_back();
    serverCopies whole(srv, "Files://");
    whole.loadTrash(base::Background());
    EXPECT_FALSE(whole.trashErr());
  }
  {
    // A trash read that failed half way still serves what was read.
    scriptedServer srv;
    for (int i = 0; i < 600; ++i) srv.trashed(i + 1, "Files", "/t", "t", i == 3 ? body : "zz");
    srv.trashFailsAt = base::Error("HTTP 502: bad gateway");
    serverCopies finder(srv, "Files://");
    auto where = finder.FindCopy(base::Background(), checkOf("t", body));
    ASSERT_TRUE(where) << where.error().message();
    EXPECT_EQ(*where, "trash: Files://t");
  }
  {
    scriptedServer srv;
    srv.searchFails = base::Error("HTTP 503: search unavailable");
    serverCopies finder(srv, "Files://docs");
    auto where = finder.FindCopy(base::Background(), checkOf("a.txt", body));
    ASSERT_FALSE(where);
    EXPECT_EQ(where.error().message(), "the server could not search Files:// for it: HTTP 503: search unavailable");
  }
  {
    // Candidates past the discard's 8 GiB of downloads are not fetched.
    scriptedServer srv;
    cliclient::SearchHit h;
    h.Name = "disk.img";
    h.Path = "/vm/disk.img";
    h.Type = "file";
    h.Size = (int64_t{8} << 30) + 1;
    srv.hits.push_back(h);
    serverCopies finder(srv, "Files://");
    auto where = finder.FindCopy(base::Background(), {"disk.img", "disk.img", h.Size, std::string(64, 'a')});
    ASSERT_FALSE(where);
    EXPECT_EQ(where.error().message(), "the server could not search Files:// for it: too large to compare in one discard");
    EXPECT_TRUE(srv.downloads.empty());
  }
  {
    scriptedServer srv;
    serverCopies finder(srv, "://docs");
    auto where = finder.FindCopy(base::Background(), checkOf("a.txt", body));
    ASSERT_FALSE(where);
    EXPECT_EQ(where.error().message(), "the server could not search :// for it: the pair names no storage");
  }
}

}  // namespace
}  // namespace tavmo::cmd
