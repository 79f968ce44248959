#include "httpapi/handlers/fm/upload_kit.h"

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "httpapi/handlers/fm/manager_guards.h"
#include "lib/crypto/random.h"
#include "lib/http/sniff.h"
#include "backends/storage/guards.h"
#include "content/writehook/writehook.h"
#include "files/callerfs/files.h"
#include "files/callerfs/session.h"
#include "httpapi/handlers/kit/answers.h"

namespace tavmo::handlers::fm {

// ---- names --------------------------------------------------------------------

std::string randHex6() {
  static constexpr char kHex[] = "0123456789abcdef";
  auto bytes = crypto::RandomBytes(3);
  std::string raw = bytes ? *bytes : std::string(3, '\0');
  std::string out;
  for (unsigned char c : raw) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xf]);
  }
  return out;
}

// ---- content -------------------------------------------------------------------

std::string SniffUploadMime(std::string_view head, std::string_view name) {
  if (head.empty()) return "";
  return storage::RefineOfficeMime(http::DetectContentType(head.substr(0, 512)), name);
}

base::Result<writehook::Hold> GuardOverwrite(const base::Context& ctx, int64_t storage_id, std::string_view path) {
  return writehook::Default().BeforeOverwrite(ctx, storage_id, path);
}

// ---- the caller's file system ---------------------------------------------------------

std::unique_ptr<callerfs::Session> WriteSession(const Manager& m, const base::Context& ctx, const std::string& storage,
                                                bool finish) {
  if (!m.Layer) return nullptr;
  auto who = principal::FromRequest(ctx, m.Layer->ACL);
  if (!who) return nullptr;
  callerfs::SessionOptions o;
  o.Origin = "manager";
  o.Storage = storage;
  o.Parent = ctx;
  o.FinishStores = finish;
  return std::make_unique<callerfs::Session>(m.Layer, std::move(who), std::move(o));
}

// ---- the caller's file system's refusals ---------------------------------------------

bool WriteLayerRefusal(const Manager& m, http::ResponseWriter& w, const http::Request& r, const model::Storage& st,
                       std::string_view path, const base::Error& err) {
  switch (callerfs::FaultOf(err)) {
    case callerfs::Fault::kDenied: {
      if (base::Is(err, callerfs::ErrEncryptionRefused)) {
        if (!kit::RefuseEncryption(w, r, err)) {
          kit::WriteJSON(w, 403, nlohmann::ordered_json{{"error", "e2e_not_allowed"}, {"message", err.message()}});
        }
        return true;
      }
      // The permission it lacks, with where the refusal comes from; a
      // refusal the access set does not explain (a token's scope, the
      // write gate) in plain words.
      bool there = false;
      if (m.StorageResolver) {
        if (auto d = m.StorageResolver(st.ID); d && *d) there = (*d)->Stat(r.Context(), path).has_value();
      }
      if (m.require(w, r, st, path, there ? "files.modify" : "files.create", "insufficient permission")) {
        kit::WriteErrorText(w, 403, "insufficient permission");
      }
      return true;
    }
    case callerfs::Fault::kIsDir:
      kit::WriteErrorText(w, 409, base::Quote(path) + " already exists as a folder");
      return true;
    case callerfs::Fault::kBadName:
      kit::WriteError(w, r, 400, "name_not_allowed", {}, {"code", "NAME_NOT_ALLOWED"});
      return true;
    case callerfs::Fault::kNameTooLong:
      kit::WriteError(w, r, 400, "name_too_long", {}, {"code", "NAME_TOO_LONG"});
      return true;
    case callerfs::Fault::kUnavailable:
      if (kit::RefuseEncryption(w, r, err)) return true;
      if (!base::Is(err, callerfs::ErrNotKept)) return false;
      base::DefaultLogger().Warn("upload refused: snapshot", {{"storage", st.Name}, {"path", path}});
      kit::WriteSnapshotFailed(w, r, err);
      return true;
    default: return false;
  }
}

// ---- landing ------------------------------------------------------------------------

std::string LandingTag() { return randHex6() + randHex6(); }

}  // namespace tavmo::handlers::fm
