// An app interface's save in parts (actions.h): the first part opens a
// chunk session (chunk=start), each later part names it with the offset
// it has reached, and the final one (final=1) runs the ordinary save over
// a file or of a new file with the gathered parts as its body: the file
// that gathered them is handed to the storage, which takes it as it is
// where it can (a local storage on the same file system links it).
//
// The sessions live in one table per process, in memory only; each
// gathers its parts in a file without a name, so a session dropped, swept
// or lost with the process frees its space by itself. The table's lock
// guards the map alone and is never held while a part is copied; each
// session's own lock takes its parts one at a time.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <utility>

#include <nlohmann/json.hpp>

#include "apps/runtime/registry.h"
#include "base/io.h"
#include "base/strings.h"
#include "base/time.h"
#include "edge/srvtext/srvtext.h"
#include "httpapi/handlers/appplugins/actions.h"
#include "httpapi/handlers/appplugins/ui.h"
#include "httpapi/handlers/kit/answers.h"
#include "httpapi/handlers/kit/lang.h"
#include "kit/tempfile/tempfile.h"
#include "lib/crypto/random.h"
#include "lib/http/request.h"

namespace tavmo::handlers::appplugins {

struct uiChunkSession {
  std::mutex mu;  // orders the parts of the session
  int64_t user = 0;
  std::string plugin;
  std::string view;
  std::string target;
  bool e2e = false;
  std::shared_ptr<base::File> file;
  int64_t received = 0;
  base::Time touched;
  bool dropped = false;  // under mu: a request that waited finds it gone
};

namespace {

struct chunkTable {
  std::mutex mu;
  std::unordered_map<std::string, std::shared_ptr<uiChunkSession>> sessions;
};

chunkTable& uiChunks() {
  static chunkTable* t = new chunkTable;
  return *t;
}

// The parts of one account open at once at most.
constexpr size_t kChunkSessionsPerUser = 8;

// Forgets the session; its file goes with the last request holding it.
void chunkDrop(const std::string& id, const std::shared_ptr<uiChunkSession>& s) {
  s->dropped = true;
  chunkTable& t = uiChunks();
  std::lock_guard lk(t.mu);
  auto it = t.sessions.find(id);
  if (it != t.sessions.end() && it->second == s) t.sessions.erase(it);
}

std::optional<int64_t> chunkNumber(std::string_view text) {
  if (text.empty() || text.size() > 19) return std::nullopt;
  int64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    if (n > (INT64_MAX - (c - '0')) / 10) return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;
}

void chunkTooLarge(http::ResponseWriter& w, const http::Request& r, std::string_view message, int64_t max) {
  kit::WriteErrorSaid(w, r, 413, "too_large", message, {{"max", srvtext::Bytes(kit::RequestLang(r), max)}});
}

}  // namespace

std::optional<std::string> uiChunkTarget(const http::Request& r) {
  auto present = [&](std::string_view key) {
    std::string v = r.QueryValue(key);
    return base::TrimSpace(v).empty() ? std::string() : v;
  };
  if (std::string path = present("path"); !path.empty()) return "path:" + path;
  std::string dir = present("dir"), name = present("name");
  if (dir.empty() || name.empty()) return std::nullopt;
  return "new:" + dir + std::string(1, '\0') + name;
}

size_t sweepUIChunks(base::Time now) {
  chunkTable& t = uiChunks();
  std::lock_guard lk(t.mu);
  size_t swept = 0;
  for (auto it = t.sessions.begin(); it != t.sessions.end();) {
    if (now - it->second->touched > kChunkIdle) {
      it = t.sessions.erase(it);
      ++swept;
    } else {
      ++it;
    }
  }
  return swept;
}

size_t uiChunkSessions() {
  chunkTable& t = uiChunks();
  std::lock_guard lk(t.mu);
  return t.sessions.size();
}

base::Result<std::unique_ptr<base::File>> AppPlugins::uiSpool() const {
  std::filesystem::path dir;
  if (Files && !Files->SpoolDir.empty()) dir = Files->SpoolDir;
  std::error_code ec;
  if (dir.empty()) dir = std::filesystem::temp_directory_path(ec);
  return tempfile::Unnamed(dir, "tavmo-ui-save-");
}

void AppPlugins::uiSaveChunk(http::ResponseWriter& w, http::Request& r, const uiTarget& t, int64_t user_id,
                             int64_t limit) const {
  std::optional<std::string> target = uiChunkTarget(r);
  if (!target) return kit::WriteErrorSaid(w, r, 400, "bad_name", "bad_name");
  const bool start = r.QueryValue("chunk") == "start";
  const bool e2e = wantsE2E(r);
  const base::Time now = base::Now();
  sweepUIChunks(now);

  std::string id;
  std::shared_ptr<uiChunkSession> s;
  if (start) {
    // A declared final size is held to the limit and the quota now, before
    // a byte is gathered.
    if (std::optional<int64_t> total = chunkNumber(r.QueryValue("total"))) {
      if (*total > limit) return chunkTooLarge(w, r, "request_too_large", limit);
      if (!roomFor(w, r, *total)) return;
    }
    auto spool = uiSpool();
    if (!spool) return kit::WriteErrorSaid(w, r, 500, "spool_unavailable", "spool_unavailable");
    auto drawn = crypto::RandomBytes(16);
    if (!drawn) return kit::WriteErrorSaid(w, r, 500, "spool_unavailable", "spool_unavailable");
    id = base::HexEncode(*drawn);
    s = std::make_shared<uiChunkSession>();
    s->user = user_id;
    s->plugin = t.app->Row.Name;
    s->view = t.view->ID;
    s->target = *target;
    s->e2e = e2e;
    s->file = std::move(*spool);
    s->touched = now;
    chunkTable& table = uiChunks();
    std::unique_lock lk(table.mu);
    size_t mine = 0;
    for (const auto& [_, other] : table.sessions) mine += other->user == user_id ? 1 : 0;
    if (mine >= kChunkSessionsPerUser) {
      lk.unlock();
      return kit::WriteErrorSaid(w, r, 429, "too_many_saves", "too_many_saves");
    }
    table.sessions.emplace(id, s);
  } else {
    id = r.QueryValue("session");
    chunkTable& table = uiChunks();
    std::unique_lock lk(table.mu);
    auto it = table.sessions.find(id);
    if (it != table.sessions.end() && it->second->user == user_id && it->second->plugin == t.app->Row.Name &&
        it->second->view == t.view->ID && it->second->target == *target && it->second->e2e == e2e) {
      s = it->second;
      s->touched = now;
    }
    lk.unlock();
    if (!s) return kit::WriteErrorSaid(w, r, 404, "not_found", "save_gone");
  }

  std::lock_guard part(s->mu);
  if (s->dropped) return kit::WriteErrorSaid(w, r, 404, "not_found", "save_gone");
  if (!start) {
    std::optional<int64_t> offset = chunkNumber(r.QueryValue("offset"));
    if (!offset || *offset != s->received) {
      return kit::WriteErrorSaid(w, r, 409, "offset", "offset", {{"received", std::to_string(s->received)}},
                                 {"received", s->received});
    }
  }

  // The part is appended as it arrives, at most kChunkPartMax bytes of it.
  base::Status appended = base::Ok();
  if (r.content_length > kChunkPartMax) {
    appended = base::Fail(base::Error(http::kErrBodyTooLarge));
  } else if (auto at = s->file->Seek(s->received, base::Whence::kStart); !at) {
    appended = base::Fail(at.error());
  } else {
    r.LimitBody(kChunkPartMax);
    auto copied = base::Copy(r.Context(), *s->file, r.Body());
    if (copied) {
      s->received += *copied;
    } else {
      appended = base::Fail(copied.error());
    }
  }
  if (!appended) {
    chunkDrop(id, s);
    if (base::Is(appended.error(), http::kErrBodyTooLarge)) return chunkTooLarge(w, r, "chunk_too_large", kChunkPartMax);
    // The part did not reach the spool whole (the disk is full, the
    // arrival broke off): not a part too large.
    return kit::WriteErrorSaid(w, r, 500, "spool_unavailable", "spool_unavailable");
  }
  if (s->received > limit) {
    chunkDrop(id, s);
    return chunkTooLarge(w, r, "request_too_large", limit);
  }
  if (r.QueryValue("final") != "1") {
    return kit::WriteJSON(w, 202, nlohmann::ordered_json{{"session", id}, {"received", s->received}});
  }

  // The final part: the session ends with this request, whatever the save
  // answers.
  chunkDrop(id, s);
  if (auto back = s->file->Seek(0, base::Whence::kStart); !back) {
    return kit::WriteErrorSaid(w, r, 500, "spool_unavailable", "spool_unavailable");
  }
  std::shared_ptr<base::File> body = std::move(s->file);
  const std::string& key = s->target;
  if (key.starts_with("path:")) {
    return uiSaveOver(w, r, t, std::string_view(key).substr(5), *body, s->received, s->user, body.get());
  }
  const std::string_view rest = std::string_view(key).substr(4);
  const size_t zero = rest.find('\0');
  uiSaveNew(w, r, t, rest.substr(0, zero), rest.substr(zero + 1), body, s->received, s->user, body.get());
}

}  // namespace tavmo::handlers::appplugins
