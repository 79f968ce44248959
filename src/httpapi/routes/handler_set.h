// The HTTP handlers the route tables reach, by action name
// ("Record.Operation", such as "Users.List").
//
// Handler construction fills the set with the operations of the handler
// records that are built; a route whose action is not in the set answers
// 501 with the coded error "not_implemented" naming the action. The set is
// filled before the router is built and only read afterwards.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "lib/http/handler.h"

namespace tavmo::routes {

class HandlerSet {
 public:
  // Registers (or replaces) the handler of action.
  void Set(std::string action, http::Handler h);
  bool Has(std::string_view action) const;
  // The handler of action, or NotImplemented(action).
  http::Handler Get(std::string_view action) const;

 private:
  std::map<std::string, http::Handler, std::less<>> handlers_;
};

// Answers 501 with the error envelope {"error":"not_implemented",
// "message":...,"params":{"action":action}} in the caller's language.
http::Handler NotImplemented(std::string action);

}  // namespace tavmo::routes
