#include "content/e2ecrypt/convert.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <string>

#include "content/e2ecrypt/names.h"
#include "kit/e2eformat/e2eformat.h"

namespace tavmo::e2ecrypt {
namespace {

NameKey TestKey() {
  std::string key(64, '\0');
  for (size_t i = 0; i < key.size(); i++) key[i] = static_cast<char>(i * 7);
  return NewNameKey(key, 220, std::string(16, '\x11')).value();
}

// A folder tree in memory as a server listing shows it: folder path to
// its entries in listing order (a file's content, or nullopt for a folder).
struct Tree : ConvertIO, NamePassIO {
  struct Entry {
    std::string name;
    std::optional<std::string> content;
    int64_t size = 0;
  };
  std::map<std::string, std::vector<Entry>> dirs;
  std::set<std::string> broken;  // folders whose listing fails
  int stopAfter = -1;            // Stopped() turns true after this many calls
  int asked = 0;
  std::vector<std::string> converted, expects;

  void Mkdir(const std::string& path) {
    dirs[path];
    auto slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0) dirs[path.substr(0, slash)].push_back({path.substr(slash + 1), {}, 0});
  }
  void Put(const std::string& folder, const std::string& name, const std::string& content, int64_t size = -2) {
    dirs[folder].push_back({name, content, size == -2 ? static_cast<int64_t>(content.size()) : size});
  }
  static std::string Trim(const std::string& p) {
    return p.size() > 1 && p.back() == '/' ? p.substr(0, p.size() - 1) : p;
  }
  Entry* Find(const std::string& folder, const std::string& name) {
    for (auto& e : dirs[Trim(folder)]) {
      if (e.name == name) return &e;
    }
    return nullptr;
  }

  base::Result<std::vector<ConvertRow>> List(const std::string& path) override {
    std::string folder = Trim(path);
    if (broken.count(folder)) return base::Fail("listing refused");
    std::vector<ConvertRow> rows;
    for (const auto& e : dirs[folder]) {
      rows.push_back({folder + "/" + e.name, e.name, !e.content.has_value(), e.content ? e.size : -1, 7});
    }
    return rows;
  }
  bool Stopped() override { return stopAfter >= 0 && asked++ >= stopAfter; }
  base::Result<std::string> Head(const std::string& path) override {
    auto slash = path.rfind('/');
    auto* e = Find(path.substr(0, slash), path.substr(slash + 1));
    if (e == nullptr || !e->content) return base::Fail("no such file");
    return e->content->substr(0, 8);
  }
  base::Status Convert(const std::string& folder, const ConvertRow& row, const std::string& expect) override {
    if (row.Name == "refused.txt") return base::Fail("the upload was refused");
    Find(folder, row.Name)->content = std::string(e2eformat::kContentMagic) + "sealed";
    converted.push_back(row.Path);
    expects.push_back(expect);
    return base::Ok();
  }
  std::optional<std::string> ReadSidecar(const std::string& folder, const std::string& name) override {
    auto* e = Find(folder, name);
    if (e == nullptr || !e->content) return std::nullopt;
    return *e->content;
  }
  base::Status Rename(const std::string& folder, const ConvertRow& row, const std::string& newName) override {
    auto* e = Find(folder, row.Name);
    if (e == nullptr) return base::Fail("gone");
    e->name = newName;
    if (row.Dir) {
      // Move the folder's subtree under its new path.
      std::string from = folder + "/" + row.Name, to = folder + "/" + newName;
      std::map<std::string, std::vector<Entry>> moved;
      for (auto it = dirs.begin(); it != dirs.end();) {
        if (it->first == from || it->first.starts_with(from + "/")) {
          moved[to + it->first.substr(from.size())] = std::move(it->second);
          it = dirs.erase(it);
        } else {
          ++it;
        }
      }
      for (auto& [k, v] : moved) dirs[k] = std::move(v);
    }
    return base::Ok();
  }
  base::Status WriteSidecar(const std::string& folder, const std::string& name, const std::string& content) override {
    if (auto* e = Find(folder, name)) {
      e->content = content;
    } else {
      Put(folder, name, content);
    }
    return base::Ok();
  }

