// The fetch endpoint: what the document server downloads through signed
// links (documents, conversion and thumbnail inputs, offered temporary
// files and reverse-path probes). Refusals are noted in the fetch log or
// the purpose log so that a blank editor can be explained; nothing of a
// signature or token is ever logged.
#include <charconv>

#include <nlohmann/json.hpp>

#include "backends/storage/storage.h"
#include "base/log.h"
#include "base/strings.h"
#include "catalogue/db/store.h"
#include "catalogue/db/tenant_hosts.h"
#include "content/e2e/e2e.h"
#include "edge/httpx/httpx.h"
#include "httpapi/handlers/filekit/content.h"
#include "httpapi/handlers/kit/answers.h"
#include "httpapi/handlers/officeapi/officeapi.h"
#include "lib/http/request.h"

namespace tavmo::handlers {

namespace {

std::optional<int64_t> fetchDecimal(std::string_view s) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

base::Logger fetchLog() { return base::DefaultLogger(); }

// The first n bytes of r, fewer only at its end.
base::Result<std::string> fetchHead(base::Reader& r, size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    size_t k = TRY(r.Read(out.data() + got, n - got));
    if (k == 0) break;
    got += k;
  }
  out.resize(got);
  return out;
}

// Copies the rest of r to w through one buffer; a client that goes away
// ends the copy.
void fetchCopy(const base::Context& ctx, http::ResponseWriter& w, base::Reader& r) {
  std::string buf(256 << 10, '\0');
  while (!ctx.Done()) {
    auto k = r.Read(buf.data(), buf.size());
    if (!k || *k == 0) return;
    if (!w.Write(std::string_view(buf.data(), *k))) return;
  }
}

}  // namespace

struct OnlyOffice::fetchRefusal {
  int64_t storageID = 0;
  int status = 0;
  std::string code, why;
  std::optional<base::Error> err;
  std::function<void(http::ResponseWriter&)> write;
};

struct OnlyOffice::opened {
  model::Node node;
  std::optional<filebody::Source> src;
  storage::Reader body;               // the opened body, or
  std::unique_ptr<base::File> local;  // the local file sent without a copy
  int64_t size = -1;                  // as the storage describes it

  ~opened() {
    if (body) (void)body->Close();
    if (local) (void)local->Close();
  }
  opened() = default;
  opened(opened&&) = default;
};

void OnlyOffice::fetchFailed(int64_t node, int64_t storage, int status, std::string_view code, std::string_view reason,
                             const base::Error* cause, bool create) const {
  std::vector<base::LogAttr> attrs{{"node", node}, {"reason", std::string(reason)}};
  if (storage > 0) attrs.push_back({"storage", storage});
  if (cause != nullptr) attrs.push_back({"err", *cause});
  fetchLog().LogAttrs(base::Level::kWarn, "onlyoffice: the document server could not download this file", attrs);
  Service->NoteFetch(node, status, code, reason, create);
}

base::Result<OnlyOffice::opened> OnlyOffice::openForDocumentServer(const base::Context& ctx, int64_t node_id,
                                                                   fetchRefusal& refusal) const {
  auto refuse = [&](int64_t storage, int status, std::string code, std::string why, std::optional<base::Error> err,
                    std::function<void(http::ResponseWriter&)> write) -> base::Error {
    refusal = fetchRefusal{storage, status, std::move(code), std::move(why), std::move(err), std::move(write)};
    return base::Error(refusal.why);
  };
  auto notFound = [](http::ResponseWriter& w) { kit::WriteErrorText(w, 404, "not found"); };
  auto n = Store ? Store->GetNode(ctx, node_id) : base::Result<model::Node>(base::Fail(std::string("no catalogue")));
  if (!n || n->DeletedAt) {
    return base::Fail(refuse(0, 404, "not_found", "no catalogue row for this document", std::nullopt, notFound));
  }
  opened o;
  o.node = std::move(*n);
  const int64_t sid = o.node.StorageID;
  auto d = StorageResolver ? StorageResolver(sid) : base::Result<storage::DriverPtr>(base::Fail(std::string("no driver")));
  if (!d || !*d) {
    return base::Fail(refuse(sid, 500, "storage_unavailable", "the storage could not be opened",
                             d ? std::nullopt : std::optional<base::Error>(d.error()),
                             [](http::ResponseWriter& w) { kit::WriteErrorText(w, 500, "no driver"); }));
  }
  auto staging = [](base::Error e) {
    return [e = std::move(e)](http::ResponseWriter& w) { filekit::writeStagingGone(w, e); };
  };
  if (Body) {
    auto src = Body->Resolve(ctx, *d, sid, o.node.Path, &o.node);
    if (!src) {
      int status = base::Is(src.error(), filebody::ErrStillTransferring) ? 503 : 500;
      return base::Fail(refuse(sid, status, "body_unavailable", "the document body could not be located", src.error(),
                               staging(src.error())));
    }
    o.src = std::move(*src);
  }
  auto openFailed = [&](const base::Error& e) -> base::Error {
    if (base::Is(e, storage::ErrNotFound)) {
      return refuse(sid, 404, "object_missing", "the object is not on the storage", e, notFound);
    }
    int status = base::Is(e, filebody::ErrStillTransferring) ? 503 : 500;
    return refuse(sid, status, "read_failed", "reading the object failed", e, staging(e));
  };
  if (o.src) {
    if (auto lf = o.src->LocalFile(ctx); lf && *lf) {
      o.local = std::move(*lf);
    } else if (!lf) {
      return base::Fail(openFailed(lf.error()));
    }
    if (!o.local) {
      auto body = o.src->Open(ctx);
      if (!body) return base::Fail(openFailed(body.error()));
      o.body = std::move(*body);
    }
    if (o.src->Size() >= 0) {
      o.size = o.src->Size();
    } else if (auto obj = o.src->Stat(ctx)) {
      o.size = obj->Size;
    }
  } else {
    auto body = (*d)->Read(ctx, o.node.Path);
    if (!body) return base::Fail(openFailed(body.error()));
    o.body = std::move(*body);
    if (auto obj = (*d)->Stat(ctx, o.node.Path)) o.size = obj->Size;
  }
  if (o.local && o.size < 0) {
    if (auto sz = o.local->Size()) o.size = *sz;
  }
  return o;
}

