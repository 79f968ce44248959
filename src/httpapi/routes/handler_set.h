// The HTTP handlers the route tables reach, by action name
// ("Record.Operation", such as "Users.List").
//
// Handler construction fills the set with the operations of the handler
// records that are built; a route whose action is not in the set answers
// 501 with the coded error "not_implemented" naming the action. The set is
// filled before the router is built and only read afterwards.
//
// The set also keeps the actions the route tables asked it for, so that
// the actions no handler fills can be listed once the router is built.
// Copies share that record. The server's route test holds the list of the
// actions not built yet (kNotBuiltYet in src/server/route_actions_test.cpp):
// a change that fills one removes its line.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "lib/http/handler.h"

namespace tavmo::routes {

class HandlerSet {
 public:
  // Registers (or replaces) the handler of action.
  void Set(std::string action, http::Handler h);
  bool Has(std::string_view action) const;
  // The handler of action, or NotImplemented(action). Notes that action
  // was asked for.
  http::Handler Get(std::string_view action) const;

  // The filled actions, in name order.
  std::vector<std::string> Actions() const;
  // The actions asked for with Get that have no handler, in name order.
  std::vector<std::string> Unfilled() const;

 private:
  struct asked {
    std::mutex mu;
    std::set<std::string, std::less<>> names;
  };
  std::map<std::string, http::Handler, std::less<>> handlers_;
  std::shared_ptr<asked> asked_ = std::make_shared<asked>();
};

// Answers 501 with the error envelope {"error":"not_implemented",
// "message":...,"params":{"action":action}} in the caller's language.
http::Handler NotImplemented(std::string action);

}  // namespace tavmo::routes
