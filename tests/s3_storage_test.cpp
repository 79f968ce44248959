// The S3 storage driver against a private s3rver (scripts/s3rver-private.sh),
// cross-checked with awscli, and the executable with such a storage: a new
// folder's marker, a 20 MiB upload read back by awscli, and a store that
// refuses connections reported as unavailable; a vault written through
// the vault API, its index generations stored under their final names.
//
// test-peer: s3
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backends/storage/drivers/s3/s3.h"
#include "base/strings.h"
#include "support/command.h"
#include "support/s3_server.h"
#include "support/storage_exe.h"
#include "support/tavmo_proc.h"

namespace {

namespace fs = std::filesystem;
using namespace tavmo;
using namespace std::chrono_literals;

constexpr const char* kAdminPassword = "s3-storage-admin-1";
constexpr const char* kAWS = "/usr/bin/aws";

fs::path workRoot() {
  const char* tmp = std::getenv("TAVMO_TEST_TMP");
  return fs::path(tmp ? tmp : "/tmp") / ("s3_storage_" + std::to_string(::getpid()));
}

std::string randomBytes(size_t n, unsigned seed) {
  std::string s(n, '\0');
  std::mt19937 rng(seed);
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

void writeFile(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

// A body that cannot seek.
class stream final : public base::Reader {
 public:
  explicit stream(std::string data, size_t cut = std::string::npos) : data_(std::move(data)), cut_(cut) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    size_t end = std::min(data_.size(), cut_);
    size_t k = std::min(n, end - off_);
    std::memcpy(buf, data_.data() + off_, k);
    off_ += k;
    return k;
  }

 private:
  std::string data_;
  size_t cut_;
  size_t off_ = 0;
};

class S3rver : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    fs::path w = workRoot();
    fs::remove_all(w);
    fs::create_directories(w);
    auto r = testcmd::Run({"bash", std::string(TAVMO_SOURCE_DIR) + "/scripts/s3rver-private.sh", "start",
                           (w / "peer").string(), "bkt"});
    if (fs::exists(w / "peer/skip")) {
      skip_ = new std::string(testproc::ReadText(w / "peer/skip"));
    } else if (!fs::exists(w / "peer/endpoint")) {
      skip_ = new std::string("s3rver-private.sh wrote no endpoint: " + r.out);
    } else if (::access(kAWS, X_OK) != 0) {
      skip_ = new std::string("Debian's awscli (/usr/bin/aws) is not installed");
    } else {
      endpoint_ = new std::string(testproc::ReadText(w / "peer/endpoint"));
      while (!endpoint_->empty() && endpoint_->back() == '\n') endpoint_->pop_back();
    }
  }
  static void TearDownTestSuite() {
    fs::path w = workRoot();
    testcmd::Run({"bash", std::string(TAVMO_SOURCE_DIR) + "/scripts/s3rver-private.sh", "stop", (w / "peer").string()});
    fs::remove_all(w);
    delete endpoint_;
    delete skip_;
    endpoint_ = skip_ = nullptr;
  }
  void SetUp() override {
    if (skip_) GTEST_SKIP() << "s3rver peer: " << *skip_;
  }
  static nlohmann::json config(const std::string& prefix) {
    return {{"bucket", "bkt"},        {"prefix", prefix},       {"endpoint", *endpoint_},
            {"access_key", "S3RVER"}, {"secret_key", "S3RVER"}, {"region", "us-east-1"}};
  }
  static std::shared_ptr<storage::s3::Driver> driver(const std::string& prefix) {
    auto d = std::make_shared<storage::s3::Driver>();
    auto st = d->Init(base::Background(), config(prefix));
    EXPECT_TRUE(st) << st.error().message();
    return d;
  }
  // awscli against the peer; standard output and error together.
  static testcmd::Result aws(std::vector<std::string> args, const std::string& input = "") {
    fs::path home = workRoot() / "aws-home";
    fs::create_directories(home);
    std::ofstream(home / "config") << "[default]\ns3 =\n  addressing_style = path\n";
    std::vector<std::string> argv = {kAWS, "--endpoint-url", *endpoint_};
    argv.insert(argv.end(), args.begin(), args.end());
    return testcmd::Run(argv, input, 120s,
                        {"HOME=" + home.string(), "AWS_ACCESS_KEY_ID=S3RVER", "AWS_SECRET_ACCESS_KEY=S3RVER",
                         "AWS_DEFAULT_REGION=us-east-1", "AWS_CONFIG_FILE=" + (home / "config").string(),
                         "AWS_SHARED_CREDENTIALS_FILE=" + (home / "none").string(), "AWS_PAGER=",
                         "AWS_EC2_METADATA_DISABLED=true"});
  }
  // The object's bytes as awscli reads them.
  static std::string object(const std::string& key) {
    fs::path out = workRoot() / "got.bin";
    fs::remove(out);
    auto r = aws({"s3", "cp", "s3://bkt/" + key, out.string()});
    if (r.code != 0) return "<aws failed: " + r.out + ">";
    return testproc::ReadText(out);
  }
  static std::vector<std::string> keys(const std::string& prefix) {
    auto r = aws({"s3api", "list-objects-v2", "--bucket", "bkt", "--prefix", prefix, "--output", "json"});
    std::vector<std::string> out;
    if (r.code != 0 || r.out.find('{') == std::string::npos) return out;
    auto j = nlohmann::json::parse(r.out.substr(r.out.find('{')), nullptr, false);
    if (j.is_discarded()) return out;
    for (const auto& c : j.value("Contents", nlohmann::json::array())) out.push_back(c.value("Key", ""));
    std::sort(out.begin(), out.end());
    return out;
  }

