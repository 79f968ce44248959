#include "content/officesave/save.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "content/officesave/dialect.h"
#include "content/officesave/encodings.h"
#include "content/officesave/lineup.h"

namespace tavmo::officesave {
namespace {

CSVOriginal orig(const std::string& bytes) {
  CSVOriginal o;
  o.head = bytes.substr(0, kCSVHead);
  o.whole = bytes;
  return o;
}

CSVSaved saveOK(const std::string& stored, const std::string& save, const Declared* d = nullptr) {
  auto r = SaveCSV(orig(stored), save, d);
  EXPECT_TRUE(r) << (r ? "" : r.error().message());
  return r ? *r : CSVSaved{};
}

std::string refusalWhy(const base::Result<CSVSaved>& r) {
  if (r) return "";
  const Refusal* ref = base::As<Refusal>(r.error());
  return ref != nullptr ? ref->Why : "not a refusal: " + r.error().message();
}

TEST(SaveCSV, RequotedAndCRLFSaveGivesTheStoredBytes) {
  std::string stored = "name,qty,when\nalpha,007,2024-03-05\n\"beta, the second\",12,x\n";
  std::string save = "\"name\",\"qty\",\"when\"\r\n\"alpha\",\"7\",\"3/5/2024\"\r\n\"beta, the second\",\"12\",\"x\"\r\n";
  auto s = saveOK(stored, save);
  EXPECT_EQ(s.bytes, stored);
  EXPECT_TRUE(s.result.Kept.Applied);
  EXPECT_EQ(s.result.Kept.Unchanged, 3);
  EXPECT_EQ(s.result.Kept.Restored + s.result.Kept.New + s.result.Kept.Deleted, 0);
  EXPECT_TRUE(s.result.Saved.CRLF);
  EXPECT_FALSE(s.result.File.CRLF);
}

TEST(SaveCSV, OneChangedCellIsTheOnlyDifference) {
  std::string stored = "id,qty,when,note\n1,007,2024-03-05,old\n2,5,2024-01-02,keep\n";
  std::string save = "id,qty,when,note\n1,7,3/5/2024,new\n2,5,1/2/2024,keep\n";
  auto s = saveOK(stored, save);
  EXPECT_EQ(s.bytes, "id,qty,when,note\n1,007,2024-03-05,new\n2,5,2024-01-02,keep\n");
  EXPECT_EQ(s.result.Kept.Restored, 2);
  EXPECT_EQ(s.result.Kept.Unchanged, 2);
}

TEST(SaveCSV, SepLineAndDecimalCommas) {
  auto s = saveOK("sep=;\na;b\n1;2\n", "a;b\n1;2\n");
  EXPECT_EQ(s.bytes, "sep=;\na;b\n1;2\n");
  EXPECT_EQ(s.result.Kept.Records, 3);
  EXPECT_EQ(s.result.Kept.Deleted, 0);

  // The editor kept 4,25 as written, so the column takes decimal commas:
  // its 3.5 goes back to 3,5 and a new 5.75 is written 5,75.
  s = saveOK("item;price\ntea;3,5\ncoffee;4,25\n", "item;price\ntea;3.5\ncoffee;4,25\ncake;5.75\n");
  EXPECT_EQ(s.bytes, "item;price\ntea;3,5\ncoffee;4,25\ncake;5,75\n");
  EXPECT_EQ(s.result.Kept.Commas, 2);
  // 5.75 already stands in the stored file with a point: it stays so.
  s = saveOK("item;price\ntea;3,5\ncoffee;4,25\nold;5.75\n", "item;price\ntea;3,5\ncoffee;4,25\nold;5.75\ncake;5.75\n");
  EXPECT_EQ(s.bytes, "item;price\ntea;3,5\ncoffee;4,25\nold;5.75\ncake;5.75\n");
}

// A reader of n bytes of a repeated line, read in pieces.
class repeatReader : public base::Reader {
 public:
  explicit repeatReader(size_t n) : left_(n) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    size_t k = std::min(n, left_);
    for (size_t i = 0; i < k; ++i) buf[i] = "a,b\n"[(pos_ + i) % 4];
    pos_ += k;
    left_ -= k;
    return k;
  }

