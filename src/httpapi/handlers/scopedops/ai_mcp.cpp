// The MCP file server: the core file tools, the tool set built from the
// registration rows, the per-request server and the audit rows of the
// tools that change something.
#include "httpapi/handlers/scopedops/ai_mcp.h"

#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/strings.h"
#include "catalogue/db/store.h"
#include "catalogue/listorder/listorder.h"
#include "catalogue/model/accounts.h"
#include "edge/clientip/clientip.h"
#include "kit/version/version.h"
#include "lib/http/request.h"
#include "lib/mcp/http.h"
#include "signin/audit/audit.h"
#include "signin/auth/token.h"
#include "signin/auth/token_guards.h"
#include "signin/auth/user.h"
#include "httpapi/handlers/scopedops/ai_errors.h"
#include "httpapi/handlers/scopedops/ai_mcp_impl.h"

namespace tavmo::handlers::scopedops {

namespace {

using json = nlohmann::json;

// One message: the inline file_write content as Base64 plus the envelope.
constexpr int64_t kMCPBodyLimit = 12 << 20;

coreOutcome toolErr(const base::Error& err) { return {aiToolErrText(err)}; }
coreOutcome failText(std::string text) { return {std::move(text)}; }
coreOutcome done(json& out, json v, bool audit = false) {
  out = std::move(v);
  return {std::nullopt, audit};
}

// ---- input records ----
constexpr mcp::Field kListIn[] = {
    {"path", mcp::Type::kString, "adapter://dir path to list; empty = first storage root", true},
    {"sort", mcp::Type::kString,
     "order: name (default), modified, size or type; a leading - reverses it (-modified = newest first). Folders "
     "always come before files.",
     true},
};
constexpr mcp::Field kPathIn[] = {{"path", mcp::Type::kString, "adapter://path"}};
constexpr mcp::Field kReadIn[] = {{"path", mcp::Type::kString, "adapter://file path to read"}};
constexpr mcp::Field kWriteIn[] = {
    {"path", mcp::Type::kString, "adapter://file path to create or overwrite"},
    {"content", mcp::Type::kString, "UTF-8 text content (use content_base64 for binary)", true},
    {"content_base64", mcp::Type::kString, "base64-encoded binary content", true},
    {"allow_plaintext", mcp::Type::kBoolean,
     "only for a path inside an end-to-end encrypted folder: store the bytes there unencrypted because the person "
     "wants exactly that (tavmo holds no key); without it such a write fails with E2E_PLAINTEXT_REFUSED",
     true},
};
constexpr mcp::Field kTicketIn[] = {
    {"path", mcp::Type::kString, "adapter://file path the upload will land at (a FILE path, not a folder)"},
    {"expires_in_seconds", mcp::Type::kInteger, "how long the URL stays valid (default 1800, max 86400)", true},
    {"max_bytes", mcp::Type::kInteger, "optional lower ceiling than the server maximum", true},
    {"allow_plaintext", mcp::Type::kBoolean,
     "only for a path inside an end-to-end encrypted folder; without it the ticket is refused with "
     "E2E_PLAINTEXT_REFUSED",
     true},
};
constexpr mcp::Field kMoveIn[] = {
    {"src", mcp::Type::kString, "source adapter://path"},
    {"dst", mcp::Type::kString, "destination adapter://path (same storage)"},
};
constexpr mcp::Field kSearchIn[] = {
    {"path", mcp::Type::kString, "adapter:// scope for the search; empty = first storage", true},
    {"query", mcp::Type::kString,
     "words to find in names and contents; tag:NAME keeps files carrying that tag, -tag:NAME drops them"},
    {"content", mcp::Type::kBoolean, "also search the extracted contents of files (default true)", true},
    {"type", mcp::Type::kString,
     "file, dir, document, spreadsheet, presentation, pdf, image, video, audio, archive, code, text or other", true},
    {"mime", mcp::Type::kString, "a MIME prefix such as image/ or application/pdf", true},
    {"modified_after", mcp::Type::kString, "RFC 3339, YYYY-MM-DD or Unix milliseconds; inclusive", true},
    {"modified_before", mcp::Type::kString, "RFC 3339, YYYY-MM-DD or Unix milliseconds; inclusive", true},
    {"min_size", mcp::Type::kString, "bytes; folders never match a size bound", true},
    {"max_size", mcp::Type::kString, "bytes; folders never match a size bound", true},
    {"under", mcp::Type::kString, "only inside this adapter:// folder or storage-relative path", true},
    {"not_under", mcp::Type::kString, "nothing inside this adapter:// folder or storage-relative path", true},
    {"owner", mcp::Type::kString, "me, system (items nobody put there through tavmo) or an account id", true},
    {"hidden", mcp::Type::kString, "false drops names starting with a dot; by default they stay", true},
};
constexpr std::string_view kTagKinds[] = {"personal", "team"};
constexpr mcp::Field kTagItemIn[] = {
    {"name", mcp::Type::kString, "the tag's name"},
    {"kind", mcp::Type::kString, "personal or team", false, {}, kTagKinds},
};
constexpr mcp::Field kTagsIn[] = {
    {"path", mcp::Type::kString, "adapter://path of the file or folder"},
    {"set", mcp::Type::kObjects,
     "the whole new list of the tags you can see, each {name, kind: personal|team}; [] clears; leave out to read",
     true, kTagItemIn},
};
constexpr mcp::Field kShareIn[] = {
    {"path", mcp::Type::kString, "adapter://file-or-folder to share (folders download as a zip)"},
    {"pin", mcp::Type::kBoolean, "generate a random PIN to protect the link", true},
    {"expires_in_days", mcp::Type::kInteger, "link expiry in days (0 = never)", true},
    {"max_downloads", mcp::Type::kInteger, "max downloads (0 = unlimited)", true},
};
constexpr mcp::Field kUnshareIn[] = {{"token", mcp::Type::kString, "the share token to revoke"}};
constexpr mcp::Field kZipIn[] = {
    {"sources", mcp::Type::kStrings,
     "adapter:// paths to pack (files and/or folders; folders are zipped recursively)"},
    {"dest", mcp::Type::kString, "adapter:// path of the .zip to create (same storage as the sources)"},
    {"allow_plaintext", mcp::Type::kBoolean,
     "only for a dest inside an end-to-end encrypted folder: store the zip there unencrypted because the person "
     "wants that",
     true},
};
constexpr mcp::Field kUnzipIn[] = {
    {"src", mcp::Type::kString, "adapter:// path of the .zip to extract"},
    {"dest_dir", mcp::Type::kString, "adapter:// directory to extract into (same storage as src)"},
    {"allow_plaintext", mcp::Type::kBoolean,
     "only for a dest_dir inside an end-to-end encrypted folder: extract there unencrypted because the person wants "
     "that",
     true},
};

// ---- output records ----
constexpr mcp::Field kLeftBehind[] = {
    {"path", mcp::Type::kString, "the link's adapter:// path"},
    {"reason", mcp::Type::kString, "why it stayed"},
};
// The entry of a file or folder, as file_info answers it.
constexpr mcp::Field kEntryFields[] = {
    {"path", mcp::Type::kString, "adapter://path of the item"},
    {"name", mcp::Type::kString, "its last path segment"},
    {"type", mcp::Type::kString, "file or dir"},
    {"size", mcp::Type::kInteger, "bytes"},
    {"mime", mcp::Type::kString, "MIME type", true},
    {"last_modified", mcp::Type::kInteger, "modification time in Unix milliseconds", true},
    {"left_behind", mcp::Type::kObjects, "links a folder moved across storages could not carry", true, kLeftBehind},
    {"source_kept", mcp::Type::kBoolean, "a move across storages kept its source because links were left behind", true},
    {"encrypted", mcp::Type::kBoolean, "the item is end-to-end encrypted", true},
    {"e2e_root", mcp::Type::kString, "adapter:// path of the encrypted folder the item lies in", true},
    {"unavailable", mcp::Type::kBoolean, "the storage could not say whether the item still exists", true},
    {"unavailable_reason", mcp::Type::kString, "why", true},
};
constexpr mcp::Field kSearchHitExtra[] = {
    {"snippet", mcp::Type::kString, "plain text around the content match, matches wrapped in \u00ab \u00bb", true},
    {"matched", mcp::Type::kString, "what matched: name for a name hit, else the word the index found", true},
};
constexpr auto kSearchHitFields = mcp::Join(kEntryFields, kSearchHitExtra);
constexpr mcp::Field kEntryOut[] = {{"entry", mcp::Type::kObject, "the file or folder", false, kEntryFields}};
constexpr mcp::Field kEntriesOut[] = {{"entries", mcp::Type::kObjects, "the files and folders", false, kEntryFields}};
constexpr mcp::Field kSearchOut[] = {
    {"entries", mcp::Type::kObjects, "the hits: content hits first, then name hits", false, kSearchHitFields}};
constexpr mcp::Field kOKOut[] = {{"ok", mcp::Type::kBoolean, "true: done"}};
constexpr mcp::Field kRootOut[] = {
    {"confined", mcp::Type::kBoolean, "whether the token is locked to a folder"},
    {"root", mcp::Type::kString, "the adapter:// folder it is locked to", true},
    {"adapter", mcp::Type::kString, "the storage of that folder", true},
    {"storages", mcp::Type::kStrings, "the storage adapter names you can address"},
    {"hint", mcp::Type::kString, "how to address files"},
};
constexpr mcp::Field kReadOut[] = {
    {"path", mcp::Type::kString, "the path as asked"},
    {"mime", mcp::Type::kString, "MIME type"},
    {"encoding", mcp::Type::kString, "utf-8 or base64"},
    {"content", mcp::Type::kString, "the bytes: text, or standard Base64"},
};
constexpr mcp::Field kTicketOut[] = {
    {"url", mcp::Type::kString, "where to upload, once, without credentials"},
    {"path", mcp::Type::kString, "where the upload lands"},
    {"max_bytes", mcp::Type::kInteger, "the largest upload taken"},
    {"expires_at", mcp::Type::kString, "when the URL stops working (RFC 3339)"},
    {"curl", mcp::Type::kString, "the line to run: curl -T <local-file> <url>"},
    {"powershell", mcp::Type::kString, "the same for PowerShell"},
    {"next", mcp::Type::kString, "what to do after the upload"},
};
constexpr mcp::Field kTagItemOut[] = {
    {"name", mcp::Type::kString, "the tag's name"},
    {"kind", mcp::Type::kString, "personal or team"},
    {"key", mcp::Type::kString, "the tag's matching key", true},
};
constexpr mcp::Field kTagsOut[] = {
    {"path", mcp::Type::kString, "adapter://path of the item"},
    {"tags", mcp::Type::kObjects, "the tags you can see on it", false, kTagItemOut},
    {"can_edit_team", mcp::Type::kBoolean, "whether you may add and remove team tags"},
};
constexpr mcp::Field kShareOut[] = {
    {"url", mcp::Type::kString, "the public link"},
    {"token", mcp::Type::kString, "the share token (file_unshare revokes it)"},
    {"path", mcp::Type::kString, "adapter://path of what is shared"},
    {"has_pin", mcp::Type::kBoolean, "whether the link asks for a PIN"},
    {"pin", mcp::Type::kString, "the PIN, shown only now", true},
    {"expires_at", mcp::Type::kString, "when the link expires (RFC 3339)", true},
    {"max_downloads", mcp::Type::kInteger, "downloads allowed", true},
    {"encrypted", mcp::Type::kBoolean, "an end-to-end encrypted .tve file: its recipient needs the password", true},
    {"download_command", mcp::Type::kObject, "ready curl and PowerShell lines that fetch it", true},
};
constexpr mcp::Field kSkippedOut[] = {
    {"name", mcp::Type::kString, "the member's name in the archive"},
    {"reason", mcp::Type::kString, "why it was left out"},
};
constexpr mcp::Field kUnzipOut[] = {
    {"extracted", mcp::Type::kInteger, "files written"},
    {"refused", mcp::Type::kInteger, "members refused", true},
    {"skipped", mcp::Type::kObjects, "members left out", true, kSkippedOut},
    {"skipped_more", mcp::Type::kInteger, "members left out beyond that list", true},
};

// ---- the tools ----
coreOutcome runRoot(const AIMCP& mcp, const base::Context& ctx, const mcp::Args&, json& out) {
  return done(out, json(mcp.ops->RootInfo(ctx)));
}

coreOutcome runList(const AIMCP& mcp, const base::Context& ctx, const mcp::Args& a, json& out) {
  const AIOps& ops = *mcp.ops;
  std::string sort = a.text("sort");
  auto [order, ok] = listorder::Parse(base::TrimSpace(sort), listorder::Order{});
  if (!ok) {
    return failText("bad sort " + json(sort).dump() + ": use name, modified, size or type, optionally with a leading -");
  }
  auto entries = ops.ListSorted(ctx, a.text("path"), order.Key, order.Desc);
  if (!entries) return toolErr(entries.error());
  return done(out, json{{"entries", *entries}});
}

coreOutcome runInfo(const AIMCP& mcp, const base::Context& ctx, const mcp::Args& a, json& out) {
  const AIOps& ops = *mcp.ops;
  auto e = ops.Info(ctx, a.text("path"));
  if (!e) return toolErr(e.error());
  return done(out, json{{"entry", *e}});
}

coreOutcome runRead(const AIMCP& mcp, const base::Context& ctx, const mcp::Args& a, json& out) {
  const AIOps& ops = *mcp.ops;
  std::string path = a.text("path");
  auto b = ops.ReadBytes(ctx, path);
  if (!b) return toolErr(b.error());
  bool text = base::ValidUTF8(b->data);
  return done(out, json{{"path", path},
                   {"mime", b->mime},
                   {"encoding", text ? "utf-8" : "base64"},
                   {"content", text ? b->data : base::Base64Encode(b->data)}});
}

coreOutcome runWrite(const AIMCP& mcp, const base::Context& ctx, const mcp::Args& a, json& out) {
  const AIOps& ops = *mcp.ops;
  std::string data = a.text("content");
  if (std::string b64 = a.text("content_base64"); !b64.empty()) {
    auto decoded = base::Base64Decode(b64);
    if (!decoded) return failText("bad base64: " + decoded.error().message());
    data = std::move(*decoded);
  }
  auto e = ops.Write(mcpConsent(ctx, a), a.text("path"), data);
  if (!e) return toolErr(e.error());
  return done(out, json{{"entry", *e}}, true);
}

coreOutcome runTicket(const AIMCP& mcp, const base::Context& ctx, const mcp::Args& a, json& out) {
  const AIOps& ops = *mcp.ops;
  auto t = ops.CreateUploadTicket(ctx, a.text("path"), a.number("expires_in_seconds"), a.number("max_bytes"),
                                  a.flag("allow_plaintext"));
  if (!t) return toolErr(t.error());
  return done(out, json{{"url", t->url},
                   {"path", t->path},
                   {"max_bytes", t->max_bytes},
                   {"expires_at", t->expires_at},
                   {"curl", t->curl},
                   {"powershell", t->powershell},
                   {"next", t->next}},
              true);
}

coreOutcome runDelete(const AIMCP& mcp, const base::Context& ctx, const mcp::Args& a, json& out) {
  const AIOps& ops = *mcp.ops;
  if (auto s = ops.Delete(ctx, a.text("path")); !s) return toolErr(s.error());
  return done(out, json{{"ok", true}}, true);
}

coreOutcome runMove(const AIMCP& mcp, const base::Context& ctx, const mcp::Args& a, json& out) {
  const AIOps& ops = *mcp.ops;
  auto e = ops.Move(ctx, a.text("src"), a.text("dst"));
  if (!e) return toolErr(e.error());
  return done(out, json{{"entry", *e}}, true);
}

coreOutcome runMkdir(const AIMCP& mcp, const base::Context& ctx, const mcp::Args& a, json& out) {
  const AIOps& ops = *mcp.ops;
  auto e = ops.Mkdir(ctx, a.text("path"));
  if (!e) return toolErr(e.error());
  return done(out, json{{"entry", *e}}, true);
}

coreOutcome runSearch(const AIMCP& mcp, const base::Context& ctx, const mcp::Args& a, json& out) {
  // The filters are the search fields other than these, blank ones unset.
  auto value = [&a](std::string_view key) -> std::string {
    if (key == "path" || key == "query" || key == "content") return "";
    auto it = a.raw().find(key);
    if (it == a.raw().end() || !it->is_string()) return "";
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
  return done(out, json{{"entries", std::move(entries)}});
}

coreOutcome runTags(const AIMCP& mcp, const base::Context& ctx, const mcp::Args& a, json& out) {
  const AIOps& ops = *mcp.ops;
  std::optional<std::vector<aiTagItem>> set;
  if (a.has("set")) {
    set.emplace();
    for (const auto& item : a.raw().at("set")) {
      set->push_back(aiTagItem{item.value("name", ""), item.value("kind", ""), ""});
    }
  }
  auto t = ops.Tags(ctx, a.text("path"), set);
  if (!t) return toolErr(t.error());
  return done(out, json(*t), set.has_value());
}

coreOutcome runShare(const AIMCP& mcp, const base::Context& ctx, const mcp::Args& a, json& out) {
  const AIOps& ops = *mcp.ops;
  int64_t days = a.number("expires_in_days"), downloads = a.number("max_downloads");
  if (days < 0 || days > 36500) return failText("expires_in_days must be from 0 to 36500");
  if (downloads < 0) return failText("max_downloads must be 0 or more");
  auto made = ops.CreateShare(ctx, a.text("path"), a.flag("pin"), static_cast<int>(days), downloads);
  if (!made) return toolErr(made.error());
  return done(out, json(*made), true);
}

coreOutcome runUnshare(const AIMCP& mcp, const base::Context& ctx, const mcp::Args& a, json& out) {
  const AIOps& ops = *mcp.ops;
  if (auto s = ops.RevokeShare(ctx, a.text("token")); !s) return toolErr(s.error());
  return done(out, json{{"ok", true}}, true);
}

coreOutcome runZip(const AIMCP& mcp, const base::Context& ctx, const mcp::Args& a, json& out) {
  const AIOps& ops = *mcp.ops;
  auto e = ops.Zip(mcpConsent(ctx, a), a.texts("sources"), a.text("dest"));
  if (!e) return toolErr(e.error());
  return done(out, json{{"entry", *e}}, true);
}

coreOutcome runUnzip(const AIMCP& mcp, const base::Context& ctx, const mcp::Args& a, json& out) {
  const AIOps& ops = *mcp.ops;
  auto r = ops.Unzip(mcpConsent(ctx, a), a.text("src"), a.text("dest_dir"));
  if (r.err) return toolErr(*r.err);
  json o{{"extracted", r.extracted}};
  if (r.refused > 0) o["refused"] = r.refused;
  if (!r.skipped.List.empty()) {
    json list = json::array();
    for (const auto& m : r.skipped.List) list.push_back({{"name", m.Name}, {"reason", m.Reason}});
    o["skipped"] = std::move(list);
  }
  if (r.skipped.More > 0) o["skipped_more"] = r.skipped.More;
  return done(out, std::move(o), true);
}

constexpr coreToolRow kCoreTools[] = {
    {"file_root", "",
     "Call this first and report your access scope to the person: the confinement root you are locked to, if any, "
     "and the storage adapter names you can address. When confined, address files with bare relative paths (they "
     "resolve under the root) or full adapter://root/... paths; never guess adapter names.",
     {}, kRootOut, runRoot},
    {"file_list", "read",
     "List the files and folders of a directory. The path is adapter://dir where the adapter is the storage's "
     "name; an empty path lists the first storage's root. An entry with encrypted true is end-to-end encrypted "
     "(inside the folder named by e2e_root, or a single encrypted .tve file): tavmo holds no key, so its content "
     "cannot be read here.",
     kListIn, kEntriesOut, runList},
    {"file_info", "read",
     "Get metadata (size, mime, type, modified time) for a single file or folder, including encrypted / e2e_root as "
     "file_list reports them.",
     kPathIn, kEntryOut, runInfo},
    {"file_read", "read",
     "Read a file's contents: UTF-8 text when the bytes are valid UTF-8, else Base64. Files above 8 MiB are refused; "
     "use the REST download endpoint or file_share for them. An end-to-end encrypted file is refused with "
     "E2E_ENCRYPTED because tavmo holds no key: the person decrypts it in the tavmo web app or with tavmo decrypt.",
     kReadIn, kReadOut, runRead},
    {"file_write", "write",
     "Create or overwrite a file from content you produce in this call: UTF-8 text in content, or small non-text "
     "content as Base64 in content_base64. A file already on your disk, or anything above about 1 MB, must go "
     "through file_upload_ticket and curl instead. A path inside an end-to-end encrypted folder is refused with "
     "E2E_PLAINTEXT_REFUSED; set allow_plaintext only when the person wants exactly that.",
     kWriteIn, kEntryOut, runWrite},
    {"file_upload_ticket", "write",
     "Upload a local file of any size without its bytes passing through the conversation: answers a short-lived "
     "URL that needs no credentials and the exact line to run (curl -T <local-file> <url>; a PowerShell variant "
     "too). The destination is fixed now and the URL takes exactly one upload. This is the way for any file already "
     "on disk, never Base64 into file_write. Run the line on the machine that holds the file, or hand it to the "
     "person; file_info confirms the result.",
     kTicketIn, kTicketOut, runTicket},
    {"file_delete", "delete", "Soft-delete a file or folder (moved to tavmo trash, recoverable from the UI).", kPathIn,
     kOKOut, runDelete},
    {"file_move", "write",
     "Move or rename a file or folder within one storage or across two (across two the bytes are copied and "
     "verified, then the source is removed). It never overwrites: when the destination is taken the item lands on a "
     "free name beside it (rapor-copy.txt), so use the returned entry.path; entry.type says what moved. Moving an "
     "item onto its own path does nothing. A folder moved across storages that holds links tavmo cannot follow is "
     "copied without them and its source stays: entry.source_kept is then true and entry.left_behind names each "
     "link; that is a success, not to be retried.",
     kMoveIn, kEntryOut, runMove},
    {"file_mkdir", "write", "Create a directory at the given adapter://path.", kPathIn, kEntryOut,
     runMkdir},
    {"file_search", "read",
     "Search the names of files and folders and, by default, the extracted contents of files within one storage. "
     "Name matching is forgiving: \".\", \"-\", \"_\" and a space are interchangeable (invoice 2026 finds "
     "invoice_2026.pdf), every word must match and one typo is tolerated. The query may carry tag:<name> and "
     "-tag:<name> to keep or drop files carrying a tag (your personal tag of that name and a team tag of that name "
     "both count); a tag that does not exist finds nothing. Content hits come first, with a plain-text snippet whose "
     "matches are wrapped in \u00ab \u00bb; content false gives name-only results.",
     kSearchIn, kSearchOut, runSearch},
    {"file_tags", "read",
     "Read or set a file's tags. Tags are personal (only you see it, like a star) or team (shared with everyone in "
     "the tenant who can see the file; adding or removing one needs edit permission, see can_edit_team). Without "
     "set it only reads; with set the tags you can see become exactly that list, every item naming its kind. Other "
     "people's personal tags are never shown or touched.",
     kTagsIn, kTagsOut, runTags},
    {"file_share", "write",
     "Create a public share link for a file or folder (folders download as a zip): answers the URL, a one-time PIN "
     "when pin is true, and download_command with ready curl and PowerShell lines that already handle the PIN, the "
     "zip and redirects; pass them on as they are. This is how to hand a file to someone without an account here, "
     "instead of streaming it through file_read. An end-to-end encrypted folder and anything inside it is never "
     "shared (E2E_ENCRYPTED); a single encrypted .tve file is, the result then saying encrypted true, and its "
     "recipient needs the file's password.",
     kShareIn, kShareOut, runShare},
    {"file_unshare", "write",
     "Revoke a public link or a file request by its token (file_share and file_request_create answer it; "
     "share_list lists yours).",
     kUnshareIn, kOKOut, runUnshare},
    {"file_zip", "write",
     "Pack files and folders into a .zip on the server (folders recurse), written to the storage at dest so the "
     "bytes never travel over MCP; use file_share on dest to hand a big zip to someone, never file_read. Packing "
     "needs download permission on every source. Files inside an end-to-end encrypted folder cannot be packed into "
     "a zip outside it (E2E_BOUNDARY); the encrypted folder itself can, with its key file.",
     kZipIn, kEntryOut, runZip},
    {"file_unzip", "write",
     "Extract a .zip already in storage into dest_dir on the server; member names that would escape the folder are "
     "refused and every entry stays within your confinement root. Answers the number of files written. Extracting "
     "into an end-to-end encrypted folder is refused with E2E_PLAINTEXT_REFUSED unless allow_plaintext is set.",
     kUnzipIn, kUnzipOut, runUnzip},
};

// The REST twin of each tool that changes something, for its audit row.
constexpr std::pair<std::string_view, std::string_view> kChangeToolPaths[] = {
    {"file_write", "/api/ai/upload"},
    {"file_upload_ticket", "/api/ai/upload/ticket"},
    {"file_mkdir", "/api/ai/mkdir"},
    {"file_move", "/api/ai/move"},
    {"file_delete", "/api/ai/delete"},
    {"file_tags", "/api/ai/tags"},
    {"file_share", "/api/ai/share"},
    {"file_unshare", "/api/ai/unshare"},
    {"file_zip", "/api/ai/zip"},
    {"file_unzip", "/api/ai/unzip"},
    {"file_copy", "/api/ai/copy"},
    {"app_run", "/api/ai/apps/run"},
    {"file_convert", "/api/ai/convert"},
    {"op_cancel", "/api/ai/ops/{id}/cancel"},
    {"trash_restore", "/api/ai/trash/restore"},
    {"file_version_restore", "/api/ai/versions/restore"},
    {"file_snapshot", "/api/ai/versions/snapshot"},
    {"archive_create", "/api/ai/archive/create"},
    {"archive_extract", "/api/ai/archive/extract"},
    {"file_request_create", "/api/ai/share/request"},
    {"file_star", "/api/ai/star"},
    {"file_comment_add", "/api/ai/comments"},
    {"file_comment_delete", "/api/ai/comments/{id}/delete"},
    {"file_permission_set", "/api/ai/permissions"},
    {"file_permission_revoke", "/api/ai/permissions/{id}/revoke"},
};

std::string_view changeToolPath(std::string_view tool) {
  for (const auto& [name, path] : kChangeToolPaths)
    if (name == tool) return path;
  return {};
}

// Tools that also need a level of the token's own permissions.
struct toolNeed {
  std::string_view tool, key, level;
};
constexpr toolNeed kFileToolNeeds[] = {
    {"file_comments", "comments", "read"},
    {"file_comment_add", "comments", "rw"},
    {"file_comment_delete", "comments", "rw"},
};

const toolNeed* fileToolNeed(std::string_view tool) {
  for (const auto& n : kFileToolNeeds)
    if (n.tool == tool) return &n;
  return nullptr;
}

// The scope the file tool needs; nullopt for a tool that is not one.
std::optional<std::string_view> fileToolScope(std::string_view tool) {
  for (const auto& t : coreToolRows())
    if (tool == t.name) return std::string_view(t.scope);
  for (const auto& t : doorToolRows())
    if (tool == t.name) return std::string_view(t.scope);
  return std::nullopt;
}

}  // namespace

std::span<const coreToolRow> coreToolRows() { return kCoreTools; }

base::Context mcpConsent(const base::Context& ctx, const mcp::Args& a) {
  return a.flag("allow_plaintext") ? WithPlaintextConsent(ctx) : ctx;
}

bool isChangeTool(std::string_view tool) { return !changeToolPath(tool).empty(); }

bool FileToolOffered(const model::APIToken* token, std::string_view tool) {
  auto scope = fileToolScope(tool);
  if (!scope) return false;
  if (!scope->empty() && (token == nullptr || !token->HasScope(*scope))) return false;
  const toolNeed* need = fileToolNeed(tool);
  return need == nullptr || auth::TokenHolds(token, need->key, need->level);
}

bool AIMCP::offered(const model::APIToken& token, const offerRule& rule) const {
  if (!rule.scope.empty() && !token.HasScope(rule.scope)) return false;
  return rule.key.empty() || auth::TokenHolds(&token, rule.key, rule.level);
}

void MCPAuditRow(const base::Context& ctx, db::Store* store, std::string_view tool, std::string_view id,
                 const audit::AuditDetail* detail) {
  if (store == nullptr) return;
  std::string path(changeToolPath(tool));
  if (path.empty()) return;
  if (auto at = path.find("{id}"); at != std::string::npos) path.replace(at, 4, id);
  auto pa = audit::ActionForPath("POST", path, id, "");
  if (auto [action, type] = audit::Action(detail); !action.empty()) {
    pa.Action = action;
    pa.TargetType = type;
  }
  if (pa.Action.empty()) return;
  model::AuditEntry row;
  row.Action = pa.Action;
  row.TargetType = pa.TargetType;
  row.IP = clientip::FromContext(ctx);
  row.CreatedAt = base::Now();
  if (const model::User* u = auth::UserFrom(ctx); u != nullptr && u->ID > 0) row.UserID = u->ID;
  json meta = json::object();
  std::string door = "mcp";
  if (const audit::AssistantCall* call = audit::AssistantCallFrom(ctx)) {
    meta["ai_provider"] = call->provider;
    meta["ai_model"] = call->model;
    door = "assistant";
  }
  meta["via"] = door;
  meta = audit::Into(detail, std::move(meta));
  auto [target, withTarget] = audit::ApplyTarget(detail, pa.TargetID, std::move(meta));
  row.TargetID = std::move(target);
  row.Metadata = audit::MetadataText(audit::StampTokenDoor(ctx, std::move(withTarget), door));
  // Not the request's context: a client that went away must not cancel it.
  auto [actx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(5));
  auto st = store->InsertAuditEntry(actx, row);
  cancel();
  if (!st) base::DefaultLogger().Warn("mcp: audit insert failed", {{"tool", std::string(tool)}, {"err", st.error()}});
}

AIMCP::AIMCP() : identity_{"tavmo", "tavmo file manager", version::String()} {
  for (const coreToolRow& row : coreToolRows()) {
    const coreToolRow* t = &row;
    tools_.Add({t->name, t->description, t->input, t->output,
                [this, t](const base::Context& ctx, const mcp::Args& a, json& out) -> mcp::Outcome {
                  coreOutcome o = t->run(*this, ctx, a, out);
                  if (o.err) return {std::move(o.err)};
                  if (o.audit) MCPAuditRow(ctx, ops->Store().get(), t->name, "", nullptr);
                  return {};
                }});
  }
  for (const doorToolRow& row : doorToolRows()) {
    const doorToolRow* t = &row;
    bool audited = isChangeTool(t->name);
    tools_.Add({t->name, doorToolDescription(*t), t->input, doorOutRecord(),
                [this, t, audited](const base::Context& ctx, const mcp::Args& a, json& out) -> mcp::Outcome {
                  base::Context c = ctx;
                  std::shared_ptr<audit::AuditDetail> detail;
                  if (audited) std::tie(c, detail) = audit::WithAuditDetail(ctx);
                  auto answer = t->run(*ops, c, a);
                  if (!answer) return {aiToolErrText(answer.error())};
                  if (mcp::Outcome o = doorToolOutcome(answer->status, answer->body, out); o.error) return o;
                  if (audited) {
                    MCPAuditRow(c, ops->Store().get(), t->name, t->audit_id ? t->audit_id(a) : "", detail.get());
                  }
                  return {};
                }});
  }
  // The same rules as FileToolOffered, looked up once.
  for (size_t i = 0; i < tools_.size(); ++i) {
    offerRule rule{fileToolScope(tools_[i].name).value_or(""), "", ""};
    if (const toolNeed* need = fileToolNeed(tools_[i].name)) {
      rule.key = need->key;
      rule.level = need->level;
    }
    rules_.push_back(rule);
  }
}

mcp::Outcome doorToolOutcome(int status, const std::string& body, json& out) {
  json result = nullptr;
  if (!body.empty()) {
    result = json::parse(body, nullptr, false);
    // A body that is not JSON cannot stand as the result: the call fails
    // with its text.
    if (result.is_discarded()) return {DoorErrorText(status, body)};
  }
  out = {{"status", status}, {"result", std::move(result)}};
  if (status >= 400) return {DoorErrorText(status, body)};
  return {};
}

std::optional<mcp::Server> AIMCP::ServerFor(const base::Context& ctx) const {
  // Never a server for an anonymous caller.
  if (auth::UserFrom(ctx) == nullptr) return std::nullopt;
  mcp::Server s(tools_, identity_);
  // Without a token (the assistant of a signed-in browser) nothing is
  // withdrawn.
  const model::APIToken* token = auth::TokenFrom(ctx);
  if (token != nullptr) {
    mcp::ToolSet::Mask mask;
    for (size_t i = 0; i < tools_.size(); ++i) mask[i] = offered(*token, rules_[i]);
    s.Restrict(mask);
  }
  // The administration only for a token that may administer, of an owner
  // who is an administrator now.
  if (token == nullptr || !auth::TokenMayAdminister(token) || !aiadmin::AdmitsOwner(auth::UserFrom(ctx))) {
    s.Restrict(~adminTools_);
  }
  return s;
}

void AIMCP::ServeHTTP(http::ResponseWriter& w, http::Request& r) const {
  // The tools read the caller's address and the door origin from here.
  base::Context ctx = WithDoorOrigin(clientip::WithIP(r.Context(), clientip::Of(r)), r);
  mcp::ServeHTTP(w, r, ctx, [this](const base::Context& c) { return ServerFor(c); }, {kMCPBodyLimit});
}

void RegisterAIMCP(routes::HandlerSet& set, const std::shared_ptr<AIMCP>& mcp) {
  set.Set("AIMCP", [mcp](http::ResponseWriter& w, http::Request& r) { mcp->ServeHTTP(w, r); });
}

}  // namespace tavmo::handlers::scopedops