  static inline std::string* endpoint_ = nullptr;
  static inline std::string* skip_ = nullptr;
};

TEST_F(S3rver, ReadsListsAndFoldersAsTheStoreHoldsThem) {
  auto ctx = base::Background();
  fs::path seed = workRoot() / "seed";
  writeFile(seed / "a.txt", "hello s3");
  writeFile(seed / "big.bin", randomBytes(300000, 1));
  ASSERT_EQ(aws({"s3", "cp", "--recursive", seed.string(), "s3://bkt/data/"}).code, 0);
  // What other tools leave: a folder object and a marker.
  ASSERT_EQ(aws({"s3api", "put-object", "--bucket", "bkt", "--key", "data/made/"}).code, 0);
  ASSERT_EQ(aws({"s3api", "put-object", "--bucket", "bkt", "--key", "data/x/.empty"}).code, 0);

  auto d = driver("data");
  EXPECT_EQ(d->objectKey("../../etc"), "data/etc");
  EXPECT_EQ(d->objectKey(""), "data");
  auto list = d->List(ctx, "");
  ASSERT_TRUE(list) << list.error().message();
  std::map<std::string, storage::Object> byName;
  for (const auto& o : *list) byName[o.Name] = o;
  std::string names;
  for (const auto& [n, o] : byName) names += n + ":" + o.Kind + " ";
  EXPECT_EQ(byName.size(), 4u) << names;
  EXPECT_EQ(byName["a.txt"].Size, 8);
  EXPECT_EQ(byName["a.txt"].Kind, "file");
  EXPECT_FALSE(byName["a.txt"].Etag.empty());
  EXPECT_EQ(byName["a.txt"].Etag.find('"'), std::string::npos);
  EXPECT_FALSE(base::IsZero(byName["a.txt"].Mtime));
  EXPECT_EQ(byName["made"].Kind, "dir");
  EXPECT_EQ(byName["x"].Kind, "dir");
  auto inX = d->List(ctx, "x");
  ASSERT_TRUE(inX);
  EXPECT_TRUE(inX->empty());  // the marker is no file
  auto inMade = d->List(ctx, "made");
  ASSERT_TRUE(inMade);
  EXPECT_TRUE(inMade->empty());
  EXPECT_TRUE(d->List(ctx, "nothing-here")->empty());

  std::vector<std::string> walked;
  ASSERT_TRUE(d->WalkTree(ctx, "", [&](const storage::Object& o) {
    walked.push_back(o.Path + ":" + o.Kind);
    return base::Ok();
  }));
  std::sort(walked.begin(), walked.end());
  EXPECT_EQ(walked, (std::vector<std::string>{"/a.txt:file", "/big.bin:file", "/made:dir", "/x:dir"}));

  auto st = d->Stat(ctx, "a.txt");
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(st->Size, 8);
  EXPECT_EQ(st->Kind, "file");
  EXPECT_EQ(d->Stat(ctx, "x")->Kind, "dir");
  EXPECT_TRUE(base::Is(d->Stat(ctx, "missing").error(), storage::ErrNotFound));

  std::string big = testproc::ReadText(seed / "big.bin");
  auto r = d->Read(ctx, "big.bin");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(*base::ReadAll(**r) == big);
  EXPECT_TRUE(base::Is(d->Read(ctx, "missing").error(), storage::ErrNotFound));
  struct rangeCase {
    int64_t off, len;
    std::string want;
  };
  for (const auto& c : std::vector<rangeCase>{{100, 50, big.substr(100, 50)},
                                              {299990, -1, big.substr(299990)},
                                              {100, 0, ""},
                                              {400000, 10, ""}}) {
    auto part = d->ReadRange(ctx, "big.bin", c.off, c.len);
    ASSERT_TRUE(part) << c.off << " " << part.error().message();
    EXPECT_TRUE(*base::ReadAll(**part) == c.want) << c.off << "+" << c.len;
  }
  EXPECT_EQ(d->ReadRange(ctx, "big.bin", -1, 5).error().message(), "s3: negative range offset -1");
}

