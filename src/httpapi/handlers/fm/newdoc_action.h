// The pieces of the file manager's "newfile" action that stand alone: the
// final name of a new document, the free name to suggest, and the plan a
// request resolves to. Stateless; safe from any thread.
#pragma once

#include <memory>
#include <optional>

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "catalogue/model/files.h"
#include "content/newdoc/newdoc.h"
#include "backends/storage/storage.h"

namespace tavmo::handlers::fm {

// Everything a new document needs that does not depend on whether its
// name is free.
struct newDocPlan {
  newdoc::Type ty;
  std::string name;     // the final name
  model::Storage storage;
  std::string destRel;  // the target folder, storage-relative
  std::vector<std::string> names;
  std::shared_ptr<const std::string> blob;
  storage::DriverPtr drv;
  storage::Writer* wr = nullptr;
};

// The members of a new document's request body.
struct newDocRequest {
  std::string path, name, type;
  bool exact_name = false, dry_run = false;
};
// nullopt when a member has the wrong type.
std::optional<newDocRequest> readNewDocRequest(const nlohmann::json& body);

// (final name, "") or ("", refusal code: "BAD_NAME", "EXT_NEEDS_TYPE").
std::pair<std::string, std::string> resolveNewDocName(std::string_view typed, const newdoc::Type& ty,
                                                      bool exact_name);
// A free name beside path ("Report (2).docx"); "" when none is found.
std::string freeNewDocName(const base::Context& ctx, storage::Driver& d, std::string_view path);

}  // namespace tavmo::handlers::fm
