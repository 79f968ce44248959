// What the person's endpoints and the history share: the caller's checks,
// the page query and the page answer.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "catalogue/db/store_types.h"
#include "catalogue/model/accounts.h"
#include "lib/http/handler.h"

namespace tavmo::handlers::notifications {

class Notifications;

// The signed-in caller after the checks of every person's endpoint (a
// service, then a user); nullptr once the refusal is written.
const model::User* personCaller(const Notifications& h, http::ResponseWriter& w, const http::Request& r);

// A decimal number as the whole text, else none.
std::optional<int64_t> decimal(std::string_view text);

// "unread" only as the exact "true"; "limit" and "offset" 0 when absent or
// unreadable, echoed as read.
struct PageQuery {
  bool unread = false;
  int64_t limit = 0;
  int64_t offset = 0;
};
PageQuery readPageQuery(const http::Request& r);

// The page told in the reader's language: "items", "total", "limit",
// "offset".
void writePage(http::ResponseWriter& w, const model::User* reader, db::Page<model::Notification> page,
               const PageQuery& q);

}  // namespace tavmo::handlers::notifications
