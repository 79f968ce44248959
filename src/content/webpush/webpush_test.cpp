#include "content/webpush/webpush.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/strings.h"
#include "lib/crypto/keygen.h"
#include "content/webpush/webpush_testkit.h"
#include "lib/jose/jose.h"

namespace tavmo::webpush {
namespace {

namespace fs = std::filesystem;

std::string unb64(std::string_view s) { return base::Base64RawURLDecode(s).value(); }

// RFC 8291, Appendix A.
constexpr std::string_view kUAPublic =
    "BCVxsr7N_eNgVRqvHtD0zTZsEc6-VV-JvLexhqUzORcxaOzi6-AYWXvTBHm4bjyPjs7Vd8pZGH6SRpkNtoIAiw4";
constexpr std::string_view kAuth = "BTBZMqHH6r4Tts7J_aSIgg";

TEST(Encrypt, TheWorkedExampleOfTheStandard) {
  auto eph = crypto::P256Key::FromScalar(unb64("yfWPiYE-n46HLnH0KqZOF1fJJU3MYrct3AELtAQ-oRw"));
  ASSERT_TRUE(eph);
  auto body = EncryptWith("When I grow up, I want to be a watermelon", kUAPublic, kAuth, *eph,
                          unb64("DGv6ra1nlYgDCS1FRnbzlw"));
  ASSERT_TRUE(body) << body.error().message();
  EXPECT_EQ(base::Base64RawURLEncode(*body),
            "DGv6ra1nlYgDCS1FRnbzlwAAEABBBP4z9KsN6nGRTbVYI_c7VJSPQTBtkgcy27mlmlMoZIIgDll6e3vCYLocInmYWAmS6TlzAC8wEqKK6PB"
            "ru3jl7A_yl95bQpu6cVPTpK4Mqgkf1CXztLVBSt2Ks3oZwbuwXPXLWyouBWLVWGNWQexSgSxsj_Qulcy4a-fN");
}

TEST(Encrypt, SizesHeaderAndFreshKeysPerMessage) {
  auto full = Encrypt(std::string(kMaxPayload, 'x'), kUAPublic, kAuth);
  ASSERT_TRUE(full) << full.error().message();
  EXPECT_EQ(full->size(), 4096u);
  // Record size 4096, big-endian, then a 65-byte key id: the sender's
  // ephemeral point.
  EXPECT_EQ(full->substr(16, 4), std::string("\x00\x00\x10\x00", 4));
  EXPECT_EQ(static_cast<unsigned char>((*full)[20]), 65u);
  EXPECT_EQ((*full)[21], '\x04');
  auto again = Encrypt(std::string(kMaxPayload, 'x'), kUAPublic, kAuth).value();
  EXPECT_NE(full->substr(0, 16), again.substr(0, 16)) << "salt reused";
  EXPECT_NE(full->substr(21, 65), again.substr(21, 65)) << "ephemeral key reused";

  auto over = Encrypt(std::string(kMaxPayload + 1, 'x'), kUAPublic, kAuth);
  ASSERT_FALSE(over);
  EXPECT_TRUE(base::Is(over.error(), kErrPayloadTooLarge));
  // Bad keys are reported before an oversized payload.
  auto both = Encrypt(std::string(kMaxPayload + 1, 'x'), "AAAA", kAuth);
  ASSERT_FALSE(both);
  EXPECT_TRUE(base::Is(both.error(), kErrKeysUnusable));
}

TEST(Keys, DecodingAndRefusals) {
  std::string point = unb64(kUAPublic), auth = unb64(kAuth);
  std::string std64 = base::Base64Encode(point);  // padded standard alphabet
  std::string off = point;
  off[64] ^= 1;
  std::string notUncompressed = point;
  notUncompressed[0] = '\x05';
  struct Case {
    std::string p256dh, auth, want;  // want: "" for accepted, else the reason
  } cases[] = {
      {std::string(kUAPublic), std::string(kAuth), ""},
      {"  " + std::string(kUAPublic) + "\n", " " + std::string(kAuth) + "== ", ""},
      {std64, base::Base64Encode(auth), ""},
      {base::Base64RawStdEncode(point), base::Base64RawStdEncode(auth), ""},
      {base::Base64RawURLEncode(notUncompressed), std::string(kAuth), "p256dh is not an uncompressed P-256 point"},
      {base::Base64RawURLEncode(point.substr(0, 64)), std::string(kAuth), "p256dh is not an uncompressed P-256 point"},
      {base::Base64RawURLEncode(off), std::string(kAuth), "p256dh is not on the curve"},
      {std::string(kUAPublic), base::Base64RawURLEncode(auth.substr(0, 15)), "auth is not 16 bytes"},
      {std::string(kUAPublic), base::Base64RawURLEncode(auth + "x"), "auth is not 16 bytes"},
      {"not*base64!", std::string(kAuth), "not base64"},
      {std::string(kUAPublic), "%%%", "not base64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.p256dh + " / " + c.auth);
    auto checked = CheckKeys(c.p256dh, c.auth);
    auto body = Encrypt("hi", c.p256dh, c.auth);
    if (c.want.empty()) {
      EXPECT_TRUE(checked) << checked.error().message();
      EXPECT_TRUE(body);
      continue;
    }
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().message(), "webpush: subscription keys unusable: " + c.want);
    EXPECT_TRUE(base::Is(checked.error(), kErrKeysUnusable));
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error().message(), checked.error().message());
  }
}

TEST(Policy, EndpointsAcceptedAndRefused) {
  Policy builtin;
  Policy extra;
  extra.Hosts = {" .Push.Example.TEST. ", "", "  "};
  Policy any;
  any.AnyHost = true;
  Policy insecure = PolicyForTests::Insecure();
  struct Case {
    const Policy* p;
    std::string endpoint, want;  // want: "" when accepted
  } cases[] = {
      {&builtin, "https://fcm.googleapis.com/fcm/send/abc", ""},
      {&builtin, "https://fcm.googleapis.com:443/fcm/send/abc", ""},
      {&builtin, "https://eu.updates.push.services.mozilla.com/wpush/v2/x", ""},
      {&builtin, "https://WEB.push.apple.com/x", ""},
      {&builtin, "https://wns2-db5p.notify.windows.com/w/?token=x", ""},
      {&builtin, "https://fcm.googleapis.com:8443/x", "not the https port"},
      {&builtin, "http://fcm.googleapis.com/x", "not https"},
      {&builtin, "ftp://fcm.googleapis.com/x", "not https"},
      {&builtin, "https://user:pw@fcm.googleapis.com/x", "an address with credentials in it"},
      {&builtin, "https://127.0.0.1/x", "an address, not a push service"},
      {&builtin, "https://[::1]/x", "an address, not a push service"},
      {&builtin, "https://evilfcm.googleapis.com.attacker.test/x",
       "not a push service tavmo knows (evilfcm.googleapis.com.attacker.test)"},
      {&builtin, "https://notfcm.googleapis.com.x/y", "not a push service tavmo knows (notfcm.googleapis.com.x)"},
      {&builtin, "https://xnotify.windows.com/y", "not a push service tavmo knows (xnotify.windows.com)"},
      {&builtin, "", "not an address"},
      {&builtin, "https://fcm.googleapis.com/a b", "not an address"},
      {&builtin, "https://fcm.googleapis.com/a\nb", "not an address"},
      {&builtin, "https://fcm.googleapis.com/" + std::string(2030, 'a'), "not an address"},
      {&builtin, "/relative/path", "not an absolute address"},
      {&builtin, "mailto:someone@x.test", "not an absolute address"},
      {&extra, "https://a.push.example.test/x", ""},
      {&extra, "https://push.example.test/x", ""},
      {&extra, "https://fcm.googleapis.com/x", "not a push service tavmo knows (fcm.googleapis.com)"},
      {&extra, "https://xpush.example.test/x", "not a push service tavmo knows (xpush.example.test)"},
      {&any, "https://anything.example/x", ""},
      {&any, "https://10.0.0.1/x", "an address, not a push service"},
      {&insecure, "http://127.0.0.1:8080/x", ""},
      {&insecure, "https://127.0.0.1:8443/x", ""},
      {&insecure, "ftp://127.0.0.1/x", "not https"},
      {&insecure, "http://u:p@127.0.0.1/x", "an address with credentials in it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint);
    auto st = c.p->Check(c.endpoint);
    if (c.want.empty()) {
      EXPECT_TRUE(st) << st.error().message();
      continue;
    }
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "webpush: endpoint refused: " + c.want);
    EXPECT_TRUE(base::Is(st.error(), kErrEndpointRefused));
  }
}

TEST(PublicAddr, PrivateAndSpecialRangesAreNotPublic) {
  for (std::string_view ip : {"100.64.0.1", "100.127.255.255", "10.0.0.1", "172.16.5.4", "172.31.255.255",
                              "192.168.1.1", "127.0.0.1", "127.9.9.9", "0.0.0.0", "169.254.1.1", "224.0.0.251",
                              "239.1.1.1", "255.255.255.255", "::1", "::", "fe80::1", "fd00::1", "fc00::5", "ff02::1",
                              "ff01::1", "ff0e::1", "::ffff:192.168.1.1", "::ffff:127.0.0.1", "not an ip", ""}) {
    EXPECT_FALSE(PublicAddr(ip)) << ip;
  }
  for (std::string_view ip : {"8.8.8.8", "100.63.255.255", "100.128.0.1", "172.15.0.1", "172.32.0.1", "1.1.1.1",
                              "2001:4860:4860::8888", "::ffff:8.8.4.4"}) {
    EXPECT_TRUE(PublicAddr(ip)) << ip;
  }
}

TEST(Key, MarshalParseAndRefusals) {
  auto k = Key::Generate();
  ASSERT_TRUE(k);
  EXPECT_EQ(k->Public().size(), 87u);
  EXPECT_EQ(unb64(k->Public())[0], '\x04');
  auto text = k->MarshalPrivate();
  ASSERT_TRUE(text);
  EXPECT_TRUE(base::Base64Decode(text->view())) << "standard padded Base64";
  auto back = Key::Parse("  " + std::string(text->view()) + "\n");
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->Public(), k->Public());
  EXPECT_EQ(back->MarshalPrivate().value(), text->view());

