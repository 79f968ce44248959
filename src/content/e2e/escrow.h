// The installation's escrow key and its pin. An operator may give the
// installation an RSA public key (TAVMO_INSTALLATION_E2E_ESCROW_KEY) whose
// private half only the operator holds; every encrypted folder made while
// it is set also wraps its key to it. Folders are wrapped only when they
// are made, so the key's identity is pinned at the first start and a later
// start that names another key, none, or a key where the first start had
// none (unless adopted, TAVMO_INSTALLATION_E2E_ESCROW_ADOPT) is refused.
//
// The pin lives in the setting "installation.pinned" and, as a mirror that
// a fresh database in the same data folder still finds, in
// "installation.json" (mode 0600) in the data folder. Neither holds a key.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "catalogue/db/areas/settings.h"
#include "kit/e2eformat/escrow.h"

namespace tavmo::e2e {

using EscrowKey = e2eformat::EscrowKey;
using e2eformat::EscrowKeyID;
using e2eformat::ParseEscrowPublicKey;
inline const base::Sentinel& ErrNoEscrowKey = e2eformat::kErrNoEscrowKey;

inline constexpr std::string_view kEscrowKeyEnv = "TAVMO_INSTALLATION_E2E_ESCROW_KEY";
inline constexpr std::string_view kEscrowAdoptEnv = "TAVMO_INSTALLATION_E2E_ESCROW_ADOPT";
inline constexpr std::string_view kPinnedSetting = "installation.pinned";
inline constexpr std::string_view kMirrorFile = "installation.json";
inline constexpr std::string_view kPinnedFirstBoot = "first-boot";
inline constexpr std::string_view kAdoptionNote =
    "escrow was turned on after this installation already existed; folders created BEFORE e2e_escrow_adopted_at "
    "have no escrow-wrapped key, so the escrow key does not open them and no operator action can change that. Each "
    "folder's OWNER can grant it from the browser with the folder password";

// RSA-OAEP-256 of bytes to the key; ErrNoEscrowKey without one.
base::Result<std::string> SealNonce(const EscrowKey& key, std::string_view bytes);

struct EscrowKeyPair {
  std::string PublicSPKI;    // standard Base64 of the DER SubjectPublicKeyInfo
  std::string PrivatePKCS8;  // standard Base64 of the DER PKCS #8 key
};
// A new RSA pair; sizes below 2048 bits become 3072.
base::Result<EscrowKeyPair> GenerateEscrowKeyPair(int bits);

// The key TAVMO_INSTALLATION_E2E_ESCROW_KEY names (value: the variable's
// text, read from the environment when not given): none when unset or
// blank, an error naming the variable when it is no usable key.
base::Result<std::optional<EscrowKey>> ResolveEscrow(std::optional<std::string_view> value = std::nullopt);
// (on, "env:TAVMO_INSTALLATION_E2E_ESCROW_ADOPT") when the switch says "1"
// or "true" in any case, surrounding white space ignored; (false, "")
// otherwise.
std::pair<bool, std::string> ResolveAdoption(std::optional<std::string_view> value = std::nullopt);

// The pinned record.
struct Installation {
  std::string E2EEscrowKID;  // "" when escrow was off
  std::string E2EEscrowSPKI;
  std::string E2EEscrowAlg;
  std::string PinnedAt;  // RFC 3339, UTC
  std::string PinnedBy;
  std::string E2EEscrowAdoptedAt;
  std::string E2EEscrowAdoptedBy;
  std::string E2EEscrowAdoptionNote;
  bool JustAdopted = false;  // only on the start that adopted; never stored

  bool EscrowAdopted() const { return !E2EEscrowAdoptedAt.empty(); }
};

// The record as stored: compact, or indented by two spaces (the mirror).
std::string EncodeInstallation(const Installation& rec, bool indented);
base::Result<Installation> DecodeInstallation(std::string_view text);

// The refusal of a start whose key is not the pinned one; its message is
// written for the operator who reads it at that point.
struct InstallationMismatchError {
  std::string Setting;   // TAVMO_INSTALLATION_E2E_ESCROW_KEY
  std::string Pinned;    // the pinned key id, "" for none
  std::string Supplied;  // the key id now given, "" for none
  std::string DataDir;
  bool Adoptable = false;  // escrow was off and is now on
  std::string Message() const;
};

// Pins the key at the first start, or checks it against the pin; now is
// the start's time as RFC 3339 in UTC. settings may be null (then only the
// mirror holds the pin); data_dir may be empty (then there is no mirror).
// A refusal carries an InstallationMismatchError (base::As).
base::Result<Installation> PinInstallation(const base::Context& ctx, db::SettingsStore* settings,
                                           const std::string& data_dir, const EscrowKey* key, std::string_view now,
                                           bool adopt, std::string_view adopted_by);

}  // namespace tavmo::e2e
