#include "content/onlyoffice/service.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "access/writegate/writegate.h"
#include "base/strings.h"
#include "base/testdir.h"
#include "base/url.h"
#include "catalogue/model/files.h"
#include "content/onlyoffice/jwt.h"
#include "kit/pathkey/pathkey.h"
#include "kit/syspath/syspath.h"
#include "lib/crypto/hmac.h"

namespace tavmo::onlyoffice {
namespace {

constexpr std::string_view kDocSecret = "s3cret-Shared-With-The-Docserver";

std::shared_ptr<Service> docService(std::string url = "https://ds.example",
                                    std::string secret = std::string(kDocSecret)) {
  return Service::New(nullptr, {}, url, secret, "https://files.example/", base::Duration::zero());
}

// Debian's interpreter with python3-jwt, the library a document server's
// side reads our tokens with; empty when it is missing.
std::string pythonWithJWT() {
  if (!std::filesystem::exists("/usr/bin/python3")) return "";
  if (base::CommandOutput("/usr/bin/python3 -c 'import jwt; print(\"ok\")' 2>/dev/null") != "ok\n") return "";
  return "/usr/bin/python3";
}

base::Values queryOf(const std::string& link) {
  auto u = base::ParseURL(link);
  EXPECT_TRUE(u) << link;
  return u ? u->Query() : base::Values{};
}

int64_t nowSecond() { return base::UnixSeconds(base::Now()); }

// Runs check(now) until one run starts and ends within the same wall-clock
// second, so that "now" is the second the check saw.
template <class F>
void withinOneSecond(F check) {
  for (int i = 0; i < 5; ++i) {
    int64_t before = nowSecond();
    bool ok = check(before);
    if (nowSecond() == before) {
      EXPECT_TRUE(ok);
      return;
    }
  }
  ADD_FAILURE() << "the clock moved on during every try";
}

void expectSentinel(const base::Status& st, const base::Sentinel& want, const std::string& what) {
  ASSERT_FALSE(st) << what;
  EXPECT_TRUE(base::Is(st.error(), want)) << what << ": " << st.error().message();
  EXPECT_EQ(st.error().message().find(kDocSecret), std::string::npos) << what;
}

TEST(DocserverJWT, TokensAreReadByTheDocumentServersLibrary) {
  auto tok = signHS256(nlohmann::json{{"b", 1}, {"a", "x"}}, "s");
  ASSERT_TRUE(tok) << tok.error().message();
  auto parts = base::Split(*tok, ".");
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(*base::Base64RawURLDecode(parts[0]), R"({"alg":"HS256","typ":"JWT"})");
  EXPECT_EQ(*base::Base64RawURLDecode(parts[1]), R"({"a":"x","b":1})");
  EXPECT_EQ(tok->find('='), std::string::npos);
  // Byte order, not letter order: upper case before lower, UTF-8 last.
  auto mixed = signHS256(nlohmann::json{{"\xc3\xa9", 1}, {"a", 2}, {"B", 3}}, "s");
  ASSERT_TRUE(mixed);
  EXPECT_EQ(*base::Base64RawURLDecode(base::Split(*mixed, ".")[1]), "{\"B\":3,\"a\":2,\"\xc3\xa9\":1}");
  EXPECT_FALSE(signHS256(nlohmann::json{{"a", "x"}}, ""));
  EXPECT_FALSE(signHS256(nlohmann::json{{"a", std::string("\xff\xfe")}}, "s"));

  std::string py = pythonWithJWT();
  if (py.empty()) GTEST_SKIP() << "/usr/bin/python3 with python3-jwt is not installed (scripts/deps.sh)";
  std::string out = base::CommandOutput(
      py + " -c 'import jwt,sys;print(jwt.decode(sys.argv[1],\"s\",algorithms=[\"HS256\"]))' " + *tok + " 2>&1");
  EXPECT_EQ(out, "{'a': 'x', 'b': 1}\n");

  // The other way: a token the library signs, with its own key order and
  // spacing, verifies here.
  std::string theirs = std::string(base::TrimSpace(base::CommandOutput(
      py + " -c 'import jwt;print(jwt.encode({\"status\":2,\"key\":\"k1\",\"users\":[\"7\"]},\"s\",algorithm=\"HS256\"))'")));
  auto claims = verifyHS256(theirs, "s");
  ASSERT_TRUE(claims) << theirs << ": " << claims.error().message();
  EXPECT_EQ((*claims)["status"], 2);
  EXPECT_EQ((*claims)["users"][0], "7");
}

TEST(DocserverJWT, RefusedTokens) {
  std::string good = *signHS256(nlohmann::json{{"key", "abc"}}, kDocSecret);
  auto parts = base::Split(good, ".");
  std::string secret(kDocSecret);
  struct Case {
    std::string name, token, secret;
    const base::Sentinel* want;
  };
  const Case cases[] = {
      {"two parts", parts[0] + "." + parts[1], secret, &kErrJWTMalformed},
      {"four parts", good + ".x", secret, &kErrJWTMalformed},
      {"no dot at all", "abc", secret, &kErrJWTMalformed},
      {"another secret", good, "other", &kErrJWTBadSignature},
      {"an empty secret", good, "", &kErrJWTBadSignature},
      {"a signature one character short", good.substr(0, good.size() - 1), secret, &kErrJWTBadSignature},
      {"a changed payload", parts[0] + "." + base::Base64RawURLEncode(R"({"key":"abd"})") + "." + parts[2], secret,
       &kErrJWTBadSignature},
  };
  for (const auto& c : cases) {
    auto r = verifyHS256(c.token, c.secret);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(base::Is(r.error(), *c.want)) << c.name << ": " << r.error().message();
    EXPECT_EQ(r.error().message().find(kDocSecret), std::string::npos) << c.name;
  }

  // A signed payload that is no JSON object fails with the decoding error.
  auto signedRaw = [&](std::string_view header, std::string_view payload) {
    std::string input = base::Base64RawURLEncode(header) + "." + base::Base64RawURLEncode(payload);
    return input + "." + base::Base64RawURLEncode(crypto::HmacSha256(kDocSecret, input));
  };
  for (std::string_view payload : {"[1,2]", "not json", "\"text\""}) {
    auto r = verifyHS256(signedRaw(R"({"alg":"HS256"})", payload), kDocSecret);
    ASSERT_FALSE(r) << payload;
    EXPECT_FALSE(base::Is(r.error(), kErrJWTBadSignature)) << payload;
  }
  // The header is never read: whatever algorithm it names, a matching
  // HMAC-SHA256 signature is what counts.
  auto other = verifyHS256(signedRaw(R"({"alg":"RS256"})", R"({"key":"abc"})"), kDocSecret);
  ASSERT_TRUE(other) << other.error().message();
  EXPECT_EQ((*other)["key"], "abc");
}

TEST(DocserverService, LiveSettingsAndAddresses) {
  struct Case {
    std::string name;
    LiveSettings live;
    std::string internal, callback;
    bool enabled;
    std::string server, browser, targetInternal, callbackBase;
  };
  const Case cases[] = {
      {"configured", {"https://ds.example//", "k"}, "", "", true, "https://ds.example", "", "",
       "https://files.example"},
      {"an address without a secret", {"https://ds.example", ""}, "", "", false, "https://ds.example", "", "",
       "https://files.example"},
      {"a secret without an address", {"", "k"}, "http://10.0.0.5", "", false, "", "", "", "https://files.example"},
      {"an internal address equal to the public one", {"https://ds.example", "k"}, "  https://ds.example/ ", "", true,
       "https://ds.example", "", "", "https://files.example"},
      {"an internal address in force", {"https://ds.example", "k"}, "http://10.0.0.5:8080/", "http://tavmo:8080/",
       true, "http://10.0.0.5:8080", "https://ds.example", "http://10.0.0.5:8080", "http://tavmo:8080"},
  };
  for (const auto& c : cases) {
    auto s = docService("", "");
    LiveSettings live = c.live;
    std::string internal = c.internal, callback = c.callback;
    s->Live = [live](const base::Context&) { return live; };
    s->LiveInternalURL = [internal](const base::Context&) { return internal; };
    s->LiveCallbackURL = [callback](const base::Context&) { return callback; };
    EXPECT_EQ(s->Enabled(), c.enabled) << c.name;
    auto bases = s->serverBases(base::Background());
    EXPECT_EQ(bases.Server, c.server) << c.name;
    EXPECT_EQ(bases.Browser, c.browser) << c.name;
    Target t = s->LiveTarget(base::Background());
    EXPECT_EQ(t.InternalURL, c.targetInternal) << c.name;
    EXPECT_EQ(t.CallbackURL, c.callbackBase) << c.name;
    EXPECT_FALSE(t.Draft);
  }
  // Without a live source the configured fields serve, and the fetch
  // lifetime defaults to an hour.
  auto fixed = docService("https://ds.example/", "k");
  EXPECT_TRUE(fixed->Enabled());
  EXPECT_EQ(fixed->settings(base::Background()).URL, "https://ds.example");
  EXPECT_EQ(fixed->FetchTTL, base::Duration(base::hours(1)));
  EXPECT_FALSE(docService("https://ds.example", "")->Enabled());
}

TEST(DocserverService, GateRefusalsNameTheirRule) {
  model::AppPluginLock lock;
  lock.PluginName = "sheets-pro";
  const std::pair<base::Error, std::string> cases[] = {
      {writegate::LockedError{lock, "a/b.xlsx"}.AsError(), "locked by app sheets-pro"},
      {writegate::VaultPathError{"v", "v/doc.docx", false}.AsError(), "inside a vault, only the vault API writes"},
      {writegate::VaultPathError{"v", "v/.vault", true}.AsError(), "inside a vault, only the vault API writes"},
      {syspath::ReservedError{".thumbs/x.docx"}.AsError(), "reserved for tavmo's own use"},
  };
  for (const auto& [err, message] : cases) {
    nlohmann::json a = gateRefusal(base::Wrap(err, "write"));
    EXPECT_EQ(a, (nlohmann::json{{"error", 1}, {"message", message}})) << err.message();
    EXPECT_TRUE(a["error"].is_number_integer());
  }
}

TEST(DocserverService, FixedTables) {
  const std::pair<char, int> delimiters[] = {{'\t', 1}, {';', 2}, {':', 3}, {',', 4}, {' ', 5}, {'|', 0}, {'\0', 0}};
  for (auto [c, code] : delimiters) EXPECT_EQ(delimiterCode(c), code) << int(c);
  for (std::string_view ext : {"xlsx", "xlsm", "xlsb", "xls", "ods"}) EXPECT_TRUE(csvSaveSource(ext)) << ext;
  for (std::string_view ext : {"XLSX", "csv", "docx", "numbers", ""}) EXPECT_FALSE(csvSaveSource(ext)) << ext;
}

TEST(DocserverLinks, FetchLinksExpireAfterTheirSecond) {
  auto s = docService();
  std::string secret(kDocSecret);
  withinOneSecond([&](int64_t now) {
    std::string link = signedFetchURLBase("https://files.example", 42, now, 0, secret);
    auto q = queryOf(link);
    return s->VerifyFetchSignature(42, std::stoll(q.Get("exp")), q.Get("sig")).has_value();
  });
  int64_t past = nowSecond() - 1;
  std::string sig = fetchSignatureIn(42, past, 0, secret);
  expectSentinel(s->VerifyFetchSignature(42, past, sig), kErrSignatureExpired, "a second late");
  // Expiry is judged before the signature.
  expectSentinel(s->VerifyFetchSignature(42, past, "AAAA"), kErrSignatureExpired, "late and wrong");
  int64_t later = nowSecond() + 60;
  expectSentinel(s->VerifyFetchSignature(42, later, fetchSignatureIn(43, later, 0, secret)), kErrBadSignature,
                 "another node's signature");
  expectSentinel(s->VerifyFetchSignature(42, later, fetchSignatureIn(42, later, 0, "other")), kErrBadSignature,
                 "another secret");
  EXPECT_TRUE(s->VerifyFetchSignature(42, later, fetchSignatureIn(42, later, 0, secret)));
}

TEST(DocserverLinks, TenantStampsBindALink) {
  auto s = docService();
  std::string secret(kDocSecret);
  int64_t exp = nowSecond() + 3600;
  std::string stamped = signedFetchURLBase("https://files.example", 9, exp, 3, secret);
  std::string plain = signedFetchURLBase("https://files.example", 9, exp, 0, secret);
  EXPECT_EQ(stamped.rfind("https://files.example/api/files/onlyoffice/fetch?exp=", 0), 0u) << stamped;
  auto qs = queryOf(stamped), qp = queryOf(plain);
  EXPECT_EQ(qs.Get("ten"), "3");
  EXPECT_FALSE(qp.Has("ten")) << plain;
  EXPECT_EQ(qs.Get("sig").size(), 43u);
  // The signed texts: a stamp adds "&ten=3", no stamp adds nothing.
  EXPECT_EQ(qs.Get("sig"), base::Base64RawURLEncode(crypto::HmacSha256(secret, fmt::format("n=9&exp={}&ten=3", exp))));
  EXPECT_EQ(qp.Get("sig"), base::Base64RawURLEncode(crypto::HmacSha256(secret, fmt::format("n=9&exp={}", exp))));
  auto ctx = base::Background();
  EXPECT_TRUE(s->VerifyFetchSignatureIn(ctx, 9, exp, 3, qs.Get("sig")));
  expectSentinel(s->VerifyFetchSignatureIn(ctx, 9, exp, 0, qs.Get("sig")), kErrBadSignature, "stamped, checked with 0");
  expectSentinel(s->VerifyFetchSignatureIn(ctx, 9, exp, 4, qs.Get("sig")), kErrBadSignature, "stamped, checked with 4");
  expectSentinel(s->VerifyFetchSignatureIn(ctx, 9, exp, 3, qp.Get("sig")), kErrBadSignature, "plain, checked with 3");
  EXPECT_TRUE(s->VerifyFetchSignatureCtx(ctx, 9, exp, qp.Get("sig")));
  // The service's own links use the callback base and the live secret.
  s->LiveCallbackURL = [](const base::Context&) { return std::string("http://tavmo.internal:8080/"); };
  std::string own = s->SignedFetchURL(9, exp);
  EXPECT_EQ(own.rfind("http://tavmo.internal:8080/api/files/onlyoffice/fetch?", 0), 0u) << own;
  EXPECT_TRUE(s->VerifyFetchSignature(9, exp, queryOf(own).Get("sig")));
}

TEST(DocserverLinks, PurposeLinks) {
  auto s = docService();
  auto ctx = base::Background();
  auto link = s->PurposeFetchURL(ctx, 5, "thumb");
  ASSERT_TRUE(link) << link.error().message();
  auto q = queryOf(*link);
  EXPECT_EQ(q.Get("n"), "5");
  EXPECT_EQ(q.Get("p"), "thumb");
  int64_t exp = std::stoll(q.Get("exp"));
  EXPECT_NEAR(static_cast<double>(exp - nowSecond()), 600.0, 2.0);
  EXPECT_TRUE(s->VerifyPurposeFetchCtx(ctx, 5, exp, "thumb", q.Get("sig")));
  expectSentinel(s->VerifyPurposeFetchCtx(ctx, 5, exp, "convert", q.Get("sig")), kErrBadSignature,
                 "a thumb link used to convert");
  expectSentinel(s->VerifyPurposeFetchCtx(ctx, 6, exp, "thumb", q.Get("sig")), kErrBadSignature, "another node");
  expectSentinel(s->VerifyPurposeFetchCtx(ctx, 5, exp, "Thumb", q.Get("sig")), kErrUnknownPurpose, "Thumb");
  int64_t past = nowSecond() - 1;
  expectSentinel(s->VerifyPurposeFetchCtx(ctx, 5, past, "thumb", purposeSignature(5, past, "thumb", kDocSecret)),
                 kErrSignatureExpired, "expired");
  EXPECT_TRUE(base::Is(s->PurposeFetchURL(ctx, 5, "Thumb").error(), kErrUnknownPurpose));
  EXPECT_TRUE(base::Is(s->PurposeFetchURL(ctx, 5, "download").error(), kErrUnknownPurpose));
  auto off = docService("https://ds.example", "");
  EXPECT_TRUE(base::Is(off->PurposeFetchURL(ctx, 5, "convert").error(), kErrNotConfigured));
  // Without a secret nothing verifies, not even a link signed with none.
  expectSentinel(off->VerifyPurposeFetchCtx(ctx, 5, exp, "thumb", purposeSignature(5, exp, "thumb", "")),
                 kErrBadSignature, "no secret");
}

TEST(DocserverLinks, PurposeLogKeepsTheLatest512) {
  auto s = docService();
  s->NotePurposeFetch(0, "thumb", 200, "");
  s->NotePurposeFetch(-3, "thumb", 200, "");
  s->NotePurposeFetch(7, "Thumb", 403, "encrypted");
  EXPECT_FALSE(s->LastPurposeFetch(0, "thumb"));
  EXPECT_FALSE(s->LastPurposeFetch(7, "Thumb"));

  for (int64_t n = 1; n <= 512; ++n) s->NotePurposeFetch(n, "thumb", 200, "");
  // Replacing an existing key evicts nothing, and moves that key's time on.
  s->NotePurposeFetch(1, "thumb", 403, "encrypted");
  for (int64_t n = 2; n <= 512; ++n) ASSERT_TRUE(s->LastPurposeFetch(n, "thumb")) << n;
  auto one = s->LastPurposeFetch(1, "thumb");
  ASSERT_TRUE(one);
  EXPECT_EQ(one->Status, 403);
  EXPECT_EQ(one->Code, "encrypted");
  // The 513th key removes the one recorded longest ago: node 2, since 1
  // was recorded again.
  s->NotePurposeFetch(1, "convert", 200, "");
  EXPECT_FALSE(s->LastPurposeFetch(2, "thumb"));
  EXPECT_TRUE(s->LastPurposeFetch(1, "thumb"));
  EXPECT_TRUE(s->LastPurposeFetch(1, "convert"));
  EXPECT_TRUE(s->LastPurposeFetch(3, "thumb"));
}

TEST(DocserverLinks, OffersOfLocalFiles) {
  auto dir = base::MakeTestDir("docserver-offer");
  ASSERT_FALSE(dir.empty());
  std::string path = (dir / "input.txt").string();
  std::ofstream(path) << "offered bytes";
  auto s = docService();
  auto ctx = base::Background();
  auto offer = s->OfferFile(ctx, path, "Report.txt");
  ASSERT_TRUE(offer) << offer.error().message();
  auto q = queryOf(offer->URL);
  EXPECT_EQ(offer->URL.rfind("https://files.example/api/files/onlyoffice/fetch?exp=", 0), 0u) << offer->URL;
  EXPECT_EQ(q.Get("p"), "convert");
  EXPECT_EQ(q.Get("o").size(), 43u);
  EXPECT_EQ(offer->URL.find(path), std::string::npos) << "the local path stays on the server";
  int64_t exp = std::stoll(q.Get("exp"));

  auto open = [&](std::string_view purpose, int64_t e, std::string_view sig) {
    return s->OpenOffered(ctx, q.Get("o"), e, purpose, sig);
  };
  for (int i = 0; i < 2; ++i) {  // fetched again until revoked
    auto f = open("convert", exp, q.Get("sig"));
    ASSERT_TRUE(f) << f.error().message();
    EXPECT_EQ(f->Name, "Report.txt");
    auto bytes = base::ReadAll(*f->File);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(*bytes, "offered bytes");
  }
  auto refused = [&](base::Result<OpenedOffer> r, const base::Sentinel& want, const std::string& what) {
    ASSERT_FALSE(r) << what;
    EXPECT_TRUE(base::Is(r.error(), want)) << what << ": " << r.error().message();
  };
  refused(open("thumb", exp, "wrong"), kErrUnknownPurpose, "thumb, before the signature");
  refused(open("convert", exp, "wrong"), kErrBadSignature, "a wrong signature");
  int64_t past = nowSecond() - 1;
  refused(open("convert", past, offerSignature(q.Get("o"), past, "convert", kDocSecret)), kErrSignatureExpired,
          "expired");
  refused(s->OpenOffered(ctx, "unknown", exp, "convert", offerSignature("unknown", exp, "convert", kDocSecret)),
          kErrNoSuchOffer, "an id never offered");
  // Another process (a restart) knows no offers, though the link verifies.
  auto restarted = docService();
  refused(restarted->OpenOffered(ctx, q.Get("o"), exp, "convert", q.Get("sig")), kErrNoSuchOffer, "restarted");

  offer->Revoke();
  offer->Revoke();
  refused(open("convert", exp, q.Get("sig")), kErrNoSuchOffer, "revoked");

  // A file gone from its place is no offer either.
  auto gone = s->OfferFile(ctx, (dir / "missing.txt").string(), "m.txt");
  ASSERT_TRUE(gone);
  auto gq = queryOf(gone->URL);
  refused(s->OpenOffered(ctx, gq.Get("o"), std::stoll(gq.Get("exp")), "convert", gq.Get("sig")), kErrNoSuchOffer,
          "missing file");
  EXPECT_TRUE(base::Is(docService("", "")->OfferFile(ctx, path, "x").error(), kErrNotConfigured));
  std::filesystem::remove_all(dir);
}

model::Node docNode(int64_t id, int64_t size) {
  model::Node n;
  n.ID = id;
  n.StorageID = 1;
  n.Path = "/docs/report.docx";
  n.PathHash = pathkey::Hash(1, n.Path);
  n.Size = size;
  n.BackendMtime = base::FromUnixSeconds(1766000000);
  return n;
}

TEST(DocserverKeys, KeysFollowTheFileAndTheRefusals) {
  auto s = docService();
  model::Node n = docNode(11, 2048);
  std::string first = s->keyFor(n);
  EXPECT_TRUE(std::regex_match(first, std::regex("[0-9a-f]{32}-[0-9a-f]{32}"))) << first;
  EXPECT_EQ(s->DocumentKey(n), first);
  // The base key is the MD5 of the version text.
  EXPECT_EQ(first.substr(0, 32), md5Hex(fmt::format("11|{}|1766000000|2048", n.PathHash)));

  model::Node bigger = n, moved = n, touched = n, sameSecond = n;
  bigger.Size = 2049;
  moved.PathHash = pathkey::Hash(1, "/docs/other.docx");
  touched.BackendMtime = base::FromUnixSeconds(1766000001);
  sameSecond.BackendMtime = base::FromUnixMillis(1766000000999);
  EXPECT_NE(s->keyFor(bigger), first);
  EXPECT_NE(s->keyFor(moved), first);
  EXPECT_NE(s->keyFor(touched), first);
  EXPECT_EQ(s->keyFor(sameSecond), first) << "the key counts whole seconds";

  s->newSessionKey(11);
  EXPECT_EQ(s->refusals(11), 1);
  std::string after = s->keyFor(n);
  EXPECT_NE(after, first);
  EXPECT_EQ(after.substr(0, 32), md5Hex(fmt::format("11|{}|1766000000|2048|refused-1", n.PathHash)));
  EXPECT_EQ(s->refusals(12), 0);
  EXPECT_EQ(s->keyFor(docNode(12, 2048)).substr(0, 32),
            md5Hex(fmt::format("12|{}|1766000000|2048", n.PathHash)));
  // A new process starts counting again from nothing.
  EXPECT_EQ(docService()->keyFor(n), first);

  // The seal binds the key to its node and secret.
  std::string base = first.substr(0, 32);
  EXPECT_EQ(keySeal(11, base, kDocSecret), first.substr(33));
  EXPECT_NE(keySeal(12, base, kDocSecret), first.substr(33));
  EXPECT_NE(docService("https://ds.example", "another")->keyFor(n), first);
  // Without a secret the key is the base key alone.
  EXPECT_EQ(docService("https://ds.example", "")->keyFor(n), base);
  model::Node noTime = n;
  noTime.BackendMtime.reset();
  EXPECT_EQ(s->keyFor(noTime).substr(0, 32), md5Hex(fmt::format("11|{}|0|2048|refused-1", n.PathHash)));
  EXPECT_EQ(mtimeNs(base::kZeroTime), 0);
  EXPECT_EQ(mtimeNs(base::FromUnixMillis(1500)), 1500000000);
}

TEST(DocserverFetchLog, Diagnosis) {
  auto s = docService();
  EXPECT_EQ(nlohmann::json(s->Diagnose(3)), (nlohmann::json{{"verdict", "not_requested"}, {"scope", "this_process"}}));

  // A refusal before the signature was checked creates no entry.
  s->NoteFetch(3, 403, "bad_link", "the link is malformed", false);
  EXPECT_FALSE(s->Diagnose(3).Fetch);
  s->noteOpened(3);
  Diagnosis opened = s->Diagnose(3);
  EXPECT_EQ(opened.Verdict, "not_requested");
  ASSERT_TRUE(opened.OpenedAt);
  EXPECT_FALSE(opened.Fetch);
  s->NoteFetch(3, 200, "", "", true);
  Diagnosis served = s->Diagnose(3);
  EXPECT_EQ(served.Verdict, "served");
  ASSERT_TRUE(served.Fetch);
  EXPECT_EQ(served.Fetch->Status, 200);
  nlohmann::json j = served;
  EXPECT_TRUE(j.contains("opened_at"));
  EXPECT_EQ(j["fetch"]["status"], 200);
  EXPECT_FALSE(j["fetch"].contains("reason_code"));
  EXPECT_FALSE(j["fetch"].contains("reason"));

  // Opened again: that fetch belonged to the earlier editor.
  s->noteOpened(3);
  Diagnosis again = s->Diagnose(3);
  EXPECT_EQ(again.Verdict, "not_requested");
  ASSERT_TRUE(again.Fetch);
  EXPECT_EQ(again.Fetch->Status, 200);
  EXPECT_GE(*again.OpenedAt, *served.OpenedAt);

  // The refusal now counts, with its reason (create false: the entry exists).
  s->NoteFetch(3, 403, "signature_expired", "the link has expired", false);
  nlohmann::json refused = s->Diagnose(3);
  EXPECT_EQ(refused["verdict"], "refused");
  EXPECT_EQ(refused["fetch"]["reason_code"], "signature_expired");
  EXPECT_EQ(refused["fetch"]["reason"], "the link has expired");
  for (auto [status, verdict] : {std::pair{199, "refused"}, {200, "served"}, {299, "served"}, {300, "refused"}}) {
    s->NoteFetch(3, status, "", "", true);
    EXPECT_EQ(s->Diagnose(3).Verdict, verdict) << status;
  }
  // A fetch without an opening (after a restart, say) still tells.
  s->NoteFetch(4, 404, "not_found", "", true);
  nlohmann::json unopened = s->Diagnose(4);
  EXPECT_EQ(unopened["verdict"], "refused");
  EXPECT_FALSE(unopened.contains("opened_at"));
  // Node ids of 0 or less are never noted.
  s->noteOpened(0);
  s->NoteFetch(-1, 200, "", "", true);
  EXPECT_FALSE(s->Diagnose(0).OpenedAt);
  EXPECT_FALSE(s->Diagnose(-1).Fetch);
}

TEST(DocserverFetchLog, EvictsTheEntryTouchedLongestAgo) {
  auto s = docService();
  for (int64_t n = 1; n <= 512; ++n) s->noteOpened(n);
  // Node 1 was opened first but touched last.
  s->NoteFetch(1, 200, "", "", false);
  s->noteOpened(513);
  EXPECT_TRUE(s->Diagnose(1).OpenedAt);
  EXPECT_FALSE(s->Diagnose(2).OpenedAt);
  EXPECT_TRUE(s->Diagnose(3).OpenedAt);
  EXPECT_TRUE(s->Diagnose(513).OpenedAt);
}

}  // namespace
}  // namespace tavmo::onlyoffice
