#include "content/e2ecrypt/decrypt.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "base/io.h"
#include "base/testdir.h"
#include "content/e2ecrypt/content.h"
#include "content/e2ecrypt/errors.h"
#include "content/e2ecrypt/keyedits.h"
#include "content/e2ecrypt/names.h"
#include "content/e2ecrypt/tve.h"
#include "kit/e2eformat/e2eformat.h"

namespace tavmo::e2ecrypt {
namespace {

namespace fs = std::filesystem;

template <class T>
std::string Msg(const base::Result<T>& r) {
  return r ? "" : r.error().message();
}

void WriteFile(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every file below root with its content, by relative path.
std::map<std::string, std::string> Tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    std::string rel = fs::relative(e.path(), root).string();
    out[rel] = e.is_directory() ? "<dir>" : ReadFile(e.path());
  }
  return out;
}

// Entries next to path's folder whose names start with path's own name:
// outputs, partial folders.
std::vector<std::string> Siblings(const fs::path& p) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(p.parent_path())) {
    std::string n = e.path().filename().string();
    if (n.starts_with(p.filename().string())) out.push_back(n);
  }
  return out;
}

bool HasWarning(const Result& r, std::string_view text) {
  return std::any_of(r.Warnings.begin(), r.Warnings.end(), [&](const std::string& w) { return w == text; });
}

// One key file that encrypts names, made once: every test writes its own
// encrypted folders with it and unlocks them by recovery key.
struct Decrypt : ::testing::Test {
  static inline std::optional<Created> made;
  static void SetUpTestSuite() {
    static SeededStream rnd("decrypt test");
    made = CreateFolder(base::Background(), "secret123", kMinIterations, "", true, false, &rnd).value();
  }
  fs::path dir = base::MakeTestDir("decrypt");
  void TearDown() override { fs::remove_all(dir); }
  const NameKey& names() { return *made->Keys.Names; }
  std::string_view fmk() { return made->Keys.FMK.view(); }

  fs::path NewFolder(const std::string& name, std::string_view keyFile = {}) {
    fs::path root = dir / name;
    WriteFile(root / e2eformat::kKeyFileName, keyFile.empty() ? std::string_view(made->Marker) : keyFile);
    return root;
  }
  // Writes content at the plain path segs below root, every name sealed
  // for its folder (sealedFor: the id to seal the last name for instead).
  fs::path Put(const fs::path& root, const std::vector<std::string>& segs, std::string_view content,
               bool encrypt = true, std::optional<std::string> sealedFor = std::nullopt) {
    std::string id = names().RootID;
    fs::path at = root;
    for (size_t i = 0; i + 1 < segs.size(); i++) {
      std::string own = names().DeriveDirID(id, segs[i]).value();
      at /= names().EncryptName(segs[i], id, own).value().Stored;
      fs::create_directories(at);
      id = own;
    }
    EncryptedName e = names().EncryptName(segs.back(), sealedFor.value_or(id)).value();
    if (!e.SidecarName.empty()) WriteFile(at / e.SidecarName, e.SidecarContent);
    WriteFile(at / e.Stored, encrypt ? EncryptContent(fmk(), content).value() : std::string(content));
    return at / e.Stored;
  }
  base::Result<Result> Run(const fs::path& in, const std::string& system = "linux", const std::string& out = "",
                           const std::string& key = "") {
    auto job = TRY(Job::Open(in.string(), out, key, system, 0));
    TRY(job->Unlock(base::Background(), made->RecoveryKey, true));
    return job->Run();
  }
};

