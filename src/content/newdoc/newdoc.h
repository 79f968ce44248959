// New-document types: the built-in table of what the file manager's "new
// file" menu can create, and the blank contents of each (empty for text
// types, a small valid office or diagram file for the others, put together
// from templates compiled into the executable).
//
// The table is fixed at start; Bytes caches each built blank under one
// lock, so any thread may call everything here. Returned bytes are shared
// and read-only.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace tavmo::newdoc {

inline const base::Sentinel kErrUnknownType{"newdoc: unknown document type"};

// "document", "text", "diagram" (and "app" for plug-in types).
using Group = std::string;
// The editor a type needs: "onlyoffice", "drawio", "app" or empty.
using Requirement = std::string;

// A document type an app plug-in offers.
struct AppDoc {
  std::string Plugin;
  std::string View;
  std::map<std::string, std::string> Label;  // language -> text
};

struct Type {
  std::string Ext;  // lower case, no dot
  newdoc::Group Group;
  std::string MIME;
  newdoc::Requirement Requires;
  // Only a file made from this type's blank opens under this extension.
  bool ExtRequired = false;
  std::string Key;
  std::optional<AppDoc> App;
};
// The published form ("requires", "key" and "app" left out when empty).
void to_json(nlohmann::ordered_json& j, const Type& t);

// Trimmed, one leading "." dropped, lower case.
std::string normalizeExt(std::string_view ext);
// The built-in types in table order.
const std::vector<Type>& Types();
// The built-in type of an extension (normalised first), or nullptr.
const Type* Lookup(std::string_view ext);
// The blank contents of a built-in type; kErrUnknownType for others.
base::Result<std::shared_ptr<const std::string>> Bytes(std::string_view ext);

}  // namespace tavmo::newdoc
