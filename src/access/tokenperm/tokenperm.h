// API-token permission levels: the catalogue of areas a token's scope list
// can name at a level ("comments:rw"), parsing those entries, the level a
// list gives an area, and rewriting a list with new levels.
//
// Pure functions over texts and a fixed table; safe from any thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "catalogue/model/accounts.h"

namespace tavmo::tokenperm {

// "none", "read" or "rw"; any other text ranks 0.
using Level = std::string;
inline constexpr std::string_view LevelNone = "none";
inline constexpr std::string_view LevelRead = "read";
inline constexpr std::string_view LevelRW = "rw";

int Rank(std::string_view level);

struct Def {
  std::string Key;
  std::vector<Level> Levels;
  Level DefaultLevel;
  bool Superadmin = false;
};

// The catalogue, in order.
const std::vector<Def>& Catalogue();
const Def* Lookup(std::string_view key);

// What an operation needs of a token.
struct Need {
  std::string Key;
  std::string Level;
};

// The payload of a permission entry whose level the key does not list.
struct LevelError {
  std::string Key;
  std::string Level;  // as written
  std::string Message() const;
};

// "none", "read", "rw" (also "write"), trimmed and in any case.
std::optional<Level> ParseLevel(std::string_view text);
// Whether have is enough for want.
bool Covers(std::string_view have, std::string_view want);

struct Entry {
  std::string Key;
  std::string Level;  // empty when the entry is invalid
  bool IsEntry = false;
};
// Parses one scope item. An item that names a catalogue key with a level
// that key does not list is an entry and an error carrying LevelError.
base::Result<Entry> ParseEntry(std::string_view entry);

Level LevelIn(std::string_view scopes, std::string_view key);
std::map<std::string, Level> LevelsIn(std::string_view scopes);
// The list with every catalogue key at its new level: other items kept in
// order, level entries written after them for keys off their default.
std::string Replace(std::string_view scopes, const std::map<std::string, Level>& levels);

// The catalogue as the token records read it.
const model::TokenLevels& Levels();

}  // namespace tavmo::tokenperm
