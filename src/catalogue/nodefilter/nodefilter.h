// Node filters: the kind of a file, and a filter over catalogue nodes by
// kind, MIME prefix, modification dates, sizes, folders to stay in or
// leave out, owner and dot-files, parsed from request values.
//
// Criteria is a plain value; the kind tables are built once and only read,
// so everything here is safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "base/time.h"
#include "catalogue/model/files.h"

namespace tavmo::nodefilter {

inline const base::Sentinel kErrBadFilter{"bad filter"};

// The request value that failed to parse.
struct badField {
  std::string Field;
  std::string Error() const { return "bad filter: " + Field; }
};
base::Error BadField(std::string field);

// "folder", "image", "video", "audio", "pdf", "document", "spreadsheet",
// "presentation", "archive", "code", "text" or "other".
std::string KindOf(std::string_view name, std::string_view mime, bool is_dir);

struct Criteria {
  std::string Type;
  std::string Mime;
  std::optional<base::Time> ModifiedAfter;
  std::optional<base::Time> ModifiedBefore;
  std::optional<int64_t> MinSize;
  std::optional<int64_t> MaxSize;
  std::string Under;
  std::string NotUnder;
  std::string UnderStorage;
  std::string NotUnderStorage;
  std::string Owner;
  std::optional<bool> Hidden;

  // Whether the filter tests anything.
  bool Active() const;
  bool AcceptIn(const model::Node* node, int64_t viewer, std::string_view storage_name) const;
};

// Request values: the first value of a key, or "".
using Values = std::function<std::string(std::string_view key)>;
// Values of a JSON object: texts as they are, numbers in shortest decimal
// form, booleans as "true"/"false"; other members are left out.
Values FromMap(const nlohmann::json& obj);

base::Result<Criteria> Parse(const Values& get);

}  // namespace tavmo::nodefilter