void OnlyOffice::serveToDocumentServer(http::ResponseWriter& w, const base::Context& ctx, opened& o,
                                       std::string_view head) {
  std::string mime = o.node.Mime.empty() ? "application/octet-stream" : o.node.Mime;
  w.Header().Set("Content-Type", storage::RefineOfficeMime(mime, o.node.Name));
  if (o.size > 0) {
    if (o.size != o.node.Size) {
      fetchLog().Info("onlyoffice: the catalogue's size of the document differs from the storage's",
                      {{"node", o.node.ID}, {"catalogue", o.node.Size}, {"storage", o.size}});
    }
    w.Header().Set("Content-Length", std::to_string(o.size));
  }
  w.WriteHeader(200);
  if (!head.empty() && !w.Write(head)) return;
  if (o.local) {
    const int64_t off = static_cast<int64_t>(head.size());
    if (o.size > off) (void)w.WriteFile(o.local->fd(), off, o.size - off);
    return;
  }
  if (o.body) fetchCopy(ctx, w, *o.body);
}

void OnlyOffice::Fetch(http::ResponseWriter& w, http::Request& r) {
  const base::Context& ctx = r.Context();
  const base::Values q = r.Query();
  if (!q.Get("t").empty() && q.Get("n") == "0") return fetchProbe(w, r);
  if (!q.Get("o").empty()) return fetchOffered(w, r);
  if (!enabled(w, r)) return;
  auto node = fetchDecimal(q.Get("n"));
  if (!node) return kit::WriteErrorText(w, 400, "bad n");
  const std::string purpose = q.Get("p");
  auto exp = fetchDecimal(q.Get("exp"));
  if (!exp) {
    if (purpose.empty()) {
      base::Error why("the expiry is not a number");
      fetchFailed(*node, 0, 400, "bad_link", "the link is malformed", &why, false);
    }
    return kit::WriteErrorText(w, 400, "bad exp");
  }
  if (!purpose.empty()) return fetchForPurpose(w, r, *node, *exp, purpose);

  const int64_t stamp = fetchDecimal(q.Get("ten")).value_or(0);
  if (auto st = Service->VerifyFetchSignatureIn(ctx, *node, *exp, stamp, q.Get("sig")); !st) {
    const bool expired = base::Is(st.error(), onlyoffice::kErrSignatureExpired);
    fetchFailed(*node, 0, 401, expired ? "signature_expired" : "signature_bad", "signature refused", &st.error(), false);
    return kit::WriteErrorText(w, 401, st.error().message());
  }
  fetchRefusal refusal;
  auto o = openForDocumentServer(ctx, *node, refusal);
  if (!o) {
    fetchFailed(*node, refusal.storageID, refusal.status, refusal.code, refusal.why,
                refusal.err ? &*refusal.err : nullptr, true);
    return refusal.write(w);
  }
  if (Store && !db::StampStands(ctx, *Store, stamp, o->node.StorageID)) {
    fetchFailed(*node, o->node.StorageID, 404, "not_found", "the document's storage is no longer its tenant's", nullptr,
                true);
    return kit::WriteErrorText(w, 404, "not found");
  }
  Service->NoteFetch(*node, 200, "", "", true);
  serveToDocumentServer(w, ctx, *o, "");
}

