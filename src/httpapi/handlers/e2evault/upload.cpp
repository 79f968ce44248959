// Packs and index generations uploaded by the lock's holder, and the
// deletion of what a client prunes.
#include <algorithm>
#include <charconv>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "access/writegate/writegate.h"
#include "backends/storage/guards.h"
#include "backends/storage/landing.h"
#include "base/log.h"
#include "httpapi/handlers/e2evault/e2evault.h"
#include "httpapi/handlers/kit/answers.h"
#include "httpapi/handlers/kit/names.h"
#include "httpapi/handlers/kit/notices.h"
#include "httpapi/handlers/kit/write_gate.h"
#include "lib/http/request.h"

namespace tavmo::handlers::e2evault {

namespace {

// The header bytes already read, then the rest of the body.
class headThenBody final : public base::Reader {
 public:
  headThenBody(std::string_view head, base::Reader& rest) : head_(head), rest_(rest) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    if (!head_.empty()) {
      size_t k = std::min(n, head_.size());
      std::copy_n(head_.data(), k, buf);
      head_.remove_prefix(k);
      return k;
    }
    return rest_.Read(buf, n);
  }

 private:
  std::string_view head_;
  base::Reader& rest_;
};

// Up to n bytes; fewer only at the body's end.
base::Result<std::string> readUpTo(base::Reader& r, size_t n) {
  base::LimitReader limited(r, static_cast<int64_t>(n));
  return base::ReadAll(limited);
}

void refuseBad(http::ResponseWriter& w, const http::Request& r, const std::string& detail) {
  vaultRefuse(w, r, 400, "VAULT_BAD_OBJECT", "server.e2e.vault.bad_object", {}, {{"detail", detail}});
}

void refuseRequest(http::ResponseWriter& w, const http::Request& r, const std::string& detail, int status = 400) {
  vaultRefuse(w, r, status, "VAULT_BAD_REQUEST", "server.e2e.vault.bad_request", {}, {{"detail", detail}});
}

void refuseGeneration(http::ResponseWriter& w, const http::Request& r, uint64_t latest) {
  vaultRefuse(w, r, 409, "VAULT_GENERATION", "server.e2e.vault.generation", {{"latest", std::to_string(latest)}},
              {{"latest", latest}});
}

uint64_t latestOf(const std::vector<vaultIndexObj>& gens) { return gens.empty() ? 0 : gens.back().gen; }

// A decimal generation from 1 to 2^53 - 1.
std::optional<uint64_t> parseGeneration(std::string_view s) {
  if (s.empty() || s.size() > 16) return std::nullopt;
  uint64_t g = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), g);
  if (ec != std::errc() || end != s.data() + s.size() || g == 0 || g > kMaxGeneration) return std::nullopt;
  return g;
}

}  // namespace

