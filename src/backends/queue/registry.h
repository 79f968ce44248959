// The process-wide registry of queue drivers by name, filled once at start
// by the drivers' Register calls and read afterwards. Thread-safe.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "backends/queue/driver.h"

namespace tavmo::queue {

// An empty name or absent factory is ignored; a second registration of a
// name replaces the first.
void Register(std::string name, Factory factory);
// A new, uninitialised driver of that name.
base::Result<std::unique_ptr<Driver>> Get(std::string_view name);
// The registered names, sorted.
std::vector<std::string> Names();

}  // namespace tavmo::queue