TEST_F(Decrypt, TreeWithNamesRoundTripsAndReportsWhatItKept) {
  fs::path in = NewFolder("photos");
  Put(in, {"cat.jpg"}, "cat");
  Put(in, {"2026", "dog.jpg"}, std::string(300000, 'd'));
  Put(in, {"2026", "deep", std::string(230, 'L') + ".txt"}, "a long name");
  Put(in, {"empty.txt"}, "");
  WriteFile(in / "plain.txt", "never sealed");
  fs::create_symlink("cat.jpg", in / "link");
  WriteFile(in / (Sha256B64url("nobody") + ".tvl.name"), "orphan");
  // A name sealed inside 2026 that was moved to the top outside tavmo.
  std::string sub = names().DeriveDirID(names().RootID, "2026").value();
  Put(in, {"moved.txt"}, "moved", true, sub);

  auto r = Run(in);
  ASSERT_TRUE(r) << Msg(r);
  fs::path out = dir / "photos-decrypted";
  EXPECT_EQ(r->Out, out.string());
  EXPECT_EQ(Tree(out), (std::map<std::string, std::string>{
                           {"2026", "<dir>"},
                           {"2026/deep", "<dir>"},
                           {"2026/deep/" + std::string(230, 'L') + ".txt", "a long name"},
                           {"2026/dog.jpg", std::string(300000, 'd')},
                           {"cat.jpg", "cat"},
                           {"empty.txt", ""},
                           {"moved.txt", "moved"},
                           {"plain.txt", "never sealed"},
                       }));
  EXPECT_EQ(r->Files, 6);
  EXPECT_EQ(r->Dirs, 2);
  EXPECT_TRUE(HasWarning(*r, "link: a symbolic link - skipped"));
  EXPECT_TRUE(HasWarning(*r, Sha256B64url("nobody") + ".tvl.name: a long-name sidecar with no item next to it - ignored"));
  EXPECT_TRUE(HasWarning(*r, "plain.txt: this name was never encrypted (written outside the tavmo web UI, or not "
                             "reached by a level change); kept as it is"));
  EXPECT_TRUE(HasWarning(*r, "plain.txt: this file was never encrypted (no tavmoe2e header); copied as it is"));
  bool moved = std::any_of(r->Warnings.begin(), r->Warnings.end(), [](const std::string& w) {
    return w.ends_with(": this name was sealed for another folder - the item was moved outside tavmo; its name was "
                       "recovered (open the folder in the tavmo web UI and fix its names)");
  });
  EXPECT_TRUE(moved);
  EXPECT_EQ(r->Warnings.size(), 5u);
  struct stat st {};
  ASSERT_EQ(::stat((out / "2026").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((out / "cat.jpg").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(Siblings(out), std::vector<std::string>{"photos-decrypted"});

  // The output is there now: a second run stops before reading anything.
  auto again = Job::Open(in.string(), "", "", "linux", 0);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), out.string() + ": the output directory already exists");
  EXPECT_TRUE(base::Is(again.error(), kErrOutputDirExists));
}

TEST_F(Decrypt, OutputNamesFollowTheTargetSystem) {
  fs::path in = NewFolder("names");
  Put(in, {"Report.pdf"}, "upper");
  Put(in, {"report.PDF"}, "lower");
  Put(in, {"a:b"}, "colon");
  auto r = Run(in, "windows");
  ASSERT_TRUE(r) << Msg(r);
  auto tree = Tree(dir / "names-decrypted");
  EXPECT_EQ(tree["a_b"], "colon");
  EXPECT_TRUE(HasWarning(*r, "a:b: written as \"a_b\" (not a valid file name on windows)"));
  // The one met first keeps its name, the other is numbered.
  bool upperFirst = tree.count("Report.pdf") > 0;
  EXPECT_EQ(tree.size(), 3u);
  if (upperFirst) {
    EXPECT_EQ(tree["Report.pdf"], "upper");
    EXPECT_EQ(tree["report (2).PDF"], "lower");
    EXPECT_TRUE(HasWarning(*r, "report.PDF: another entry in this folder has the same name (ignoring case); written "
                               "as \"report (2).PDF\""));
  } else {
    EXPECT_EQ(tree["report.PDF"], "lower");
    EXPECT_EQ(tree["Report (2).pdf"], "upper");
  }
  EXPECT_EQ(r->Warnings.size(), 2u);
}

TEST_F(Decrypt, PendingConversionCopiesPlainFilesWithItsWarning) {
  std::string pending = StartConversion(made->Marker, base::Now()).value();
  fs::path in = NewFolder("conv", pending);
  Put(in, {"done.txt"}, "sealed");
  Put(in, {"todo.txt"}, "still plain", false);
  auto r = Run(in);
  ASSERT_TRUE(r) << Msg(r);
  EXPECT_EQ(Tree(dir / "conv-decrypted"),
            (std::map<std::string, std::string>{{"done.txt", "sealed"}, {"todo.txt", "still plain"}}));
  EXPECT_TRUE(HasWarning(*r, "todo.txt: not encrypted yet - the folder is being encrypted in place and this file was "
                             "not reached; copied as it is"));
}

TEST_F(Decrypt, DamageFailsTheRunAndLeavesNothing) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> harm;
    std::string want;  // the message's end
  };
  const std::string longName = std::string(230, 'x') + ".bin";
  Case cases[] = {
      {"content",
       [&](const fs::path& in) {
         fs::path f = Put(in, {"docs", "x.txt"}, "payload");
         std::string bytes = ReadFile(f);
         bytes[bytes.size() - 3] ^= 1;
         WriteFile(f, bytes);
       },
       "content failed authentication (damaged, tampered with, or from another folder)"},
      {"sidecar",
       [&](const fs::path& in) {
         fs::path f = Put(in, {longName}, "long");
         fs::remove(f.parent_path() / *SidecarNameFor(f.filename().string()));
       },
       "is missing or does not match"},
  };
  for (const auto& c : cases) {
    fs::path in = NewFolder(c.name);
    Put(in, {"fine.txt"}, "fine");
    c.harm(in);
    auto r = Run(in);
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(base::As<CorruptError>(r.error()), nullptr) << c.name << ": " << r.error().message();
    EXPECT_TRUE(r.error().message().ends_with(c.want)) << r.error().message();
    EXPECT_TRUE(Siblings(dir / (c.name + "-decrypted")).empty()) << c.name;
  }
  // The damaged content is named by its output path and its stored one.
  fs::path in = dir / "content";
  auto r = Run(in, "linux", (dir / "again").string());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("docs/x.txt (stored as ")) << r.error().message();
}

