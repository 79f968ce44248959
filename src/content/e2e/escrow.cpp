#include "content/e2e/escrow.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/strings.h"
#include "catalogue/db/not_found.h"
#include "kit/tempfile/tempfile.h"
#include "lib/crypto/rsa.h"

namespace tavmo::e2e {

base::Result<std::string> SealNonce(const EscrowKey& key, std::string_view bytes) {
  if (key.KID.empty() || key.Key == nullptr) return base::Fail(ErrNoEscrowKey);
  return key.Key->OaepSha256Encrypt(bytes);
}

base::Result<EscrowKeyPair> GenerateEscrowKeyPair(int bits) {
  if (bits < e2eformat::kMinEscrowBits) bits = 3072;
  auto pair = crypto::GenerateRsaKeyPair(bits);
  if (!pair) return base::Fail(base::Wrap(pair.error(), "e2e: escrow keygen"));
  if (pair->SPKI.empty()) return base::Fail(base::Error("e2e: escrow keygen (public): no public key"));
  if (pair->PKCS8.size() == 0) return base::Fail(base::Error("e2e: escrow keygen (private): no private key"));
  return EscrowKeyPair{base::Base64Encode(pair->SPKI), base::Base64Encode(pair->PKCS8.view())};
}

namespace {

std::optional<std::string_view> EnvText(std::string_view name, std::optional<std::string_view> given) {
  if (given) return given;
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string_view(v);
}

}  // namespace

base::Result<std::optional<EscrowKey>> ResolveEscrow(std::optional<std::string_view> value) {
  auto text = EnvText(kEscrowKeyEnv, value);
  if (!text) return std::optional<EscrowKey>();
  std::string_view trimmed = base::TrimSpace(*text);
  if (trimmed.empty()) return std::optional<EscrowKey>();
  auto key = ParseEscrowPublicKey(trimmed);
  if (!key) return base::Fail(base::Wrap(key.error(), kEscrowKeyEnv));
  return std::optional<EscrowKey>(std::move(*key));
}

std::pair<bool, std::string> ResolveAdoption(std::optional<std::string_view> value) {
  auto text = EnvText(kEscrowAdoptEnv, value);
  if (!text) return {false, ""};
  std::string v = base::ToLower(base::TrimSpace(*text));
  if (v == "1" || v == "true") return {true, "env:" + std::string(kEscrowAdoptEnv)};
  return {false, ""};
}

// ---- the record ------------------------------------------------------------------------

std::string EncodeInstallation(const Installation& rec, bool indented) {
  nlohmann::ordered_json j;
  j["e2e_escrow_kid"] = rec.E2EEscrowKID;
  auto put = [&j](const char* name, const std::string& v) {
    if (!v.empty()) j[name] = v;
  };
  put("e2e_escrow_spki", rec.E2EEscrowSPKI);
  put("e2e_escrow_alg", rec.E2EEscrowAlg);
  put("pinned_at", rec.PinnedAt);
  put("pinned_by", rec.PinnedBy);
  put("e2e_escrow_adopted_at", rec.E2EEscrowAdoptedAt);
  put("e2e_escrow_adopted_by", rec.E2EEscrowAdoptedBy);
  put("e2e_escrow_adoption_note", rec.E2EEscrowAdoptionNote);
  return indented ? j.dump(2) + "\n" : j.dump();
}

base::Result<Installation> DecodeInstallation(std::string_view text) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return base::Fail(base::Error("not a JSON object"));
  Installation rec;
  auto take = [&j](const char* name, std::string& into) -> base::Status {
    auto it = j.find(name);
    if (it == j.end() || it->is_null()) return base::Ok();
    if (!it->is_string()) return base::Fail(base::Errorf("{} is not a text", name));
    into = it->get<std::string>();
    return base::Ok();
  };
  TRY(take("e2e_escrow_kid", rec.E2EEscrowKID));
  TRY(take("e2e_escrow_spki", rec.E2EEscrowSPKI));
  TRY(take("e2e_escrow_alg", rec.E2EEscrowAlg));
  TRY(take("pinned_at", rec.PinnedAt));
  TRY(take("pinned_by", rec.PinnedBy));
  TRY(take("e2e_escrow_adopted_at", rec.E2EEscrowAdoptedAt));
  TRY(take("e2e_escrow_adopted_by", rec.E2EEscrowAdoptedBy));
  TRY(take("e2e_escrow_adoption_note", rec.E2EEscrowAdoptionNote));
  return rec;
}

// ---- the refusal -----------------------------------------------------------------------

