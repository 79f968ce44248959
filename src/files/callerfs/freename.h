// Free destination names: the one routine every caller uses to pick a name
// beside a taken one (a-copy.txt, a-copy-2.txt for copies; a (2).txt for
// created documents), with the case-only rename and encrypted-name rules.
//
// Stateless apart from the driver calls; safe from any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "backends/storage/storage.h"

namespace tavmo::callerfs {

inline const base::Sentinel ErrNoFreeName{"no free name left beside the destination"};
// "no free name left beside the destination: an item with this name already
// exists in this encrypted folder, ..."; also matches ErrNoFreeName.
// Carries the payload EncryptedNameTaken, so base::As tells it apart.
struct EncryptedNameTaken {};
const base::Error& ErrEncryptedNameTaken();

// The folder key file that marks a folder and its subtree as end-to-end
// encrypted.
inline constexpr std::string_view E2EKeyFile = ".tavmo-e2e.json";

// (stem, extension with its dot, attempt from 1) -> base name.
using NameFunc = std::function<std::string(std::string_view, std::string_view, int)>;
// A path the caller already reserved for something else.
using TakenFunc = std::function<bool(std::string_view)>;
// Whether a stored name has the shape of an end-to-end encrypted name.
using EncryptedNameTest = std::function<bool(std::string_view)>;

// a-copy.txt, a-copy-2.txt, ...
std::string copyName(std::string_view stem, std::string_view ext, int n);
// a (2).txt, a (3).txt, ...
std::string numberedName(std::string_view stem, std::string_view ext, int n);

// A free path at or beside wanted. source is empty for a new item; a
// source equal to wanted always gets another name. looksEncrypted may be
// null (no name is taken for an encrypted one).
base::Result<std::string> uniqueDest(const base::Context& ctx, storage::Driver& d, std::string_view source,
                                     std::string_view wanted, const NameFunc& name,
                                     const std::vector<TakenFunc>& taken = {},
                                     const EncryptedNameTest& looksEncrypted = nullptr);

// uniqueDest for a new item with numberedName: a (2).txt, a (3).txt, ...
// The office saves' free-name search.
base::Result<std::string> createdDest(const base::Context& ctx, storage::Driver& d, std::string_view wanted,
                                      const std::vector<TakenFunc>& taken, const EncryptedNameTest& looksEncrypted);

// Picks a path with choose and puts the item there with place as one step:
// place refuses a path taken meanwhile with an error matching ErrExist (an
// exclusive create or a no-replace move), and choose then runs again, so
// two callers racing for one free name never overwrite each other. The path
// placed; choose's errors and place's other errors as they are; after
// kPlaceAttempts refusals ErrNoFreeName. taken, when set, tells the
// refusals apart instead of ErrExist.
inline constexpr int kPlaceAttempts = 16;
base::Result<std::string> placeFree(const std::function<base::Result<std::string>()>& choose,
                                    const std::function<base::Status(const std::string&)>& place,
                                    const std::function<bool(const base::Error&)>& taken = nullptr);

// Whether wanted differs from source only in letter case (neither the root).
bool caseOnlyRename(std::string_view source, std::string_view wanted);
struct CaseOnlyAnswer {
  bool free = false;
  bool decided = false;
};
CaseOnlyAnswer caseOnlyFree(const base::Context& ctx, storage::Driver& d, std::string_view source,
                            std::string_view wanted, const std::vector<TakenFunc>& taken);
// Whether the folder or one of its ancestors holds the encrypted-folder key
// file.
bool encryptedDirOnDriver(const base::Context& ctx, storage::Driver& d, std::string_view prefix);

// A free path near wanted on the destination, with copy names.
base::Result<std::string> UniqueDest(const base::Context& ctx, storage::Driver& dd, std::string_view wanted,
                                     const std::vector<TakenFunc>& taken = {},
                                     const EncryptedNameTest& looksEncrypted = nullptr);
// src itself when wanted normalises to it (a move onto itself); otherwise a
// free path with copy names.
base::Result<std::string> MoveDest(const base::Context& ctx, storage::Driver& d, std::string_view src,
                                   std::string_view wanted, const std::vector<TakenFunc>& taken = {},
                                   const EncryptedNameTest& looksEncrypted = nullptr);

}  // namespace tavmo::callerfs
