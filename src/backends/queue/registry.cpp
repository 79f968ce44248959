#include "backends/queue/registry.h"

#include "base/registry.h"
#include "base/strings.h"

namespace tavmo::queue {

namespace {

base::Registry<Factory>& drivers() {
  static auto* r = new base::Registry<Factory>("queue");  // filled at start, never destroyed
  return *r;
}

}  // namespace

void Register(std::string name, Factory factory) {
  if (name.empty() || !factory) return;
  drivers().Put(std::move(name), std::move(factory));
}

base::Result<std::unique_ptr<Driver>> Get(std::string_view name) {
  auto f = drivers().Find(name);
  if (!f) {
    return base::Fail(base::Errorf("queue: unknown driver {} (registered: [{}])", base::Quote(name),
                                   base::Join(Names(), " ")));
  }
  return (*f)();
}

std::vector<std::string> Names() { return drivers().Names(); }

}  // namespace tavmo::queue
