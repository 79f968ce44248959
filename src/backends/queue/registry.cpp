#include "backends/queue/registry.h"

#include <map>
#include <mutex>
#include <shared_mutex>

#include "base/strings.h"

namespace tavmo::queue {

namespace {

struct Registry {
  std::shared_mutex mu;
  std::map<std::string, Factory, std::less<>> factories;
};

Registry& registry() {
  static Registry* r = new Registry();  // filled at start, never destroyed
  return *r;
}

}  // namespace

void Register(std::string name, Factory factory) {
  if (name.empty() || !factory) return;
  std::unique_lock lock(registry().mu);
  registry().factories[std::move(name)] = std::move(factory);
}

base::Result<std::unique_ptr<Driver>> Get(std::string_view name) {
  Factory f;
  {
    std::shared_lock lock(registry().mu);
    auto it = registry().factories.find(name);
    if (it != registry().factories.end()) f = it->second;
  }
  if (!f) {
    return base::Fail(base::Errorf("queue: unknown driver {} (registered: [{}])", base::Quote(name),
                                   base::Join(Names(), " ")));
  }
  return f();
}

std::vector<std::string> Names() {
  std::shared_lock lock(registry().mu);
  std::vector<std::string> out;
  for (const auto& [name, f] : registry().factories) out.push_back(name);
  return out;
}

}  // namespace tavmo::queue
