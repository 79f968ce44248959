// The document server's save callback: the trust checks of the call, the
// key's session, the fetch of the saved file from the document server
// only, and then one of: a write over the document, a copy beside it, a
// conflict copy, a CSV save in the file's own form, or a refusal that the
// editors are told about. Every call is answered with the small object the
// document server reads its verdict from.
#include <nlohmann/json.hpp>

#include <cstring>

#include <fmt/format.h>

#include "access/acl/acl.h"
#include "access/writegate/writegate.h"
#include "backends/storage/guards.h"
#include "backends/storage/storage.h"
#include "base/defer.h"
#include "base/head_reader.h"
#include "base/log.h"
#include "base/strings.h"
#include "catalogue/db/store.h"
#include "catalogue/model/files.h"
#include "content/officesave/beside.h"
#include "content/onlyoffice/convert.h"
#include "content/onlyoffice/service.h"
#include "content/onlyoffice/trust.h"
#include "content/writehook/writehook.h"
#include "content/writepath/writepath.h"
#include "edge/srvtext/srvtext.h"
#include "kit/keylock/keylock.h"
#include "kit/memcache/memcache.h"
#include "kit/syspath/syspath.h"
#include "lib/http/client.h"
#include "lib/http/request.h"

namespace tavmo::onlyoffice {

namespace {

constexpr size_t kCallbackBodyLimit = 1 << 20;
// Written saves remembered against replays: as long as a session record
// lives, and more than any number of documents edited at once.
constexpr int kAppliedSaves = 8192;
constexpr auto kAppliedLife = std::chrono::hours(48);

base::Logger callbackLog() { return base::DefaultLogger(); }

nlohmann::json cbAccepted() { return nlohmann::json{{"error", 0}}; }
nlohmann::json cbRefused(std::string message) { return nlohmann::json{{"error", 1}, {"message", std::move(message)}}; }

// The saved file as the document server sends it: a body that ends before
// its declared length is an error, so a broken download is never written
// as if it were the whole file.
class declaredBody final : public base::Reader {
 public:
  declaredBody(base::Reader& in, int64_t declared) : in_(in), declared_(declared) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    size_t k = TRY(in_.Read(buf, n));
    got_ += static_cast<int64_t>(k);
    if (declared_ >= 0 && got_ > declared_) {
      return base::Fail(std::string("the document server sent more than it declared"));
    }
    if (k == 0 && n > 0 && declared_ >= 0 && got_ < declared_) {
      return base::Fail(fmt::format("the document server's answer ended after {} of {} bytes", got_, declared_));
    }
    return k;
  }

 private:
  base::Reader& in_;
  int64_t declared_;
  int64_t got_ = 0;
};

// Up to limit bytes of the request body; what lies beyond is not read.
base::Result<std::string> readCallbackBody(const http::Request& r) {
  std::string out;
  char buf[16 << 10];
  while (out.size() < kCallbackBodyLimit) {
    size_t want = std::min(sizeof buf, kCallbackBodyLimit - out.size());
    size_t k = TRY(r.Body().Read(buf, want));
    if (k == 0) break;
    out.append(buf, k);
  }
  return out;
}

}  // namespace

base::Error notWritten(std::string key, std::map<std::string, std::string> vars) {
  std::string text = srvtext::Text("en", key, vars);
  return base::Error(std::move(text)).WithPayload(errNotWritten{std::move(key), std::move(vars)});
}

const errNotWritten* asNotWritten(const base::Error& err) { return base::As<errNotWritten>(err); }

std::map<std::string, std::string> srvtextVars(std::initializer_list<std::pair<std::string, std::string>> pairs) {
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : pairs) out[k] = v;
  return out;
}

void Service::announceSave(const base::Context& ctx, const model::Node& node, int64_t size, std::string_view mime,
                           int64_t status) {
  std::optional<model::Storage> st;
  if (Store) {
    if (auto got = Store->GetStorage(ctx, node.StorageID)) st = std::move(*got);
  }
  if (!st) {
    callbackLog().Warn("onlyoffice callback: storage row for the post-write gate",
                       {{"storage", node.StorageID}, {"path", node.Path}});
    return;
  }
  std::shared_ptr<writepath::Syncer> sync = syncer();
  if (status == 6) {
    sync->WriteSaved(ctx, *st, node.Path, size, mime);
  } else {
    sync->Write(ctx, *st, node.Path, size, mime);
  }
}

