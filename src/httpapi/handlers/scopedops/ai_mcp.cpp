// The MCP file server: the JSON-RPC exchange, the typed tool table and the
// audit rows of the tools that change something.
#include "httpapi/handlers/scopedops/ai_mcp.h"

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/strings.h"
#include "catalogue/listorder/listorder.h"
#include "catalogue/model/accounts.h"
#include "catalogue/model/apps.h"
#include "edge/clientip/clientip.h"
#include "kit/version/version.h"
#include "lib/http/request.h"
#include "signin/audit/audit.h"
#include "signin/auth/token.h"
#include "signin/auth/token_guards.h"
#include "signin/auth/user.h"
#include "httpapi/handlers/kit/answers.h"
#include "httpapi/handlers/scopedops/ai_errors.h"

namespace tavmo::handlers::scopedops {

namespace {

using json = nlohmann::json;

// One message: the inline file_write content as Base64 plus the envelope.
constexpr int64_t kMCPBodyLimit = 12 << 20;

enum class FieldType { kString, kInteger, kBoolean, kStrings, kTagItems };

// One member of a tool's input record.
struct Field {
  const char* key;
  FieldType type;
  const char* description;
  bool optional = false;
};

// The arguments of one call, already checked against the tool's record.
struct Args {
  const json& j;
  std::string text(const char* key) const {
    auto it = j.find(key);
    return it == j.end() ? "" : it->get<std::string>();
  }
  bool flag(const char* key) const {
    auto it = j.find(key);
    return it != j.end() && it->get<bool>();
  }
  int64_t number(const char* key) const {
    auto it = j.find(key);
    return it == j.end() ? 0 : it->get<int64_t>();
  }
  bool has(const char* key) const { return j.contains(key); }
};

// What a tool answers: the output record, or the error text.
struct Outcome {
  json out;
  std::optional<std::string> err;
  bool audit = false;  // a change was made: write the row
};

Outcome toolErr(const base::Error& err) { return {json::object(), aiToolErrText(err)}; }
Outcome failText(std::string text) { return {json::object(), std::move(text)}; }
Outcome done(json out, bool audit = false) { return {std::move(out), std::nullopt, audit}; }

base::Context consent(const base::Context& ctx, const Args& a) {
  return a.flag("allow_plaintext") ? WithPlaintextConsent(ctx) : ctx;
}

using RunFunc = Outcome (*)(const AIMCP& mcp, const base::Context& ctx, const Args& a);

struct Tool {
  const char* name;
  const char* scope;  // the token scope it needs; "" none
  const char* description;
  std::span<const Field> input;
  RunFunc run;
};

// ---- input records ----
constexpr Field kListIn[] = {
    {"path", FieldType::kString, "adapter://dir path to list; empty = first storage root", true},
    {"sort", FieldType::kString,
     "order: name (default), modified, size or type; a leading - reverses it (-modified = newest first). Folders "
     "always come before files.",
     true},
};
constexpr Field kPathIn[] = {{"path", FieldType::kString, "adapter://path"}};
constexpr Field kReadIn[] = {{"path", FieldType::kString, "adapter://file path to read"}};
constexpr Field kWriteIn[] = {
    {"path", FieldType::kString, "adapter://file path to create or overwrite"},
    {"content", FieldType::kString, "UTF-8 text content (use content_base64 for binary)", true},
    {"content_base64", FieldType::kString, "base64-encoded binary content", true},
    {"allow_plaintext", FieldType::kBoolean,
     "only for a path inside an end-to-end encrypted folder: store the bytes there unencrypted because the person "
     "wants exactly that (tavmo holds no key); without it such a write fails with E2E_PLAINTEXT_REFUSED",
     true},
};
constexpr Field kTicketIn[] = {
    {"path", FieldType::kString, "adapter://file path the upload will land at (a FILE path, not a folder)"},
    {"expires_in_seconds", FieldType::kInteger, "how long the URL stays valid (default 1800, max 86400)", true},
    {"max_bytes", FieldType::kInteger, "optional lower ceiling than the server maximum", true},
    {"allow_plaintext", FieldType::kBoolean,
     "only for a path inside an end-to-end encrypted folder; without it the ticket is refused with "
     "E2E_PLAINTEXT_REFUSED",
     true},
};
constexpr Field kMoveIn[] = {
    {"src", FieldType::kString, "source adapter://path"},
    {"dst", FieldType::kString, "destination adapter://path (same storage)"},
};
constexpr Field kSearchIn[] = {
    {"path", FieldType::kString, "adapter:// scope for the search; empty = first storage", true},
    {"query", FieldType::kString,
     "words to find in names and contents; tag:NAME keeps files carrying that tag, -tag:NAME drops them"},
    {"content", FieldType::kBoolean, "also search the extracted contents of files (default true)", true},
    {"type", FieldType::kString,
     "file, dir, document, spreadsheet, presentation, pdf, image, video, audio, archive, code, text or other", true},
    {"mime", FieldType::kString, "a MIME prefix such as image/ or application/pdf", true},
    {"modified_after", FieldType::kString, "RFC 3339, YYYY-MM-DD or Unix milliseconds; inclusive", true},
    {"modified_before", FieldType::kString, "RFC 3339, YYYY-MM-DD or Unix milliseconds; inclusive", true},
    {"min_size", FieldType::kString, "bytes; folders never match a size bound", true},
    {"max_size", FieldType::kString, "bytes; folders never match a size bound", true},
    {"under", FieldType::kString, "only inside this adapter:// folder or storage-relative path", true},
    {"not_under", FieldType::kString, "nothing inside this adapter:// folder or storage-relative path", true},
    {"owner", FieldType::kString, "me, system (items nobody put there through tavmo) or an account id", true},
    {"hidden", FieldType::kString, "false drops names starting with a dot; by default they stay", true},
};
constexpr Field kTagsIn[] = {
    {"path", FieldType::kString, "adapter://path of the file or folder"},
    {"set", FieldType::kTagItems,
     "the whole new list of the tags you can see, each {name, kind: personal|team}; [] clears; leave out to read",
     true},
};
constexpr Field kShareIn[] = {
    {"path", FieldType::kString, "adapter://file-or-folder to share (folders download as a zip)"},
    {"pin", FieldType::kBoolean, "generate a random PIN to protect the link", true},
    {"expires_in_days", FieldType::kInteger, "link expiry in days (0 = never)", true},
    {"max_downloads", FieldType::kInteger, "max downloads (0 = unlimited)", true},
};
constexpr Field kUnshareIn[] = {{"token", FieldType::kString, "the share token to revoke"}};
constexpr Field kZipIn[] = {
    {"sources", FieldType::kStrings,
     "adapter:// paths to pack (files and/or folders; folders are zipped recursively)"},
    {"dest", FieldType::kString, "adapter:// path of the .zip to create (same storage as the sources)"},
    {"allow_plaintext", FieldType::kBoolean,
     "only for a dest inside an end-to-end encrypted folder: store the zip there unencrypted because the person "
     "wants that",
     true},
};
constexpr Field kUnzipIn[] = {
    {"src", FieldType::kString, "adapter:// path of the .zip to extract"},
    {"dest_dir", FieldType::kString, "adapter:// directory to extract into (same storage as src)"},
    {"allow_plaintext", FieldType::kBoolean,
     "only for a dest_dir inside an end-to-end encrypted folder: extract there unencrypted because the person wants "
     "that",
     true},
};

// ---- the tools ----
Outcome runRoot(const AIMCP& mcp, const base::Context& ctx, const Args&) {
  return done(json(mcp.ops->RootInfo(ctx)));
}

Outcome runList(const AIMCP& mcp, const base::Context& ctx, const Args& a) {
  const AIOps& ops = *mcp.ops;
  std::string sort = a.text("sort");
  auto [order, ok] = listorder::Parse(base::TrimSpace(sort), listorder::Order{});
  if (!ok) {
    return failText("bad sort " + json(sort).dump() + ": use name, modified, size or type, optionally with a leading -");
  }
  auto entries = ops.ListSorted(ctx, a.text("path"), order.Key, order.Desc);
  if (!entries) return toolErr(entries.error());
  return done(json{{"entries", *entries}});
}

Outcome runInfo(const AIMCP& mcp, const base::Context& ctx, const Args& a) {
  const AIOps& ops = *mcp.ops;
  auto e = ops.Info(ctx, a.text("path"));
  if (!e) return toolErr(e.error());
  return done(json{{"entry", *e}});
}

Outcome runRead(const AIMCP& mcp, const base::Context& ctx, const Args& a) {
  const AIOps& ops = *mcp.ops;
  std::string path = a.text("path");
  auto b = ops.ReadBytes(ctx, path);
  if (!b) return toolErr(b.error());
  bool text = base::ValidUTF8(b->data);
  return done(json{{"path", path},
                   {"mime", b->mime},
                   {"encoding", text ? "utf-8" : "base64"},
                   {"content", text ? b->data : base::Base64Encode(b->data)}});
}

Outcome runWrite(const AIMCP& mcp, const base::Context& ctx, const Args& a) {
  const AIOps& ops = *mcp.ops;
  std::string data = a.text("content");
  if (std::string b64 = a.text("content_base64"); !b64.empty()) {
    auto decoded = base::Base64Decode(b64);
    if (!decoded) return failText("bad base64: " + decoded.error().message());
    data = std::move(*decoded);
  }
  auto e = ops.Write(consent(ctx, a), a.text("path"), data);
  if (!e) return toolErr(e.error());
  return done(json{{"entry", *e}}, true);
}

Outcome runTicket(const AIMCP& mcp, const base::Context& ctx, const Args& a) {
  const AIOps& ops = *mcp.ops;
  auto t = ops.CreateUploadTicket(ctx, a.text("path"), a.number("expires_in_seconds"), a.number("max_bytes"),
                                  a.flag("allow_plaintext"));
  if (!t) return toolErr(t.error());
  return done(json{{"url", t->url},
                   {"path", t->path},
                   {"max_bytes", t->max_bytes},
                   {"expires_at", t->expires_at},
                   {"curl", t->curl},
                   {"powershell", t->powershell},
                   {"next", t->next}},
              true);
}

Outcome runDelete(const AIMCP& mcp, const base::Context& ctx, const Args& a) {
  const AIOps& ops = *mcp.ops;
  if (auto s = ops.Delete(ctx, a.text("path")); !s) return toolErr(s.error());
  return done(json{{"ok", true}}, true);
}

Outcome runMove(const AIMCP& mcp, const base::Context& ctx, const Args& a) {
  const AIOps& ops = *mcp.ops;
  auto e = ops.Move(ctx, a.text("src"), a.text("dst"));
  if (!e) return toolErr(e.error());
  return done(json{{"entry", *e}}, true);
}

Outcome runMkdir(const AIMCP& mcp, const base::Context& ctx, const Args& a) {
  const AIOps& ops = *mcp.ops;
  auto e = ops.Mkdir(ctx, a.text("path"));
  if (!e) return toolErr(e.error());
  return done(json{{"entry", *e}}, true);
}

Outcome runSearch(const AIMCP& mcp, const base::Context& ctx, const Args& a) {
  // The filters are the search fields other than these, blank ones unset.
  auto value = [&a](std::string_view key) -> std::string {
    if (key == "path" || key == "query" || key == "content") return "";
    auto it = a.j.find(key);
    if (it == a.j.end() || !it->is_string()) return "";
    return std::string(base::TrimSpace(it->get<std::string>()));
  };
  bool content = !a.has("content") || a.flag("content");
  auto hits = AISearch(ctx, *mcp.ops, mcp.TagFilter, a.text("path"), a.text("query"), value, content);
  if (!hits) return toolErr(hits.error());
  json entries = json::array();
  for (const auto& h : *hits) {
    json e = h.entry;
    if (!h.snippet.empty()) e["snippet"] = h.snippet;
    if (!h.matched.empty()) e["matched"] = h.matched;
    entries.push_back(std::move(e));
  }
  return done(json{{"entries", std::move(entries)}});
}

Outcome runTags(const AIMCP& mcp, const base::Context& ctx, const Args& a) {
  const AIOps& ops = *mcp.ops;
  std::optional<std::vector<aiTagItem>> set;
  if (a.has("set")) {
    set.emplace();
    for (const auto& item : a.j.at("set")) {
      set->push_back(aiTagItem{item.value("name", ""), item.value("kind", ""), ""});
    }
  }
  auto t = ops.Tags(ctx, a.text("path"), set);
  if (!t) return toolErr(t.error());
  return done(json(*t), set.has_value());
}

Outcome runShare(const AIMCP& mcp, const base::Context& ctx, const Args& a) {
  const AIOps& ops = *mcp.ops;
  int64_t days = a.number("expires_in_days"), downloads = a.number("max_downloads");
  if (days < 0 || days > 36500) return failText("expires_in_days must be from 0 to 36500");
  if (downloads < 0) return failText("max_downloads must be 0 or more");
  auto made = ops.CreateShare(ctx, a.text("path"), a.flag("pin"), static_cast<int>(days), downloads);
  if (!made) return toolErr(made.error());
  return done(json(*made), true);
}

Outcome runUnshare(const AIMCP& mcp, const base::Context& ctx, const Args& a) {
  const AIOps& ops = *mcp.ops;
  if (auto s = ops.RevokeShare(ctx, a.text("token")); !s) return toolErr(s.error());
  return done(json{{"ok", true}}, true);
}

Outcome runZip(const AIMCP& mcp, const base::Context& ctx, const Args& a) {
  const AIOps& ops = *mcp.ops;
  auto e = ops.Zip(consent(ctx, a), a.j.at("sources").get<std::vector<std::string>>(), a.text("dest"));
  if (!e) return toolErr(e.error());
  return done(json{{"entry", *e}}, true);
}

Outcome runUnzip(const AIMCP& mcp, const base::Context& ctx, const Args& a) {
  const AIOps& ops = *mcp.ops;
  auto r = ops.Unzip(consent(ctx, a), a.text("src"), a.text("dest_dir"));
  if (r.err) return toolErr(*r.err);
  json out{{"extracted", r.extracted}};
  if (r.refused > 0) out["refused"] = r.refused;
  if (!r.skipped.List.empty()) {
    json list = json::array();
    for (const auto& m : r.skipped.List) list.push_back({{"name", m.Name}, {"reason", m.Reason}});
    out["skipped"] = std::move(list);
  }
  if (r.skipped.More > 0) out["skipped_more"] = r.skipped.More;
  return done(std::move(out), true);
}

constexpr Tool kTools[] = {
    {"file_root", "",
     "Call this first and report your access scope to the person: the confinement root you are locked to, if any, "
     "and the storage adapter names you can address. When confined, address files with bare relative paths (they "
     "resolve under the root) or full adapter://root/... paths; never guess adapter names.",
     {}, runRoot},
    {"file_list", "read",
     "List the files and folders of a directory. The path is adapter://dir where the adapter is the storage's "
     "name; an empty path lists the first storage's root. An entry with encrypted true is end-to-end encrypted "
     "(inside the folder named by e2e_root, or a single encrypted .tve file): tavmo holds no key, so its content "
     "cannot be read here.",
     kListIn, runList},
    {"file_info", "read",
     "Get metadata (size, mime, type, modified time) for a single file or folder, including encrypted / e2e_root as "
     "file_list reports them.",
     kPathIn, runInfo},
    {"file_read", "read",
     "Read a file's contents: UTF-8 text when the bytes are valid UTF-8, else Base64. Files above 8 MiB are refused; "
     "use the REST download endpoint or file_share for them. An end-to-end encrypted file is refused with "
     "E2E_ENCRYPTED because tavmo holds no key: the person decrypts it in the tavmo web app or with tavmo decrypt.",
     kReadIn, runRead},
    {"file_write", "write",
     "Create or overwrite a file from content you produce in this call: UTF-8 text in content, or small non-text "
     "content as Base64 in content_base64. A file already on your disk, or anything above about 1 MB, must go "
     "through file_upload_ticket and curl instead. A path inside an end-to-end encrypted folder is refused with "
     "E2E_PLAINTEXT_REFUSED; set allow_plaintext only when the person wants exactly that.",
     kWriteIn, runWrite},
    {"file_upload_ticket", "write",
     "Upload a local file of any size without its bytes passing through the conversation: answers a short-lived "
     "URL that needs no credentials and the exact line to run (curl -T <local-file> <url>; a PowerShell variant "
     "too). The destination is fixed now and the URL takes exactly one upload. This is the way for any file already "
     "on disk, never Base64 into file_write. Run the line on the machine that holds the file, or hand it to the "
     "person; file_info confirms the result.",
     kTicketIn, runTicket},
    {"file_delete", "delete", "Soft-delete a file or folder (moved to tavmo trash, recoverable from the UI).", kPathIn,
     runDelete},
    {"file_move", "write",
     "Move or rename a file or folder within one storage or across two (across two the bytes are copied and "
     "verified, then the source is removed). It never overwrites: when the destination is taken the item lands on a "
     "free name beside it (rapor-copy.txt), so use the returned entry.path; entry.type says what moved. Moving an "
     "item onto its own path does nothing. A folder moved across storages that holds links tavmo cannot follow is "
     "copied without them and its source stays: entry.source_kept is then true and entry.left_behind names each "
     "link; that is a success, not to be retried.",
     kMoveIn, runMove},
    {"file_mkdir", "write", "Create a directory at the given adapter://path.", kPathIn, runMkdir},
    {"file_search", "read",
     "Search the names of files and folders and, by default, the extracted contents of files within one storage. "
     "Name matching is forgiving: \".\", \"-\", \"_\" and a space are interchangeable (invoice 2026 finds "
     "invoice_2026.pdf), every word must match and one typo is tolerated. The query may carry tag:<name> and "
     "-tag:<name> to keep or drop files carrying a tag (your personal tag of that name and a team tag of that name "
     "both count); a tag that does not exist finds nothing. Content hits come first, with a plain-text snippet whose "
     "matches are wrapped in \u00ab \u00bb; content false gives name-only results.",
     kSearchIn, runSearch},
    {"file_tags", "read",
     "Read or set a file's tags. Tags are personal (only you see it, like a star) or team (shared with everyone in "
     "the tenant who can see the file; adding or removing one needs edit permission, see can_edit_team). Without "
     "set it only reads; with set the tags you can see become exactly that list, every item naming its kind. Other "
     "people's personal tags are never shown or touched.",
     kTagsIn, runTags},
    {"file_share", "write",
     "Create a public share link for a file or folder (folders download as a zip): answers the URL, a one-time PIN "
     "when pin is true, and download_command with ready curl and PowerShell lines that already handle the PIN, the "
     "zip and redirects; pass them on as they are. This is how to hand a file to someone without an account here, "
     "instead of streaming it through file_read. An end-to-end encrypted folder and anything inside it is never "
     "shared (E2E_ENCRYPTED); a single encrypted .tve file is, the result then saying encrypted true, and its "
     "recipient needs the file's password.",
     kShareIn, runShare},
    {"file_unshare", "write",
     "Revoke a public link or a file request by its token (file_share and file_request_create answer it; "
     "share_list lists yours).",
     kUnshareIn, runUnshare},
    {"file_zip", "write",
     "Pack files and folders into a .zip on the server (folders recurse), written to the storage at dest so the "
     "bytes never travel over MCP; use file_share on dest to hand a big zip to someone, never file_read. Packing "
     "needs download permission on every source. Files inside an end-to-end encrypted folder cannot be packed into "
     "a zip outside it (E2E_BOUNDARY); the encrypted folder itself can, with its key file.",
     kZipIn, runZip},
    {"file_unzip", "write",
     "Extract a .zip already in storage into dest_dir on the server; member names that would escape the folder are "
     "refused and every entry stays within your confinement root. Answers the number of files written. Extracting "
     "into an end-to-end encrypted folder is refused with E2E_PLAINTEXT_REFUSED unless allow_plaintext is set.",
     kUnzipIn, runUnzip},
};
static_assert(std::size(kTools) <= kMCPMaxTools);

// The REST twin of each tool that changes something, for its audit row.
constexpr std::pair<std::string_view, std::string_view> kChangeToolPaths[] = {
    {"file_write", "/api/ai/upload"},   {"file_upload_ticket", "/api/ai/upload/ticket"},
    {"file_mkdir", "/api/ai/mkdir"},    {"file_move", "/api/ai/move"},
    {"file_delete", "/api/ai/delete"},  {"file_tags", "/api/ai/tags"},
    {"file_share", "/api/ai/share"},    {"file_unshare", "/api/ai/unshare"},
    {"file_zip", "/api/ai/zip"},        {"file_unzip", "/api/ai/unzip"},
};

const char* typeName(FieldType t) {
  switch (t) {
    case FieldType::kString: return "string";
    case FieldType::kInteger: return "integer";
    case FieldType::kBoolean: return "boolean";
    case FieldType::kStrings: return "array of strings";
    case FieldType::kTagItems: return "array of {name, kind}";
  }
  return "";
}

json fieldSchema(const Field& f) {
  json s;
  switch (f.type) {
    case FieldType::kString: s = {{"type", "string"}}; break;
    case FieldType::kInteger: s = {{"type", "integer"}}; break;
    case FieldType::kBoolean: s = {{"type", "boolean"}}; break;
    case FieldType::kStrings: s = {{"type", "array"}, {"items", {{"type", "string"}}}}; break;
    case FieldType::kTagItems:
      s = {{"type", "array"},
           {"items",
            {{"type", "object"},
             {"properties",
              {{"name", {{"type", "string"}}}, {"kind", {{"type", "string"}, {"enum", {"personal", "team"}}}}}},
             {"required", {"name", "kind"}},
             {"additionalProperties", false}}}};
      break;
  }
  s["description"] = f.description;
  return s;
}

json inputSchema(std::span<const Field> fields) {
  json props = json::object(), required = json::array();
  for (const auto& f : fields) {
    props[f.key] = fieldSchema(f);
    if (!f.optional) required.push_back(f.key);
  }
  json s{{"type", "object"}, {"properties", props}, {"additionalProperties", false}};
  if (!required.empty()) s["required"] = required;
  return s;
}

bool fits(const Field& f, const json& v) {
  switch (f.type) {
    case FieldType::kString: return v.is_string();
    case FieldType::kInteger: return v.is_number_integer();
    case FieldType::kBoolean: return v.is_boolean();
    case FieldType::kStrings:
      if (!v.is_array()) return false;
      for (const auto& e : v)
        if (!e.is_string()) return false;
      return true;
    case FieldType::kTagItems:
      if (!v.is_array()) return false;
      for (const auto& e : v) {
        if (!e.is_object() || e.size() != 2 || !e.contains("name") || !e.contains("kind")) return false;
        if (!e["name"].is_string() || !e["kind"].is_string()) return false;
        if (e["kind"] != "personal" && e["kind"] != "team") return false;
      }
      return true;
  }
  return false;
}

// Why args do not fit the record, or "".
std::string checkArgs(std::span<const Field> fields, const json& args) {
  for (const auto& [key, v] : args.items()) {
    const Field* f = nullptr;
    for (const auto& c : fields)
      if (key == c.key) f = &c;
    if (f == nullptr) return "invalid arguments: unknown argument " + json(key).dump();
    if (!fits(*f, v)) return "invalid arguments: " + json(key).dump() + " must be " + typeName(f->type);
  }
  for (const auto& f : fields) {
    if (!f.optional && !args.contains(f.key)) return std::string("invalid arguments: missing ") + json(f.key).dump();
  }
  return "";
}

json rpcError(const json& id, int code, std::string message) {
  return {{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", std::move(message)}}}};
}
json rpcResult(const json& id, json result) { return {{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}}; }

}  // namespace

const std::vector<std::string>& MCPProtocolVersions() {
  static const std::vector<std::string> kVersions = {"2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05",
                                                     "2024-10-07"};
  return kVersions;
}

MCPOffered MCPOfferedFor(const base::Context& ctx) {
  const model::APIToken* token = auth::TokenFrom(ctx);
  MCPOffered offered;
  for (size_t i = 0; i < std::size(kTools); ++i) {
    std::string_view scope = kTools[i].scope;
    offered[i] = scope.empty() || (token != nullptr ? token->HasScope(scope) : true);
  }
  return offered;
}

void MCPAuditRow(const base::Context& ctx, db::Store* store, std::string_view tool, std::string_view id) {
  if (store == nullptr) return;
  std::string path;
  for (const auto& [name, p] : kChangeToolPaths)
    if (name == tool) path = p;
  if (path.empty()) return;
  if (auto at = path.find("{id}"); at != std::string::npos) path.replace(at, 4, id);
  auto pa = audit::ActionForPath("POST", path, id, "");
  if (pa.Action.empty()) return;
  model::AuditEntry row;
  row.Action = pa.Action;
  row.TargetType = pa.TargetType;
  row.TargetID = pa.TargetID;
  row.IP = clientip::FromContext(ctx);
  row.CreatedAt = base::Now();
  if (const model::User* u = auth::UserFrom(ctx); u != nullptr && u->ID > 0) row.UserID = u->ID;
  row.Metadata = audit::MetadataText(audit::StampTokenDoor(ctx, json{{"via", "mcp"}}, "mcp"));
  // Not the request's context: a client that went away must not cancel it.
  auto [actx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(5));
  auto st = store->InsertAuditEntry(actx, row);
  cancel();
  if (!st) base::DefaultLogger().Warn("mcp: audit insert failed", {{"tool", std::string(tool)}, {"err", st.error()}});
}

json AIMCP::Handle(const base::Context& ctx, const json& msg, int& status) const {
  status = 200;
  if (!msg.is_object() || msg.value("jsonrpc", "") != "2.0" || !msg.contains("method") ||
      !msg["method"].is_string()) {
    status = 400;
    return rpcError(msg.is_object() && msg.contains("id") ? msg["id"] : json(), -32600, "Invalid Request");
  }
  const std::string method = msg["method"];
  if (!msg.contains("id")) {  // a notification: nothing to answer
    status = 202;
    return nullptr;
  }
  const json& id = msg["id"];
  if (!id.is_string() && !id.is_number_integer()) {
    status = 400;
    return rpcError(nullptr, -32600, "Invalid Request: id must be a string or an integer");
  }
  static const json kEmpty = json::object();
  const json& params = msg.contains("params") ? msg["params"] : kEmpty;
  if (!params.is_object()) return rpcError(id, -32602, "Invalid params: params must be an object");

  if (method == "initialize") {
    const auto& versions = MCPProtocolVersions();
    std::string asked = params.contains("protocolVersion") && params["protocolVersion"].is_string()
                            ? params["protocolVersion"].get<std::string>()
                            : "";
    std::string answer = versions.front();
    for (const auto& v : versions)
      if (v == asked) answer = v;
    return rpcResult(id, {{"protocolVersion", answer},
                          {"capabilities", {{"tools", {{"listChanged", true}}}}},
                          {"serverInfo",
                           {{"name", "tavmo"}, {"title", "tavmo file manager"}, {"version", version::String()}}}});
  }
  if (method == "ping") return rpcResult(id, json::object());
  MCPOffered offered = MCPOfferedFor(ctx);
  if (method == "tools/list") {
    json tools = json::array();
    for (size_t i = 0; i < std::size(kTools); ++i) {
      if (!offered[i]) continue;
      tools.push_back({{"name", kTools[i].name},
                       {"description", kTools[i].description},
                       {"inputSchema", inputSchema(kTools[i].input)}});
    }
    return rpcResult(id, {{"tools", tools}});
  }
  if (method == "tools/call") {
    if (!params.contains("name") || !params["name"].is_string()) {
      return rpcError(id, -32602, "Invalid params: name must be a string");
    }
    const std::string name = params["name"];
    const Tool* tool = nullptr;
    for (size_t i = 0; i < std::size(kTools); ++i)
      if (offered[i] && name == kTools[i].name) tool = &kTools[i];
    if (tool == nullptr) return rpcError(id, -32602, "Unknown tool: " + name);
    const json& args = params.contains("arguments") ? params["arguments"] : kEmpty;
    if (!args.is_object()) return rpcError(id, -32602, "Invalid params: arguments must be an object");
    Outcome o;
    if (std::string why = checkArgs(tool->input, args); !why.empty()) {
      o = failText(std::move(why));
    } else {
      o = tool->run(*this, ctx, Args{args});
    }
    if (o.err) {
      return rpcResult(id, {{"content", json::array({{{"type", "text"}, {"text", *o.err}}})}, {"isError", true}});
    }
    if (o.audit) MCPAuditRow(ctx, ops->Store().get(), tool->name, "");
    return rpcResult(id, {{"content", json::array({{{"type", "text"}, {"text", o.out.dump()}}})},
                          {"structuredContent", o.out}});
  }
  return rpcError(id, -32601, "Method not found: " + method);
}

void AIMCP::ServeHTTP(http::ResponseWriter& w, http::Request& r) const {
  if (r.method != "POST") {
    w.Header().Set("Allow", "POST");
    return kit::WriteErrorText(w, 405, "method not allowed: send each JSON-RPC message as a POST");
  }
  // Never a server for an anonymous caller.
  if (auth::UserFrom(r.Context()) == nullptr) return kit::WriteErrorText(w, 400, "no server available");
  auto body = http::ReadBody(r, kMCPBodyLimit);
  if (!body) {
    if (base::Is(body.error(), http::kErrBodyTooLarge)) {
      return kit::WriteJSON(w, 413, rpcError(nullptr, -32600, "the message is larger than 12 MiB"));
    }
    return kit::WriteJSON(w, 400, rpcError(nullptr, -32700, "Parse error"));
  }
  json msg = json::parse(*body, nullptr, false);
  if (msg.is_discarded()) return kit::WriteJSON(w, 400, rpcError(nullptr, -32700, "Parse error"));
  if (msg.is_array()) {
    return kit::WriteJSON(w, 400, rpcError(nullptr, -32600, "Invalid Request: batches are not accepted"));
  }
  // The tools read the caller's address and the door origin from here.
  base::Context ctx = WithDoorOrigin(clientip::WithIP(r.Context(), clientip::Of(r)), r);
  int status = 200;
  json answer = Handle(ctx, msg, status);
  if (answer.is_null()) {
    w.WriteHeader(status);
    return;
  }
  kit::WriteJSON(w, status, answer);
}

void RegisterAIMCP(routes::HandlerSet& set, const std::shared_ptr<AIMCP>& mcp) {
  set.Set("AIMCP", [mcp](http::ResponseWriter& w, http::Request& r) { mcp->ServeHTTP(w, r); });
}

}  // namespace tavmo::handlers::scopedops