 private:
  size_t left_, pos_ = 0;
};

TEST(SaveCSV, AStoredOverTheKeepLimitIsRewrittenPlainly) {
  repeatReader r(kCSVKeepLimit + 1);
  CSVOriginal o = ReadOriginal(r, 0);  // the catalogue's size may be stale
  ASSERT_TRUE(o.head);
  EXPECT_FALSE(o.whole);
  EXPECT_EQ(o.reason, "too_large");
  auto s = SaveCSV(o, "a;b\r\nc;d\r\n", nullptr);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->bytes, "a,b\nc,d\n");
  EXPECT_EQ(s->result.Kept.Why, "too_large");
  EXPECT_FALSE(s->result.Kept.Applied);
}

TEST(SaveCSV, EncodingsOfTheStoredFileAreKept) {
  std::string be = "\xFE\xFF" + encodeUTF16("a,b\n1,2\n", true);
  auto s = saveOK(be, "a,b\n1,3\n");
  EXPECT_EQ(s.bytes, "\xFE\xFF" + encodeUTF16("a,b\n1,3\n", true));

  // é reads the same in windows-1254, which holds ğ as well.
  s = saveOK("name\ncaf\xE9\n", "name\ncafé\nğ\n");
  EXPECT_EQ(s.result.File.Encoding, "windows-1254");
  EXPECT_EQ(s.bytes, "name\ncaf\xE9\n\xF0\n");
  // ð (0xF0 in windows-1252) is ğ in windows-1254: no page can take ğ.
  std::string french = encodePage("name\nLe garçon était très déçu à l'école, où il a reçu une note.\nð\n",
                                  *pageOf("windows-1252")).bytes;
  auto r = SaveCSV(orig(french), "name\nLe garçon était très déçu à l'école, où il a reçu une note.\nð\nğ\n", nullptr);
  ASSERT_EQ(refusalWhy(r), "unencodable");
  EXPECT_EQ(r.error().message(), "officesave: the file is windows-1252, which cannot hold 'ğ'");
}

TEST(SaveCSV, RefusalsAndAMissingStored) {
  EXPECT_EQ(refusalWhy(SaveCSV(orig("a\n"), std::string("PK\x03\x04rest", 8), nullptr)), "package");
  Declared d;
  d.Encoding = "utf-8";
  EXPECT_EQ(refusalWhy(SaveCSV(orig("a\n"), "\xFF\xFE" "a\0", &d)), "encoding");
  CSVOriginal none;
  none.reason = "unreadable";
  auto s = SaveCSV(none, "x;y\n", nullptr);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->bytes, "x;y\n");
  EXPECT_EQ(s->result.Kept.Why, "unreadable");
  EXPECT_EQ(s->result.Saved.Delimiter, ';');
}