TEST_F(Decrypt, OneEncryptedFileGivesAFolderHoldingIt) {
  fs::path in = NewFolder("one");
  fs::path f = Put(in, {"sub", "Notes.md"}, "# notes");
  // Without the key file beside it, the top's is named.
  EXPECT_EQ(Msg(Job::Open(f.string(), "", "", "linux", 0)), std::string(kErrNoKeyFile.message()));
  auto r = Run(f, "linux", "", (in / e2eformat::kKeyFileName).string());
  ASSERT_TRUE(r) << Msg(r);
  fs::path out = f.string() + "-decrypted";
  EXPECT_EQ(r->Out, out.string());
  EXPECT_EQ(Tree(out), (std::map<std::string, std::string>{{"Notes.md", "# notes"}}));
}

TEST_F(Decrypt, OpenRefusals) {
  WriteFile(dir / "tves/a.TVE", "x");
  fs::create_directories(dir / "bare");
  WriteFile(dir / "bare/file.txt", "plain");
  WriteFile(dir / "text.bin", "hello there");
  fs::path plain = NewFolder("plainfolder");
  fs::create_directories(dir / "plainfolder-decrypted");
  struct Case {
    fs::path in;
    uint64_t generation;
    std::string want;
  } cases[] = {
      {dir / "tves", 0,
       "this folder has no .tavmo-e2e.json, but it holds single encrypted files (.tve) - each has its own password: "
       "decrypt them one by one (tavmo decrypt <file>.tve)"},
      {dir / "bare", 0, std::string(kErrNoKeyFile.message())},
      {dir / "text.bin", 0, "the input is neither an encrypted folder, a .zip of one, nor an encrypted file"},
      {plain, 0, (dir / "plainfolder-decrypted").string() + ": the output directory already exists"},
      {dir / "nothing", 0, "stat " + (dir / "nothing").string() + ": No such file or directory"},
  };
  for (const auto& c : cases) {
    auto j = Job::Open(c.in.string(), "", "", "", c.generation);
    ASSERT_FALSE(j) << c.in;
    EXPECT_EQ(j.error().message(), c.want) << c.in;
  }
  auto gen = Job::Open(plain.string(), (dir / "elsewhere").string(), "", "", 3);
  ASSERT_FALSE(gen);
  EXPECT_EQ(gen.error().message(), "--generation is for a vault (encryption level 3); this folder is not one");
  // A zip's name loses its extension, in any case.
  WriteFile(dir / "backup.ZIP", std::string("PK\x05\x06", 4) + std::string(18, '\0'));
  auto zip = Job::Open((dir / "backup.ZIP").string(), "", "", "", 0);
  ASSERT_FALSE(zip);
  EXPECT_EQ(zip.error().message(), std::string(kErrNoKeyFile.message()));
  fs::create_directories(dir / "backup-decrypted");
  EXPECT_EQ(Msg(Job::Open((dir / "backup.ZIP").string(), "", "", "", 0)),
            (dir / "backup-decrypted").string() + ": the output directory already exists");
}