void OnlyOffice::fetchForPurpose(http::ResponseWriter& w, http::Request& r, int64_t node, int64_t exp,
                                 const std::string& purpose) {
  const base::Context& ctx = r.Context();
  if (auto st = Service->VerifyPurposeFetchCtx(ctx, node, exp, purpose, r.QueryValue("sig")); !st) {
    fetchLog().Warn("onlyoffice: a conversion download was refused",
                    {{"node", node}, {"purpose", purpose}, {"err", st.error()}});
    return kit::WriteErrorText(w, base::Is(st.error(), onlyoffice::kErrUnknownPurpose) ? 400 : 401,
                               st.error().message());
  }
  auto refuse = [&](const fetchRefusal& f) {
    std::vector<base::LogAttr> attrs{{"node", node}, {"purpose", purpose}, {"reason", f.why}};
    if (f.err) attrs.push_back({"err", *f.err});
    fetchLog().LogAttrs(base::Level::kWarn,
                        "onlyoffice: the document server could not download this file for a conversion", attrs);
    Service->NotePurposeFetch(node, purpose, f.status, f.code);
    f.write(w);
  };
  auto encrypted = [](int64_t storage) {
    return fetchRefusal{storage, 415, "encrypted", "the file is end-to-end encrypted", std::nullopt,
                        [](http::ResponseWriter& out) { kit::WriteErrorText(out, 415, "file is e2e-encrypted"); }};
  };
  fetchRefusal refusal;
  auto o = openForDocumentServer(ctx, node, refusal);
  if (!o) return refuse(refusal);
  if (e2e::LooksEncryptedFile(o->node.Name) || (Store && e2e::UnderEncrypted(ctx, *Store, o->node.StorageID, o->node.Path))) {
    return refuse(encrypted(o->node.StorageID));
  }
  std::string head;
  if (o->local) {
    head.resize(8);
    auto k = o->local->ReadAt(head.data(), 8, 0);
    head.resize(k ? *k : 0);
  } else if (o->body) {
    head = fetchHead(*o->body, 8).value_or("");
  }
  if (head.size() == 8 && e2e::HasMagic(head)) return refuse(encrypted(o->node.StorageID));
  Service->NotePurposeFetch(node, purpose, 200, "");
  serveToDocumentServer(w, ctx, *o, o->local ? std::string_view() : std::string_view(head));
}

void OnlyOffice::fetchOffered(http::ResponseWriter& w, http::Request& r) {
  const base::Context& ctx = r.Context();
  if (!enabled(w, r)) return;
  auto exp = fetchDecimal(r.QueryValue("exp"));
  if (!exp) return kit::WriteErrorText(w, 400, "bad exp");
  auto f = Service->OpenOffered(ctx, r.QueryValue("o"), *exp, r.QueryValue("p"), r.QueryValue("sig"));
  if (!f) {
    fetchLog().Warn("onlyoffice: a conversion download of an offered file was refused", {{"err", f.error()}});
    int status = base::Is(f.error(), onlyoffice::kErrUnknownPurpose) ? 400
                 : base::Is(f.error(), onlyoffice::kErrNoSuchOffer) ? 404
                                                                    : 401;
    return kit::WriteErrorText(w, status, f.error().message());
  }
  base::File& file = *f->File;
  std::string head = fetchHead(file, 8).value_or("");
  if (head.size() == 8 && e2e::HasMagic(head)) {
    (void)file.Close();
    return kit::WriteErrorText(w, 415, "file is e2e-encrypted");
  }
  if (auto size = file.Size()) w.Header().Set("Content-Length", std::to_string(*size));
  w.Header().Set("Content-Type", "application/octet-stream");
  w.Header().Set("Content-Disposition", httpx::ContentDisposition("attachment", f->Name));
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(200);
  if (w.Write(head)) fetchCopy(ctx, w, file);
  (void)file.Close();
}

void OnlyOffice::fetchProbe(http::ResponseWriter& w, http::Request& r) {
  const int64_t exp = fetchDecimal(r.QueryValue("exp")).value_or(0);
  auto [status, text] = Service ? Service->ServeFetchProbe(r.Context(), r.QueryValue("t"), exp, r.QueryValue("sig"))
                                : std::pair<int, std::string>{404, ""};
  if (status == 404) {
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    w.WriteHeader(404);
    (void)w.Write("404 page not found\n");
    return;
  }
  if (status != 200) return kit::WriteErrorText(w, status, "probe refused");
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("Content-Disposition", "attachment; filename=\"tavmo-probe.txt\"");
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(200);
  (void)w.Write(text);
}

}  // namespace tavmo::handlers
