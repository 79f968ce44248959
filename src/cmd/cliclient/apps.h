// What the client reads and sends about work that apps or an administrator
// take part in: the file actions app plug-ins offer, the options of a new
// archive, and plug-in requests. Plain values.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace tavmo::cliclient {

// The files an action applies to; every part may be absent.
struct ActionApplies {
  std::string Kind;
  std::vector<std::string> Ext;
  std::vector<std::string> Mime;
  bool Multi = false;  // accepts several files
};

// One file action offered by an app plug-in.
struct AppAction {
  std::string Plugin;  // the app's name
  std::string ID;      // the action's id within the app
  std::map<std::string, std::string> Label;  // language tag -> text
  ActionApplies Applies;
  std::string View;  // the form it asks its input in, when it names one

  // The label in lang: the tag itself, its language alone (pt-BR: pt),
  // English, the others in the order of their tags, else the id.
  std::string LabelIn(std::string_view lang) const;
};

// Parameters of an action: name -> one JSON value, as JSON text.
using ActionParams = std::map<std::string, std::string>;

struct ArchiveCreateOptions {
  std::string Format;    // "" lets the server choose (from the name)
  std::string Password;  // "" for none
  bool EncryptNames = false;
  int Compression = 0;  // 0 or less: the server's level
};

// A new plug-in request; the empty or 0 members are not sent.
struct PluginRequestInput {
  std::string Kind;  // "app" or "storage"
  std::string Op;    // "" (install) or "upgrade"
  std::string Name;
  int64_t PluginID = 0;
  std::string GitHubRepo;
  std::string Ref;
  std::string ManifestURL;
  std::string URL;
  std::string SHA256;
  std::string Source;
  std::string Reason;  // always sent
};

struct PluginRequest {
  int64_t ID = 0;
  std::string Kind;
  std::string Op;
  std::string Name;
  std::string Version;
  std::string FromVersion;
  std::string SHA256;
  std::vector<std::string> Permissions;
  std::string Requester;
  std::string TokenLabel;
  std::string Reason;
  std::string Status;
  std::string DecisionNote;
  std::optional<base::Time> ExpiresAt;
  std::optional<base::Time> CreatedAt;
};

struct PluginRequestAnswer {
  PluginRequest Request;
  bool Created = false;  // a new request, not an open one found again
  std::string Message;
  std::string Raw;
};

inline const base::Sentinel ErrActionNeedsForm{"this action asks for its input in a form"};
inline const base::Sentinel ErrArchiveEncrypted{"the archive is encrypted"};

// A refusal whose JSON answer carries a message the error's text does not
// hold yet gets " - " and that message; anything else is returned as it is.
base::Error withServerMessage(const base::Error& err);

}  // namespace tavmo::cliclient
