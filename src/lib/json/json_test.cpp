#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "lib/json/fields.h"
#include "lib/json/json.h"
#include "lib/json/plain_tree.h"
#include "lib/json/text.h"

namespace tavmo::json {
namespace {

TEST(Parse, AcceptsDocumentsAndReportsOffsets) {
  auto ok = Parse(R"({"a":[1,2,{"b":null}],"c":"\u00e9"})");
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)["c"], "\xc3\xa9");

  struct Case {
    std::string text;
    size_t offset;
  } cases[] = {
      {"", 0},
      {"{\"a\":tru}", 8},  // where the lexer stopped
      {"{\"a\":1} x", 8},            // trailing content
      {"{\"a\":1,}", 7},             // trailing comma
      {"// c\n{}", 0},               // comments are not JSON
      {"\"\xff\"", 1},               // invalid UTF-8
      {std::string(600, '['), 512},  // nesting limit
  };
  for (const auto& c : cases) {
    auto r = Parse(c.text);
    ASSERT_FALSE(r) << c.text;
    const SyntaxError* se = base::As<SyntaxError>(r.error());
    ASSERT_NE(se, nullptr) << r.error().message();
    EXPECT_EQ(se->offset, c.offset) << c.text << ": " << r.error().message();
    EXPECT_TRUE(r.error().message().starts_with("json: syntax error at byte ")) << r.error().message();
  }
  // Brackets inside strings do not count towards the nesting limit.
  EXPECT_TRUE(Parse("[\"" + std::string(600, '[') + "\"]"));
  EXPECT_TRUE(Parse(std::string(512, '[') + std::string(512, ']')));
}

TEST(Parse, OrderedKeepsKeyOrder) {
  auto j = ParseOrdered(R"({"z":1,"a":2,"m":3})");
  ASSERT_TRUE(j);
  EXPECT_EQ(Dump(*j), R"({"z":1,"a":2,"m":3})");
  EXPECT_EQ(Dump(Json(std::string("a\xff"))), "\"a\xef\xbf\xbd\"");  // no throw on bad UTF-8
}

TEST(Members, GetOptionalAndSetOptional) {
  Json j = Parse(R"({"n":5,"s":"x","z":null,"bad":"5"})").value();
  EXPECT_EQ(Get<int>(j, "n").value(), 5);
  EXPECT_EQ(GetOptional<std::string>(j, "s").value(), "x");
  EXPECT_EQ(GetOptional<int>(j, "z").value(), std::nullopt);
  EXPECT_EQ(GetOptional<int>(j, "absent").value(), std::nullopt);
  auto bad = GetOptional<int>(j, "bad");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "json: field \"bad\": type must be number, but is string");
  auto missing = Get<int>(j, "absent");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "json: field \"absent\" is required");
  EXPECT_FALSE(Get<int>(Json::array(), "n"));

  OrderedJson o = OrderedJson::object();
  SetOptional(o, "a", std::optional<int>(1));
  SetOptional(o, "b", std::optional<int>());
  EXPECT_EQ(Dump(o), R"({"a":1})");
  SetOptional(o, "a", std::optional<int>());
  EXPECT_EQ(Dump(o), "{}");
}

TEST(Time, Rfc3339RoundTrip) {
  base::Time t = base::FromUnixNanos(1700000000123456000);
  Json j = TimeToJSON(t);
  EXPECT_EQ(j, "2023-11-14T22:13:20.123456Z");
  EXPECT_EQ(TimeFromJSON(j).value(), t);
  EXPECT_EQ(TimeFromJSON(Json("2023-11-15T00:13:20.123456+02:00")).value(), t);
  EXPECT_FALSE(TimeFromJSON(Json("yesterday")));
  EXPECT_FALSE(TimeFromJSON(Json(5)));
}

struct Owner {
  int64_t id = 0;
  std::string name;
};
inline constexpr auto kOwnerFields = Fields(F("id", &Owner::id), F("name", &Owner::name, kOmitEmpty));
TAVMO_JSON_FIELDS(Owner, kOwnerFields)