TEST_F(S3rver, WritesCopiesMovesAndDeletes) {
  auto ctx = base::Background();
  auto d = driver("w");
  // A seekable body of 20 MiB goes up in one request; a stream in parts.
  std::string twenty = randomBytes(20u << 20, 7);
  base::StringReader seekable(twenty);
  ASSERT_TRUE(d->Write(ctx, "one.bin", seekable, static_cast<int64_t>(twenty.size())));
  EXPECT_TRUE(object("w/one.bin") == twenty);
  stream parts(twenty);
  auto st = d->Write(ctx, "parts.bin", parts, static_cast<int64_t>(twenty.size()));
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_TRUE(object("w/parts.bin") == twenty);
  // A stream that ends early fails and leaves no object.
  stream cut(twenty, 10u << 20);
  auto short_ = d->Write(ctx, "short.bin", cut, static_cast<int64_t>(twenty.size()));
  ASSERT_FALSE(short_);
  EXPECT_TRUE(base::Contains(short_.error().message(), "s3: body ended after 10485760 bytes, declared 20971520"))
      << short_.error().message();
  EXPECT_TRUE(base::Is(d->Stat(ctx, "short.bin").error(), storage::ErrNotFound));
  // Undeclared size and a small stream.
  stream unsized("of unknown length");
  ASSERT_TRUE(d->Write(ctx, "sub/u.txt", unsized, -1));
  EXPECT_EQ(object("w/sub/u.txt"), "of unknown length");
  stream small("small");
  ASSERT_TRUE(d->Write(ctx, "sub/s.txt", small, 5));
  EXPECT_EQ(object("w/sub/s.txt"), "small");

  ASSERT_TRUE(d->Mkdir(ctx, "empty"));
  EXPECT_EQ(keys("w/empty/"), std::vector<std::string>{"w/empty/.empty"});
  auto copied = d->Copy(ctx, "sub", "copied");
  ASSERT_TRUE(copied) << copied.error().message();
  EXPECT_EQ(keys("w/copied/"), (std::vector<std::string>{"w/copied/s.txt", "w/copied/u.txt"}));
  ASSERT_TRUE(d->Move(ctx, "copied/s.txt", "moved.txt"));
  EXPECT_EQ(object("w/moved.txt"), "small");
  EXPECT_TRUE(keys("w/copied/s.txt").empty());
  EXPECT_TRUE(base::Is(d->Copy(ctx, "absent.txt", "x.txt").error(), storage::ErrNotFound));

  auto tally = std::make_shared<storage::Tally>();
  ASSERT_TRUE(d->Move(ctx, "sub", "sub2"));
  ASSERT_TRUE(d->Delete(storage::WithTally(ctx, tally), "sub2"));
  EXPECT_EQ(tally->Load(), (std::pair<int64_t, int64_t>{2, 2}));
  EXPECT_TRUE(keys("w/sub").empty());
  ASSERT_TRUE(d->Delete(ctx, "never-there.txt"));

  // Presigned reads work only once presigning is allowed.
  EXPECT_TRUE(base::Is(d->PresignDownload(ctx, "moved.txt", std::chrono::minutes(5)).error(),
                       storage::ErrUnsupported));
  auto cfg = config("w");
  cfg["disable_presign"] = false;
  auto p = std::make_shared<storage::s3::Driver>();
  ASSERT_TRUE(p->Init(ctx, cfg));
  EXPECT_TRUE(storage::ComputeCapabilities(*p).Presign);
  auto url = p->PresignDownloadAs(ctx, "moved.txt", std::chrono::minutes(5), "attachment; filename=\"m.txt\"");
  ASSERT_TRUE(url) << url.error().message();
  auto got = testcmd::Run({"curl", "-s", "-D", "-", *url});
  EXPECT_TRUE(base::Contains(got.out, "small")) << got.out;
  EXPECT_TRUE(base::Contains(got.out, "filename=\"m.txt\"")) << got.out;
  auto up = p->PresignUpload(ctx, "presigned.txt", 3);
  ASSERT_TRUE(up);
  EXPECT_EQ(up->Method, "PUT");
  EXPECT_NEAR(std::chrono::duration<double>(up->ExpiresAt - base::Now()).count(), 900, 5);
  EXPECT_EQ(testcmd::Run({"curl", "-s", "-f", "-X", "PUT", "--data-binary", "abc", up->URL}).code, 0);
  EXPECT_EQ(object("w/presigned.txt"), "abc");

  // Multipart uploads driven by the caller.
  auto m = d->InitMultipart(ctx, "mp.bin", 0, 2);
  ASSERT_TRUE(m) << m.error().message();
  std::string p1 = randomBytes(5u << 20, 2), p2 = "tail";
  base::StringReader r1(p1);
  stream r2(p2);
  auto e1 = d->UploadPart(ctx, "mp.bin", m->UploadID, 1, r1, static_cast<int64_t>(p1.size()));
  auto e2 = d->UploadPart(ctx, "mp.bin", m->UploadID, 2, r2, 4);
  ASSERT_TRUE(e1 && e2);
  ASSERT_TRUE(d->CompleteMultipart(ctx, "mp.bin", m->UploadID, {{1, *e1}, {2, *e2}}));
  EXPECT_TRUE(object("w/mp.bin") == p1 + p2);
}

