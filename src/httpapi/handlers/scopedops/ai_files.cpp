// The endpoints of the AI file REST API: request decoding, the calls of
// the core and their answers.
#include "httpapi/handlers/scopedops/ai_files.h"

#include <charconv>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "catalogue/db/store.h"
#include "catalogue/listorder/listorder.h"
#include "catalogue/nodefilter/nodefilter.h"
#include "content/search/query.h"
#include "edge/httpx/httpx.h"
#include "lib/http/multipart.h"
#include "lib/http/request.h"
#include "httpapi/handlers/fm/listing_narrow.h"
#include "httpapi/handlers/fm/manager.h"
#include "httpapi/handlers/kit/answers.h"
#include "httpapi/handlers/kit/names.h"
#include "httpapi/handlers/scopedops/ai_errors.h"
#include "httpapi/handlers/scopedops/internal.h"

namespace tavmo::handlers::scopedops {

namespace {

// A form field other than the file: at most this many bytes are kept.
constexpr int64_t kAIFormFieldLimit = 64 << 10;

inline const base::Sentinel kErrAIUploadTooLarge{"file too large for this endpoint"};

// The JSON object of a request body of at most limit bytes; false after
// the refusal was written.
bool readAIBody(http::ResponseWriter& w, http::Request& r, int64_t limit, nlohmann::json& out) {
  auto body = http::ReadBody(r, limit);
  if (!body) {
    if (base::Is(body.error(), http::kErrBodyTooLarge)) {
      kit::WriteErrorText(w, 413,
                          limit == kAIUploadBodyLimit
                              ? "the JSON body is larger than 8 MiB: send the file as multipart or through "
                                "/api/ai/upload/ticket"
                              : "the JSON body is larger than 1 MiB");
      return false;
    }
    kit::WriteErrorText(w, 400, "bad json");
    return false;
  }
  out = nlohmann::json::parse(*body, nullptr, false);
  if (!out.is_object()) {
    kit::WriteErrorText(w, 400, "bad json");
    return false;
  }
  return true;
}

// The members of a decoded body: a member of the wrong type makes the body
// undecodable, an absent or null one is the zero value.
struct aiFields {
  const nlohmann::json& j;
  bool ok = true;

  std::string text(const char* key) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return "";
    if (!it->is_string()) {
      ok = false;
      return "";
    }
    return it->get<std::string>();
  }
  bool flag(const char* key) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return false;
    if (!it->is_boolean()) {
      ok = false;
      return false;
    }
    return it->get<bool>();
  }
  int64_t number(const char* key) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return 0;
    if (!it->is_number_integer()) {
      ok = false;
      return 0;
    }
    return it->get<int64_t>();
  }
  std::vector<std::string> texts(const char* key) {
    std::vector<std::string> out;
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return out;
    if (!it->is_array()) {
      ok = false;
      return out;
    }
    for (const auto& v : *it) {
      if (!v.is_string()) {
        ok = false;
        return {};
      }
      out.push_back(v.get<std::string>());
    }
    return out;
  }
};

// A refused write: the encryption policy's refusal first, then the
// vocabulary's.
void writeWriteRefusal(http::ResponseWriter& w, const http::Request& r, const base::Error& err) {
  if (!WriteE2ERefusal(w, r, err)) WriteAIError(w, err);
}

base::Context withConsent(const base::Context& ctx, bool allow) {
  return allow ? WithPlaintextConsent(ctx) : ctx;
}

// The file part of a multipart upload, cut off with kErrAIUploadTooLarge
// past kAIUploadMax bytes.
class aiCappedPart final : public base::Reader {
 public:
  explicit aiCappedPart(base::Reader& in) : in_(in) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    if (over_) return base::Fail(kErrAIUploadTooLarge);
    auto got = in_.Read(buf, n);
    if (!got) return got;
    total_ += static_cast<int64_t>(*got);
    if (total_ > kAIUploadMax) {
      over_ = true;
      return base::Fail(kErrAIUploadTooLarge);
    }
    return got;
  }

 private:
  base::Reader& in_;
  int64_t total_ = 0;
  bool over_ = false;
};

bool aiMultipart(std::string_view content_type) {
  return base::ToLower(content_type).starts_with("multipart/form-data");
}