enum class Kind { kFile, kFolder };

struct Record {
  int64_t id = 0;
  std::string name;
  bool hidden = false;
  std::optional<int64_t> size;
  std::optional<std::string> note;
  base::Time created{};
  std::vector<std::string> tags;
  Owner owner;
  std::string pin_hash;
  std::map<std::string, std::string> extra;
  uint32_t count = 0;
  std::vector<Owner> items;
};
inline constexpr auto kRecordFields = Fields(
    F("id", &Record::id), F("name", &Record::name), F("hidden", &Record::hidden, kOmitEmpty),
    F("size", &Record::size, kOmitEmpty), F("note", &Record::note), F("created", &Record::created, kOmitEmpty),
    F("tags", &Record::tags, kOmitEmpty), F("owner", &Record::owner), F("pin_hash", &Record::pin_hash, kNever),
    F("extra", &Record::extra, kOmitEmpty), F("count", &Record::count, kOmitEmpty),
    F("items", &Record::items, kOmitEmpty));
TAVMO_JSON_FIELDS(Record, kRecordFields)

TEST(Fields, EncodeInDeclarationOrderWithOmitAndNever) {
  Record r;
  r.id = 7;
  r.name = "a.txt";
  r.pin_hash = "secret-hash";
  // Empty members with kOmitEmpty are left out; an absent optional without
  // it is written as null; never-members never appear.
  EXPECT_EQ(Encode(r), R"({"id":7,"name":"a.txt","note":null,"owner":{"id":0}})");

  r.hidden = true;
  r.size = 0;  // a present optional is not empty even when it holds 0
  r.note = "n";
  r.created = base::FromUnixSeconds(1700000000);
  r.tags = {"x", "y"};
  r.owner = {3, "ann"};
  r.extra = {{"k", "v"}};
  EXPECT_EQ(Encode(r),
            R"({"id":7,"name":"a.txt","hidden":true,"size":0,"note":"n","created":"2023-11-14T22:13:20Z",)"
            R"("tags":["x","y"],"owner":{"id":3,"name":"ann"},"extra":{"k":"v"}})");
  EXPECT_EQ(Json(r).count("pin_hash"), 0u);
}

TEST(Fields, DecodeRoundTripAndLeniency) {
  auto r = Decode<Record>(
      R"({"id":7,"name":"a","size":12,"note":null,"created":"2023-11-14T22:13:20Z","tags":["t"],)"
      R"("owner":{"id":3,"name":"ann"},"pin_hash":"injected","unknown":1})");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->id, 7);
  EXPECT_EQ(r->size, 12);
  EXPECT_EQ(r->note, std::nullopt);
  EXPECT_EQ(r->created, base::FromUnixSeconds(1700000000));
  EXPECT_EQ(r->owner.name, "ann");
  EXPECT_EQ(Decode<Record>(R"({"count":4294967295,"id":-9223372036854775808})").value().count, 4294967295u);
  EXPECT_EQ(r->pin_hash, "");  // never-members are not read from input
  EXPECT_EQ(Decode<Record>(Encode(*r)).value().tags, r->tags);

  // null resets an optional that already held a value.
  Record prior;
  prior.note = "old";
  from_json(Json::parse(R"({"note":null})"), prior);
  EXPECT_EQ(prior.note, std::nullopt);
}