void E2EVault::PutPack(http::ResponseWriter& w, http::Request& r) const {
  if (!on(w, r)) return;
  auto id = e2eformat::ParseVaultID(r.QueryValue("id"));
  if (!id) return refuseRequest(w, r, "id is 32 lower-case hex digits");
  auto v = open(w, r, r.QueryValue("path"), kVaultWriteVerbs);
  if (!v) return;
  const base::Context& ctx = r.Context();
  auto renewed = Locks->Renew(ctx, v->key.Tenant, v->key.Vault, r.header.Get(std::string(kLockHeader)), true);
  if (!renewed) return lockAnswer(w, r, renewed.error());
  const int64_t size = int64_t{1} << v->info.PackLog2;
  const std::string sizeDetail = fmt::format("a pack is exactly 2^{} bytes", v->info.PackLog2);
  if (r.content_length >= 0 && r.content_length != size) return refuseBad(w, r, sizeDetail);
  const std::string packPath = vaultJoin(v->rel, e2eformat::VaultPackPath(*id));
  if (kit::Gate(w, r, M->ACL.get(), v->st.ID, {writegate::Writes(packPath).ForVault()})) return;
  if (storage::Exists(ctx, *v->drv, packPath))
    return vaultRefuse(w, r, 409, "VAULT_PACK_EXISTS", "server.e2e.vault.pack_exists", {}, {});
  if (quotaRefused(w, r, size)) return;
  auto* writer = storage::As<storage::Writer>(v->drv);
  if (writer == nullptr) return kit::WriteErrorText(w, 501, "driver does not support write");
  r.LimitBody(size);
  auto head = readUpTo(r.Body(), e2eformat::kPackHeaderSize);
  if (!head) return refuseBad(w, r, sizeDetail);
  if (head->size() < e2eformat::kPackHeaderSize) return refuseBad(w, r, "shorter than a pack header");
  if (auto checked = e2eformat::CheckVaultPackHeader(*head, v->info.PackLog2, *id); !checked)
    return refuseBad(w, r, checked.error().message());
  vaultMkdirs(ctx, *v->drv, v->rel, vaultParent(e2eformat::VaultPackPath(*id)));
  exactReader rest(r.Body(), size - static_cast<int64_t>(head->size()));
  headThenBody body(*head, rest);
  base::Status wrote;
  bool ours = false;  // whether a failed write may have left something at packPath
  if (v->drv->Name() != "s3" && storage::As<storage::Mover>(v->drv) != nullptr) {
    // Staged beside its name and moved in without replacing: a failure
    // leaves only the temporary, which the landing removes.
    storage::Landing landing(v->drv, vaultParent(packPath));
    wrote = landing.Put(ctx, packPath, body, size, vaultRandHex(6), false);
  } else {
    wrote = writer->Write(ctx, packPath, body, size);
    ours = true;
  }
  if (!wrote) {
    if (ours) vaultRemove(base::WithoutCancel(ctx), *v->drv, packPath);
    if (rest.bad() || base::Is(wrote.error(), kErrExactSize)) return refuseBad(w, r, sizeDetail);
    if (!ours && base::Is(wrote.error(), storage::ErrExist))
      return vaultRefuse(w, r, 409, "VAULT_PACK_EXISTS", "server.e2e.vault.pack_exists", {}, {});
    return kit::WriteErrorText(w, kit::MapDriverErr(&wrote.error()), "write: " + wrote.error().message());
  }
  recordFile(base::WithoutCancel(ctx), v->st, *v->drv, packPath, size, "application/octet-stream");
  kit::WriteJSON(w, 201, nlohmann::ordered_json{{"id", r.QueryValue("id")}});
}

