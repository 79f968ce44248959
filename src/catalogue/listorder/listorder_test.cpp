#include "catalogue/listorder/listorder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tavmo::listorder {
namespace {

using nlohmann::json;

Order order(std::string_view key, bool desc = false) { return Order{std::string(key), desc}; }

Fields file(std::string name, std::string path = "") {
  Fields f;
  f.Name = name;
  f.Path = path.empty() ? "/" + name : path;
  return f;
}

Fields dir(std::string name) {
  Fields f = file(std::move(name));
  f.IsDir = true;
  return f;
}

std::vector<std::string> names(std::vector<Fields> rows, const Order& o) {
  std::stable_sort(rows.begin(), rows.end(), [&](const Fields& a, const Fields& b) { return Less(a, b, o); });
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.Name);
  return out;
}

TEST(Parse, RequestedOrders) {
  const Order fallback = order(KeyModified, true);
  struct Case {
    std::string in;
    Order want;
    bool ok;
  };
  const Case cases[] = {
      {"", fallback, true},
      {"  ", fallback, true},
      {"name", order(KeyName), true},
      {"-Size", order(KeySize, true), true},
      {" TYPE\t", order(KeyType), true},
      {"modified", order(KeyModified), true},
      {"-when", order(KeyWhen, true), true},
      {"starred", order(KeyWhen), true},
      {"-opened", order(KeyWhen, true), true},
      {"shared", order(KeyWhen), true},
      {"tagged", order(KeyWhen), true},
      {"S\u0130ZE", order(KeySize), true},  // dotted capital I lower-cases to i
      {"-", fallback, false},
      {"+name", fallback, false},
      {"--name", fallback, false},
      {"name-", fallback, false},
      {"bogus", fallback, false},
  };
  for (const auto& c : cases) {
    auto [got, ok] = Parse(c.in, fallback);
    EXPECT_EQ(ok, c.ok) << c.in;
    EXPECT_EQ(got.Key, c.want.Key) << c.in;
    EXPECT_EQ(got.Desc, c.want.Desc) << c.in;
  }
  EXPECT_EQ(order(KeySize, true).String(), "-size");
  EXPECT_EQ(order(KeyName).String(), "name");
  EXPECT_EQ(Order{}.String(), "name");
}

TEST(CompareNames, Natural) {
  struct Case {
    std::string a, b;
    int want;
  };
  const Case cases[] = {
      {"file2", "file10", -1},
      {"File1", "file2", -1},
      {"a1", "a01", -1},
      {"a01", "a001", -1},
      {"0", "00", -1},
      {"a2b", "a2c", -1},
      {"a10b", "a9c", 1},
      {"x", "x1", -1},
      {"1", "a", -1},         // digit against letter: by code point
      {"a", "_", 1},
      {"Readme", "README", 0},
      {"\u0130stanbul", "istanbul", 0},
      {"caf\u00e9", "cafe", 1},
      {"\u00e9", "f", 1},     // code points, not accents
      {"", "", 0},
      {"", "a", -1},
      {"v1.10.2", "v1.9.20", 1},
      {"99999999999999999999999999999999", "100000000000000000000000000000000", -1},
      {"007", "7", 1},
      {"a\xff", "a\uFFFD", 0},  // an invalid byte reads as U+FFFD
      {"a\xff" "b", "a\uFFFD" "c", -1},
      // Long shared prefixes ending inside a number or a rune.
      {"photo_2024_12", "photo_2024_9", 1},
      {"aaaaaaaa10", "aaaaaaaa9", 1},
      {"report-2024-000123x", "report-2024-00123y", 1},
      {"report-2024-00123x", "report-2024-00123y", -1},
      {"abcdefghij\xc3", "abcdefghij\xc3\xa9", 1},  // U+FFFD against U+00E9
      {"abcdefghij\u00e9", "abcdefghij\u00e8", 1},
      {"same name 12.txt", "same name 12.txt", 0},
      {"same name 12.txt", "same name 12.txt2", -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CompareNames(c.a, c.b), c.want) << c.a << " vs " << c.b;
    EXPECT_EQ(CompareNames(c.b, c.a), -c.want) << c.b << " vs " << c.a;
  }
}

TEST(Less, KeysDirectionsAndTieBreaks) {
  EXPECT_EQ(names({file("file10"), file("file2"), file("File1")}, order(KeyName)),
            (std::vector<std::string>{"File1", "file2", "file10"}));

  // Folders first in either direction; equal folded names by path ascending.
  std::vector<Fields> rows = {file("b"), dir("A"), file("Readme", "/2"), file("README", "/1"), dir("c")};
  EXPECT_EQ(names(rows, order(KeyName, true)),
            (std::vector<std::string>{"c", "A", "README", "Readme", "b"}));
  EXPECT_EQ(names(rows, order(KeyName)), (std::vector<std::string>{"A", "c", "b", "README", "Readme"}));

  // By size, then by name ascending even when descending.
  Fields big = file("big"), small = file("small"), same = file("same");
  big.Size = 10;
  small.Size = 1;
  same.Size = 10;
  Fields folder = dir("zz");
  EXPECT_EQ(names({small, big, folder, same}, order(KeySize, true)),
            (std::vector<std::string>{"zz", "big", "same", "small"}));

  // By "when", folders and files mix.
  Fields d = dir("d"), f = file("f");
  d.When = 5;
  f.When = 3;
  EXPECT_EQ(names({d, f}, order(KeyWhen)), (std::vector<std::string>{"f", "d"}));
  EXPECT_EQ(names({d, f}, order(KeyName)), (std::vector<std::string>{"d", "f"}));

  // By type: folded extension; dot files and trailing dots have none.
  EXPECT_EQ(names({file("a.txt"), file(".bashrc"), file("x.gz"), file("archive.TAR.gz"), file("end."),
                   file("b.PDF"), file("noext")},
                  order(KeyType)),
            (std::vector<std::string>{".bashrc", "end.", "noext", "archive.TAR.gz", "x.gz", "b.PDF", "a.txt"}));

  // By modified.
  Fields old = file("old"), fresh = file("fresh");
  old.Modified = 1;
  fresh.Modified = 2;
  EXPECT_EQ(names({fresh, old}, order(KeyModified)), (std::vector<std::string>{"old", "fresh"}));
  EXPECT_FALSE(Less(old, old, order(KeyModified)));
}