TEST(SaveCSV, InsertedAndDeletedRecordsOfALargeFileLineUp) {
  std::mt19937 rng(5);
  std::vector<std::string> stored, saved;
  for (int i = 0; i < 10000; ++i) {
    std::string name = "item " + std::to_string(i);
    std::string rec = (i % 7 == 0 ? "\"" + name + "\"" : name) + "," + std::to_string(rng() % 1000) + ",0" +
                      std::to_string(i % 10);
    stored.push_back(rec);
  }
  std::string storedText, saveText, want;
  for (int i = 0; i < 10000; ++i) {
    storedText += stored[i] + "\n";
    bool deleted = i == 3000 || i == 3001 || i == 7000;
    if (i == 5000) {
      saveText += "\"new one\",\"1\",\"\"\r\nnew two,2\r\n";
      want += "new one,1,\nnew two,2\n";  // empty fields kept up to the widest stored record
    }
    if (deleted) continue;
    // The editor's form: every field quoted, 0N respelled as N.
    csvReader r(stored[i], ',');
    auto rec = r.next();
    std::string line;
    for (size_t k = 0; k < rec.fields.size(); ++k) {
      std::string v(rec.fields[k].val);
      if (k == 2) v = std::to_string(std::stoi(v));
      line += (k ? "," : "") + ("\"" + v + "\"");
    }
    saveText += line + "\r\n";
    want += stored[i] + "\n";
  }
  auto s = saveOK(storedText, saveText);
  EXPECT_EQ(s.result.Kept.New, 2);
  EXPECT_EQ(s.result.Kept.Deleted, 3);
  EXPECT_EQ(s.result.Kept.Unchanged, 9997);
  size_t at = 0;
  while (at < std::min(s.bytes.size(), want.size()) && s.bytes[at] == want[at]) ++at;
  EXPECT_TRUE(s.bytes == want) << "the output differs from the stored file beyond the inserted and deleted records, at "
                               << at << ": " << s.bytes.substr(at > 40 ? at - 40 : 0, 80) << " / "
                               << want.substr(at > 40 ? at - 40 : 0, 80);
}

TEST(ParseDeclared, Parts) {
  auto none = ParseDeclared("", "", "", "");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  auto d = ParseDeclared(";", "Latin1", "TRUE", "CRLF");
  ASSERT_TRUE(d && *d);
  EXPECT_EQ((*d)->Delimiter, ';');
  EXPECT_EQ((*d)->Encoding, "windows-1252");
  EXPECT_EQ((*d)->BOM, true);
  EXPECT_EQ((*d)->EOL, "crlf");
  struct Bad {
    std::string delimiter, encoding, bom, eol, message;
  };
  for (const Bad& b : {Bad{";;", "", "", "", "delimiter \";;\""}, Bad{"", "koi8-r", "", "", "encoding \"koi8-r\""},
                       Bad{"", "", "yes", "", "bom \"yes\""}, Bad{"", "", "", "cr", "eol \"cr\""}}) {
    auto r = ParseDeclared(b.delimiter, b.encoding, b.bom, b.eol);
    ASSERT_FALSE(r) << b.message;
    EXPECT_TRUE(base::Is(r.error(), kErrBadDeclaration));
    EXPECT_EQ(r.error().message(), std::string(kErrBadDeclaration.message()) + ": " + b.message);
  }
}

TEST(ReadSaved, EncodingsMarksAndLineEnds) {
  struct Case {
    std::string save, fileLabel;
    Declared d;
    bool declared;
    std::string why, declaredText, found, label;
  };
  Declared none, utf8, bomTrue, crlf;
  utf8.Encoding = "utf-8";
  bomTrue.BOM = true;
  crlf.EOL = "crlf";
  std::string odd = "\xFF\xFE" + encodeUTF16("a,b\n", false) + "x";
  for (const Case& c : std::vector<Case>{
           {"a,b\n", "", none, false, "", "", "", "utf-8"},
           {"\xEF\xBB\xBF" "a\n", "", none, false, "", "", "", "utf-8"},
           {std::string("\xFF\xFE" "a\0", 4), "", utf8, true, "encoding", "utf-8", "utf-16le", ""},
           {"caf\xE9\n", "", none, false, "unreadable", "", "not utf-8", ""},
           {"caf\xE9\n", "windows-1252", none, false, "", "", "", "windows-1252"},
           {odd, "", none, false, "encoding", "", "not utf-16le", ""},
           {"a\n", "", bomTrue, true, "bom", "yes", "no", ""},
           {"a\r\n\"x\ny\"\r\nb\n", "", crlf, true, "eol", "CRLF", "LF", ""},
           {"a\r\n\"x\ny\"\r\n", "", crlf, true, "", "", "", "utf-8"},
       }) {
    auto r = readSaved(c.save, c.fileLabel, c.declared ? &c.d : nullptr);
    if (c.why.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->label, c.label);
      continue;
    }
    ASSERT_FALSE(r) << c.save;
    const Refusal* ref = base::As<Refusal>(r.error());
    ASSERT_NE(ref, nullptr);
    EXPECT_EQ(ref->Why, c.why) << c.save;
    EXPECT_EQ(ref->Declared, c.declaredText) << c.save;
    EXPECT_EQ(ref->Found, c.found) << c.save;
  }
  auto withMark = readSaved("\xEF\xBB\xBF" "a\n", "", nullptr);
  ASSERT_TRUE(withMark);
  EXPECT_TRUE(withMark->bom);
  EXPECT_EQ(withMark->text(), "a\n");
}