void writeEntry(http::ResponseWriter& w, const AIEntry& e) { kit::WriteJSON(w, 200, nlohmann::json{{"entry", e}}); }

void writeEntries(http::ResponseWriter& w, const std::vector<AIEntry>& entries) {
  kit::WriteJSON(w, 200, nlohmann::json{{"entries", entries}});
}

}  // namespace

void AI::Root(http::ResponseWriter& w, http::Request& r) const {
  kit::WriteJSON(w, 200, nlohmann::json(ops->RootInfo(r.Context())));
}

void AI::List(http::ResponseWriter& w, http::Request& r) const {
  auto entries = ops->ListSorted(r.Context(), r.QueryValue("path"), listorder::KeyName, false);
  if (!entries) return WriteAIError(w, entries.error());
  writeEntries(w, *entries);
}

void AI::Info(http::ResponseWriter& w, http::Request& r) const {
  auto e = ops->Info(r.Context(), r.QueryValue("path"));
  if (!e) return WriteAIError(w, e.error());
  writeEntry(w, *e);
}

void AI::Download(http::ResponseWriter& w, http::Request& r) const {
  const base::Context& ctx = r.Context();
  std::string path = r.QueryValue("path");
  auto opened = ops->Read(ctx, path);
  if (!opened) return WriteAIError(w, opened.error());
  std::unique_ptr<base::ReadCloser> body = std::move(opened->body);
  struct closer {
    base::ReadCloser* b;
    ~closer() { (void)b->Close(); }
  } close{body.get()};
  auto& h = w.Header();
  httpx::ProtectServedFile(h, httpx::ServedType(opened->mime, base::PathBase(path)));
  if (opened->size > 0) h.Set("Content-Length", std::to_string(opened->size));
  // A file of the local disk goes to the socket without a copy.
  if (auto* file = dynamic_cast<base::File*>(body.get()); file != nullptr && opened->size > 0) {
    w.WriteHeader(200);
    if (!w.WriteFile(file->fd(), 0, opened->size)) http::AbortConnection(w);
    return;
  }
  std::string buf(base::kCopyBufferSize, '\0');
  auto first = body->Read(buf.data(), buf.size());
  if (!first) {
    h.Del("Content-Length");
    return WriteAIError(w, first.error());
  }
  w.WriteHeader(200);
  for (size_t n = *first; n > 0;) {
    if (!w.Write(std::string_view(buf.data(), n))) return;  // the client went away
    auto got = body->Read(buf.data(), buf.size());
    if (!got) {
      // The answer has begun: the client must see it broken, not short.
      http::AbortConnection(w);
      return;
    }
    n = *got;
  }
}

base::Result<std::vector<AIOps::contentHit>> AISearch(const base::Context& ctx, const AIOps& ops,
                                                      const AITagFilterFunc& tags, std::string_view path,
                                                      std::string_view query,
                                                      const std::function<std::string(std::string_view)>& value,
                                                      bool content) {
  search::ParsedQuery parsed = search::ParseQuery(query);
  TRY(ops.resolveStorage(ctx, path));
  auto crit = TRY(nodefilter::Parse(value));
  AITagMatch tagged;
  if (!parsed.Include.empty() || !parsed.Exclude.empty()) {
    if (tags) {
      tagged = TRY(tags(ctx, parsed.Include, parsed.Exclude));
    } else {
      // Tags that cannot be looked up match nothing.
      tagged.Filter.emplace();
      tagged.Filter->Restrict = true;
    }
  }
  fm::Narrowing narrowing = fm::NewNarrowing(ctx, ops.Store().get(), std::move(crit));
  search::Filter filter = fm::Into(&narrowing, tagged.Filter.value_or(search::Filter{}));
  std::vector<AIEntry> named;
  if (parsed.Text.empty()) {
    named = TRY(ops.Listed(ctx, path, tagged.Nodes, &filter));
  } else {
    search::Fallback plan = search::PlanFallback(parsed.Text);
    if (!plan.Match().Words.empty()) {
      for (auto& e : TRY(ops.Search(ctx, path, &filter, plan.Match()))) {
        std::string rel(base::Trim(e.path.substr(e.path.find("://") + 3), "/"));
        if (plan.Accepts(e.name, kit::NormalizeDBPath(rel))) named.push_back(std::move(e));
      }
    }
  }
  std::vector<AIOps::contentHit> hits;
  if (content && !parsed.Text.empty()) hits = TRY(ops.ContentHits(ctx, path, parsed.Text, filter));
  std::set<std::string, std::less<>> seen;
  for (const auto& h : hits) seen.insert(h.entry.path);
  for (auto& e : named) {
    if (seen.contains(e.path)) continue;
    hits.push_back({std::move(e), "", "name"});
  }
  return hits;
}