TEST(Fields, FromNodesAndEntries) {
  model::Node n;
  n.Name = "a.txt";
  n.Path = "/x/a.txt";
  n.Type = std::string(model::NodeTypeFile);
  n.Size = 42;
  n.CreatedAt = base::FromUnixMillis(1000);
  EXPECT_EQ(NodeFields(n).Modified, 1000);  // no backend time: creation time
  n.BackendMtime = base::kZeroTime;
  EXPECT_EQ(NodeFields(n).Modified, 1000);
  n.BackendMtime = base::FromUnixMillis(2500);
  Fields f = NodeFields(n);
  EXPECT_EQ(f.Modified, 2500);
  EXPECT_EQ(f.Name, "a.txt");
  EXPECT_EQ(f.Path, "/x/a.txt");
  EXPECT_EQ(f.Size, 42);
  EXPECT_FALSE(f.IsDir);
  EXPECT_EQ(f.When, 0);
  n.Type = std::string(model::NodeTypeDir);
  EXPECT_TRUE(NodeFields(n).IsDir);
  EXPECT_EQ(NodeFields(model::Node{}).Modified, 0);

  struct Case {
    json entry;
    int64_t size, when;
  };
  const Case cases[] = {
      {{{"size", 12}, {"shared_at", 7}}, 12, 7},
      {{{"size", "12"}}, 0, 0},
      {{{"size", 12.9}, {"shared_at", -3.7}}, 12, -3},
      {json::parse(R"({"size": 18446744073709551615, "shared_at": 5})"), INT64_MAX, 5},
      {{{"size", true}, {"shared_at", nullptr}}, 0, 0},
      {{{"size", 1e300}}, INT64_MAX, 0},
      {json::object(), 0, 0},
  };
  for (const auto& c : cases) {
    Fields e = EntryFields(c.entry, "shared_at");
    EXPECT_EQ(e.Size, c.size) << c.entry.dump();
    EXPECT_EQ(e.When, c.when) << c.entry.dump();
  }
  json entry = {{"basename", "a"}, {"path", "/a"}, {"type", "dir"}, {"last_modified", 9}, {"when", 4}};
  Fields e = EntryFields(entry, "");
  EXPECT_EQ(e.Name, "a");
  EXPECT_EQ(e.Path, "/a");
  EXPECT_TRUE(e.IsDir);
  EXPECT_EQ(e.Modified, 9);
  EXPECT_EQ(e.When, 0);  // no when key: none read
  EXPECT_FALSE(EntryFields(json{{"basename", 5}, {"type", "DIR"}}, "").IsDir);
  EXPECT_EQ(EntryFields(json::array(), "x").Name, "");
}

TEST(Sort, EntriesAndNodesStableWithAbsentLast) {
  std::vector<nlohmann::ordered_json> entries = {
      {{"basename", "b"}, {"path", "/p"}, {"type", "file"}, {"size", 1}, {"shared_at", 2}},
      {{"basename", "a"}, {"path", "/p"}, {"type", "file"}, {"size", 1}, {"shared_at", 2}},
      {{"basename", "B"}, {"path", "/p"}, {"type", "file"}, {"size", 1}, {"shared_at", 1}},
      {{"basename", "z"}, {"path", "/z"}, {"type", "dir"}, {"size", 0}, {"shared_at", 3}},
  };
  SortEntries(entries, order(KeyWhen), "shared_at");
  std::vector<std::string> got;
  for (const auto& e : entries) got.push_back(e["basename"]);
  EXPECT_EQ(got, (std::vector<std::string>{"B", "a", "b", "z"}));
  // Equal rows keep their order.
  SortEntries(entries, order(KeySize), "");
  got.clear();
  for (const auto& e : entries) got.push_back(e["basename"]);
  EXPECT_EQ(got, (std::vector<std::string>{"z", "a", "B", "b"}));

  model::Node a, b, c;
  a.Name = "file10";
  b.Name = "file2";
  c.Name = "folder";
  c.Type = std::string(model::NodeTypeDir);
  std::vector<model::Node*> ptrs = {nullptr, &a, nullptr, &b, &c};
  SortNodes(ptrs, order(KeyName));
  ASSERT_EQ(ptrs.size(), 5u);
  EXPECT_EQ(ptrs[0], &c);
  EXPECT_EQ(ptrs[1], &b);
  EXPECT_EQ(ptrs[2], &a);
  EXPECT_EQ(ptrs[3], nullptr);
  EXPECT_EQ(ptrs[4], nullptr);

  std::vector<model::Node> values = {a, b, c};
  SortNodes(values, order(KeyName, true));
  EXPECT_EQ(values[0].Name, "folder");
  EXPECT_EQ(values[1].Name, "file10");
  EXPECT_EQ(values[2].Name, "file2");
}

}  // namespace
}  // namespace tavmo::listorder
