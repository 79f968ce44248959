#include <gtest/gtest.h>

#include <string>

#include "base/io.h"
#include "base/strings.h"
#include "content/e2ecrypt/errors.h"
#include "content/e2ecrypt/random.h"
#include "content/e2ecrypt/sealed.h"
#include "content/e2ecrypt/tve.h"
#include "kit/e2eformat/tve.h"
#include "lib/json/raw.h"

namespace tavmo::e2ecrypt {
namespace {

struct TveFile {
  std::string bytes;
  TveWritten w;
};

TveFile Write(std::string_view plain, std::string_view name, bool hide = false) {
  SeededStream rnd(std::string("tve ") + std::string(name));
  base::StringReader in{std::string(plain)};
  base::StringWriter out;
  auto w = WriteTve(base::Background(), out, in, static_cast<int64_t>(plain.size()), name, "tve password", "", hide,
                    &rnd, 10);
  EXPECT_TRUE(w) << w.error().message();
  return {out.Take(), std::move(*w)};
}

std::string HeaderText(const std::string& file) {
  uint32_t h = 0;
  for (int i = 9; i < 13; i++) h = h << 8 | static_cast<unsigned char>(file[i]);
  return file.substr(13, h);
}

// file with its header replaced.
std::string WithHeader(const std::string& file, const std::string& header) {
  std::string out = file.substr(0, 9);
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>(header.size() >> s));
  return out + header + file.substr(13 + HeaderText(file).size());
}

// The header with one member set to a raw value (empty: removed).
std::string Member(const std::string& header, std::string_view name, std::string_view value) {
  auto v = json::ParseRaw(header).value();
  std::string out = "{";
  bool seen = false;
  for (const auto& [n, m] : v.members) {
    std::string text = json::Compact(header, m);
    if (n == name) {
      seen = true;
      if (value.empty()) continue;
      text = value;
    }
    if (out.size() > 1) out += ",";
    out += json::QuoteString(n) + ":" + text;
  }
  if (!seen && !value.empty()) out += ",\"" + std::string(name) + "\":" + std::string(value);
  return out + "}";
}

base::Result<std::string> Open(const std::string& file, std::string_view secret = "tve password", bool recovery = false) {
  base::StringReader in{file};
  TveHeader h = TRY(ReadTvePrefix(in));
  TveKeys k = TRY(h.Unlock(base::Background(), secret, recovery));
  base::StringWriter out;
  TRY(DecryptTve(out, in, h, k));
  return k.Name + "\n" + out.Take();
}

TEST(Tve, WrittenFilesOpenByPasswordAndRecoveryKey) {
  std::string plain(5000, 'p');
  TveFile f = Write(plain, "Bütçe.xlsx");
  EXPECT_EQ(f.w.FileName, "Bütçe.xlsx.tve");
  EXPECT_TRUE(f.bytes.starts_with("tavmotve\x01"));
  std::string h = HeaderText(f.bytes);
  EXPECT_TRUE(h.starts_with("{\"salt\":\"")) << h;
  EXPECT_NE(h.find("\"fmk\":\"wrapped\",\"fmk_pw\":"), std::string::npos);
  EXPECT_NE(h.find(",\"chunk\":10,\"nonce\":\""), std::string::npos);
  EXPECT_TRUE(h.ends_with(",\"size\":5000}"));
  EXPECT_EQ(Open(f.bytes).value(), "Bütçe.xlsx\n" + plain);
  EXPECT_EQ(Open(f.bytes, f.w.RecoveryKey, true).value(), "Bütçe.xlsx\n" + plain);
  EXPECT_TRUE(base::Is(Open(f.bytes, "wrong password").error(), kErrWrongPassword));
  TveFile hidden = Write("", "secret.txt", true);
  EXPECT_TRUE(hidden.w.FileName.starts_with("encrypted-")) << hidden.w.FileName;
  EXPECT_EQ(hidden.w.FileName.size(), std::string("encrypted-01234567.tve").size());
  EXPECT_EQ(Open(hidden.bytes).value(), "secret.txt\n");
}

TEST(Tve, DamagedHeadersAndBodies) {
  TveFile f = Write("0123456789", "a.txt");
  std::string h = HeaderText(f.bytes);
  struct Case {
    std::string file, want;
  } cases[] = {
      {f.bytes.substr(0, 12), ".tve: truncated before its header"},
      {"tavmoxxx" + f.bytes.substr(8), "not a tavmo encrypted file (.tve)"},
      {std::string(f.bytes).replace(8, 1, "\x02"), "this folder needs a newer tavmo: unsupported feature(s) .tve version 2"},
      {std::string(f.bytes).replace(9, 4, std::string("\0\0\0\0", 4)), ".tve header: damaged (header length out of range)"},
      {std::string(f.bytes).replace(9, 4, std::string("\0\1\0\1", 4)), ".tve header: damaged (header length out of range)"},
      {f.bytes.substr(0, 20), ".tve: truncated inside its header"},
      {WithHeader(f.bytes, Member(h, "chunk", "9")), ".tve header: damaged (chunk)"},
      {WithHeader(f.bytes, Member(h, "chunk", "25")), ".tve header: damaged (chunk)"},
      {WithHeader(f.bytes, Member(h, "nonce", "\"AAAAAAAA\"")), ".tve header: damaged (nonce)"},
      {WithHeader(f.bytes, Member(h, "size", "9007199254740992")), ".tve header: damaged (size)"},
      {WithHeader(f.bytes, Member(h, "iter", "0")), ".tve header: damaged (iter)"},
      {WithHeader(f.bytes, Member(h, "salt", "")), ".tve header: damaged (password slot)"},
      {WithHeader(f.bytes, Member(h, "dek", "")), ".tve header: damaged (dek/name)"},
      {WithHeader(f.bytes, Member(h, "rk", "{\"salt\":\"\",\"blob\":\"x\"}")), ".tve header: damaged (rk)"},
      {WithHeader(f.bytes, Member(h, "chunk", "\"10\"")), ".tve header: damaged (not JSON)"},
      {WithHeader(f.bytes, "{\"a\":\"\xff\"}"), ".tve header: damaged (not UTF-8)"},
      {WithHeader(f.bytes, Member(h, "req", "[\"x\"]")), "this folder needs a newer tavmo: unsupported feature(s) x"},
      {f.bytes + "x", "a.txt: chunk 0 failed authentication (damaged, reordered, truncated or extended): content "
                      "failed authentication (damaged, tampered with, or from another folder)"},
      {WithHeader(f.bytes, Member(h, "size", "9")), "a.txt: the content length does not match its header: content "
                                                    "failed authentication (damaged, tampered with, or from another "
                                                    "folder)"},
      {f.bytes.substr(0, f.bytes.size() - 1), "a.txt: chunk 0 failed authentication (damaged, reordered, truncated or "
                                              "extended): content failed authentication (damaged, tampered with, or "
                                              "from another folder)"},
  };
  for (const auto& c : cases) {
    auto r = Open(c.file);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().message(), c.want);
  }
  EXPECT_TRUE(Open(WithHeader(f.bytes, Member(h, "req", "[]"))));
  // A 65,536-byte header is read when it is all there.
  std::string big = Member(h, "zz", "\"" + std::string(65536 - h.size() - 8, 'z') + "\"");
  ASSERT_EQ(big.size(), 65536u);
  EXPECT_TRUE(Open(WithHeader(f.bytes, big)));
  // An empty file: size 0 and one empty chunk.
  EXPECT_EQ(Open(Write("", "empty").bytes).value(), "empty\n");
}

