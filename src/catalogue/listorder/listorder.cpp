#include "catalogue/listorder/listorder.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>

#include <nlohmann/json.hpp>

#include "base/utf8.h"
#include "kit/namefold/namefold.h"

namespace tavmo::listorder {
namespace {

using base::DecodeRune;

bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }

int sign(int v) { return (v > 0) - (v < 0); }

// Unicode lower case of every rune (simple mapping).
std::string lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto d = DecodeRune(s, i);
    base::AppendRune(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(d.rune))));
    i += d.width;
  }
  return out;
}

// The folded extension the "type" order compares.
std::string foldedExt(const Fields& f) {
  if (f.IsDir) return {};
  const size_t dot = f.Name.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == f.Name.size()) return {};
  return namefold::String(std::string_view(f.Name).substr(dot + 1));
}

// A row with its folded name (and, for the "type" order, extension).
struct Prepared {
  const Fields* f;
  std::string name;
  std::string ext;
};

Prepared prepare(const Fields& f, const Order& order) {
  Prepared p{&f, namefold::String(f.Name), {}};
  if (order.Key == KeyType) p.ext = foldedExt(f);
  return p;
}

int compareInts(int64_t a, int64_t b) { return (a > b) - (a < b); }

bool lessPrepared(const Prepared& a, const Prepared& b, const Order& order) {
  const Fields& fa = *a.f;
  const Fields& fb = *b.f;
  if (order.Key != KeyWhen && fa.IsDir != fb.IsDir) return fa.IsDir;
  int c;
  if (order.Key == KeySize) {
    c = compareInts(fa.Size, fb.Size);
  } else if (order.Key == KeyModified) {
    c = compareInts(fa.Modified, fb.Modified);
  } else if (order.Key == KeyWhen) {
    c = compareInts(fa.When, fb.When);
  } else if (order.Key == KeyType) {
    c = sign(a.ext.compare(b.ext));
  } else {
    c = CompareFoldedNames(a.name, b.name);
  }
  if (c != 0) return order.Desc ? c > 0 : c < 0;
  if (int n = CompareFoldedNames(a.name, b.name); n != 0) return n < 0;
  return fa.Path < fb.Path;
}

// The stable order of rows as indices into rows.
std::vector<size_t> sortedIndices(const std::vector<Fields>& rows, const Order& order) {
  std::vector<Prepared> prepared;
  prepared.reserve(rows.size());
  for (const auto& f : rows) prepared.push_back(prepare(f, order));
  std::vector<size_t> idx(rows.size());
  std::iota(idx.begin(), idx.end(), size_t{0});
  std::stable_sort(idx.begin(), idx.end(),
                   [&](size_t x, size_t y) { return lessPrepared(prepared[x], prepared[y], order); });
  return idx;
}

template <class T>
void permute(std::vector<T>& items, const std::vector<size_t>& idx) {
  std::vector<T> out;
  out.reserve(items.size());
  for (size_t i : idx) out.push_back(std::move(items[i]));
  items = std::move(out);
}