namespace {

std::string KeyDescription(const std::string& kid) {
  return kid.empty() ? std::string("escrow DISABLED (no key)") : "escrow ENABLED, key id " + kid;
}

}  // namespace

std::string InstallationMismatchError::Message() const {
  std::string m;
  auto line = [&m](std::string_view s) {
    m.append(s);
    m.push_back('\n');
  };
  line(fmt::format("{} changed after installation - refusing to start.", Setting));
  line("");
  line("  this installation was initialised with: " + KeyDescription(Pinned));
  line("  the environment now says:               " + KeyDescription(Supplied));
  line("");
  if (Adoptable) {
    line("An installation that already exists CAN adopt escrow. This is not");
    line("refused because it is impossible; it is refused because it has to be");
    line("a deliberate act rather than the side effect of an edited env file.");
    line("");
    line("\u26a0 Adoption is NOT retroactive, and no later version can make it so.");
    line("Turning escrow on now would NOT give you access to any existing");
    line("encrypted folder. A folder wraps its master key to the escrow identity");
    line("WHEN IT IS CREATED. The folders you already have carry no escrow-wrapped");
    line("copy, and adding one needs the folder password, which tavmo has never");
    line("had. From the moment you adopt:");
    line("  - folders created AFTER it open with the escrow private key;");
    line("  - every folder created BEFORE it opens only with its password or its");
    line("    own recovery key, for the rest of its life.");
    line("");
    line("If that is what you want, set this alongside the key and start again:");
    line("");
    line(fmt::format("  {}=1", kEscrowAdoptEnv));
    line("");
    line("tavmo records the adoption - how it was authorised and when, kept");
    line("separate from the first-boot record - and then ignores the flag, so you");
    line("can drop it again on the next deploy. The recorded timestamp is the");
    line("line between the folders the escrow key opens and the ones it does not.");
    line("");
    line("If it is NOT what you want:");
    line(fmt::format("  - restore the original value of {} and start normally;", Setting));
    line("  - or start a NEW installation with a fresh data directory.");
    line("");
  } else {
    line("This change is refused outright. Unlike turning escrow ON, it cannot be");
    line(fmt::format("adopted, and {} does not cover it.", kEscrowAdoptEnv));
    line("");
    line("An encrypted folder stores its master key wrapped once per recovery");
    line("path, and those wrapped copies are written when the folder is created.");
    line("So:");
    line("  - changing the escrow KEY now would leave every existing folder");
    line("    openable only by the OLD private key, while new folders needed");
    line("    the new one - two half-working key sets and no way to tell which");
    line("    is which from the outside.");
    line("  - turning escrow OFF now would not un-escrow anything already");
    line("    created; the old private key would keep opening those folders,");
    line("    and nothing in the UI would offer them a door any more.");
    line("");
    line("What you can do:");
    line(fmt::format("  - restore the original value of {} and start normally;", Setting));
    line("  - or start a NEW installation with a fresh data directory, keeping");
    line("    the old escrow private key for as long as the old folders exist.");
    line("");
  }
  line(fmt::format("The pinned record is in the settings table (key {}) and mirrored at", base::Quote(kPinnedSetting)));
  line((std::filesystem::path(DataDir) / kMirrorFile).string() + ".");
  return m;
}

// ---- the pin ---------------------------------------------------------------------------

