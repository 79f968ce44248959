// The .tve watcher: a standalone encrypted file rewritten with a new
// password or recovery slot over the same content key.
#include <algorithm>
#include <cctype>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "catalogue/db/store.h"
#include "catalogue/model/apps.h"
#include "content/e2ewatch/e2ewatch.h"
#include "kit/e2eformat/tve.h"
#include "lib/json/json.h"

namespace tavmo::e2ewatch {

namespace {

std::string headUpTo(const base::Context& ctx, storage::Driver& drv, std::string_view key) {
  auto opened = drv.Read(ctx, key);
  if (!opened || !*opened) return {};
  base::LimitReader limited(**opened, static_cast<int64_t>(kTveHeadReadLimit));
  auto bytes = base::ReadAll(limited);
  (void)(*opened)->Close();
  return bytes ? std::move(*bytes) : std::string();
}

}  // namespace

bool WatchedTveName(std::string_view name) {
  if (name.size() <= 4) return false;
  std::string tail(name.substr(name.size() - 4));
  std::transform(tail.begin(), tail.end(), tail.begin(), [](unsigned char c) { return std::tolower(c); });
  return tail == e2eformat::kTveExt;
}

void TveWatch::OnWritten(const base::Context& ctx_in, int64_t storage_id, const model::Node& node,
                         const std::string& origin, bool updated) const {
  if (!updated || node.Type == model::NodeTypeDir || !WatchedTveName(node.Name)) return;
  const base::Context ctx = base::WithoutCancel(ctx_in);

  storage::DriverPtr drv;
  if (Drivers) {
    if (auto d = Drivers(storage_id); d && *d) drv = *d;
  }
  std::string cur, newest;
  std::vector<model::NodeVersion> versions;
  if (drv) {
    cur = headUpTo(ctx, *drv, node.StorageKey.empty() ? node.Path : node.StorageKey);
    if (Kept && node.ID > 0) {
      if (auto listed = Kept->List(ctx, node.ID)) versions = std::move(*listed);
      if (!versions.empty()) newest = headUpTo(ctx, *drv, versions.front().StorageKey);
    }
  }
  const auto diff = e2eformat::DiffFileHeaders(newest, cur);
  const bool valid = diff.Current;

  // The versions that hold the same content key behind a secret the new
  // header no longer has.
  std::vector<int64_t> superseded;
  if (valid && Kept && drv) {
    for (size_t i = 0; i < versions.size(); i++) {
      std::string head = i == 0 ? newest : headUpTo(ctx, *drv, versions[i].StorageKey);
      if (e2eformat::RetiredSecret(head, cur)) superseded.push_back(versions[i].ID);
    }
  }
  const bool retired = valid && !versions.empty() && e2eformat::RetiredSecret(newest, cur);

  const std::string rel(base::Trim(node.Path, "/"));
  int64_t deleted = 0, kept = 0;
  std::optional<Verdict> verdict;
  bool recorded = false, told = false;
  // The deletions and the audit rows commit together, as the key-file
  // watcher's do.
  auto record = [&](const base::Context& tx) -> base::Status {
    recorded = true;
    deleted = kept = 0;
    if (retired || !superseded.empty()) {
      verdict = Judge(tx, Store.get(), storage_id, rel);
      if (verdict->Allowed) {
        for (int64_t id : superseded) {
          if (auto st = Kept->HardDeleteVersion(tx, id)) {
            ++deleted;
          } else {
            Log.Warn("e2e: could not delete an old version of an encrypted file",
                     {{"storage", storage_id}, {"path", node.Path}, {"err", st.error()}});
          }
        }
      } else {
        kept = static_cast<int64_t>(superseded.size());
      }
    }
    if (Store) {
      nlohmann::json meta = {{"storage_id", storage_id}, {"path", node.Path},      {"file", node.Name},
                             {"origin", origin},         {"changes", diff.Classes}, {"compared", diff.Previous},
                             {"valid", valid}};
      if (deleted > 0) meta["versions_deleted"] = deleted;
      if (kept > 0) meta["versions_kept"] = kept;
      auto writer = verdict ? std::make_pair(verdict->Writer, verdict->WriterAccount) : WriterOf(tx, Store.get());
      if (writer.second && !writer.second->Email.empty()) meta["actor_email"] = writer.second->Email;
      model::AuditEntry e;
      if (writer.first > 0) e.UserID = writer.first;
      e.Action = "e2e.tve_header_rewritten";
      e.TargetType = "node";
      e.TargetID = node.ID > 0 ? std::to_string(node.ID) : "";
      e.Metadata = json::Dump(meta);
      if (auto st = Store->InsertAuditEntry(tx, e); !st) {
        Log.Warn("e2e: could not audit a rewritten encrypted file",
                 {{"storage", storage_id}, {"path", node.Path}, {"err", st.error()}});
      }
    }
    if (retired && verdict && Tell) {
      Tell->Tell(ctx, storage_id, rel, true, diff.Classes, origin, deleted, kept, *verdict, &tx);
      told = true;
    }
    return base::Ok();
  };
  if (Store) {
    if (auto st = Store->WithTx(ctx, record); !st) {
      Log.Warn("e2e: the encrypted file watcher's rows did not commit",
               {{"storage", storage_id}, {"path", node.Path}, {"err", st.error()}});
      if (!recorded) (void)record(ctx);
    }
  } else {
    (void)record(ctx);
  }
  if (retired && verdict && Tell && !told) {
    Tell->Tell(ctx, storage_id, rel, true, diff.Classes, origin, deleted, kept, *verdict);
  }
}

}  // namespace tavmo::e2ewatch
