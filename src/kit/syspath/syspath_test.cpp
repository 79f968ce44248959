#include "kit/syspath/syspath.h"

#include <gtest/gtest.h>

#include <string>

namespace tavmo::syspath {
namespace {

TEST(Names, ReservedNamesAndListing) {
  struct Case {
    std::string name;
    bool isName, unlisted;
  };
  const Case cases[] = {
      {".thumbs", true, true},
      {" .thumbs ", true, true},
      {"\t.versions\n", true, true},
      {"\u00a0.tavmo-trash", true, true},
      {".tavmo-open", true, true},
      {".tavmo-drafts", true, true},
      {".keepdir", true, true},
      {".tavmo-e2e.json", false, true},
      {" .tavmo-e2e.json", false, true},
      {".tavmo-upload-0f3a9c.part", false, true},
      {".tavmo-upload-.part", false, false},
      {"tavmo-upload-1.part", false, false},
      {".tavmo-upload-1.partial", false, false},
      {".tavmo-part-4711-3", false, true},
      {".Thumbs", false, false},
      {".thumbsx", false, false},
      {"thumbs", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsName(c.name), c.isName) << c.name;
    EXPECT_EQ(Unlisted(c.name), c.unlisted) << c.name;
  }
}

TEST(Paths, SegmentQuestions) {
  struct Case {
    std::string path;
    bool inDir, hidden, inTrash;
    std::string reserved;
  };
  const Case cases[] = {
      {"photos/a.jpg", false, false, false, ""},
      {"", false, false, false, ""},
      {"/", false, false, false, ""},
      {".thumbs/a.jpg", true, true, false, ".thumbs"},
      {"a/ .thumbs/b", true, true, false, " .thumbs"},
      {"a/.versions", true, true, false, ".versions"},
      {"a\\.versions\\f", true, true, false, ".versions"},
      {"a/../.versions/f", true, true, false, ".versions"},
      {".versions/../a", false, false, false, ""},
      {"photos/.keepdir", false, true, false, ".keepdir"},
      {".keepdir/x", false, false, false, ""},
      {"photos/.keepdir ", false, true, false, ".keepdir"},  // whole path is trimmed first
      {"photos/.keepdir /x", false, false, false, ""},
      {"sec/.tavmo-e2e.json", false, false, false, ".tavmo-e2e.json"},
      {".tavmo-trash", true, true, true, ".tavmo-trash"},
      {"/.tavmo-trash/", true, true, true, ".tavmo-trash"},
      {"//.tavmo-trash/x/y", true, true, true, ".tavmo-trash"},
      {".tavmo-trashcan", false, false, false, ""},
      {"docs://.tavmo-trash/x", true, true, false, ".tavmo-trash"},
      {"a/.thumbs/.versions", true, true, false, ".thumbs"},
      {" /a/.tavmo-open/ ", true, true, false, ".tavmo-open"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(InDir(c.path), c.inDir) << c.path;
    EXPECT_EQ(Hidden(c.path), c.hidden) << c.path;
    EXPECT_EQ(InTrash(c.path), c.inTrash) << c.path;
    EXPECT_EQ(Reserved(c.path), c.reserved) << c.path;
  }
}

TEST(Drafts, OwnerAndDraftOf) {
  struct Owner {
    std::string path;
    std::optional<int64_t> owner;
  };
  const Owner owners[] = {
      {".tavmo-drafts/7", 7},
      {"/.tavmo-drafts/7/abcdef12/x", 7},
      {".tavmo-drafts/9223372036854775807/x", INT64_MAX},
      {".tavmo-drafts/9223372036854775808/x", std::nullopt},
      {".tavmo-drafts/007/x", std::nullopt},
      {".tavmo-drafts/+7/x", std::nullopt},
      {".tavmo-drafts/-7/x", std::nullopt},
      {".tavmo-drafts/0/x", std::nullopt},
      {".tavmo-drafts/7x/x", std::nullopt},
      {".tavmo-drafts", std::nullopt},
      {" .tavmo-drafts/7/x", 7},  // the whole path is trimmed
      {"a/.tavmo-drafts/7", std::nullopt},
  };
  for (const auto& c : owners) EXPECT_EQ(DraftOwner(c.path), c.owner) << c.path;

  struct DraftOf {
    std::string path;
    int64_t user;
    bool want;
  };
  const DraftOf drafts[] = {
      {".tavmo-drafts/7/abcdef12/report.docx", 7, true},
      {"/.tavmo-drafts/7/0123456789abcdef0123456789abcdef/r", 7, true},
      {".tavmo-drafts/7/0123456789abcdef0123456789abcdef0/r", 7, false},
      {".tavmo-drafts/7/abcdef12/report.docx", 8, false},
      {".tavmo-drafts/7/abcdef1/report.docx", 7, false},
      {".tavmo-drafts/7/ABCDEF12/report.docx", 7, false},
      {".tavmo-drafts/7/abcdef12/report.docx/x", 7, false},
      {".tavmo-drafts/7/abcdef12", 7, false},
      {".tavmo-drafts/7/abcdef12/.keepdir", 7, false},
      {".tavmo-drafts/7/abcdef12/ .thumbs", 7, false},
      {".tavmo-drafts/07/abcdef12/a", 7, false},
      {".tavmo-drafts/0/abcdef12/a", 0, false},
  };
  for (const auto& c : drafts) EXPECT_EQ(IsDraftOf(c.path, c.user), c.want) << c.path << " " << c.user;
}

TEST(Drafts, SealedFor) {
  struct Case {
    std::string path;
    int64_t user;
    bool sealed;
  };
  const Case cases[] = {
      {"photos/a.jpg", 7, false},
      {".thumbs/a", 7, true},
      {"a/.versions/f", 7, true},
      {".tavmo-trash", 7, true},
      {".tavmo-drafts/7/abcdef12/a.txt", 7, false},
      {".tavmo-drafts/7/abcdef12/a.txt", 8, true},
      {".tavmo-drafts/7", 7, true},
      {".tavmo-open/1-a.docx", 7, false},
      {" .thumbs/a", 7, true},     // the whole path is trimmed first
      {"a/ .thumbs/b", 7, false},  // but a segment is compared exactly
  };
  for (const auto& c : cases) EXPECT_EQ(SealedFor(c.path, c.user), c.sealed) << c.path;
}

TEST(WorkCopies, OpenWithOriginal) {
  struct Case {
    std::string path;
    std::optional<std::string> original;
  };
  const Case cases[] = {
      {".tavmo-open/9f-c0ffee-name.txt", "c0ffee-name.txt"},
      {"/.tavmo-open/1-a.docx", "a.docx"},
      {".tavmo-open/0123456789abcdef0123456789abcdef-x", "x"},
      {".tavmo-open/0123456789abcdef0123456789abcdef0-x", std::nullopt},
      {".tavmo-open/9f-", std::nullopt},
      {".tavmo-open/x9-a", std::nullopt},
      {".tavmo-open/9F-a", std::nullopt},
      {".tavmo-open/-a", std::nullopt},
      {".tavmo-open/9f-a/b", std::nullopt},
      {"a/.tavmo-open/9f-a", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(OpenWithOriginal(c.path), c.original) << c.path;
}

TEST(Writes, RefusedByVerb) {
  struct Case {
    std::string path;
    bool refused[7];  // by verb 0..6
  };
  const Case cases[] = {
      {"photos/a.jpg", {false, false, false, false, false, false, false}},
      {".tavmo-open", {true, false, true, true, true, true, true}},
      {".tavmo-open/1-a.docx", {true, true, false, false, true, true, true}},
      {".tavmo-open/1-.keepdir", {true, true, true, true, true, true, true}},
      {".tavmo-open/1-.thumbs", {true, true, true, true, true, true, true}},
      {".tavmo-open/1-a/b", {true, true, true, true, true, true, true}},
      {"photos/.keepdir", {true, true, true, true, false, true, true}},
      {"sec/.tavmo-e2e.json", {false, false, false, false, false, false, true}},
      {"a/../.versions/f", {true, true, true, true, true, true, true}},
      {".thumbs", {true, true, true, true, true, true, true}},
      {"docs://.tavmo-trash/x", {true, true, true, true, true, true, true}},
  };
  for (const auto& c : cases) {
    for (int v = 0; v <= 6; ++v) {
      EXPECT_EQ(Refused(static_cast<Verb>(v), c.path), c.refused[v]) << c.path << " verb " << v;
    }
  }
}

TEST(Writes, DraftSaveByItsOwner) {
  const std::string draft = ".tavmo-drafts/7/abcdef12/a.txt";
  EXPECT_FALSE(RefusedBy(VerbDraft, draft, 7));
  EXPECT_TRUE(RefusedBy(VerbDraft, draft, 8));
  EXPECT_TRUE(RefusedBy(VerbWrite, draft, 7));  // only draft saves get the exception
  EXPECT_TRUE(RefusedBy(VerbDraft, ".tavmo-drafts/7", 7));
  EXPECT_FALSE(RefusedBy(VerbDraft, "photos/a", 7));
}

TEST(Errors, ReservedErrorMessageAndIdentity) {
  struct Case {
    std::string rel, message;
  };
  const Case cases[] = {
      {"a/.thumbs/x", "\".thumbs\" is reserved for tavmo's own use"},
      {"a/ .versions", "\" .versions\" is reserved for tavmo's own use"},
      {"photos/.keepdir", "\".keepdir\" is reserved for tavmo's own use"},
      {"sec/.tavmo-e2e.json",
       "\".tavmo-e2e.json\" is an encrypted folder's key file: only the tavmo web UI writes it"},
  };
  for (const auto& c : cases) {
    ReservedError re{c.rel};
    EXPECT_EQ(re.Error(), c.message);
    base::Error err = re.AsError();
    EXPECT_EQ(err.message(), c.message);
    EXPECT_TRUE(IsReserved(err));
    EXPECT_TRUE(IsReserved(base::Wrap(err, "upload")));
    EXPECT_TRUE(base::Is(base::Wrap(err, "upload"), kErrReserved));
    const ReservedError* back = base::As<ReservedError>(base::Wrap(err, "upload"));
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->Rel, c.rel);
    EXPECT_EQ(&re.Unwrap(), &kErrReserved);
  }
  EXPECT_FALSE(IsReserved(base::Error("reserved for tavmo's own use")));
  EXPECT_TRUE(IsReserved(base::Error(kErrReserved)));
}

}  // namespace
}  // namespace tavmo::syspath
