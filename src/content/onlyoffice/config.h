// The editor configuration of one file: what the browser hands the
// document server's editor, signed with the shared secret so that the
// document server trusts the key, the fetch link and the callback in it.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>

#include "base/error.h"
#include "content/onlyoffice/service.h"

namespace tavmo::onlyoffice {

inline const base::Sentinel kErrNilNode{"onlyoffice: nil node"};
inline const base::Sentinel kErrNoFileType{"onlyoffice: cannot determine file type"};

// The answer of the configuration endpoint.
struct EditorConfig {
  std::string DocumentServerURL;  // "documentServerUrl", no trailing slash
  nlohmann::json Config;          // "config", with its "token"
  std::string Frame;              // "frame", left out when empty
};
void to_json(nlohmann::json& j, const EditorConfig& c);

// What one build may be told beside the node.
struct configExtras {
  std::optional<std::string> head;  // the file's first bytes
  std::string acceptLanguage;
  bool noDownload = false;
};

// The file's first bytes: for a CSV file they tell the editor its
// delimiter (only the first 64 KiB are read).
ConfigOption WithHead(std::string head);
// The browser's Accept-Language header, a candidate of the language.
ConfigOption WithAcceptLanguage(std::string header);
// The editor offers no download.
ConfigOption WithoutDownload();

}  // namespace tavmo::onlyoffice