// The same driver against this server's own S3 API (a local storage behind
// bucket "media"): what lands on disk is what was written.
TEST(S3OwnServer, TheDriverAgainstOurS3API) {
  testproc::S3Server server("s3_storage_own");
  ASSERT_TRUE(server.SetupError().empty()) << server.SetupError();
  std::string admin = server.SignIn(testproc::kS3AdminEmail, testproc::kS3AdminPassword);
  ASSERT_FALSE(admin.empty());
  std::string why;
  testproc::S3Key key = server.Mint(admin, nlohmann::json::object(), &why);
  ASSERT_FALSE(key.ID.empty()) << why;
  auto d = std::make_shared<storage::s3::Driver>();
  ASSERT_TRUE(d->Init(base::Background(), {{"bucket", "media"},
                                            {"prefix", "drv"},
                                            {"endpoint", server.Endpoint()},
                                            {"access_key", key.ID},
                                            {"secret_key", key.Secret},
                                            {"region", "eu-central-1"}}));
  auto ctx = base::Background();
  fs::path disk = server.Media() / "drv";
  std::string twenty = randomBytes(20u << 20, 21);
  stream parts(twenty);
  auto up = d->Write(ctx, "in/parts.bin", parts, static_cast<int64_t>(twenty.size()));
  ASSERT_TRUE(up) << up.error().message();
  EXPECT_TRUE(testproc::ReadText(disk / "in/parts.bin") == twenty);
  base::StringReader small("small body");
  ASSERT_TRUE(d->Write(ctx, "in/s.txt", small, 10));
  ASSERT_TRUE(d->Mkdir(ctx, "empty"));

  auto list = d->List(ctx, "");
  ASSERT_TRUE(list) << list.error().message();
  std::vector<std::string> names;
  for (const auto& o : *list) names.push_back(o.Name + ":" + o.Kind);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"empty:dir", "in:dir"}));
  auto st = d->Stat(ctx, "in/s.txt");
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(st->Size, 10);
  EXPECT_EQ(d->Stat(ctx, "in")->Kind, "dir");
  auto part = d->ReadRange(ctx, "in/parts.bin", 1000, 100);
  ASSERT_TRUE(part) << part.error().message();
  EXPECT_TRUE(*base::ReadAll(**part) == twenty.substr(1000, 100));

  auto moved = d->Move(ctx, "in", "out");
  ASSERT_TRUE(moved) << moved.error().message();
  EXPECT_EQ(testproc::ReadText(disk / "out/s.txt"), "small body");
  EXPECT_FALSE(fs::exists(disk / "in/s.txt"));
  ASSERT_TRUE(d->Delete(ctx, "out"));
  EXPECT_TRUE(base::Is(d->Stat(ctx, "out/s.txt").error(), storage::ErrNotFound));
}

