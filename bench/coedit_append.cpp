// Appends per second to one co-editing session on SQLite: the relay's
// Append ("changes" entries of 200 sealed bytes under the lease, each one
// transaction that reads the session and the member, moves the session at
// its revision, inserts the entry and stores the counter) against the
// sqlite3 program running the same three writes per transaction on a
// catalogue file made the same way, one run each. Goal: at least 0.5 times
// the reference rate.
//
// Needs sqlite3.
// bench-deps: tavmo_coedit tavmo_db tavmo_db_drivers_sqlite tavmo_secretbox
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "base/context.h"
#include "base/io.h"
#include "base/strings.h"
#include "bench_net.h"
#include "catalogue/db/drivers/sqlite/driver.h"
#include "catalogue/db/migrate.h"
#include "content/coedit/coedit.h"
#include <nlohmann/json.hpp>
#include "catalogue/db/store.h"

namespace {

namespace fs = std::filesystem;
using namespace tavmo;

constexpr int kAppends = 3000;
constexpr size_t kPayload = 200;

std::shared_ptr<db::Store> openAppendCatalogue(const base::Context& ctx, const fs::path& file) {
  db::sqlite::Driver d;
  auto sdb = d.Open(ctx, file.string());
  if (!sdb || !db::Migrate(ctx, d, *sdb)) return nullptr;
  auto store = d.NewStore(*sdb);
  if (!store) return nullptr;
  return *store;
}

// A ready folder-mode session with its creator holding the lease.
std::shared_ptr<coedit::Relay> readySession(const base::Context& ctx, std::shared_ptr<db::Store> store,
                                            const fs::path& blobs, std::string* sid) {
  coedit::Options o;
  o.Store = std::move(store);
  o.BlobDir = blobs.string();
  auto relay = coedit::Relay::New(std::move(o));
  coedit::OpenRequest req;
  req.StorageID = 1;
  req.Path = "/bench/doc.txt";
  req.Doc = coedit::DocKey(req.StorageID, req.Path);
  req.App = "notes";
  req.Build = "notes@1";
  req.FileSig = "sig";
  req.KeyMode = std::string(coedit::kModeFolder);
  coedit::Identity id;
  id.User = 1;
  id.Name = "bench";
  id.CanEdit = true;
  id.TokenHash = coedit::TokenHash("bench token");
  auto h = relay->Open(ctx, req, id);
  if (!h) {
    std::fprintf(stderr, "open: %s\n", h.error().message().c_str());
    return nullptr;
  }
  *sid = h->SID;
  base::StringReader base(std::string(1000, 'b'));
  if (!relay->SetKey(ctx, h->SID, "c1", "sealed") || !relay->PutBlob(ctx, h->SID, "c1", "base", base) ||
      !relay->Lease(ctx, h->SID, "c1", "acquire", 0).value_or(false)) {
    std::fprintf(stderr, "the session did not become ready\n");
    return nullptr;
  }
  return relay;
}

}  // namespace

int main() {
  if (!benchnet::Have("sqlite3")) {
    std::fprintf(stderr, "bench: sqlite3 is not installed\n");
    return 1;
  }
  char tmpl[] = "/tmp/bench-coedit-append-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  const fs::path dir = tmpl;
  base::Context ctx = base::Background();
  const std::string payload(kPayload, 's');

  // Ours.
  std::string sid;
  auto store = openAppendCatalogue(ctx, dir / "ours.sqlite");
  if (!store) return 1;
  auto relay = readySession(ctx, store, dir / "blobs", &sid);
  if (!relay) return 1;
  int64_t head = relay->Session(ctx, sid)->Head;
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 1; i <= kAppends; ++i) {
    auto seq = relay->Append(ctx, sid, "c1", "changes", head, i, payload);
    if (!seq) {
      std::fprintf(stderr, "append %d: %s\n", i, seq.error().message().c_str());
      return 1;
    }
    head = *seq;
  }
  double ours = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

  // The reference: the same session made the same way in a second file,
  // then the three writes of each append in one transaction per append,
  // through the sqlite3 program, on the catalogue's journal mode.
  std::string ref_sid;
  auto ref_store = openAppendCatalogue(ctx, dir / "reference.sqlite");
  if (!ref_store) return 1;
  auto ref_relay = readySession(ctx, ref_store, dir / "ref-blobs", &ref_sid);
  if (!ref_relay) return 1;
  auto s = ref_relay->Session(ctx, ref_sid).value();
  ref_relay.reset();
  (void)ref_store->Close();
  const std::string hex = base::HexEncode(payload);
  {
    std::ofstream sql(dir / "appends.sql");
    sql << "PRAGMA journal_mode=WAL;\nPRAGMA busy_timeout=5000;\nPRAGMA foreign_keys=ON;\n";
    int64_t rev = s.Rev, h = s.Head, bytes = s.LogBytes;
    for (int i = 1; i <= kAppends; ++i) {
      const int64_t at = 1'700'000'000'000 + i;
      sql << "BEGIN;\n"
          << fmt::format(
                 "UPDATE coedit_sessions SET rev={}, head={}, changes_head={}, log_bytes={}, lease_until_ms={}, "
                 "active_ms={}, updated_at=CURRENT_TIMESTAMP WHERE sid='{}' AND rev={};\n",
                 rev + 1, h + 1, h + 1, bytes + static_cast<int64_t>(kPayload), at + 60'000, at, ref_sid, rev)
          << fmt::format(
                 "INSERT INTO coedit_entries (sid, seq, kind, client, at_ms, ctr, ct, member, through, sig) VALUES "
                 "('{}', {}, 'changes', 'c1', {}, {}, X'{}', '', 0, '');\n",
                 ref_sid, h + 1, at, i, hex)
          << fmt::format("UPDATE coedit_members SET last_ctr={} WHERE sid='{}' AND client='c1';\n", i, ref_sid)
          << "COMMIT;\n";
      ++rev;
      ++h;
      bytes += static_cast<int64_t>(kPayload);
    }
  }
  const std::string db = (dir / "reference.sqlite").string();
  auto r0 = std::chrono::steady_clock::now();
  std::string out = benchnet::Run("sqlite3 '" + db + "' < '" + (dir / "appends.sql").string() + "' 2>&1");
  double ref = std::chrono::duration<double>(std::chrono::steady_clock::now() - r0).count();
  std::string rows = benchnet::Run("sqlite3 '" + db + "' \"SELECT count(*) FROM coedit_entries WHERE kind='changes'\"");
  if (base::TrimSpace(rows) != std::to_string(kAppends)) {
    std::fprintf(stderr, "reference wrote %s rows: %s\n", rows.c_str(), out.c_str());
    return 1;
  }
  double ours_rate = kAppends / ours, ref_rate = kAppends / ref;
  std::printf(
      "coedit append: %d appends of %zu bytes to one session: relay %.0f/s (%.3f s), sqlite3 %.0f/s (%.3f s), "
      "ratio %.2f (goal >= 0.5)\n",
      kAppends, kPayload, ours_rate, ours, ref_rate, ref, ours_rate / ref_rate);
  relay.reset();
  (void)store->Close();
  fs::remove_all(dir);
  return 0;
}