void Service::refuseSave(const base::Context& ctx, const model::Node& node, const std::vector<int64_t>& editors,
                         std::string_view filetype, const base::Error& reason) {
  newSessionKey(node.ID);
  const errNotWritten* why = asNotWritten(reason);
  const std::string english = why ? srvtext::Text("en", why->Key, why->Vars) : reason.message();
  callbackLog().Warn("onlyoffice callback refused: not written", {{"storage", node.StorageID},
                                                                  {"path", node.Path},
                                                                  {"filetype", std::string(filetype)},
                                                                  {"why", english}});
  nlohmann::json meta = nlohmann::json::object();
  for (const auto& lang : srvtext::BuiltinLanguages()) {
    std::string whyText = why ? srvtext::Text(lang, why->Key, why->Vars) : reason.message();
    srvtext::Vars vars{{"name", node.Name}, {"why", whyText}};
    meta["title_" + lang] = srvtext::Text(lang, "server.onlyoffice.save_refused_title", vars);
    meta["body_" + lang] = srvtext::Text(lang, "server.onlyoffice.save_refused_body", vars);
  }
  meta["filetype"] = std::string(filetype);
  const std::string title =
      srvtext::Text(srvtext::Pick({}), "server.onlyoffice.save_refused_title", {{"name", node.Name}, {"why", english}});
  writehook::Hooks& hooks = Hooks != nullptr ? *Hooks : writehook::Default();
  if (!editors.empty()) {
    hooks.OnUploadFailedFor(ctx, node.StorageID, editors, node.Path, node.Name, "onlyoffice", title, english, {meta});
  } else {
    hooks.OnUploadFailed(ctx, node.StorageID, 0, node.Path, node.Name, "onlyoffice", english, {meta});
  }
  if (Store) {
    officesave::Audit(ctx, Store, "file.office_save_refused", editors, node.ID,
                      nlohmann::json{{"target_name", node.Path},
                                     {"storage_id", node.StorageID},
                                     {"filetype", std::string(filetype)},
                                     {"reason", english}});
  }
}

struct Service::AppliedSaves {
  keylock::Map locks;
  memcache::Cache<std::string, bool> done = memcache::Cache<std::string, bool>::New(kAppliedSaves, kAppliedLife);
};

Service::AppliedSaves& Service::applied() const {
  std::call_once(appliedOnce_, [this] { appliedV_ = std::make_shared<AppliedSaves>(); });
  return *appliedV_;
}

base::Result<nlohmann::json> Service::HandleCallback(const http::Request& r, int64_t node_id) {
  const base::Context& ctx = r.Context();
  // 1. Settings.
  LiveSettings live = settings(ctx);
  if (live.URL.empty() || live.Secret.empty()) return base::Fail(kErrNotConfigured);
  const Bases bases = serverBases(ctx);

  // 2.-4. Body, token, payload.
  auto body = readCallbackBody(r);
  if (!body) return base::Fail(base::Wrap(body.error(), "read body"));
  auto token = callbackToken(r.header.Get("Authorization"), *body);
  if (!token) {
    if (base::Is(token.error(), kErrNotSigned)) return base::Fail(base::Wrap(token.error(), "token"));
    return base::Fail(token.error());
  }
  auto payload = callbackFromToken(*token, live.Secret, now());
  if (!payload) {
    callbackLog().Warn("onlyoffice callback refused: token", {{"node", node_id}, {"why", payload.error().message()}});
    return base::Fail(base::Wrap(payload.error(), "token"));
  }
  const CallbackPayload& p = *payload;
  const bool saving = p.Status == 2 || p.Status == 6;

  // 5. Node.
  std::optional<model::Node> found;
  if (Store) {
    if (auto n = Store->GetNode(ctx, node_id); n && !n->DeletedAt) found = std::move(*n);
  }
  if (!found) return saving ? cbRefused("node not found") : cbAccepted();
  const model::Node& node = *found;

  // 6.-7. Key, and the statuses that save nothing.
  const std::string key(base::TrimSpace(p.Key));
  const bool belongs = KeyBelongsTo(ctx, key, &node);
  if (!belongs) {
    callbackLog().Warn("onlyoffice callback refused: the key is not this document's",
                       {{"node", node.ID}, {"status", p.Status}});
  }
  if (!saving) {
    nlohmann::json a = cbAccepted();
    if (belongs) sessionOver(ctx, a, p);
    return a;
  }

  // 8. A save.
  if (!belongs) return cbRefused("the save is not for this document");
  if (p.URL.empty()) return cbRefused("missing url");
  // One save of a document at a time, and a save already written (the
  // document server sending the same callback again, or anyone replaying
  // it) is answered as done without writing the same bytes again.
  const std::string saveID = key + "\n" + p.URL + "\n" + p.ChangesURL;
  keylock::Release unlock = applied().locks.Lock(key);
  base::Defer unlocking{[&unlock] { unlock(); }};
  if (applied().done.Get(saveID)) {
    callbackLog().Info("onlyoffice callback: this save was written already",
                       {{"storage", node.StorageID}, {"path", node.Path}, {"status", p.Status}});
    nlohmann::json a = cbAccepted();
    sessionOver(ctx, a, p);
    return a;
  }
  auto answered = saveOnce(ctx, node, p, key, bases);
  if (answered && answered->value("error", 1) == 0) applied().done.Put(saveID, true);
  return answered;
}