// ---- the executable ----

using Exe = testproc::StorageExe;

TEST_F(S3rver, TheExecutableMakesFoldersAndUploads) {
  Exe exe{workRoot() / "exe-data", nullptr, ""};
  exe.Start("s3", config("pre"), kAdminPassword, true);
  int port = exe.proc->port();
  auto made = testproc::Send(port, "POST", "/api/files/manager?action=newfolder",
                             exe.cookie + "Content-Type: application/json\r\n",
                             nlohmann::json{{"path", "Files://"}, {"name", "d"}}.dump());
  ASSERT_EQ(made.status, 200) << made.body << exe.proc->Log();
  EXPECT_EQ(keys("pre/d/"), std::vector<std::string>{"pre/d/.empty"});
  auto index = testproc::Send(port, "GET", "/api/files/manager?q=index&path=Files://d", exe.cookie);
  ASSERT_EQ(index.status, 200) << index.body;
  EXPECT_EQ(nlohmann::json::parse(index.body)["files"], nlohmann::json::array()) << index.body;

  std::string big = randomBytes(20u << 20, 11);
  std::string form = "--s3B\r\nContent-Disposition: form-data; name=\"path\"\r\n\r\nFiles://\r\n"
                     "--s3B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"x.bin\"\r\n"
                     "Content-Type: application/octet-stream\r\n\r\n" +
                     big + "\r\n--s3B--\r\n";
  auto up = testproc::Send(port, "POST", "/api/files/manager?q=upload",
                           exe.cookie + "Content-Type: multipart/form-data; boundary=s3B\r\n", form);
  ASSERT_EQ(up.status, 200) << up.body << exe.proc->Log();
  fs::path local = workRoot() / "x.bin";
  writeFile(local, big);
  fs::path home = workRoot() / "aws-home";
  auto cmp = testcmd::Run(
      {"sh", "-c",
       std::string(kAWS) + " --endpoint-url " + *endpoint_ + " s3 cp s3://bkt/pre/x.bin - | cmp - " + local.string()},
      "", 120s,
      {"HOME=" + home.string(), "AWS_ACCESS_KEY_ID=S3RVER", "AWS_SECRET_ACCESS_KEY=S3RVER",
       "AWS_DEFAULT_REGION=us-east-1", "AWS_CONFIG_FILE=" + (home / "config").string(),
       "AWS_SHARED_CREDENTIALS_FILE=" + (home / "none").string(), "AWS_EC2_METADATA_DISABLED=true"});
  EXPECT_EQ(cmp.code, 0) << cmp.out;
  auto down = testproc::Send(port, "GET", "/api/files/manager?q=download&path=Files://x.bin", exe.cookie);
  ASSERT_EQ(down.status, 200) << down.head;
  EXPECT_TRUE(down.body == big) << down.body.size() << " bytes";
  EXPECT_EQ(exe.proc->Log().find("S3RVER"), std::string::npos);
  // Nothing stays in the spool folder.
  if (fs::exists(exe.data / "tmp")) {
    EXPECT_TRUE(fs::is_empty(exe.data / "tmp"));
  }
}

