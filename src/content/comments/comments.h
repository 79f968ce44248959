// Comments on files and folders: listing a node's live comments, adding
// one and (softly) deleting one by its author or an administrator.
//
// Service holds no state besides its store and is safe for concurrent use.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "catalogue/db/areas/node_meta.h"
#include "catalogue/model/accounts.h"
#include "catalogue/model/sharing.h"

namespace tavmo::comments {

inline const base::Sentinel kErrBody{"comments: body must be 1..5000 characters"};
inline const base::Sentinel kErrNotFound{"comments: not found"};
inline const base::Sentinel kErrForbidden{"comments: forbidden"};
inline const base::Sentinel kErrNoStore{"comments: service not initialised"};

inline constexpr size_t kMaxBody = 5000;  // code points

class Service {
 public:
  std::shared_ptr<db::NodeMetaStore> Store;

  // The node's live comments, oldest first.
  base::Result<std::vector<model::NodeComment>> List(const base::Context& ctx, int64_t node_id) const;
  // Stores the trimmed body (1 to 5000 code points) and returns the
  // comment as read back.
  base::Result<model::NodeComment> Add(const base::Context& ctx, int64_t node_id, int64_t user_id,
                                       std::string_view body) const;
  // Soft-deletes a live comment of user (any, for an administrator);
  // returns it as it was loaded.
  base::Result<model::NodeComment> Delete(const base::Context& ctx, int64_t comment_id, const model::User* user) const;
};

// The number of code points of UTF-8 text (invalid bytes count one each).
size_t CodePoints(std::string_view s);
// The first n code points of s.
std::string FirstCodePoints(std::string_view s, size_t n);

}  // namespace tavmo::comments
