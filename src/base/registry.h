// Named entries filled once at start by the code that provides them (the
// drivers of the catalogue, storages, sign-in and the job queue) and read
// by many threads afterwards.
//
// A registry is process-wide by design: each is a function-local static of
// its package, never destroyed. Every operation is thread-safe; Find hands
// out a copy, so a factory runs outside the registry's lock.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavmo::base {

template <class T>
class Registry {
 public:
  // component and kind word the messages: "db" and "driver" give
  // "db: duplicate driver registration: <name>".
  explicit Registry(std::string component, std::string kind = "driver")
      : component_(std::move(component)), kind_(std::move(kind)) {}

  // Enters value under name; a second entry of one name stops the program.
  void Add(std::string name, T value) {
    std::unique_lock lock(mu_);
    if (!entries_.emplace(name, std::move(value)).second) {
      lock.unlock();
      std::fprintf(stderr, "%s: duplicate %s registration: %s\n", component_.c_str(), kind_.c_str(), name.c_str());
      std::fflush(stderr);
      std::abort();
    }
  }
  // Enters value under name unless the name is taken; whether it did.
  bool TryAdd(std::string name, T value) {
    std::unique_lock lock(mu_);
    return entries_.emplace(std::move(name), std::move(value)).second;
  }
  // Enters value under name, replacing what was there.
  void Put(std::string name, T value) {
    std::unique_lock lock(mu_);
    entries_.insert_or_assign(std::move(name), std::move(value));
  }
  void Remove(std::string_view name) {
    std::unique_lock lock(mu_);
    if (auto it = entries_.find(name); it != entries_.end()) entries_.erase(it);
  }
  // A copy of the entry of exactly this name.
  std::optional<T> Find(std::string_view name) const {
    std::shared_lock lock(mu_);
    auto it = entries_.find(name);
    if (it == entries_.end()) return std::nullopt;
    return it->second;
  }
  // Every name, in byte order.
  std::vector<std::string> Names() const {
    std::shared_lock lock(mu_);
    std::vector<std::string> out;
    out.reserve(entries_.size());
    for (const auto& [name, _] : entries_) out.push_back(name);
    return out;
  }
  // Copies of every entry, in name order.
  std::vector<T> Values() const {
    std::shared_lock lock(mu_);
    std::vector<T> out;
    out.reserve(entries_.size());
    for (const auto& [_, v] : entries_) out.push_back(v);
    return out;
  }

 private:
  const std::string component_, kind_;
  mutable std::shared_mutex mu_;
  std::map<std::string, T, std::less<>> entries_;
};

}  // namespace tavmo::base
