// The order of folder listings, search-like lists and tag lists: parsing
// the order a client asks for, reducing a row to the fields orders look at,
// and comparing two rows. Names compare naturally (file2 before file10)
// and folded with namefold's rules.
//
// Every function is pure and safe to call from any thread; the sorts
// change only the list they are given.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "catalogue/model/files.h"

namespace tavmo::listorder {

// The order key: one of the constants below.
using Key = std::string;
inline constexpr std::string_view KeyName = "name";
inline constexpr std::string_view KeySize = "size";
inline constexpr std::string_view KeyType = "type";
inline constexpr std::string_view KeyModified = "modified";
inline constexpr std::string_view KeyWhen = "when";

struct Order {
  listorder::Key Key{KeyName};
  bool Desc = false;

  // The key, with "-" in front when descending.
  std::string String() const;
};

// The six values one row is ordered by.
struct Fields {
  std::string Name;
  std::string Path;  // the last tie-break
  bool IsDir = false;
  int64_t Size = 0;
  int64_t Modified = 0;  // Unix milliseconds for nodes
  int64_t When = 0;      // the list's own time, 0 when it has none
};

// Parses a requested order ("-size", "Name", "starred"); empty text gives
// the fallback. Unknown keys give the fallback and false.
std::pair<Order, bool> Parse(std::string_view requested, const Order& fallback);

Fields NodeFields(const model::Node& node);

// The fields of a listing entry (a JSON object with "basename", "path",
// "type", "size", "last_modified" and, when whenKey is not empty, the
// value under whenKey). Missing or mistyped values count as empty or 0.
template <class J>
Fields EntryFields(const J& entry, std::string_view whenKey);

// Whether a comes before b: folders first (except by "when"), then the
// key in the order's direction, then the names, then the paths ascending.
bool Less(const Fields& a, const Fields& b, const Order& order);

// Natural comparison of folded names: -1, 0 or 1.
int CompareNames(std::string_view a, std::string_view b);
// CompareNames of names already folded with namefold::String, for callers
// that fold each name once.
int CompareFoldedNames(std::string_view a, std::string_view b);

// Stable sorts with Less. Null nodes go after every present one.
template <class J>
void SortEntries(std::vector<J>& entries, const Order& order, std::string_view whenKey);
void SortNodes(std::vector<model::Node*>& nodes, const Order& order);
// The positions of rows in the order the sorts above give them.
std::vector<size_t> SortedIndices(const std::vector<Fields>& rows, const Order& order);
void SortNodes(std::vector<model::Node>& nodes, const Order& order);

extern template Fields EntryFields(const nlohmann::json&, std::string_view);
extern template Fields EntryFields(const nlohmann::ordered_json&, std::string_view);
extern template void SortEntries(std::vector<nlohmann::json>&, const Order&, std::string_view);
extern template void SortEntries(std::vector<nlohmann::ordered_json>&, const Order&, std::string_view);

}  // namespace tavmo::listorder