void E2EVault::PutIndex(http::ResponseWriter& w, http::Request& r) const {
  if (!on(w, r)) return;
  auto gen = parseGeneration(r.QueryValue("generation"));
  if (!gen) return refuseRequest(w, r, "generation is a positive integer");
  auto v = open(w, r, r.QueryValue("path"), kVaultWriteVerbs);
  if (!v) return;
  const base::Context& ctx = r.Context();
  const std::string token = r.header.Get(std::string(kLockHeader));
  if (auto begun = Locks->BeginIndex(ctx, v->key.Tenant, v->key.Vault, token); !begun) {
    if (base::Is(begun.error(), vaultlock::ErrIndexRunning)) {
      auto gens = vaultIndexes(ctx, *v->drv, v->rel, false, now());
      return refuseGeneration(w, r, gens ? latestOf(*gens) : 0);
    }
    return lockAnswer(w, r, begun.error());
  }
  const base::Time deadline = now() + kCommitWindow;
  bool ended = false;
  auto endIndex = [&](bool committed) {
    ended = true;
    auto st = Locks->EndIndex(base::WithoutCancel(ctx), v->key.Tenant, v->key.Vault, token,
                              static_cast<int64_t>(*gen), committed);
    if (!st) base::DefaultLogger().Warn("vault: end index write", {{"err", st.error().message()}});
  };
  struct closing {
    bool& ended;
    std::function<void(bool)> end;
    ~closing() {
      if (!ended) end(false);
    }
  } closer{ended, endIndex};

  auto gens = vaultIndexes(ctx, *v->drv, v->rel, true, now());
  if (!gens) return kit::WriteErrorText(w, kit::MapDriverErr(&gens.error()), "list: " + gens.error().message());
  if (*gen != latestOf(*gens) + 1) return refuseGeneration(w, r, latestOf(*gens));
  // The length is announced: a body of unknown length would have to be
  // held whole before it could be judged.
  if (r.content_length < 0) return refuseRequest(w, r, "an index upload announces its length (Content-Length)", 411);
  const auto length = static_cast<uint64_t>(r.content_length);
  if (!e2eformat::ValidVaultIndexSize(length))
    return refuseBad(w, r, "an index file is a Padmé size from 65536 bytes to 64 MiB");
  r.LimitBody(r.content_length);
  auto head = readUpTo(r.Body(), e2eformat::kIndexHeaderSize);
  if (!head) return refuseBad(w, r, "the body is not the size it announced");
  if (head->size() < e2eformat::kIndexHeaderSize) return refuseBad(w, r, "shorter than an index header");
  if (auto checked = e2eformat::CheckVaultIndexHeader(*head, *gen); !checked)
    return refuseBad(w, r, checked.error().message());
  const std::string finalPath = vaultJoin(v->rel, e2eformat::VaultIndexPath(*gen));
  auto* mover = storage::As<storage::Mover>(v->drv);
  const bool viaTemp = mover != nullptr && v->drv->Name() != "s3";
  const std::string written = viaTemp ? vaultJoin(v->rel, "v/idx/.tmp-" + vaultRandHex(8)) : finalPath;
  if (kit::Gate(w, r, M->ACL.get(), v->st.ID,
                {writegate::Writes(finalPath).ForVault(), writegate::Writes(written).ForVault()}))
    return;
  if (quotaRefused(w, r, static_cast<int64_t>(length))) return;
  auto* writer = storage::As<storage::Writer>(v->drv);
  if (writer == nullptr) return kit::WriteErrorText(w, 501, "driver does not support write");
  vaultMkdirs(ctx, *v->drv, v->rel, "v/idx");
  auto [wctx, cancel] = base::WithDeadline(ctx, deadline);
  exactReader rest(r.Body(), static_cast<int64_t>(length - head->size()));
  headThenBody body(*head, rest);
  base::Status wrote = writer->Write(wctx, written, body, static_cast<int64_t>(length));
  bool late = false;
  if (wrote && viaTemp) {
    if (now() > deadline) {
      late = true;
      wrote = base::Fail(base::Error("the commit's deadline passed"));
    } else {
      wrote = mover->Move(wctx, written, finalPath);
    }
  }
  const bool timedOut = late || wctx.Done();
  cancel();
  if (!wrote) {
    vaultRemove(base::WithoutCancel(ctx), *v->drv, written);
    if (rest.bad() || base::Is(wrote.error(), kErrExactSize))
      return refuseBad(w, r, "the body is not the size it announced");
    if (timedOut) return vaultRefuse(w, r, 503, "VAULT_TIMEOUT", "server.e2e.vault.timeout", {}, {});
    return kit::WriteErrorText(w, kit::MapDriverErr(&wrote.error()), "write: " + wrote.error().message());
  }
  endIndex(true);
  recordFile(base::WithoutCancel(ctx), v->st, *v->drv, finalPath, static_cast<int64_t>(length),
             "application/octet-stream");
  realtime::VaultEvent ev;
  ev.Type = "vault.generation";
  ev.Generation = *gen;
  kit::EmitVault(v->st.ID, v->rel, ev);
  kit::WriteJSON(w, 201, nlohmann::ordered_json{{"generation", *gen}});
}