void AI::Search(http::ResponseWriter& w, http::Request& r) const {
  auto hits = AISearch(
      r.Context(), *ops, TagFilter, r.QueryValue("path"), r.QueryValue("q"),
      [&r](std::string_view key) { return r.QueryValue(key); }, false);
  if (!hits) {
    if (base::As<nodefilter::badField>(hits.error()) != nullptr) return fm::WriteBadFilter(w, hits.error());
    return WriteAIError(w, hits.error());
  }
  std::vector<AIEntry> entries;
  entries.reserve(hits->size());
  for (auto& h : *hits) entries.push_back(std::move(h.entry));
  writeEntries(w, entries);
}

void AI::writeTags(http::ResponseWriter& w, const base::Result<aiTagsResult>& result) const {
  if (result) return kit::WriteJSON(w, 200, nlohmann::json(*result));
  if (ops->badTagInput(result.error())) return kit::WriteErrorText(w, 400, result.error().message());
  WriteAIError(w, result.error());
}

void AI::TagsGet(http::ResponseWriter& w, http::Request& r) const {
  writeTags(w, ops->Tags(r.Context(), r.QueryValue("path"), std::nullopt));
}

void AI::TagsSet(http::ResponseWriter& w, http::Request& r) const {
  nlohmann::json j;
  if (!readAIBody(w, r, kAIBodyLimit, j)) return;
  aiFields f{j};
  std::string path = f.text("path");
  std::optional<std::vector<aiTagItem>> set;
  if (auto it = j.find("tags"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return kit::WriteErrorText(w, 400, "bad json");
    set.emplace();
    for (const auto& v : *it) {
      if (!v.is_object()) return kit::WriteErrorText(w, 400, "bad json");
      aiFields item{v};
      aiTagItem t{item.text("name"), item.text("kind"), ""};
      if (!item.ok) return kit::WriteErrorText(w, 400, "bad json");
      set->push_back(std::move(t));
    }
  }
  if (!f.ok) return kit::WriteErrorText(w, 400, "bad json");
  if (!set) return kit::WriteErrorText(w, 400, "tags required: the whole list, [] to clear");
  writeTags(w, ops->Tags(r.Context(), path, set));
}

void AI::Upload(http::ResponseWriter& w, http::Request& r) const {
  if (aiMultipart(r.header.Get("Content-Type"))) return uploadForm(w, r);
  nlohmann::json j;
  if (!readAIBody(w, r, kAIUploadBodyLimit, j)) return;
  aiFields f{j};
  std::string path = f.text("path");
  std::string content = f.text("content");
  std::string b64 = f.text("content_base64");
  bool allow = f.flag("allow_plaintext");
  if (!f.ok) return kit::WriteErrorText(w, 400, "bad json");
  if (!b64.empty()) {
    auto decoded = base::Base64Decode(b64);
    if (!decoded) return kit::WriteErrorText(w, 400, "bad base64: " + decoded.error().message());
    content = std::move(*decoded);
  }
  auto e = ops->Write(withConsent(r.Context(), allow), path, content);
  if (!e) return writeWriteRefusal(w, r, e.error());
  writeEntry(w, *e);
}

// The form's fields before the file part name its destination (a "path"
// query parameter wins) and the consent; the file part streams into the
// storage as it arrives, never held whole in memory or on a spool.
void AI::uploadForm(http::ResponseWriter& w, http::Request& r) const {
  auto boundary = http::MultipartBoundary(r.header.Get("Content-Type"));
  if (!boundary) return kit::WriteErrorText(w, 400, "bad multipart: " + boundary.error().message());
  http::MultipartReader form(r.Body(), *boundary);
  std::string path = r.QueryValue("path");
  bool fromQuery = !path.empty();
  bool allow = false;
  while (true) {
    auto part = form.NextPart();
    if (!part) return kit::WriteErrorText(w, 400, "bad multipart: " + part.error().message());
    if (*part == nullptr) return kit::WriteErrorText(w, 400, "missing file field");
    http::Part& p = **part;
    std::string name = p.FormName();
    if (name != "file") {
      base::LimitReader capped(p, kAIFormFieldLimit + 1);
      auto value = base::ReadAll(capped);
      if (!value) return kit::WriteErrorText(w, 400, "bad multipart: " + value.error().message());
      if (static_cast<int64_t>(value->size()) > kAIFormFieldLimit) {
        return kit::WriteErrorText(w, 400, "bad multipart: the field " + name + " is too long");
      }
      if (name == "path" && !fromQuery) path = std::move(*value);
      if (name == "allow_plaintext") allow = *value == "1" || *value == "yes" || *value == "true";
      continue;
    }
    if (path.empty()) {
      return kit::WriteErrorText(w, 400,
                                 "path required: send the path field before the file field, or ?path= in the URL");
    }
    aiCappedPart capped(p);
    auto e = ops->WriteStreamOn(withConsent(r.Context(), allow), 0, path, capped, -1);
    if (!e) {
      if (base::Is(e.error(), kErrAIUploadTooLarge)) {
        return kit::WriteErrorText(w, 413, "file too large for this endpoint (> " + std::to_string(kAIUploadMax) +
                                               " bytes); use /api/files/upload/begin");
      }
      return writeWriteRefusal(w, r, e.error());
    }
    return writeEntry(w, *e);
  }
}

void AI::Mkdir(http::ResponseWriter& w, http::Request& r) const {
  nlohmann::json j;
  if (!readAIBody(w, r, kAIBodyLimit, j)) return;
  aiFields f{j};
  std::string path = f.text("path");
  if (!f.ok) return kit::WriteErrorText(w, 400, "bad json");
  auto e = ops->Mkdir(r.Context(), path);
  if (!e) return WriteAIError(w, e.error());
  writeEntry(w, *e);
}

void AI::Move(http::ResponseWriter& w, http::Request& r) const {
  nlohmann::json j;
  if (!readAIBody(w, r, kAIBodyLimit, j)) return;
  aiFields f{j};
  std::string src = f.text("src"), dst = f.text("dst");
  if (!f.ok) return kit::WriteErrorText(w, 400, "bad json");
  auto e = ops->Move(r.Context(), src, dst);
  if (!e) return writeWriteRefusal(w, r, e.error());
  writeEntry(w, *e);
}

void AI::Delete(http::ResponseWriter& w, http::Request& r) const {
  nlohmann::json j;
  if (!readAIBody(w, r, kAIBodyLimit, j)) return;
  aiFields f{j};
  std::string path = f.text("path");
  if (!f.ok) return kit::WriteErrorText(w, 400, "bad json");
  if (auto s = ops->Delete(r.Context(), path); !s) return WriteAIError(w, s.error());
  kit::WriteJSON(w, 200, nlohmann::json{{"ok", true}});
}

void AI::Share(http::ResponseWriter& w, http::Request& r) const {
  nlohmann::json j;
  if (!readAIBody(w, r, kAIBodyLimit, j)) return;
  aiFields f{j};
  std::string path = f.text("path");
  bool pin = f.flag("pin");
  int64_t days = f.number("expires_in_days"), downloads = f.number("max_downloads");
  if (!f.ok) return kit::WriteErrorText(w, 400, "bad json");
  if (days < 0 || days > 36500) return kit::WriteErrorText(w, 400, "expires_in_days must be from 0 to 36500");
  if (downloads < 0) return kit::WriteErrorText(w, 400, "max_downloads must be 0 or more");
  auto made = ops->CreateShare(r.Context(), path, pin, static_cast<int>(days), downloads);
  if (!made) return WriteAIError(w, made.error());
  kit::WriteJSON(w, 200, nlohmann::json(*made));
}

void AI::Unshare(http::ResponseWriter& w, http::Request& r) const {
  nlohmann::json j;
  if (!readAIBody(w, r, kAIBodyLimit, j)) return;
  aiFields f{j};
  std::string token = f.text("token");
  if (!f.ok) return kit::WriteErrorText(w, 400, "bad json");
  if (token.empty()) return kit::WriteErrorText(w, 400, "token required");
  if (auto s = ops->RevokeShare(r.Context(), token); !s) return WriteAIError(w, s.error());
  kit::WriteJSON(w, 200, nlohmann::json{{"ok", true}});
}

void AI::Zip(http::ResponseWriter& w, http::Request& r) const {
  nlohmann::json j;
  if (!readAIBody(w, r, kAIBodyLimit, j)) return;
  aiFields f{j};
  std::vector<std::string> sources = f.texts("sources");
  std::string dest = f.text("dest");
  bool allow = f.flag("allow_plaintext");
  if (!f.ok) return kit::WriteErrorText(w, 400, "bad json");
  auto e = ops->Zip(withConsent(r.Context(), allow), sources, dest);
  if (!e) return writeWriteRefusal(w, r, e.error());
  writeEntry(w, *e);
}

void AI::Unzip(http::ResponseWriter& w, http::Request& r) const {
  nlohmann::json j;
  if (!readAIBody(w, r, kAIBodyLimit, j)) return;
  aiFields f{j};
  std::string src = f.text("src"), dest = f.text("dest");
  bool allow = f.flag("allow_plaintext");
  if (!f.ok) return kit::WriteErrorText(w, 400, "bad json");
  aiUnzipResult out = ops->Unzip(withConsent(r.Context(), allow), src, dest);
  if (out.err) {
    nlohmann::json body = aiErrorBody(*out.err);
    if (base::Is(*out.err, kErrNothingPreserved)) {
      body["code"] = "SNAPSHOT_FAILED";
      body["refused"] = out.refused;
    }
    return kit::WriteJSON(w, aiStatus(&*out.err), body);
  }
  nlohmann::json skipped = nlohmann::json::array();
  for (const auto& m : out.skipped.List) skipped.push_back({{"name", m.Name}, {"reason", m.Reason}});
  kit::WriteJSON(w, 200,
                 nlohmann::json{{"ok", true},
                                {"extracted", out.extracted},
                                {"refused", out.refused},
                                {"skipped", std::move(skipped)},
                                {"skipped_more", out.skipped.More}});
}

namespace {

// A door operation's answer as it came, or its refusal.
void writeDoor(http::ResponseWriter& w, const base::Result<doorAnswer>& a) {
  if (!a) return WriteAIError(w, a.error());
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(a->status);
  (void)w.Write(a->body);
}

// The route's id, above 0; false after the refusal.
bool aiOpID(http::ResponseWriter& w, const http::Request& r, int64_t& id) {
  auto v = fm::ParseID(r.PathValue("id"));
  if (!v || *v <= 0) {
    kit::WriteErrorText(w, 400, "bad id");
    return false;
  }
  id = *v;
  return true;
}

// A query number: absent or not a number is 0, one beyond the range the
// range's nearest end.
int64_t aiQueryInt(const http::Request& r, std::string_view name) {
  std::string text = r.QueryValue(name);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || end != text.data() + text.size()) return 0;
  if (ec == std::errc::result_out_of_range) return text[0] == '-' ? INT64_MIN : INT64_MAX;
  return ec == std::errc() ? v : 0;
}

}  // namespace

