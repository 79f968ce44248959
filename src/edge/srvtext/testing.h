// Test support: replaces the built-in language packs while alive, so
// catalogue rules can be checked against small packs of a test's own.
// Not for production code; not safe while other threads use the catalogue.
#pragma once

#include <map>
#include <memory>
#include <string>

namespace tavmo::srvtext::testing {

class ScopedBuiltinPacks {
 public:
  // code -> key -> text; must contain "en".
  explicit ScopedBuiltinPacks(const std::map<std::string, std::map<std::string, std::string>>& packs);
  ~ScopedBuiltinPacks();
  ScopedBuiltinPacks(const ScopedBuiltinPacks&) = delete;
  ScopedBuiltinPacks& operator=(const ScopedBuiltinPacks&) = delete;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tavmo::srvtext::testing