template <class J>
int64_t number(const J& entry, std::string_view key) {
  auto it = entry.find(key);
  if (it == entry.end()) return 0;
  if (it->is_number_integer() && !it->is_number_unsigned()) return it->template get<int64_t>();
  if (it->is_number_unsigned()) {
    const auto u = it->template get<uint64_t>();
    return u > uint64_t(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                               : static_cast<int64_t>(u);
  }
  if (it->is_number_float()) {
    const double d = it->template get<double>();
    if (std::isnan(d)) return 0;
    if (d >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
    if (d <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(d);  // truncates toward zero
  }
  return 0;
}

template <class J>
std::string text(const J& entry, std::string_view key) {
  auto it = entry.find(key);
  if (it == entry.end() || !it->is_string()) return {};
  return it->template get<std::string>();
}

}  // namespace

std::string Order::String() const { return Desc ? "-" + Key : Key; }

std::pair<Order, bool> Parse(std::string_view requested, const Order& fallback) {
  std::string s = lower(base::TrimUnicodeSpace(requested));
  if (s.empty()) return {fallback, true};
  Order o;
  std::string_view key = s;
  if (key.starts_with('-')) {
    o.Desc = true;
    key.remove_prefix(1);
  }
  if (key == KeyName || key == KeySize || key == KeyType || key == KeyWhen || key == KeyModified) {
    o.Key = std::string(key);
  } else if (key == "opened" || key == "shared" || key == "tagged" || key == "starred") {
    o.Key = std::string(KeyWhen);
  } else {
    return {fallback, false};
  }
  return {o, true};
}

Fields NodeFields(const model::Node& node) {
  Fields f;
  f.Name = node.Name;
  f.Path = node.Path;
  f.IsDir = node.Type == model::NodeTypeDir;
  f.Size = node.Size;
  if (node.BackendMtime && !base::IsZero(*node.BackendMtime)) {
    f.Modified = base::UnixMillis(*node.BackendMtime);
  } else if (!base::IsZero(node.CreatedAt)) {
    f.Modified = base::UnixMillis(node.CreatedAt);
  }
  return f;
}

template <class J>
Fields EntryFields(const J& entry, std::string_view whenKey) {
  Fields f;
  if (!entry.is_object()) return f;
  f.Name = text(entry, "basename");
  f.Path = text(entry, "path");
  f.IsDir = text(entry, "type") == "dir";
  f.Size = number(entry, "size");
  f.Modified = number(entry, "last_modified");
  if (!whenKey.empty()) f.When = number(entry, whenKey);
  return f;
}

bool Less(const Fields& a, const Fields& b, const Order& order) {
  return lessPrepared(prepare(a, order), prepare(b, order), order);
}

int CompareNames(std::string_view a, std::string_view b) {
  return CompareFoldedNames(namefold::String(a), namefold::String(b));
}

int CompareFoldedNames(std::string_view a, std::string_view b) {
  // Skip the common prefix, then step back to just after an ASCII byte that
  // is not a digit: every byte before it is consumed identically on both
  // sides, and the walk below starts there in step on both.
  const size_t n = std::min(a.size(), b.size());
  size_t k = 0;
  while (k + 8 <= n && std::memcmp(a.data() + k, b.data() + k, 8) == 0) k += 8;
  while (k < n && a[k] == b[k]) ++k;
  if (k == a.size() && k == b.size()) return 0;
  while (k > 0) {
    const auto c = static_cast<unsigned char>(a[k - 1]);
    if (c < 0x80 && !isDigit(c)) break;
    --k;
  }

  size_t i = k, j = k;
  while (i < a.size() && j < b.size()) {
    const auto ca = static_cast<unsigned char>(a[i]);
    const auto cb = static_cast<unsigned char>(b[j]);
    if (isDigit(ca) && isDigit(cb)) {
      size_t ie = i, je = j;
      while (ie < a.size() && isDigit(static_cast<unsigned char>(a[ie]))) ++ie;
      while (je < b.size() && isDigit(static_cast<unsigned char>(b[je]))) ++je;
      size_t za = i, zb = j;  // first digit after the leading zeros
      while (za < ie && a[za] == '0') ++za;
      while (zb < je && b[zb] == '0') ++zb;
      const size_t la = ie - za, lb = je - zb;
      if (la != lb) return la < lb ? -1 : 1;
      if (int c = std::memcmp(a.data() + za, b.data() + zb, la); c != 0) return sign(c);
      const size_t zerosA = za - i, zerosB = zb - j;
      if (zerosA != zerosB) return zerosA < zerosB ? -1 : 1;
      i = ie;
      j = je;
      continue;
    }
    if (ca < 0x80 && cb < 0x80) {
      if (ca != cb) return ca < cb ? -1 : 1;
      ++i;
      ++j;
      continue;
    }
    const auto ra = DecodeRune(a, i);
    const auto rb = DecodeRune(b, j);
    if (ra.rune != rb.rune) return ra.rune < rb.rune ? -1 : 1;
    i += ra.width;
    j += rb.width;
  }
  if (i < a.size()) return 1;
  if (j < b.size()) return -1;
  return 0;
}

std::vector<size_t> SortedIndices(const std::vector<Fields>& rows, const Order& order) {
  return sortedIndices(rows, order);
}

template <class J>
void SortEntries(std::vector<J>& entries, const Order& order, std::string_view whenKey) {
  std::vector<Fields> rows;
  rows.reserve(entries.size());
  for (const auto& e : entries) rows.push_back(EntryFields(e, whenKey));
  permute(entries, sortedIndices(rows, order));
}

void SortNodes(std::vector<model::Node*>& nodes, const Order& order) {
  auto absent = std::stable_partition(nodes.begin(), nodes.end(), [](const model::Node* n) { return n != nullptr; });
  std::vector<model::Node*> present(nodes.begin(), absent);
  std::vector<Fields> rows;
  rows.reserve(present.size());
  for (const model::Node* n : present) rows.push_back(NodeFields(*n));
  permute(present, sortedIndices(rows, order));
  std::copy(present.begin(), present.end(), nodes.begin());
}

void SortNodes(std::vector<model::Node>& nodes, const Order& order) {
  std::vector<Fields> rows;
  rows.reserve(nodes.size());
  for (const auto& n : nodes) rows.push_back(NodeFields(n));
  permute(nodes, sortedIndices(rows, order));
}

template Fields EntryFields(const nlohmann::json&, std::string_view);
template Fields EntryFields(const nlohmann::ordered_json&, std::string_view);
template void SortEntries(std::vector<nlohmann::json>&, const Order&, std::string_view);
template void SortEntries(std::vector<nlohmann::ordered_json>&, const Order&, std::string_view);

}  // namespace tavmo::listorder