TEST(Tve, UnsafeDecryptedNamesAreRefused) {
  TveFile f = Write("x", "ok.txt");
  std::string h = HeaderText(f.bytes);
  base::StringReader in{f.bytes};
  TveHeader th = ReadTvePrefix(in).value();
  Keys slots = th.Slots.UnlockPassword(base::Background(), "tve password").value();
  for (auto [name, word] : {std::pair{"..", "dot"}, {"a/b", "slash"}}) {
    std::string sealed = SealValue(slots.FMK.view(), name, nullptr).value();
    auto r = Open(WithHeader(f.bytes, Member(h, "name", json::QuoteString(sealed))));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), std::string(".tve header: the decrypted name is not safe to write (") + word + ")");
  }
}

TEST(Tve, ServerSideHeaderComparison) {
  TveFile f = Write("x", "a.txt");
  std::string h = HeaderText(f.bytes);
  struct Case {
    std::string changed;
    std::vector<std::string> classes;
    bool secret;
  } cases[] = {
      {Member(h, "iter", "700000"), {"password"}, true},
      {Member(h, "name", "\"other\""), {"name"}, false},
      {Member(h, "req", "[]"), {"other"}, false},
      {Member(h, "rk", ""), {"recovery_key"}, true},
      {Member(Member(h, "dek", "\"d2\""), "salt", "\"c2FsdA==\""), {"content", "password"}, true},
      {" " + h + " ", {}, false},
  };
  for (const auto& c : cases) {
    std::string now = WithHeader(f.bytes, c.changed);
    auto d = e2eformat::DiffFileHeaders(f.bytes, now);
    EXPECT_TRUE(d.Current && d.Previous);
    EXPECT_EQ(d.Classes, c.classes) << c.changed;
    EXPECT_EQ(d.SecretChanged, c.secret);
  }
  std::string newPassword = WithHeader(f.bytes, Member(h, "iter", "700000"));
  EXPECT_TRUE(e2eformat::RetiredSecret(f.bytes, newPassword));
  EXPECT_FALSE(e2eformat::RetiredSecret(f.bytes, WithHeader(f.bytes, Member(Member(h, "dek", "\"d2\""), "iter", "1"))));
  auto none = e2eformat::DiffFileHeaders("", f.bytes);
  EXPECT_TRUE(none.Current);
  EXPECT_FALSE(none.Previous);
  EXPECT_FALSE(e2eformat::DiffFileHeaders(f.bytes, "plain text").Current);
  auto members = e2eformat::ReadFileHeader(f.bytes.substr(0, 13 + h.size()));
  ASSERT_TRUE(members);
  EXPECT_EQ(members->at("chunk"), "10");
  EXPECT_FALSE(e2eformat::ReadFileHeader(f.bytes.substr(0, 12 + h.size())));
}

}  // namespace
}  // namespace tavmo::e2ecrypt
