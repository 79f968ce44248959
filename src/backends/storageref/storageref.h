// Finding a storage by a reference that is either its unique id or its
// name, as the command line and the API accept both.
//
// Resolve is a template over any store offering GetStorageByName and
// GetStorageByUID (the catalogue store does); it holds no state.
#pragma once

#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "catalogue/model/files.h"

namespace tavmo::storageref {

// 8-4-4-4-12 hexadecimal digits of either case, and nothing else.
bool LooksLikeUID(std::string_view ref);

template <class S>
concept StorageLookup = requires(S& s, const base::Context& ctx, std::string_view v) {
  { s.GetStorageByName(ctx, v) } -> std::same_as<base::Result<model::Storage>>;
  { s.GetStorageByUID(ctx, v) } -> std::same_as<base::Result<model::Storage>>;
};

// By unique id when the reference has that form and a storage has it;
// otherwise whatever the lookup by name answers.
template <StorageLookup S>
base::Result<model::Storage> Resolve(const base::Context& ctx, S& store, std::string_view ref) {
  if (!ref.empty() && LooksLikeUID(ref)) {
    if (auto st = store.GetStorageByUID(ctx, ref)) return st;
  }
  return store.GetStorageByName(ctx, ref);
}

}  // namespace tavmo::storageref