base::Result<nlohmann::json> Service::saveOnce(const base::Context& ctx, const model::Node& node,
                                               const CallbackPayload& p, const std::string& key, const Bases& bases) {
  auto fetchURL = onDocumentServer(p.URL, bases.Server, bases.Browser);
  if (!fetchURL) {
    callbackLog().Warn(std::string("onlyoffice callback refused: ") + std::string(kErrSavedOffServer.message()),
                       {{"storage", node.StorageID}, {"path", node.Path}});
    return cbRefused(std::string(kErrSavedOffServer.message()));
  }

  writegate::Target target = writegate::Writes(node.Path).As(syspath::VerbUpload);
  if (auto owner = syspath::DraftOwner(node.Path)) target = target.As(syspath::VerbDraft).By(*owner);
  std::shared_ptr<const writegate::Locks> locks;
  if (auto set = aclResolver()->Locks(ctx, node.StorageID)) locks = acl::GateLocks(std::move(*set));
  if (auto st = writegate::Check(locks.get(), 0, {target}); !st) {
    callbackLog().Warn("onlyoffice callback refused",
                       {{"storage", node.StorageID}, {"path", node.Path}, {"why", st.error().message()}});
    return gateRefusal(st.error());
  }

  if (!StorageResolver) return cbRefused("no driver");
  auto drv = StorageResolver(node.StorageID);
  if (!drv || !*drv) return cbRefused("no driver");
  const storage::DriverPtr d = *drv;
  auto* writer = storage::As<storage::Writer>(d);
  if (writer == nullptr) return cbRefused("storage not writable");

  if (dropped(ctx, key, node)) {
    callbackLog().Info("onlyoffice callback: save dropped, the person kept the outside version",
                       {{"storage", node.StorageID}, {"path", node.Path}});
    nlohmann::json a = cbAccepted();
    sessionOver(ctx, a, p);
    return a;
  }

  // The fetch, from the document server's own address only.
  if (!http::OriginOf(*fetchURL)) return cbRefused("fetch saved doc: bad url");
  auto client = savedClient(bases.Server);
  auto resp = client->Get(ctx, *fetchURL);
  if (!resp) {
    if (base::Is(resp.error(), kErrSavedOffServer)) {
      callbackLog().Warn("onlyoffice callback refused: a redirect off the document server",
                         {{"storage", node.StorageID}, {"path", node.Path}});
      return cbRefused(std::string(kErrSavedOffServer.message()));
    }
    return cbRefused("fetch saved doc: " + resp.error().message());
  }
  if (resp->status() < 200 || resp->status() > 299) return cbRefused(fmt::format("fetch saved doc http {}", resp->status()));
  const int64_t declared = resp->content_length();
  auto fetched = std::make_shared<declaredBody>(resp->body(), declared);

  const std::string ext = officesave::DocExt(node.Name);
  const std::string ft = base::ToLower(base::TrimSpace(p.FileType));
  std::shared_ptr<base::Reader> writeBody = fetched;
  int64_t writeLength = declared;
  if (ext == "csv") {
    auto text = csvSave(ctx, d, node, *fetched, declared, ft);
    if (!text) {
      if (asNotWritten(text.error())) {
        refuseSave(ctx, node, sessionEditors(key, p.Users), ft, text.error());
        return cbRefused("the saved document is not a CSV");
      }
      callbackLog().Warn("onlyoffice callback: the CSV save failed",
                         {{"storage", node.StorageID}, {"path", node.Path}, {"err", text.error()}});
      // The document server tries again after an answer with error 1.
      const std::string& why = text.error().message();
      return cbRefused(why.starts_with("fetch saved doc") ? why : std::string("fetch saved doc"));
    }
    writeLength = static_cast<int64_t>(text->size());
    writeBody = std::make_shared<base::StringReader>(std::move(*text));
  } else if (!ft.empty() && ft != ext) {
    if (!officesave::BesideFormats.contains(ft)) {
      refuseSave(ctx, node, sessionEditors(key, p.Users), ft,
                 notWritten("server.onlyoffice.refused_other_type",
                            srvtextVars({{"format", officesave::FormatName(ft)}, {"ext", ext}})));
      return cbRefused("the saved document is not in a format tavmo keeps");
    }
    auto answer = saveBeside(ctx, d, writer, node, fetched, declared, ft, key, p.Users);
    if (!answer) {
      if (!asNotWritten(answer.error())) return cbRefused(answer.error().message());
      refuseSave(ctx, node, sessionEditors(key, p.Users), ft, answer.error());
      return cbRefused("the saved document is not what it says it is");
    }
    sessionOver(ctx, *answer, p);
    return *answer;
  }

  // 9. A direct write. A document of a zip-packaged format is only ever
  // replaced by a zip package: a body that is none would leave a file its
  // own format cannot open.
  if (ext != "csv" && officesave::BesideFormats.contains(ext)) {
    std::string head(4, '\0');
    size_t got = 0;
    while (got < head.size()) {
      auto k = writeBody->Read(head.data() + got, head.size() - got);
      if (!k) return cbRefused("fetch saved doc: " + k.error().message());
      if (*k == 0) break;
      got += *k;
    }
    head.resize(got);
    if (!officesave::BesideBytesOK(head)) {
      refuseSave(ctx, node, sessionEditors(key, p.Users), ft,
                 notWritten("server.onlyoffice.refused_bad_bytes", srvtextVars({{"format", officesave::FormatName(ext)}})));
      return cbRefused("the saved document is not what it says it is");
    }
    writeBody = std::make_shared<base::HeadThenRest>(std::move(head), writeBody);
  }
  if (verdict(ctx, *d, node, key) == verdictChanged) {
    auto answer = saveConflict(ctx, d, writer, node, writeBody, writeLength, key, p.Users);
    if (!answer) {
      if (!asNotWritten(answer.error())) return cbRefused(answer.error().message());
      refuseSave(ctx, node, sessionEditors(key, p.Users), ft, answer.error());
      return cbRefused("the document changed while it was edited");
    }
    sessionOver(ctx, *answer, p);
    return *answer;
  }

  const std::vector<int64_t> editors = sessionEditors(key, p.Users);
  bool mayChange = false;
  for (int64_t e : editors) {
    if (mayDo(ctx, node, e, node.Path, "files.modify")) {
      mayChange = true;
      break;
    }
  }
  if (!mayChange) {
    refuseSave(ctx, node, editors, ft, notWritten("server.onlyoffice.refused_no_modify"));
    return cbRefused("nobody in this session may change the document any more");
  }

  if (auto st = storage::EnsureFileTarget(ctx, d.get(), node.Path); !st) {
    return cbRefused("write back: " + st.error().message());
  }
  writehook::Hooks& hooks = Hooks != nullptr ? *Hooks : writehook::Default();
  auto hold = hooks.BeforeOverwrite(ctx, node.StorageID, node.Path);
  if (!hold) {
    callbackLog().Warn("onlyoffice callback refused: snapshot",
                       {{"storage", node.StorageID}, {"path", node.Path}, {"err", hold.error()}});
    return cbRefused("could not preserve the existing file");
  }
  if (auto st = writer->Write(ctx, node.Path, *writeBody, writeLength); !st) {
    return cbRefused("write back: " + st.error().message());
  }

  int64_t size = node.Size;
  std::string mime = node.Mime;
  if (auto obj = d->Stat(ctx, node.Path)) {
    if (Store) {
      (void)Store->UpdateNodeMeta(ctx, node.ID, obj->Size, obj->Mime, obj->Etag,
                                  base::IsZero(obj->Mtime) ? db::OptTime{} : db::OptTime{obj->Mtime});
    }
    advanceBase(ctx, key, node, *obj);
    size = obj->Size;
    mime = obj->Mime;
  }
  announceSave(ctx, node, size, mime, p.Status);
  hold->Release();
  nlohmann::json a = cbAccepted();
  sessionOver(ctx, a, p);
  return a;
}

}  // namespace tavmo::onlyoffice