void AI::Copy(http::ResponseWriter& w, http::Request& r) const {
  nlohmann::json j;
  if (!readAIBody(w, r, kAIBodyLimit, j)) return;
  aiFields f{j};
  std::string src = f.text("src"), dst = f.text("dst");
  if (!f.ok) return kit::WriteErrorText(w, 400, "bad json");
  writeDoor(w, ops->Copy(WithDoorOrigin(r.Context(), r), src, dst));
}

void AI::OpsList(http::ResponseWriter& w, http::Request& r) const {
  writeDoor(w, ops->OpsList(WithDoorOrigin(r.Context(), r), r.QueryValue("status")));
}

void AI::OpGet(http::ResponseWriter& w, http::Request& r) const {
  int64_t id = 0;
  if (!aiOpID(w, r, id)) return;
  writeDoor(w, ops->OpGet(WithDoorOrigin(r.Context(), r), id));
}

void AI::OpCancel(http::ResponseWriter& w, http::Request& r) const {
  int64_t id = 0;
  if (!aiOpID(w, r, id)) return;
  writeDoor(w, ops->OpCancel(WithDoorOrigin(r.Context(), r), id));
}

void AI::TrashList(http::ResponseWriter& w, http::Request& r) const {
  writeDoor(w, ops->TrashList(WithDoorOrigin(r.Context(), r), r.QueryValue("storage"), aiQueryInt(r, "limit"),
                              aiQueryInt(r, "offset")));
}