// A vault on an S3 storage: an object store has no rename, so an index
// generation is written once under its final name (no temporary object
// ever appears beside it), and packs land whole.
TEST_F(S3rver, AVaultsIndexIsWrittenUnderItsFinalName) {
  Exe exe{workRoot() / "vault-data", nullptr, ""};
  exe.Start("s3", config("vaults"), kAdminPassword, true, {"TAVMO_E2E_VAULT=1"});
  int port = exe.proc->port();
  auto body = testcmd::Run({TAVMO_E2E_VECTORS, "vault-init", "--password", "s3 vault pw", "--path", "Files://v1", "--json"}, "",
                           60s);
  ASSERT_EQ(body.code, 0) << body.out;
  const std::string json = exe.cookie + "Content-Type: application/json\r\n";
  auto made = testproc::Send(port, "POST", "/api/files/e2e/vault/create", json, body.out);
  ASSERT_EQ(made.status, 201) << made.body << exe.proc->Log();
  auto lock = testproc::Send(port, "POST", "/api/files/e2e/vault/lock", json,
                             nlohmann::json{{"path", "Files://v1"}, {"client", "cli"}}.dump());
  ASSERT_EQ(lock.status, 200) << lock.body;
  const std::string token = nlohmann::json::parse(lock.body).value("token", "");
  const std::string withToken = exe.cookie + "X-Tavmo-Vault-Lock: " + token + "\r\n";

  std::string index = "tavmovlt";
  index += std::string("\x01I", 2) + std::string(6, '\0') + std::string(7, '\0') + "\x02";
  index += randomBytes(65536 - index.size(), 3);
  auto committed = testproc::Send(port, "PUT", "/api/files/e2e/vault/index?path=Files://v1&generation=2", withToken, index);
  ASSERT_EQ(committed.status, 201) << committed.body << exe.proc->Log();
  const std::string id = "c0ffee00112233445566778899aabbcc";
  std::string pack = "tavmovlt";
  pack += std::string("\x01P\x16", 3) + std::string(5, '\0');
  for (size_t i = 0; i < id.size(); i += 2) pack.push_back(static_cast<char>(std::stoi(id.substr(i, 2), nullptr, 16)));
  pack += randomBytes((size_t{1} << 22) - pack.size(), 4);
  auto stored = testproc::Send(port, "PUT", "/api/files/e2e/vault/pack?path=Files://v1&id=" + id, withToken, pack);
  ASSERT_EQ(stored.status, 201) << stored.body << exe.proc->Log();

  auto d = driver("vaults");
  auto idx = d->List(base::Background(), "v1/v/idx");
  ASSERT_TRUE(idx) << idx.error().message();
  std::vector<std::string> names;
  for (const auto& o : *idx) names.push_back(o.Name);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"0000000000000001.tvi", "0000000000000002.tvi"}));
  auto read = d->Read(base::Background(), "v1/v/idx/0000000000000002.tvi");
  ASSERT_TRUE(read);
  EXPECT_EQ(base::ReadAll(**read).value_or(""), index);
  auto packRead = d->Read(base::Background(), "v1/v/p/c0/" + id + ".tvp");
  ASSERT_TRUE(packRead);
  EXPECT_EQ(base::ReadAll(**packRead).value_or("").size(), size_t{1} << 22);
  auto state = testproc::Send(port, "GET", "/api/files/e2e/vault/state?path=Files://v1", exe.cookie);
  EXPECT_EQ(nlohmann::json::parse(state.body, nullptr, false).value("generation", 0), 2) << state.body;
}

TEST(S3Executable, RefusedEndpointIsReportedAsUnavailable) {
  fs::path w = workRoot().string() + "_refused";
  fs::remove_all(w);
  for (int attempts : {0, 1}) {
    nlohmann::json cfg = {{"bucket", "bkt"}, {"prefix", "pre"}, {"endpoint", "http://127.0.0.1:1"},
                          {"access_key", "AK"}, {"secret_key", "never-logged-secret"}};
    if (attempts > 0) cfg["max_attempts"] = attempts;
    Exe exe{w / std::to_string(attempts), nullptr, ""};
    exe.Start("s3", cfg, kAdminPassword, false);
    auto [status, error, took] = exe.FirstRun();
    EXPECT_NE(status, "ok");
    EXPECT_TRUE(base::Contains(error, "is unavailable: the connection was refused (")) << error;
    if (attempts == 1) {
      EXPECT_TRUE(base::Contains(error, "(1 attempt in")) << error;
    } else {
      EXPECT_TRUE(base::Contains(error, " attempts in ")) << error;
    }
    EXPECT_EQ(exe.proc->Log().find("never-logged-secret"), std::string::npos);
  }
  fs::remove_all(w);
}

}  // namespace