void E2EVault::Delete(http::ResponseWriter& w, http::Request& r) const {
  if (!on(w, r)) return;
  auto [text, ok] = confinedBody(w, r, kBodyMax);
  if (!ok) return;
  auto doc = nlohmann::json::parse(text, nullptr, false);
  std::string path;
  std::vector<std::string> packs;
  std::vector<uint64_t> indexes;
  bool good = doc.is_object();
  if (good) {
    if (auto it = doc.find("path"); it != doc.end() && !it->is_null()) {
      if (it->is_string()) path = it->get<std::string>();
      else good = false;
    }
    if (auto it = doc.find("packs"); good && it != doc.end() && !it->is_null()) {
      if (!it->is_array()) good = false;
      for (const auto& p : *it)
        if (good && p.is_string()) packs.push_back(p.get<std::string>());
        else good = false;
    }
    if (auto it = doc.find("indexes"); good && it != doc.end() && !it->is_null()) {
      if (!it->is_array()) good = false;
      for (const auto& g : *it)
        if (good && g.is_number_unsigned()) indexes.push_back(g.get<uint64_t>());
        else if (good && g.is_number_integer() && g.get<int64_t>() == 0) indexes.push_back(0);
        else good = false;
    }
  }
  if (!good) return refuseRequest(w, r, "bad json");
  if (packs.size() + indexes.size() > kDeleteNamesMax) return refuseRequest(w, r, "at most 1000 names at a time");
  std::vector<std::string> packIDs;
  for (const auto& p : packs) {
    auto id = e2eformat::ParseVaultID(p);
    if (!id) return refuseRequest(w, r, "a pack id is 32 lower-case hex digits");
    packIDs.push_back(*id);
  }
  for (uint64_t g : indexes)
    if (g == 0) return refuseRequest(w, r, "a generation is a positive integer");
  auto v = open(w, r, path, kVaultWriteVerbs);
  if (!v) return;
  const base::Context& ctx = r.Context();
  auto renewed = Locks->Renew(ctx, v->key.Tenant, v->key.Vault, r.header.Get(std::string(kLockHeader)), true);
  if (!renewed) return lockAnswer(w, r, renewed.error());
  auto gens = vaultIndexes(ctx, *v->drv, v->rel, false, now());
  if (!gens) return kit::WriteErrorText(w, kit::MapDriverErr(&gens.error()), "list: " + gens.error().message());
  const uint64_t latest = latestOf(*gens);
  for (uint64_t g : indexes) {
    bool newest = false;
    for (size_t i = gens->size() >= 3 ? gens->size() - 3 : 0; i < gens->size(); ++i) newest |= (*gens)[i].gen == g;
    if (newest || g + 3 > latest)
      return vaultRefuse(w, r, 400, "VAULT_KEEP", "server.e2e.vault.keep", {}, {{"generation", g}});
  }
  std::vector<std::string> paths;
  std::vector<writegate::Target> targets;
  for (const auto& id : packIDs) paths.push_back(vaultJoin(v->rel, e2eformat::VaultPackPath(id)));
  for (uint64_t g : indexes) paths.push_back(vaultJoin(v->rel, e2eformat::VaultIndexPath(g)));
  for (const auto& p : paths) targets.push_back(writegate::Writes(p).ForVault());
  if (!targets.empty() && kit::Gate(w, r, M->ACL.get(), v->st.ID, targets)) return;
  if (storage::As<storage::Deleter>(v->drv) == nullptr)
    return kit::WriteErrorText(w, 501, "driver does not support delete");
  base::Context dctx = base::WithoutCancel(ctx);
  for (const auto& p : paths) {
    vaultRemove(dctx, *v->drv, p);
    forgetFile(dctx, v->st, p);
  }
  kit::WriteJSON(w, 200, nlohmann::ordered_json{
                             {"deleted", {{"packs", packs.size()}, {"indexes", indexes.size()}}}});
}

}  // namespace tavmo::handlers::e2evault