void AI::TrashRestore(http::ResponseWriter& w, http::Request& r) const {
  nlohmann::json j;
  if (!readAIBody(w, r, kAIBodyLimit, j)) return;
  std::vector<int64_t> ids;
  if (auto it = j.find("node_ids"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return kit::WriteErrorText(w, 400, "bad json");
    for (const auto& v : *it) {
      if (!v.is_number_integer()) return kit::WriteErrorText(w, 400, "bad json");
      ids.push_back(v.get<int64_t>());
    }
  }
  writeDoor(w, ops->TrashRestore(WithDoorOrigin(r.Context(), r), ids));
}

void AI::VersionsList(http::ResponseWriter& w, http::Request& r) const {
  writeDoor(w, ops->Versions(WithDoorOrigin(r.Context(), r), r.QueryValue("path")));
}

void AI::VersionRestore(http::ResponseWriter& w, http::Request& r) const {
  nlohmann::json j;
  if (!readAIBody(w, r, kAIBodyLimit, j)) return;
  aiFields f{j};
  std::string path = f.text("path");
  int64_t version = f.number("version_id");
  bool keep = f.flag("snapshot_current");
  if (!f.ok) return kit::WriteErrorText(w, 400, "bad json");
  writeDoor(w, ops->VersionRestore(WithDoorOrigin(r.Context(), r), path, version, keep));
}

void AI::VersionSnapshot(http::ResponseWriter& w, http::Request& r) const {
  nlohmann::json j;
  if (!readAIBody(w, r, kAIBodyLimit, j)) return;
  aiFields f{j};
  std::string path = f.text("path");
  if (!f.ok) return kit::WriteErrorText(w, 400, "bad json");
  writeDoor(w, ops->Snapshot(WithDoorOrigin(r.Context(), r), path));
}

void AI::AppActions(http::ResponseWriter& w, http::Request& r) const {
  writeDoor(w, ops->AppActions(WithDoorOrigin(r.Context(), r), r.QueryValue("path")));
}

void AI::AppRun(http::ResponseWriter& w, http::Request& r) const {
  nlohmann::json j;
  if (!readAIBody(w, r, kAIBodyLimit, j)) return;
  aiFields f{j};
  std::string plugin = f.text("plugin"), action = f.text("action");
  std::vector<std::string> paths = f.texts("paths");
  const nlohmann::json* params = nullptr;
  if (auto it = j.find("params"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return kit::WriteErrorText(w, 400, "bad json");
    params = &*it;
  }
  if (!f.ok) return kit::WriteErrorText(w, 400, "bad json");
  writeDoor(w, ops->AppRun(WithDoorOrigin(r.Context(), r), plugin, action, paths, params));
}

void AI::Convert(http::ResponseWriter& w, http::Request& r) const {
  nlohmann::json j;
  if (!readAIBody(w, r, kAIBodyLimit, j)) return;
  aiFields f{j};
  std::string path = f.text("path"), target = f.text("target");
  if (!f.ok) return kit::WriteErrorText(w, 400, "bad json");
  writeDoor(w, ops->Convert(WithDoorOrigin(r.Context(), r), path, target));
}

void AI::ArchiveCreate(http::ResponseWriter& w, http::Request& r) const {
  nlohmann::json j;
  if (!readAIBody(w, r, kAIBodyLimit, j)) return;
  aiFields f{j};
  aiArchiveCreate a;
  a.sources = f.texts("sources");
  a.dest = f.text("dest");
  a.format = f.text("format");
  a.password = f.text("password");
  a.encrypt_filenames = f.flag("encrypt_filenames");
  if (auto it = j.find("compression"); it != j.end() && !it->is_null()) a.compression = f.number("compression");
  bool allow = f.flag("allow_plaintext");
  if (!f.ok) return kit::WriteErrorText(w, 400, "bad json");
  writeDoor(w, ops->ArchiveCreate(withConsent(WithDoorOrigin(r.Context(), r), allow), a));
}

void AI::ArchiveExtract(http::ResponseWriter& w, http::Request& r) const {
  nlohmann::json j;
  if (!readAIBody(w, r, kAIBodyLimit, j)) return;
  aiFields f{j};
  aiArchiveExtract a;
  a.path = f.text("path");
  a.dest = f.text("dest");
  a.members = f.texts("members");
  a.password = f.text("password");
  bool allow = f.flag("allow_plaintext");
  if (!f.ok) return kit::WriteErrorText(w, 400, "bad json");
  writeDoor(w, ops->ArchiveExtract(withConsent(WithDoorOrigin(r.Context(), r), allow), a));
}

void AI::SharesList(http::ResponseWriter& w, http::Request& r) const {
  writeDoor(w, ops->SharesList(WithDoorOrigin(r.Context(), r), r.QueryValue("active") == "true",
                               aiQueryInt(r, "limit"), aiQueryInt(r, "offset")));
}

void AI::FileRequest(http::ResponseWriter& w, http::Request& r) const {
  nlohmann::json j;
  if (!readAIBody(w, r, kAIBodyLimit, j)) return;
  aiFields f{j};
  aiFileRequest req;
  req.path = f.text("path");
  req.max_uploads = f.number("max_uploads");
  req.expires_in_days = f.number("expires_in_days");
  req.pin = f.flag("pin");
  if (auto it = j.find("drop_settings"); it != j.end()) req.drop_settings = it->dump();
  if (!f.ok) return kit::WriteErrorText(w, 400, "bad json");
  writeDoor(w, ops->FileRequest(WithDoorOrigin(r.Context(), r), req));
}

void AI::NotificationsList(http::ResponseWriter& w, http::Request& r) const {
  writeDoor(w, ops->NotificationsList(WithDoorOrigin(r.Context(), r), r.QueryValue("unread") == "true",
                                      aiQueryInt(r, "limit"), aiQueryInt(r, "offset")));
}

void AI::NotificationRead(http::ResponseWriter& w, http::Request& r) const {
  nlohmann::json j;
  if (!readAIBody(w, r, kAIBodyLimit, j)) return;
  aiFields f{j};
  int64_t id = f.number("id");
  bool all = f.flag("all");
  if (!f.ok) return kit::WriteErrorText(w, 400, "bad json");
  writeDoor(w, ops->NotificationRead(WithDoorOrigin(r.Context(), r), id, all));
}

void AI::Star(http::ResponseWriter& w, http::Request& r) const {
  nlohmann::json j;
  if (!readAIBody(w, r, kAIBodyLimit, j)) return;
  aiFields f{j};
  std::string path = f.text("path");
  bool star = j.contains("star") && !j["star"].is_null() ? f.flag("star") : true;
  if (!f.ok) return kit::WriteErrorText(w, 400, "bad json");
  writeDoor(w, ops->Star(WithDoorOrigin(r.Context(), r), path, star));
}

void AI::CommentsList(http::ResponseWriter& w, http::Request& r) const {
  writeDoor(w, ops->Comments(WithDoorOrigin(r.Context(), r), r.QueryValue("path")));
}

void AI::CommentAdd(http::ResponseWriter& w, http::Request& r) const {
  nlohmann::json j;
  if (!readAIBody(w, r, kAIBodyLimit, j)) return;
  aiFields f{j};
  std::string path = f.text("path"), text = f.text("text");
  if (!f.ok) return kit::WriteErrorText(w, 400, "bad json");
  writeDoor(w, ops->CommentAdd(WithDoorOrigin(r.Context(), r), path, text));
}

void AI::CommentDelete(http::ResponseWriter& w, http::Request& r) const {
  int64_t id = 0;
  if (!aiOpID(w, r, id)) return;
  writeDoor(w, ops->CommentDelete(WithDoorOrigin(r.Context(), r), id));
}

void AI::PermissionsList(http::ResponseWriter& w, http::Request& r) const {
  writeDoor(w, ops->Permissions(WithDoorOrigin(r.Context(), r), r.QueryValue("path")));
}

void AI::PermissionUsers(http::ResponseWriter& w, http::Request& r) const {
  writeDoor(w, ops->PermissionUsers(WithDoorOrigin(r.Context(), r), r.QueryValue("q")));
}

void AI::PermissionSet(http::ResponseWriter& w, http::Request& r) const {
  nlohmann::json j;
  if (!readAIBody(w, r, kAIBodyLimit, j)) return;
  aiFields f{j};
  std::string path = f.text("path"), level = f.text("level");
  int64_t user = f.number("user_id"), group = f.number("group_id");
  if (!f.ok) return kit::WriteErrorText(w, 400, "bad json");
  writeDoor(w, ops->PermissionSet(WithDoorOrigin(r.Context(), r), path, user, group, level));
}

void AI::PermissionRevoke(http::ResponseWriter& w, http::Request& r) const {
  int64_t id = 0;
  if (!aiOpID(w, r, id)) return;
  auto body = http::ReadBody(r, 65536);
  if (!body) return kit::WriteErrorText(w, 400, "bad json");
  bool group = false;
  if (!base::TrimSpace(*body).empty()) {
    auto j = nlohmann::json::parse(*body, nullptr, false);
    if (!j.is_object()) return kit::WriteErrorText(w, 400, "bad json");
    aiFields f{j};
    group = f.flag("group");
    if (!f.ok) return kit::WriteErrorText(w, 400, "bad json");
  }
  writeDoor(w, ops->PermissionRevoke(WithDoorOrigin(r.Context(), r), id, group));
}

std::shared_ptr<AI> NewAI(std::shared_ptr<db::Store> store, kit::StorageResolverFunc drivers,
                          std::shared_ptr<share::Service> shares, std::string public_url) {
  auto ai = std::make_shared<AI>();
  ai->ops = std::make_shared<AIOps>(std::move(store), std::move(drivers), std::move(public_url));
  ai->ops->SetOrigin("ai");
  ai->ops->AttachShares(std::move(shares));
  return ai;
}

void RegisterAI(routes::HandlerSet& set, const std::shared_ptr<AI>& ai) {
  using Method = void (AI::*)(http::ResponseWriter&, http::Request&) const;
  static const std::pair<const char*, Method> kActions[] = {
      {"AI.Root", &AI::Root},       {"AI.List", &AI::List},         {"AI.Info", &AI::Info},
      {"AI.Download", &AI::Download}, {"AI.Search", &AI::Search},   {"AI.TagsGet", &AI::TagsGet},
      {"AI.TagsSet", &AI::TagsSet}, {"AI.Upload", &AI::Upload},     {"AI.Mkdir", &AI::Mkdir},
      {"AI.Move", &AI::Move},       {"AI.Delete", &AI::Delete},     {"AI.Share", &AI::Share},
      {"AI.Unshare", &AI::Unshare}, {"AI.Zip", &AI::Zip},           {"AI.Unzip", &AI::Unzip},
      {"AI.Copy", &AI::Copy},       {"AI.OpsList", &AI::OpsList},   {"AI.OpGet", &AI::OpGet},
      {"AI.OpCancel", &AI::OpCancel}, {"AI.TrashList", &AI::TrashList}, {"AI.TrashRestore", &AI::TrashRestore},
      {"AI.VersionsList", &AI::VersionsList}, {"AI.VersionRestore", &AI::VersionRestore},
      {"AI.VersionSnapshot", &AI::VersionSnapshot},
      {"AI.ArchiveCreate", &AI::ArchiveCreate}, {"AI.ArchiveExtract", &AI::ArchiveExtract},
      {"AI.SharesList", &AI::SharesList}, {"AI.FileRequest", &AI::FileRequest},
      {"AI.NotificationsList", &AI::NotificationsList}, {"AI.NotificationRead", &AI::NotificationRead},
      {"AI.Star", &AI::Star}, {"AI.CommentsList", &AI::CommentsList}, {"AI.CommentAdd", &AI::CommentAdd},
      {"AI.CommentDelete", &AI::CommentDelete}, {"AI.PermissionsList", &AI::PermissionsList},
      {"AI.PermissionUsers", &AI::PermissionUsers}, {"AI.PermissionSet", &AI::PermissionSet},
      {"AI.PermissionRevoke", &AI::PermissionRevoke}, {"AI.AppActions", &AI::AppActions}, {"AI.AppRun", &AI::AppRun}, {"AI.Convert", &AI::Convert},
  };
  for (const auto& [action, method] : kActions) {
    set.Set(action, [ai, m = method](http::ResponseWriter& w, http::Request& r) { ((*ai).*m)(w, r); });
  }
}

}  // namespace tavmo::handlers::scopedops