TEST(SavedComma, SharedCellsDecide) {
  // Ten cells shared under ",", four under ";".
  std::string stored = "a,b,c,d,e\nf,g,h,i,j\n";
  std::string_view st = stored;
  std::string save = "a,b,c,d,e;x;y\nf,g,h,i,j;z;w\n";
  auto r = savedComma(save, ',', &st, ';', true);
  ASSERT_FALSE(r);
  const Refusal* ref = base::As<Refusal>(r.error());
  ASSERT_NE(ref, nullptr);
  EXPECT_EQ(ref->Why, "delimiter");
  EXPECT_EQ(ref->Declared, ";");
  EXPECT_EQ(ref->Found, ",");
  // Nothing declared: the delimiter under which the save's cells are the
  // stored file's.
  auto plain = savedComma("a;b;c\nf;g;h\n", ',', &st, 0, true);
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, ';');
  // Declared TAB with nothing to compare and two commas on each line.
  auto tab = savedComma("a,b,c\nd,e,f\n", '\t', nullptr, '\t', false);
  ASSERT_FALSE(tab);
  ref = base::As<Refusal>(tab.error());
  ASSERT_NE(ref, nullptr);
  EXPECT_EQ(ref->Declared, "TAB");
  EXPECT_EQ(ref->Found, ",");
}

TEST(LineUp, TwinsAndEditsInPlace) {
  std::string stored = "x,1\nx,1\nx,1\nhead,a\nmid,b,c\ntail,z\n";
  std::string save = "x,1\nx,1\nhead,a\nmid,b,C\ntail,z\n";
  csvSide st(stored, ',', true), sv(save, ',', false);
  ASSERT_EQ(st.index(true), "");
  ASSERT_EQ(sv.index(true), "");
  auto lu = csvLineUp(st, sv, 0, true);
  EXPECT_EQ(lu.pairs, (std::vector<int32_t>{0, 1, 3, 4, 5}));
  EXPECT_FALSE(lu.taken[2]) << "the third copy stays untaken";

  // Half or fewer values agreeing: the record is new.
  std::string save2 = "x,1\nx,1\nx,1\nhead,a\nMID,B,c\ntail,z\n";
  csvSide sv2(save2, ',', false);
  ASSERT_EQ(sv2.index(true), "");
  EXPECT_EQ(csvLineUp(st, sv2, 0, true).pairs[4], -1);

  // Two equal-scoring candidates with different bytes: ambiguous, new.
  std::string stored3 = "a,1,x\nb,2,p\nb,2,q\nc,3,y\n";
  std::string save3 = "a,1,x\nb,2,r\nc,3,y\n";
  csvSide st3(stored3, ',', true), sv3(save3, ',', false);
  ASSERT_EQ(st3.index(true), "");
  ASSERT_EQ(sv3.index(true), "");
  EXPECT_EQ(csvLineUp(st3, sv3, 0, true).pairs[1], -1);
}

TEST(LineUp, IndexLimits) {
  std::string wide(kMaxCSVFields, ',');  // 16,385 fields
  csvSide side(wide, ',', false);
  EXPECT_EQ(side.index(true), "too_many_fields");
}

}  // namespace
}  // namespace tavmo::officesave