namespace {

std::filesystem::path MirrorPath(const std::string& data_dir) {
  return std::filesystem::path(data_dir) / std::string(kMirrorFile);
}

// The whole record or the old one: written beside, synced, renamed over.
base::Status WriteMirrorFile(const std::string& data_dir, const Installation& rec) {
  std::filesystem::path target = MirrorPath(data_dir);
  auto t = TRY(tempfile::Create(target.parent_path(), ".installation-", ".json", 0600));
  tempfile::Remover rm(t.Path);
  TRY(t.File->Write(EncodeInstallation(rec, true)));
  TRY(t.File->Sync());
  TRY(t.File->Close());
  std::error_code ec;
  std::filesystem::rename(t.Path, target, ec);
  if (ec) return base::Fail(base::Errorf("rename {}: {}", target.string(), ec.message()));
  rm.Keep();
  return base::Ok();
}

// A mirror that cannot be written never stops a start: the setting holds
// the pin.
void WriteMirror(const std::string& data_dir, const Installation& rec) {
  if (data_dir.empty()) return;
  if (auto st = WriteMirrorFile(data_dir, rec); !st) {
    base::DefaultLogger().Warn("e2e: the installation record's mirror was not written",
                               {{"path", MirrorPath(data_dir).string()}, {"err", st.error()}});
  }
}

base::Result<std::optional<Installation>> LoadInstallation(const base::Context& ctx, db::SettingsStore* settings,
                                                           const std::string& data_dir) {
  if (settings != nullptr) {
    auto v = settings->GetSetting(ctx, kPinnedSetting);
    if (v && !base::TrimSpace(*v).empty()) {
      auto rec = DecodeInstallation(*v);
      if (!rec) return base::Fail(base::Wrap(rec.error(), "e2e: pinned installation record is corrupt"));
      return std::optional<Installation>(std::move(*rec));
    }
    if (!v && !db::IsNotFound(v.error())) {
      return base::Fail(base::Wrap(v.error(), "e2e: reading pinned installation record"));
    }
  }
  if (data_dir.empty()) return std::optional<Installation>();
  std::ifstream in(MirrorPath(data_dir), std::ios::binary);
  if (!in) return std::optional<Installation>();
  std::stringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return std::optional<Installation>();
  auto rec = DecodeInstallation(buf.str());
  if (!rec) return base::Fail(base::Wrapf(rec.error(), "e2e: {} is corrupt", kMirrorFile));
  return std::optional<Installation>(std::move(*rec));
}

base::Status SaveInstallation(const base::Context& ctx, db::SettingsStore* settings, const std::string& data_dir,
                              const Installation& rec) {
  if (settings != nullptr) {
    if (auto st = settings->UpsertSetting(ctx, kPinnedSetting, EncodeInstallation(rec, false)); !st) {
      return base::Fail(base::Wrap(st.error(), "e2e: pinning installation record"));
    }
  }
  WriteMirror(data_dir, rec);
  return base::Ok();
}

}  // namespace

base::Result<Installation> PinInstallation(const base::Context& ctx, db::SettingsStore* settings,
                                           const std::string& data_dir, const EscrowKey* key, std::string_view now,
                                           bool adopt, std::string_view adopted_by) {
  Installation supplied;
  if (key != nullptr && !key->KID.empty()) {
    supplied.E2EEscrowKID = key->KID;
    supplied.E2EEscrowSPKI = key->SPKI;
    supplied.E2EEscrowAlg = std::string(e2eformat::kEscrowAlg);
  }
  supplied.PinnedAt = std::string(now);
  supplied.PinnedBy = std::string(kPinnedFirstBoot);

  auto loaded = TRY(LoadInstallation(ctx, settings, data_dir));
  if (!loaded) {
    TRY(SaveInstallation(ctx, settings, data_dir, supplied));
    return supplied;
  }
  Installation pinned = std::move(*loaded);
  if (pinned.E2EEscrowKID == supplied.E2EEscrowKID) {
    if (pinned.E2EEscrowSPKI.empty() && !supplied.E2EEscrowSPKI.empty()) {
      pinned.E2EEscrowSPKI = supplied.E2EEscrowSPKI;
      pinned.E2EEscrowAlg = std::string(e2eformat::kEscrowAlg);
      if (auto st = SaveInstallation(ctx, settings, data_dir, pinned); !st) {
        base::DefaultLogger().Warn("e2e: the pinned record's public key was not completed", {{"err", st.error()}});
      }
    } else {
      WriteMirror(data_dir, pinned);
    }
    return pinned;
  }
  InstallationMismatchError mismatch{std::string(kEscrowKeyEnv), pinned.E2EEscrowKID, supplied.E2EEscrowKID, data_dir,
                                     pinned.E2EEscrowKID.empty() && !supplied.E2EEscrowKID.empty()};
  if (!mismatch.Adoptable || !adopt) {
    std::string text = mismatch.Message();
    return base::Fail(base::Error(std::move(text)).WithPayload(std::move(mismatch)));
  }
  pinned.E2EEscrowKID = supplied.E2EEscrowKID;
  pinned.E2EEscrowSPKI = supplied.E2EEscrowSPKI;
  pinned.E2EEscrowAlg = supplied.E2EEscrowAlg;
  pinned.E2EEscrowAdoptedAt = std::string(now);
  pinned.E2EEscrowAdoptedBy = std::string(adopted_by);
  pinned.E2EEscrowAdoptionNote = std::string(kAdoptionNote);
  if (pinned.PinnedAt.empty()) pinned.PinnedBy = "unknown (record predates pinned_at)";
  TRY(SaveInstallation(ctx, settings, data_dir, pinned));
  pinned.JustAdopted = true;
  return pinned;
}

}  // namespace tavmo::e2e