  // Every stored name decrypted, walking as a reader does: folder path
  // (plain) to sorted plain names; an unreadable name shows as "?stored".
  std::map<std::string, std::set<std::string>> Plain(const NameKey& k) {
    std::map<std::string, std::set<std::string>> out;
    std::function<void(const std::string&, const std::string&, const std::string&)> walk =
        [&](const std::string& path, const std::string& id, const std::string& shown) {
          auto& names = out[shown];
          for (const auto& e : dirs[path]) {
            if (e.name == e2eformat::kKeyFileName) continue;
            auto [name, st] = k.DecryptStoredName(e.name, id, [&](std::string_view n) {
              return ReadSidecar(path, std::string(n));
            });
            if (st == NameState::Sidecar) continue;
            std::string plain = st == NameState::Decrypted ? name : "?" + e.name;
            names.insert(plain);
            if (!e.content) walk(path + "/" + e.name, k.EffectiveDirID(id, e.name).value(), shown + "/" + plain);
          }
        };
    walk("/r", k.RootID, "");
    return out;
  }
};

TEST(FolderConversion, CountsSkipsFailuresAndRerun) {
  Tree t;
  t.Mkdir("/r");
  t.Put("/r", ".tavmo-e2e.json", "{}");
  t.Put("/r", "a.txt", "hello");
  t.Put("/r", "done.bin", std::string(e2eformat::kContentMagic) + "x");
  t.Put("/r", "nosize.txt", "abc", -1);
  t.Put("/r", "refused.txt", "abc");
  t.Put("/r", "big.iso", "zz", int64_t{209715201});
  t.Mkdir("/r/sub");
  t.Put("/r/sub", ".tavmo-e2e.json", "{}");  // not the root's: converted like any file
  t.Put("/r/sub", std::string(43, 'A') + ".tvl.name", "sidecar");
  t.Mkdir("/r/gone");
  t.broken.insert("/r/gone");

  ConvertResult res;
  std::vector<std::string> progress;
  res.Progress = [&](const std::string& p, int64_t) { progress.push_back(p); };
  ASSERT_TRUE(RunConversion("/r/", t, res));
  EXPECT_EQ(res.Total, 6);  // a, done, nosize, refused, big, sub's key file
  EXPECT_EQ(res.Converted, 3);
  EXPECT_EQ(res.Large, 1);
  EXPECT_EQ(res.AlreadyEncrypted, 1);
  EXPECT_EQ(res.Failed, 3);
  std::map<std::string, std::string> why;
  for (const auto& f : res.Failures) why[f.Path] = f.Err.message();
  EXPECT_EQ(why["/r/gone"], "listing refused");
  EXPECT_EQ(why["/r/nosize.txt"], "the listing did not give its size");
  EXPECT_EQ(why["/r/refused.txt"], "the upload was refused");
  EXPECT_EQ(t.converted, (std::vector<std::string>{"/r/a.txt", "/r/big.iso", "/r/sub/.tavmo-e2e.json"}));
  EXPECT_EQ(progress, (std::vector<std::string>{"/r/a.txt", "/r/refused.txt", "/r/big.iso", "/r/sub/.tavmo-e2e.json"}));
  ASSERT_FALSE(t.expects.empty());
  EXPECT_EQ(t.expects[0], "5:7");

  ConvertResult again;
  ASSERT_TRUE(RunConversion("/r", t, again));
  EXPECT_EQ(again.Converted, 0);
  EXPECT_EQ(again.AlreadyEncrypted, 4);
}

TEST(FolderConversion, StopsWhenAsked) {
  for (int after : {0, 2}) {
    Tree t;
    t.Mkdir("/r");
    for (auto n : {"1", "2", "3"}) t.Put("/r", n, "plain");
    t.stopAfter = after;
    ConvertResult res;
    auto st = RunConversion("/r", t, res);
    ASSERT_FALSE(st);
    EXPECT_TRUE(base::Is(st.error(), kErrStopped));
    EXPECT_EQ(st.error().message(), "stopped");
    EXPECT_EQ(static_cast<int>(t.converted.size()), after == 0 ? 0 : 1) << after;
  }
}

TEST(NamePass, ChildFirstCollisionsLongNamesAndRerun) {
  NameKey k = TestKey();
  Tree t;
  t.Mkdir("/r");
  t.Put("/r", ".tavmo-e2e.json", "{}");
  t.Mkdir("/r/photos");
  t.Put("/r/photos", "cat.jpg", "x");
  t.Mkdir("/r/photos/2026");
  t.Put("/r/photos/2026", "dog.jpg", "x");
  t.Put("/r", "caf\xC3\xA9.txt", "x");    // NFC
  t.Put("/r", "cafe\xCC\x81.txt", "x");   // the same name, decomposed
  std::string longName(200, 'L');
  t.Put("/r", longName, "x");
  std::string tooLong(256, 'T');
  t.Put("/r", tooLong, "x");

  NamePassResult res;
  ASSERT_TRUE(RunNamePass(k, "/r", t, res));
  EXPECT_EQ(res.Needed, 8);
  EXPECT_EQ(res.Encrypted, 7);
  EXPECT_EQ(res.Moved, 0);
  ASSERT_EQ(res.Failed, 1);
  EXPECT_EQ(res.Failures[0].Path, "/r/" + tooLong);
  EXPECT_EQ(res.Failures[0].Err.message(), "a name a disk cannot hold (too_long)");

  auto plain = t.Plain(k);
  EXPECT_EQ(plain[""], (std::set<std::string>{"caf\xC3\xA9.txt", "caf\xC3\xA9 (2).txt", longName, "photos",
                                              "?" + tooLong}));
  EXPECT_EQ(plain["/photos"], (std::set<std::string>{"cat.jpg", "2026"}));
  EXPECT_EQ(plain["/photos/2026"], (std::set<std::string>{"dog.jpg"}));
  int sidecars = 0;
  for (const auto& e : t.dirs["/r"]) sidecars += e.name.ends_with(".tvl.name");
  EXPECT_EQ(sidecars, 1);

  NamePassResult again;
  ASSERT_TRUE(RunNamePass(k, "/r", t, again));
  EXPECT_EQ(again.Needed, 1);  // only the name no disk holds
  EXPECT_EQ(again.Encrypted, 0);
}

TEST(NamePass, MovedInNamesAreSealedAgainAndUnreadableFail) {
  NameKey k = TestKey();
  Tree t;
  t.Mkdir("/r");
  t.Mkdir("/r/a");
  t.Mkdir("/r/b");
  t.Put("/r/a", "report.pdf", "x");
  NamePassResult first;
  ASSERT_TRUE(RunNamePass(k, "/r", t, first));
  ASSERT_EQ(first.Encrypted, 3);
  // Move a's file into b outside the system: its name is sealed for a.
  std::string a, b;
  for (const auto& e : t.dirs["/r"]) (k.DecryptStoredName(e.name, k.RootID).first == "a" ? a : b) = e.name;
  auto file = t.dirs["/r/" + a][0];
  t.dirs["/r/" + a].clear();
  t.dirs["/r/" + b].push_back(file);
  // And a folder whose name was sealed under a folder not in this tree.
  auto foreign = k.EncryptName("lost", std::string(16, '\x55'), std::string(16, '\x66')).value().Stored;
  t.Mkdir("/r/" + b + "/" + foreign);

  NamePassResult res;
  ASSERT_TRUE(RunNamePass(k, "/r", t, res));
  EXPECT_EQ(res.Needed, 2);
  EXPECT_EQ(res.Encrypted, 1);
  EXPECT_EQ(res.Moved, 1);
  ASSERT_EQ(res.Failed, 1);
  EXPECT_EQ(res.Failures[0].Path, "/r/" + b + "/" + foreign);
  EXPECT_EQ(res.Failures[0].Err.message(), "the name cannot be read here (moved in from another folder, or damaged)");
  EXPECT_TRUE(t.Plain(k)["/b"].count("report.pdf"));
}

TEST(NamePass, StopsWhenAsked) {
  NameKey k = TestKey();
  Tree t;
  t.Mkdir("/r");
  t.Put("/r", "x", "1");
  t.Put("/r", "y", "1");
  t.stopAfter = 2;  // the listing, then one row
  NamePassResult res;
  auto st = RunNamePass(k, "/r", t, res);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), kErrStopped));
  EXPECT_EQ(res.Encrypted, 1);
}

TEST(ConversionTexts, NumberedNameAndExpect) {
  struct {
    const char* name;
    int n;
    const char* want;
  } cases[] = {{"a.txt", 2, "a (2).txt"},           {".profile", 2, ".profile (2)"}, {"notes", 2, "notes (2)"},
               {"archive.tar.gz", 3, "archive.tar (3).gz"}, {"x.", 4, "x (4)."}};
  for (const auto& c : cases) EXPECT_EQ(NumberedName(c.name, c.n), c.want) << c.name;
  EXPECT_EQ((ConvertRow{"", "", false, 5, 7}.Expect()), "5:7");
  EXPECT_EQ((ConvertRow{"", "", false, -1, 7}.Expect()), "");
  EXPECT_EQ((ConvertRow{"", "", false, 5, -1}.Expect()), "");
}

}  // namespace
}  // namespace tavmo::e2ecrypt