TEST_F(Decrypt, WrongSecretLeavesTheJobLocked) {
  fs::path in = NewFolder("locked");
  Put(in, {"a.txt"}, "a");
  auto j = Job::Open(in.string(), "", "", "linux", 0);
  ASSERT_TRUE(j) << Msg(j);
  EXPECT_EQ(Msg((*j)->Run()), "e2edecrypt: Run before Unlock");
  auto wrong = (*j)->Unlock(base::Background(), "not-the-password", false);
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(base::Is(wrong.error(), kErrWrongPassword));
  EXPECT_EQ(Msg((*j)->Run()), "e2edecrypt: Run before Unlock");
  ASSERT_TRUE((*j)->Unlock(base::Background(), "secret123", false));
  auto r = (*j)->Run();
  ASSERT_TRUE(r) << Msg(r);
  EXPECT_EQ(ReadFile(dir / "locked-decrypted/a.txt"), "a");
}

TEST_F(Decrypt, StandaloneFileTwiceIntoOneFolder) {
  std::string plain(70000, 't');
  base::StringReader src{plain};
  base::StringWriter tve;
  ASSERT_TRUE(WriteTve(base::Background(), tve, src, static_cast<int64_t>(plain.size()), "Rapor: Q1.xlsx", "secret123",
                       "", false, nullptr, 12));
  fs::path f = dir / "one.tve";
  WriteFile(f, tve.Take());
  for (int round = 0; round < 2; round++) {
    auto j = Job::Open(f.string(), "", "", "windows", 0);
    ASSERT_TRUE(j) << Msg(j);
    ASSERT_NE((*j)->Tve(), nullptr);
    ASSERT_TRUE((*j)->Unlock(base::Background(), "secret123", false));
    auto r = (*j)->Run();
    if (round == 0) {
      ASSERT_TRUE(r) << Msg(r);
      EXPECT_EQ(r->Out, (dir / "Rapor_ Q1.xlsx").string());
      EXPECT_TRUE(HasWarning(*r, "Rapor: Q1.xlsx: written as \"Rapor_ Q1.xlsx\" (not a valid file name on windows)"));
      EXPECT_EQ(ReadFile(dir / "Rapor_ Q1.xlsx"), plain);
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(base::Is(r.error(), kErrOutputExists));
      EXPECT_EQ(r.error().message(),
                (dir / "Rapor_ Q1.xlsx").string() + ": the output file already exists - pass another with -o");
    }
  }
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir)) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"Rapor_ Q1.xlsx", "one.tve"}));
}

}  // namespace
}  // namespace tavmo::e2ecrypt
