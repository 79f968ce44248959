// Every operation of the caller's file system with each storage call in
// turn failing: an error, a transient error (the storage did not answer),
// a short write that claims the whole body. After every run the catalogue,
// the storage and the spool agree (the live rows are exactly what the
// storage holds, with its sizes, and no spool file is left), and an
// operation that answered success did what it said.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <functional>
#include <string>
#include <vector>

#include "base/io.h"
#include "files/callerfs/layer_testkit.h"

namespace tavmo::callerfs {
namespace {

namespace fs = std::filesystem;

using test::FaultKind;
using test::LayerTest;

// One operation of the layer in a folder of its own: what it finds there
// first, the operation, and what it must have done when it succeeded.
struct faultOp {
  const char* name;
  std::function<void(LayerTest& t, const std::string& at)> seed;
  std::function<base::Status(Files& f, const std::string& at)> run;
  std::function<bool(LayerTest& t, const std::string& at)> done;
};

base::Status faultsPut(Files& f, const std::string& path, const std::string& data) {
  base::StringReader body(data);
  TRY(f.Put(path, body, static_cast<int64_t>(data.size()), {}));
  return base::Ok();
}

std::string faultsRead(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

const std::vector<faultOp>& faultOps() {
  static const std::vector<faultOp> ops = {
      {"a whole object, new",
       nullptr,
       [](Files& f, const std::string& at) { return faultsPut(f, "files/" + at + "/n.txt", "a new body"); },
       [](LayerTest& t, const std::string& at) { return faultsRead(t.root / at / "n.txt") == "a new body"; }},
      {"a whole object over a file",
       [](LayerTest& t, const std::string& at) { t.Put("files/" + at + "/a.txt", "old"); },
       [](Files& f, const std::string& at) { return faultsPut(f, "files/" + at + "/a.txt", "the new body"); },
       [](LayerTest& t, const std::string& at) { return faultsRead(t.root / at / "a.txt") == "the new body"; }},
      {"a spooled upload",
       nullptr,
       [](Files& f, const std::string& at) -> base::Status {
         auto up = TRY(f.OpenWrite("files/" + at + "/s.txt"));
         UploadHandle h(up);
         for (const char* piece : {"one ", "two ", "three"}) {
           if (auto w = up->Append(piece); !w) {
             h.Broke(w.error());
             return h.Close();
           }
         }
         return h.Close();
       },
       [](LayerTest& t, const std::string& at) { return faultsRead(t.root / at / "s.txt") == "one two three"; }},
      {"a spooled replacement",
       [](LayerTest& t, const std::string& at) { t.Put("files/" + at + "/r.txt", "0123456789"); },
       [](Files& f, const std::string& at) -> base::Status {
         WriteMode m;
         m.Keep = WriteMode::kKeepAll;
         auto up = TRY(f.OpenWrite("files/" + at + "/r.txt", m));
         TRY(up->WriteAt("AB", 2));
         return up->Commit();
       },
       [](LayerTest& t, const std::string& at) { return faultsRead(t.root / at / "r.txt") == "01AB456789"; }},
      {"a folder",
       nullptr,
       [](Files& f, const std::string& at) { return f.Mkdir("files/" + at + "/d"); },
       [](LayerTest& t, const std::string& at) { return fs::is_directory(t.root / at / "d"); }},
      {"a folder with its parents",
       nullptr,
       [](Files& f, const std::string& at) { return f.Mkdir("files/" + at + "/p/q/r", true); },
       [](LayerTest& t, const std::string& at) { return fs::is_directory(t.root / at / "p/q/r"); }},
      {"a file to the trash",
       [](LayerTest& t, const std::string& at) { t.Put("files/" + at + "/x.txt", "x"); },
       [](Files& f, const std::string& at) { return f.Remove("files/" + at + "/x.txt", Files::Kind::kFile); },
       [](LayerTest& t, const std::string& at) { return !fs::exists(t.root / at / "x.txt"); }},
      {"a folder tree to the trash",
       [](LayerTest& t, const std::string& at) {
         ASSERT_TRUE(t.As("admin@t.test").Mkdir("files/" + at + "/tree"));
         t.Put("files/" + at + "/tree/a.txt", "a");
         t.Put("files/" + at + "/tree/b.txt", "b");
       },
       [](Files& f, const std::string& at) { return f.Remove("files/" + at + "/tree", Files::Kind::kTree); },
       [](LayerTest& t, const std::string& at) { return !fs::exists(t.root / at / "tree"); }},
      {"a rename",
       [](LayerTest& t, const std::string& at) { t.Put("files/" + at + "/from.txt", "f"); },
       [](Files& f, const std::string& at) { return f.Rename("files/" + at + "/from.txt", "files/" + at + "/to.txt", false); },
       [](LayerTest& t, const std::string& at) {
         return faultsRead(t.root / at / "to.txt") == "f" && !fs::exists(t.root / at / "from.txt");
       }},
      {"a rename over a file",
       [](LayerTest& t, const std::string& at) {
         t.Put("files/" + at + "/from.txt", "from");
         t.Put("files/" + at + "/to.txt", "to");
       },
       [](Files& f, const std::string& at) { return f.Rename("files/" + at + "/from.txt", "files/" + at + "/to.txt", true); },
       [](LayerTest& t, const std::string& at) { return faultsRead(t.root / at / "to.txt") == "from"; }},
      {"a folder renamed",
       [](LayerTest& t, const std::string& at) {
         ASSERT_TRUE(t.As("admin@t.test").Mkdir("files/" + at + "/dir"));
         t.Put("files/" + at + "/dir/in.txt", "in");
       },
       [](Files& f, const std::string& at) { return f.Rename("files/" + at + "/dir", "files/" + at + "/moved", false); },
       [](LayerTest& t, const std::string& at) { return faultsRead(t.root / at / "moved/in.txt") == "in"; }},
      {"a cut",
       [](LayerTest& t, const std::string& at) { t.Put("files/" + at + "/c.txt", "0123456789"); },
       [](Files& f, const std::string& at) { return f.Truncate("files/" + at + "/c.txt", 4); },
       [](LayerTest& t, const std::string& at) { return faultsRead(t.root / at / "c.txt") == "0123"; }},
  };
  return ops;
}

const char* faultsKindName(FaultKind k) {
  switch (k) {
    case FaultKind::kError: return "an error";
    case FaultKind::kTransient: return "a transient error";
    case FaultKind::kShortWrite: return "a short write";
  }
  return "";
}

TEST_F(LayerTest, EveryCallOfEveryOperationMayFailAndTheCatalogueTheStorageAndTheSpoolStillAgree) {
  int run = 0;
  for (const auto& op : faultOps()) {
    for (FaultKind kind : {FaultKind::kError, FaultKind::kTransient, FaultKind::kShortWrite}) {
      for (int64_t n = 1;; n++) {
        SCOPED_TRACE(std::string(op.name) + ", call " + std::to_string(n) + " failing with " + faultsKindName(kind));
        ASSERT_LT(n, 200) << "the operation never ran past its faults";
        std::string at = "run" + std::to_string(run++);
        ASSERT_TRUE(As("admin@t.test").Mkdir("files/" + at));
        if (op.seed) op.seed(*this, at);
        ASSERT_EQ(OnStorage(), InCatalogue()) << "the seed did not agree";
        Files& f = As("user@t.test");
        drv->FailAt(n, kind);
        base::Status done = op.run(f, at);
        bool hit = drv->Hit();
        drv->FailAt(0, FaultKind::kError);
        files.reset();
        EXPECT_EQ(OnStorage(), InCatalogue()) << (done ? "succeeded" : done.error().message());
        EXPECT_TRUE(Spooled().empty());
        if (done) {
          EXPECT_TRUE(op.done(*this, at)) << "it answered success and did not do it";
        }
        if (!hit) {
          EXPECT_TRUE(done) << "no fault and still it failed: " << done.error().message();
          break;
        }
        if (kind == FaultKind::kShortWrite && done) {
          // A short write that was not a write passed as nothing at all.
          EXPECT_TRUE(op.done(*this, at));
        }
      }
    }
  }
}

}  // namespace
}  // namespace tavmo::callerfs