TEST(Fields, DecodeErrorsNameThePath) {
  struct Case {
    std::string text, message;
  } cases[] = {
      {R"({"id":"7"})", "json: field \"id\": type must be number, but is string"},
      {R"({"owner":{"id":true}})", "json: field \"owner.id\": type must be number, but is boolean"},
      {R"({"created":"soon"})", "json: field \"created\": "},
      {R"({"id":1.5})", "json: field \"id\": number 1.5 is not a whole number"},
      {R"({"size":1e300})", "json: field \"size\": number 1e+300 is not a whole number"},
      {R"({"count":-1})", "json: field \"count\": number -1 is out of range"},
      {R"({"count":4294967296})", "json: field \"count\": number 4294967296 is out of range"},
      {R"({"items":[{"id":1},{"id":"x"}]})", "json: field \"items.id\": type must be number, but is string"},
      {R"([1])", "json: type must be object, but is array"},
      {R"({"id":)", "json: syntax error at byte 6"},
  };
  for (const auto& c : cases) {
    auto r = Decode<Record>(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_TRUE(r.error().message().starts_with(c.message)) << r.error().message();
  }
}

TEST(Fields, UnreadMemberNamesTheFirstMemberTheTableDoesNotRead) {
  struct Case {
    const char* text;
    std::string unread;
  } cases[] = {
      {R"({"id":1,"name":"a"})", ""},
      {R"({})", ""},
      {R"({"id":1,"email":"x@y","quota":2})", "email"},
      {R"({"pin_hash":"h"})", "pin_hash"},  // never read, so never silently taken
      {R"({"Name":"a"})", "Name"},
      {R"([1])", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(UnreadMember(Json::parse(c.text), kRecordFields), c.unread) << c.text;
}

// ---- direct text -------------------------------------------------------------

// What the tree writes for s, or nullopt where it refuses (invalid UTF-8).
std::optional<std::string> textTreeDump(const std::string& s) {
  try {
    return OrderedJson(s).dump();
  } catch (const OrderedJson::exception&) {
    return std::nullopt;
  }
}

void textExpectLikeTree(const std::string& s) {
  std::string out;
  bool ok = AppendString(out, s);
  auto tree = textTreeDump(s);
  ASSERT_EQ(ok, tree.has_value()) << testing::PrintToString(s);
  if (ok) { ASSERT_EQ(out, *tree) << testing::PrintToString(s); }
}

TEST(Text, StringsAsTheTreeWritesThem) {
  for (const char* s : {"", "plain", "quote\" back\\slash", "\b\f\n\r\t", "ctl \x01\x1f\x7f end", "caf\xc3\xa9",
                        "\xe2\x82\xac \xf0\x9f\x98\x80", "</script>", "\xef\xbf\xbf", "\xf4\x8f\xbf\xbf"})
    textExpectLikeTree(s);
  // Every one- and two-byte string, and the edges of the longer forms:
  // overlong, surrogate, beyond U+10FFFF, cut short.
  for (int a = 0; a < 256; ++a) {
    textExpectLikeTree(std::string(1, static_cast<char>(a)));
    for (int b = 0; b < 256; ++b) textExpectLikeTree({static_cast<char>(a), static_cast<char>(b)});
  }
  for (int lead : {0xE0, 0xE1, 0xED, 0xEE, 0xEF, 0xF0, 0xF1, 0xF4, 0xF5})
    for (int b = 0x70; b < 0xD0; ++b) {
      textExpectLikeTree({static_cast<char>(lead), static_cast<char>(b), '\x80'});
      textExpectLikeTree({static_cast<char>(lead), static_cast<char>(b), '\x80', '\x80'});
      textExpectLikeTree({'x', static_cast<char>(lead), static_cast<char>(b), '\x80', '\xbf', 'y'});
    }
}

TEST(Text, TimesAsFormatRFC3339NanoWritesThem) {
  constexpr int64_t kSec = 1000000000;
  // Whole seconds, trailing zeros of the fraction, before 1970, both ends.
  for (int64_t ns : {int64_t{0}, int64_t{1}, int64_t{-1}, 100 * 1000 * 1000 * int64_t{1}, int64_t{123456789},
                     int64_t{999999999}, 1797382133 * kSec + 120000, -86401 * kSec + 5000, 951782400 * kSec,
                     INT64_MAX, INT64_MIN}) {
    base::Time t = base::FromUnixNanos(ns);
    std::string out = "x";
    AppendTime(out, t);
    EXPECT_EQ(out, "x\"" + base::FormatRFC3339Nano(t) + "\"") << ns;
  }
}

struct TextRow {
  int64_t id = 0;
  std::string name;
  bool hidden = false;
  std::optional<int64_t> size;
  std::optional<std::string> note;
  base::Time created{};
  std::optional<base::Time> seen;
  std::vector<std::string> tags;
  std::map<std::string, std::string> extra;
  uint32_t count = 0;
  std::string secret;
};
inline constexpr auto kTextRowFields = Fields(
    F("id", &TextRow::id), F("name", &TextRow::name), F("hidden", &TextRow::hidden, kOmitEmpty),
    F("size", &TextRow::size, kOmitEmpty), F("note", &TextRow::note), F("created", &TextRow::created),
    F("seen", &TextRow::seen, kOmitEmpty), F("tags", &TextRow::tags, kOmitEmpty),
    F("extra", &TextRow::extra, kOmitEmpty), F("count", &TextRow::count), F("secret", &TextRow::secret, kNever));

TEST(Text, RecordsAsTheTreeWritesThem) {
  TextRow empty;
  TextRow full;
  full.id = -9223372036854775807 - 1;
  full.name = "a \"b\"\n\xc3\xa9";
  full.hidden = true;
  full.size = 0;
  full.note = "";
  full.created = base::ParseRFC3339("2026-12-16T00:48:53.123456789Z").value();
  full.seen = full.created;
  full.tags = {"x", "", "\t"};
  full.extra = {{"z", "1"}, {"a", "\x02"}};
  full.count = 4294967295u;
  full.secret = "never";
  for (const TextRow* r : {&empty, &full}) {
    OrderedJson tree;
    ToJSON(tree, *r, kTextRowFields);
    std::string out;
    ASSERT_TRUE(AppendFields(out, *r, kTextRowFields));
    EXPECT_EQ(out, tree.dump());
  }
  TextRow bad;
  bad.tags = {"ok", "\xff"};
  std::string out;
  EXPECT_FALSE(AppendFields(out, bad, kTextRowFields));
}

// A plain value becomes the tree the same C++ value makes, so a unit
// handing one on stores what it stored when it built the tree itself.
TEST(Plain, TreesAsTheValuesMakeThem) {
  struct Case {
    PlainValue plain;
    Json tree;
  } cases[] = {
      {PlainValue(), nullptr},
      {nullptr, nullptr},
      {true, true},
      {-3, -3},
      {size_t{18446744073709551615u}, uint64_t{18446744073709551615u}},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"<\xff>", "<\xff>"},
      {std::string("x"), "x"},
      {std::string_view("y"), "y"},
      {std::vector<std::string>{"a", "b"}, Json::array({"a", "b"})},
      {std::vector<int64_t>{}, Json::array()},
      {PlainValue::JSONText(R"({"k":[1,{"m":null}]})"), Json{{"k", {1, {{"m", nullptr}}}}}},
      // Text that does not parse is kept, as a string.
      {PlainValue::JSONText("{oops"), "{oops"},
  };
  for (const auto& c : cases) {
    Json got = FromPlain(c.plain);
    EXPECT_EQ(got, c.tree) << Dump(c.tree);
    EXPECT_EQ(got.type(), c.tree.type()) << Dump(c.tree);
    // Written as text, the value is what the tree's writer writes.
    if (Dump(c.tree) == "\"{oops\"") continue;
    std::string text;
    AppendPlain(text, c.plain);
    EXPECT_EQ(text, Dump(c.tree));
  }
  std::string object;
  AppendPlainObject(object, {{"z", 1}, {"a\xff", std::vector<std::string>{"<", "\xc3"}}, {"n", nullptr}});
  EXPECT_EQ(object, Dump(OrderedJson{{"z", 1}, {"a\xff", {"<", "\xc3"}}, {"n", nullptr}}));
}

}  // namespace
}  // namespace tavmo::json