  // An Ed25519 key in PKCS#8.
  std::string pem(crypto::GenerateEd25519PEM().value().view());
  std::string body;
  std::istringstream lines(pem);
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("-----", 0) != 0) body += line;
  struct Case {
    std::string text, want;
  } cases[] = {
      {"***", "webpush: the stored key is not base64"},
      {body, "webpush: the stored key is not an ECDSA key"},
  };
  for (const auto& c : cases) {
    auto got = Key::Parse(c.text);
    ASSERT_FALSE(got) << c.text;
    EXPECT_EQ(got.error().message(), c.want);
  }
  auto junk = Key::Parse(base::Base64Encode("not der at all"));
  ASSERT_FALSE(junk);
  EXPECT_TRUE(junk.error().message().starts_with("webpush: parse key: ")) << junk.error().message();
}

nlohmann::ordered_json claimsOf(const std::string& authz) {
  std::string token = authz.substr(8, authz.find(", k=") - 8);
  auto first = token.find('.');
  auto second = token.find('.', first + 1);
  return nlohmann::ordered_json::parse(unb64(token.substr(first + 1, second - first - 1)));
}

TEST(Authorization, FormClaimsAndSignature) {
  auto k = Key::Generate().value();
  base::Time exp = base::FromUnixSeconds(1'900'000'000);
  auto a = k.Authorization("https://push.example.test:8443/send/abc?x=1", "mailto:ops<&>@x.test", exp);
  ASSERT_TRUE(a) << a.error().message();
  ASSERT_TRUE(a->starts_with("vapid t=")) << *a;
  auto kAt = a->find(", k=");
  ASSERT_NE(kAt, std::string::npos);
  EXPECT_EQ(a->substr(kAt + 4), k.Public());
  std::string token = a->substr(8, kAt - 8);
  auto parsed = jose::Parse(token);
  ASSERT_TRUE(parsed) << token;
  EXPECT_EQ(unb64(token.substr(0, token.find('.'))), R"({"typ":"JWT","alg":"ES256"})");
  // The claims are written in sorted order, with <, > and & escaped.
  EXPECT_EQ(parsed->Payload,
            R"({"aud":"https://push.example.test:8443","exp":1900000000,"sub":"mailto:ops\u003c\u0026\u003e@x.test"})");
  // The signature verifies under the public key the header names.
  std::string pt = unb64(k.Public());
  nlohmann::json jwk = {{"kty", "EC"}, {"crv", "P-256"}, {"x", base::Base64RawURLEncode(pt.substr(1, 32))},
                        {"y", base::Base64RawURLEncode(pt.substr(33, 32))}};
  auto set = jose::KeySet::Parse(nlohmann::json{{"keys", {jwk}}}.dump()).value();
  EXPECT_TRUE(set.Verify(*parsed, {"ES256"}));

  EXPECT_EQ(claimsOf(k.Authorization("https://fcm.googleapis.com/x", "s", exp).value())["aud"],
            "https://fcm.googleapis.com");
  auto bad = k.Authorization("no-scheme", "s", exp);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "webpush: endpoint refused: not an absolute address");
}

TEST(Endpoint, HashAndService) {
  EXPECT_EQ(EndpointHash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_NE(EndpointHash("abc "), EndpointHash("abc"));
  EXPECT_EQ(ServiceOf("https://FCM.GoogleAPIs.com:443/fcm/send/x"), "fcm.googleapis.com");
  EXPECT_EQ(ServiceOf("https://[2001:db8::1]:8443/x"), "2001:db8::1");
  EXPECT_EQ(ServiceOf("%zz://"), "");
}

// A sender with a plain client: the receiver lives on loopback, which the
// guarded client refuses.
Sender loopbackSender(base::Time now) {
  Sender s;
  http::ClientOptions o;
  o.redirects = http::RedirectMode::kNone;
  o.timeout = base::seconds(10);
  s.Client = std::make_shared<http::Client>(o);
  s.Subject = "mailto:ops@x.test";
  s.Now = [now] { return now; };
  return s;
}

TEST(Send, TheReceiverDecryptsWhatWeSend) {
  testkit::Receiver r(__FILE__);
  if (!r.skip().empty()) GTEST_SKIP() << r.skip();
  auto key = Key::Generate().value();
  base::Time now = base::Now();
  Sender s = loopbackSender(now);
  Policy test = PolicyForTests::Insecure();
  auto sub = r.sub("/send/abc");
  ASSERT_TRUE(test.Check(sub.Endpoint));
  std::string text = R"({"v":1,"title":"tavmo","body":"Ünïcödé <b> & more"})";
  auto [res, st] = s.Send(base::Background(), key, sub, {text, std::chrono::milliseconds(90'900), ""});
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(res.Status, 201);
  EXPECT_FALSE(res.Gone);
  auto p = r.push(1);
  ASSERT_FALSE(p.is_null());
  ASSERT_FALSE(p.contains("error")) << p.dump();
  EXPECT_EQ(p["payload"], text);
  EXPECT_EQ(p["record_size"], 4096);
  EXPECT_EQ(p["key_id_length"], 65);
  EXPECT_EQ(p["headers"]["ttl"], "90");
  EXPECT_EQ(p["headers"]["content-encoding"], "aes128gcm");
  EXPECT_EQ(p["headers"]["content-type"], "application/octet-stream");
  EXPECT_FALSE(p["headers"].contains("urgency"));
  EXPECT_EQ(p["vapid"]["order"], nlohmann::json({"aud", "exp", "sub"}));
  EXPECT_EQ(p["vapid"]["sub"], "mailto:ops@x.test");
  EXPECT_EQ(p["vapid"]["exp"], base::UnixSeconds(now) + 12 * 3600);
  EXPECT_EQ(p["vapid"]["k"], key.Public());

  // The largest payload, an urgency and a negative TTL.
  auto [res2, st2] = s.Send(base::Background(), key, sub, {std::string(kMaxPayload, 'z'), -base::seconds(5), "high"});
  ASSERT_TRUE(st2) << st2.error().message();
  auto p2 = r.push(2);
  EXPECT_EQ(p2["payload"], std::string(kMaxPayload, 'z')) << p2.dump().substr(0, 300);
  EXPECT_EQ(p2["length"], 4096);
  EXPECT_EQ(p2["headers"]["urgency"], "high");
  EXPECT_EQ(p2["headers"]["ttl"], "0");
}

// A private nginx (scripts/nginx-private.sh --tls --http2) in front of
// the receiver, with the protocol of every request in its access log.
class tlsFront {
 public:
  tlsFront(const fs::path& source, const std::string& to_port) {
    const char* tmp = std::getenv("TAVMO_TEST_TMP");
    dir_ = fs::path(tmp != nullptr && *tmp != 0 ? tmp : fs::temp_directory_path().string()) /
           ("webpush_h2_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    script_ = (source.parent_path() / "../../../scripts/nginx-private.sh").lexically_normal();
    (void)std::system(("bash '" + script_.string() + "' start '" + dir_.string() + "' --tls --http2 " + to_port +
                       " 2>/dev/null")
                          .c_str());
    skip_ = read("skip");
    port_ = std::string(base::TrimSpace(read("port")));
  }
  ~tlsFront() {
    (void)std::system(("bash '" + script_.string() + "' stop '" + dir_.string() + "'").c_str());
    fs::remove_all(dir_);
  }
  const std::string& skip() const { return skip_; }
  std::string url(std::string_view path) const { return "https://127.0.0.1:" + port_ + std::string(path); }
  std::string ca() const { return (dir_ / "ca.pem").string(); }
  std::string log() const { return read("access.log"); }

 private:
  std::string read(const char* name) const {
    std::ifstream in(dir_ / name);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  fs::path dir_, script_;
  std::string skip_, port_;
};

// Pushes over TLS offer HTTP/2, as push services prefer; a client left at
// HTTP/1.1 speaks that to the same server.
TEST(Send, OverTLSThePushClientOffersHTTP2) {
  testkit::Receiver r(__FILE__);
  if (!r.skip().empty()) GTEST_SKIP() << r.skip();
  std::string plain = r.url("");
  tlsFront front(__FILE__, plain.substr(plain.rfind(':') + 1));
  if (!front.skip().empty()) GTEST_SKIP() << "nginx: " << front.skip();
  auto key = Key::Generate().value();
  Subscription sub = r.sub("/h2/x");
  sub.Endpoint = front.url("/h2/x");
  ASSERT_TRUE(PolicyForTests::Insecure().Check(sub.Endpoint));
  for (bool h2 : {true, false}) {
    SCOPED_TRACE(h2);
    Sender s = loopbackSender(base::Now());
    http::ClientOptions o;
    o.redirects = http::RedirectMode::kNone;
    o.timeout = base::seconds(10);
    o.ca_file = front.ca();
    o.http2 = h2;
    s.Client = std::make_shared<http::Client>(o);
    auto [res, st] = s.Send(base::Background(), key, sub, {"over tls", base::seconds(60), ""});
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(res.Status, 201);
  }
  // nginx writes a request's line after its answer went out.
  for (int i = 0; i < 200 && front.log() != "HTTP/2.0 201\nHTTP/1.1 201\n"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(front.log(), "HTTP/2.0 201\nHTTP/1.1 201\n");
  ASSERT_EQ(r.count(), 2);
  EXPECT_EQ(r.push(1)["payload"], "over tls");
  EXPECT_EQ(r.push(2)["payload"], "over tls");
}

TEST(Send, AnswersOfThePushService) {
  testkit::Receiver r(__FILE__);
  if (!r.skip().empty()) GTEST_SKIP() << r.skip();
  auto key = Key::Generate().value();
  Sender s = loopbackSender(base::Now());
  struct Case {
    int status;
    bool ok, gone;
  } cases[] = {{201, true, false}, {204, true, false}, {404, false, true}, {410, false, true},
               {429, false, false}, {500, false, false}, {301, false, false}, {400, false, false}};
  int sent = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    auto [res, st] = s.Send(base::Background(), key, r.sub("/status/" + std::to_string(c.status) + "/x"),
                            {"m", base::seconds(60), "normal"});
    ++sent;
    EXPECT_EQ(res.Status, c.status);
    EXPECT_EQ(res.Gone, c.gone);
    EXPECT_EQ(bool(st), c.ok);
    if (!c.ok) {
      EXPECT_EQ(st.error().message(), "webpush: the push service answered " + std::to_string(c.status));
    }
    EXPECT_EQ(r.count(), sent) << "a redirect was followed";
  }
  // Keys that cannot be used are refused before anything is sent.
  Subscription bad = r.sub("/x");
  bad.Auth = "AAAA";
  auto [res, st] = s.Send(base::Background(), key, bad, {"m", base::seconds(60), ""});
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), kErrKeysUnusable));
  EXPECT_EQ(res.Status, 0);
  EXPECT_EQ(r.count(), sent);
}

TEST(Send, TheGuardedClientRefusesNonPublicAddressesAtConnectTime) {
  auto key = Key::Generate().value();
  Sender s;  // the guarded client
  s.Subject = "mailto:ops@x.test";
  Subscription sub{"", std::string(kUAPublic), std::string(kAuth)};
  // Names that resolve to loopback are refused as the addresses they
  // become, after the name passed any check by name.
  for (std::string ep : {"https://127.0.0.1:9/x", "https://localhost:9/x", "https://[::1]:9/x"}) {
    SCOPED_TRACE(ep);
    sub.Endpoint = ep;
    auto [res, st] = s.Send(base::Background(), key, sub, {"m", base::seconds(1), ""});
    ASSERT_FALSE(st);
    EXPECT_TRUE(base::Is(st.error(), kErrEndpointRefused)) << st.error().message();
    EXPECT_NE(st.error().message().find("is not a public address"), std::string::npos) << st.error().message();
    EXPECT_EQ(res.Status, 0);
  }
  // Plain http never leaves through it.
  sub.Endpoint = "http://8.8.8.8/x";
  auto [res, st] = s.Send(base::Background(), key, sub, {"m", base::seconds(1), ""});
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("webpush: send: "), std::string::npos) << st.error().message();
}

}  // namespace
}  // namespace tavmo::webpush
