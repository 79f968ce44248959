// The S3-compatible API of the real executable, driven by Debian's awscli
// and boto3 with access keys minted through the credential routes: the
// request entry and buckets, signature times (a client clock 16 minutes
// behind under faketime, presigned addresses that expire), object writes
// with their digests, folder markers, confinement and token verbs, and a
// deleted key that stops working.
//
// test-peer: s3
#include <unistd.h>

#include <fstream>
#include <random>
#include <regex>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "lib/crypto/hash.h"
#include "support/s3_server.h"

namespace {

namespace testproc = tavmo::testproc;
namespace fs = std::filesystem;
using nlohmann::json;
using testproc::Answer;
using testproc::Ran;
using testproc::S3Key;
using namespace std::chrono_literals;

std::string seededBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

class S3Test : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (::access(testproc::kAWS, X_OK) != 0) return;
    server_ = new testproc::S3Server("s3api");
    if (!server_->SetupError().empty()) return;
    admin_ = new std::string(server_->SignIn(testproc::kS3AdminEmail, testproc::kS3AdminPassword));
    mintRefusal_ = new std::string;
    adminKey_ = new S3Key(server_->Mint(*admin_, json::object(), mintRefusal_));
  }
  static void TearDownTestSuite() {
    delete adminKey_;
    delete mintRefusal_;
    delete admin_;
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    if (::access(testproc::kAWS, X_OK) != 0) GTEST_SKIP() << "Debian's awscli (/usr/bin/aws) is not installed";
    ASSERT_TRUE(server_->SetupError().empty()) << server_->SetupError();
    ASSERT_FALSE(admin_->empty()) << server_->proc().Log();
    ASSERT_FALSE(adminKey_->ID.empty()) << *mintRefusal_;
  }
  testproc::S3Server& s() { return *server_; }
  Ran aws(const S3Key& k, std::vector<std::string> args) { return s().AWS(k, std::move(args)); }
  fs::path file(const std::string& name, const std::string& data) {
    fs::path p = s().Root() / "scratch" / name;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << data;
    return p;
  }
  S3Key bobKey(const json& body = json::object()) {
    std::string bob = s().SignIn(testproc::kS3BobEmail, testproc::kS3BobPassword);
    EXPECT_FALSE(bob.empty());
    std::string why;
    S3Key k = s().Mint(bob, body, &why);
    EXPECT_FALSE(k.ID.empty()) << why;
    return k;
  }

  static inline testproc::S3Server* server_ = nullptr;
  static inline std::string* admin_ = nullptr;
  static inline S3Key* adminKey_ = nullptr;
  static inline std::string* mintRefusal_ = nullptr;
};

TEST_F(S3Test, EntryAndBuckets) {
  Answer unsigned_ = testproc::Send(s().port(), "GET", "/s3/");
  EXPECT_EQ(unsigned_.status, 403);
  EXPECT_NE(unsigned_.body.find("<Code>AccessDenied</Code>"), std::string::npos) << unsigned_.body;
  EXPECT_NE(unsigned_.body.find("the request signature we calculated does not match the signature you provided"),
            std::string::npos);

  // The administrator sees both storages; bob, without a grant on the
  // access-controlled one, only the open one.
  Ran all = aws(*adminKey_, {"s3", "ls"});
  ASSERT_EQ(all.code, 0) << all.err;
  EXPECT_NE(all.out.find(" media\n"), std::string::npos) << all.out;
  EXPECT_NE(all.out.find(" vault\n"), std::string::npos) << all.out;
  S3Key bob = bobKey();
  Ran bobs = aws(bob, {"s3", "ls"});
  ASSERT_EQ(bobs.code, 0) << bobs.err;
  EXPECT_NE(bobs.out.find(" media\n"), std::string::npos) << bobs.out;
  EXPECT_EQ(bobs.out.find("vault"), std::string::npos) << bobs.out;
  Ran hidden = aws(bob, {"s3api", "head-bucket", "--bucket", "vault"});
  EXPECT_NE(hidden.code, 0);
  EXPECT_NE(hidden.err.find("404"), std::string::npos) << hidden.err;

  Ran where = aws(*adminKey_, {"s3api", "get-bucket-location", "--bucket", "media"});
  ASSERT_EQ(where.code, 0) << where.err;
  EXPECT_EQ(json::parse(where.out)["LocationConstraint"], "eu-central-1");

  Ran acl = aws(*adminKey_, {"s3api", "get-bucket-acl", "--bucket", "media"});
  EXPECT_NE(acl.code, 0);
  EXPECT_NE(acl.err.find("(NotImplemented)"), std::string::npos) << acl.err;
  EXPECT_NE(acl.err.find("the ?acl sub-resource is not available on this endpoint"), std::string::npos) << acl.err;

  Ran del = aws(*adminKey_, {"s3api", "delete-bucket", "--bucket", "media"});
  EXPECT_NE(del.code, 0);
  EXPECT_NE(del.err.find("(AccessDenied)"), std::string::npos) << del.err;
  EXPECT_NE(del.err.find("a bucket is a tavmo storage; delete it from the admin interface"), std::string::npos);
  EXPECT_TRUE(fs::is_directory(s().Media()));

  // Status codes as boto3 sees them.
  Ran statuses = s().Python(*adminKey_, R"(
import boto3, botocore, json, os
from botocore.config import Config
c = boto3.client("s3", endpoint_url=os.environ["S3_ENDPOINT"], config=Config(s3={"addressing_style": "path"}))
out = {}
for name, call in [("acl", lambda: c.get_bucket_acl(Bucket="media")),
                   ("delete", lambda: c.delete_bucket(Bucket="media")),
                   ("create_other", lambda: c.create_bucket(Bucket="nothere")),
                   ("create_media", lambda: c.create_bucket(Bucket="media"))]:
    try:
        r = call()
        out[name] = r["ResponseMetadata"]["HTTPStatusCode"]
    except botocore.exceptions.ClientError as e:
        out[name] = e.response["ResponseMetadata"]["HTTPStatusCode"]
print(json.dumps(out))
)");
  ASSERT_EQ(statuses.code, 0) << statuses.err;
  EXPECT_EQ(json::parse(statuses.out), (json{{"acl", 501}, {"delete", 403}, {"create_other", 403}, {"create_media", 200}}));
}

TEST_F(S3Test, SignatureTimes) {
  if (::access("/usr/bin/faketime", X_OK) != 0) GTEST_SKIP() << "Debian's faketime is not installed";
  Ran skewed = s().AWS(*adminKey_, {"s3", "ls"}, {"/usr/bin/faketime", "-f", "-16m"});
  EXPECT_NE(skewed.code, 0);
  EXPECT_NE(skewed.err.find("RequestTimeTooSkewed"), std::string::npos) << skewed.err;
  Ran fine = s().AWS(*adminKey_, {"s3", "ls"}, {"/usr/bin/faketime", "-f", "-14m"});
  EXPECT_EQ(fine.code, 0) << fine.err;

  // A presigned upload valid for two seconds: accepted at once, refused
  // three seconds later (both sent by the script, so a slow start of the
  // interpreter does not eat into the two seconds).
  Ran presigned = s().Python(*adminKey_, R"(
import boto3, os, time, urllib.error, urllib.request
from botocore.config import Config
c = boto3.client("s3", endpoint_url=os.environ["S3_ENDPOINT"], config=Config(s3={"addressing_style": "path"}, signature_version="s3v4"))
url = c.generate_presigned_url("put_object", Params={"Bucket": "media", "Key": "presigned/a.txt"}, ExpiresIn=2)
def put(body):
    try:
        return urllib.request.urlopen(urllib.request.Request(url, data=body, method="PUT")).status
    except urllib.error.HTTPError as e:
        return e.code
print(put(b"in time"))
time.sleep(3)
print(put(b"too late"))
)");
  ASSERT_EQ(presigned.code, 0) << presigned.err;
  EXPECT_EQ(presigned.out, "200\n403\n");
  EXPECT_EQ(testproc::ReadText(s().Media() / "presigned" / "a.txt"), "in time");
}

TEST_F(S3Test, ObjectWrites) {
  const std::string five = seededBytes(5 << 20, 5);
  fs::path fiveFile = file("5M.bin", five);
  Ran cp = aws(*adminKey_, {"s3", "cp", fiveFile.string(), "s3://media/up/a.bin"});
  ASSERT_EQ(cp.code, 0) << cp.err << s().proc().Log();
  EXPECT_EQ(testproc::ReadText(s().Media() / "up" / "a.bin"), five);
  // The file manager lists it with its size.
  Answer listing = testproc::Send(s().port(), "GET", "/api/files/manager?q=index&path=media://up", *admin_);
  ASSERT_EQ(listing.status, 200) << listing.body;
  bool listed = false;
  json entries = json::parse(listing.body)["files"];
  for (const auto& f : entries) {
    if (f["basename"] == "a.bin") listed = f["size"] == static_cast<int64_t>(five.size());
  }
  EXPECT_TRUE(listed) << listing.body;

  // put-object answers the MD5 of the body as its ETag.
  Ran put = aws(*adminKey_, {"s3api", "put-object", "--bucket", "media", "--key", "up/b.bin", "--body", fiveFile.string()});
  ASSERT_EQ(put.code, 0) << put.err;
  EXPECT_EQ(json::parse(put.out)["ETag"], "\"" + tavmo::crypto::Md5Hex(five) + "\"");

  // A wrong Content-MD5 is refused and the object keeps its bytes.
  fs::path other = file("other.bin", "other bytes");
  Ran bad = aws(*adminKey_, {"s3api", "put-object", "--bucket", "media", "--key", "up/a.bin", "--body", other.string(),
                             "--content-md5", tavmo::base::Base64Encode(tavmo::crypto::Md5("not the body"))});
  EXPECT_NE(bad.code, 0);
  EXPECT_NE(bad.err.find("(BadDigest)"), std::string::npos) << bad.err;
  EXPECT_EQ(testproc::ReadText(s().Media() / "up" / "a.bin"), five);
  EXPECT_EQ(fs::file_size(s().Media() / "up" / "a.bin"), five.size());

  // A folder marker makes the folder and answers the empty body's ETag.
  Ran marker = aws(*adminKey_, {"s3api", "put-object", "--bucket", "media", "--key", "photos/"});
  ASSERT_EQ(marker.code, 0) << marker.err;
  EXPECT_EQ(json::parse(marker.out)["ETag"], "\"d41d8cd98f00b204e9800998ecf8427e\"");
  EXPECT_TRUE(fs::is_directory(s().Media() / "photos"));
  EXPECT_EQ(s().SQL("SELECT type FROM nodes WHERE path='/photos' AND deleted_at IS NULL"), "dir");

  // The catalogue records the type of the name when the client says nothing better.
  fs::path pdf = file("report.pdf", "%PDF-1.4 not really");
  Ran typed = aws(*adminKey_, {"s3api", "put-object", "--bucket", "media", "--key", "docs/report.pdf", "--body",
                               pdf.string(), "--content-type", "application/octet-stream"});
  ASSERT_EQ(typed.code, 0) << typed.err;
  EXPECT_EQ(s().SQL("SELECT mime FROM nodes WHERE path='/docs/report.pdf' AND deleted_at IS NULL"), "application/pdf");

  // boto3: requested checksums are verified; a wrong one changes nothing.
  Ran sums = s().Python(*adminKey_, R"(
import boto3, botocore, json, os
from botocore.config import Config
c = boto3.client("s3", endpoint_url=os.environ["S3_ENDPOINT"], config=Config(s3={"addressing_style": "path"}))
out = {}
for algo in ["CRC32", "CRC32C", "SHA1", "SHA256"]:
    r = c.put_object(Bucket="media", Key="sums/" + algo, Body=b"checked body", ChecksumAlgorithm=algo)
    out[algo] = r["ResponseMetadata"]["HTTPStatusCode"]
try:
    c.put_object(Bucket="media", Key="sums/CRC32", Body=b"another body", ChecksumCRC32="AAAAAA==")
    out["wrong"] = "accepted"
except botocore.exceptions.ClientError as e:
    out["wrong"] = e.response["Error"]["Code"]
print(json.dumps(out))
)");
  ASSERT_EQ(sums.code, 0) << sums.err;
  EXPECT_EQ(json::parse(sums.out),
            (json{{"CRC32", 200}, {"CRC32C", 200}, {"SHA1", 200}, {"SHA256", 200}, {"wrong", "XAmzContentChecksumMismatch"}}));
  EXPECT_EQ(testproc::ReadText(s().Media() / "sums" / "CRC32"), "checked body");

  // Key names the storage would not take.
  Ran dots = aws(*adminKey_, {"s3api", "put-object", "--bucket", "media", "--key", "a/../b"});
  EXPECT_NE(dots.err.find("(InvalidArgument)"), std::string::npos) << dots.err;
}

TEST_F(S3Test, ConfinementAndTokenVerbs) {
  // A key held to media/up sees one bucket and writes only below the prefix.
  S3Key narrow = s().Mint(*admin_, {{"bucket", "media"}, {"prefix", "/up/"}});
  ASSERT_FALSE(narrow.ID.empty());
  Ran ls = aws(narrow, {"s3", "ls"});
  ASSERT_EQ(ls.code, 0) << ls.err;
  EXPECT_NE(ls.out.find(" media\n"), std::string::npos);
  EXPECT_EQ(ls.out.find("vault"), std::string::npos);
  fs::path small = file("small.txt", "small");
  EXPECT_EQ(aws(narrow, {"s3", "cp", small.string(), "s3://media/up/inside.txt"}).code, 0);
  Ran outside = aws(narrow, {"s3", "cp", small.string(), "s3://media/elsewhere.txt"});
  EXPECT_NE(outside.code, 0);
  EXPECT_NE(outside.err.find("AccessDenied"), std::string::npos) << outside.err;
  EXPECT_FALSE(fs::exists(s().Media() / "elsewhere.txt"));

  // A key bound to a read-only token reads but cannot write.
  ASSERT_EQ(s().SQL("INSERT INTO api_tokens (user_id, label, token_hash, scopes, kind) SELECT id, 'ro', ?, 'read', "
                    "'user' FROM users WHERE email=?",
                    {tavmo::crypto::Sha256Hex("s3-read-only"), testproc::kS3AdminEmail}),
            "");
  int64_t token = std::stoll(s().SQL("SELECT id FROM api_tokens WHERE label='ro'"));
  S3Key ro = s().Mint(*admin_, {{"api_token_id", token}});
  ASSERT_FALSE(ro.ID.empty());
  EXPECT_EQ(aws(ro, {"s3", "ls"}).code, 0);
  Ran write = aws(ro, {"s3", "cp", small.string(), "s3://media/ro.txt"});
  EXPECT_NE(write.code, 0);
  EXPECT_NE(write.err.find("this access key's API token does not grant `write`"), std::string::npos) << write.err;
  EXPECT_FALSE(fs::exists(s().Media() / "ro.txt"));

  // A key that is switched off or deleted stops signing at once, and the
  // answer says the key is what is wrong.
  S3Key gone = s().Mint(*admin_, json::object());
  ASSERT_EQ(aws(gone, {"s3", "ls"}).code, 0);
  Answer off = testproc::Send(s().port(), "POST", "/api/auth/s3-keys/" + std::to_string(gone.Row) + "/state",
                              *admin_ + "Content-Type: application/json\r\n", R"({"disabled":true})");
  ASSERT_EQ(off.status, 200) << off.body;
  EXPECT_NE(aws(gone, {"s3", "ls"}).err.find("(InvalidAccessKeyId)"), std::string::npos);
  testproc::Send(s().port(), "POST", "/api/auth/s3-keys/" + std::to_string(gone.Row) + "/state",
                 *admin_ + "Content-Type: application/json\r\n", R"({"disabled":false})");
  ASSERT_EQ(aws(gone, {"s3", "ls"}).code, 0);
  ASSERT_EQ(testproc::Send(s().port(), "DELETE", "/api/auth/s3-keys/" + std::to_string(gone.Row), *admin_).status, 204);
  Ran after = aws(gone, {"s3", "ls"});
  EXPECT_NE(after.code, 0);
  EXPECT_NE(after.err.find("(InvalidAccessKeyId)"), std::string::npos) << after.err;
}

TEST_F(S3Test, ReadsRangesAndConditions) {
  fs::path f = file("ranged.bin", seededBytes(1000, 7));
  ASSERT_EQ(aws(*adminKey_, {"s3", "cp", f.string(), "s3://media/read/ranged.bin"}).code, 0);
  const std::string whole = testproc::ReadText(f);
  fs::path out = s().Root() / "scratch" / "got.bin";
  Ran tail = aws(*adminKey_, {"s3api", "get-object", "--bucket", "media", "--key", "read/ranged.bin", "--range",
                              "bytes=-20", out.string()});
  ASSERT_EQ(tail.code, 0) << tail.err;
  EXPECT_EQ(json::parse(tail.out)["ContentRange"], "bytes 980-999/1000");
  EXPECT_EQ(testproc::ReadText(out), whole.substr(980));
  Ran beyond = aws(*adminKey_, {"s3api", "get-object", "--bucket", "media", "--key", "read/ranged.bin", "--range",
                                "bytes=99999999-", out.string()});
  EXPECT_NE(beyond.err.find("(InvalidRange)"), std::string::npos) << beyond.err;
  Ran head = aws(*adminKey_, {"s3api", "head-object", "--bucket", "media", "--key", "read/ranged.bin"});
  ASSERT_EQ(head.code, 0) << head.err;
  std::string etag = json::parse(head.out)["ETag"];
  EXPECT_EQ(etag, "\"" + tavmo::crypto::Md5Hex(whole) + "\"");
  Ran same = aws(*adminKey_, {"s3api", "get-object", "--bucket", "media", "--key", "read/ranged.bin",
                              "--if-none-match", etag, out.string()});
  EXPECT_NE(same.err.find("304"), std::string::npos) << same.err;
  Ran missing = aws(*adminKey_, {"s3api", "head-object", "--bucket", "media", "--key", "read/none.bin"});
  EXPECT_NE(missing.err.find("404"), std::string::npos) << missing.err;
}

TEST_F(S3Test, DeletesAndCopies) {
  fs::create_directories(s().Media() / "keep" / "inner");
  std::ofstream(s().Media() / "keep" / "inner" / "x.txt") << "x";
  Ran rm = aws(*adminKey_, {"s3", "rm", "s3://media/keep"});
  EXPECT_EQ(rm.code, 0) << rm.err;
  EXPECT_TRUE(fs::exists(s().Media() / "keep" / "inner" / "x.txt"));

  Ran bulk = s().Python(*adminKey_, R"(
import boto3, botocore, json, os
from botocore.config import Config
c = boto3.client("s3", endpoint_url=os.environ["S3_ENDPOINT"], config=Config(s3={"addressing_style": "path"}))
out = {}
c.put_object(Bucket="media", Key="bulk/a.txt", Body=b"a")
r = c.delete_objects(Bucket="media", Delete={"Objects": [{"Key": "bulk/a.txt"}, {"Key": "bulk/missing.txt"}]})
out["deleted"] = sorted(d["Key"] for d in r.get("Deleted", []))
try:
    c.delete_objects(Bucket="media", Delete={"Objects": [{"Key": "k%d" % i} for i in range(1001)]})
    out["many"] = "accepted"
except botocore.exceptions.ClientError as e:
    out["many"] = [e.response["ResponseMetadata"]["HTTPStatusCode"], e.response["Error"]["Code"]]
c.put_object(Bucket="media", Key="copy/src.txt", Body=b"copied bytes")
r = c.copy_object(Bucket="media", Key="copy/dst.txt", CopySource={"Bucket": "media", "Key": "copy/src.txt"})
out["copied"] = r["ResponseMetadata"]["HTTPStatusCode"]
for name, src in [("self", {"Bucket": "media", "Key": "copy/src.txt"}),
                  ("version", "media/copy/src.txt?versionId=3")]:
    try:
        c.copy_object(Bucket="media", Key="copy/src.txt", CopySource=src)
        out[name] = "accepted"
    except botocore.exceptions.ClientError as e:
        out[name] = [e.response["ResponseMetadata"]["HTTPStatusCode"], e.response["Error"]["Code"]]
print(json.dumps(out))
)");
  ASSERT_EQ(bulk.code, 0) << bulk.err;
  EXPECT_EQ(json::parse(bulk.out), (json{{"deleted", {"bulk/a.txt", "bulk/missing.txt"}},
                                          {"many", {400, "MalformedXML"}},
                                          {"copied", 200},
                                          {"self", {400, "InvalidRequest"}},
                                          {"version", {400, "InvalidArgument"}}}));
  EXPECT_FALSE(fs::exists(s().Media() / "bulk" / "a.txt"));
  EXPECT_EQ(testproc::ReadText(s().Media() / "copy" / "dst.txt"), "copied bytes");
}

TEST_F(S3Test, ListingPagesWithoutGapsOrDuplicates) {
  fs::path many = s().Media() / "many";
  fs::create_directories(many);
  for (int i = 0; i < 5000; i++) std::ofstream(many / ("f" + std::to_string(i) + ".txt")) << i;
  // Folders of two keys each: a page that ends inside one must go on with
  // the rest of it.
  for (int i = 0; i < 1001; i++) {
    fs::path d = s().Media() / "deep" / ("d" + std::to_string(10000 + i));
    fs::create_directories(d);
    std::ofstream(d / "a.txt") << i;
    std::ofstream(d / "b.txt") << i;
  }
  fs::create_directories(s().Media() / "names");
  std::ofstream(s().Media() / "names" / "a b+c.txt") << "odd";
  Ran ls = aws(*adminKey_, {"s3", "ls", "s3://media/names/"});
  ASSERT_EQ(ls.code, 0) << ls.err;
  EXPECT_NE(ls.out.find(" a b+c.txt\n"), std::string::npos) << ls.out;
  // A key written between two pages shows on the later page.
  Ran pages = s().Python(*adminKey_, R"(
import boto3, json, os
from botocore.config import Config
c = boto3.client("s3", endpoint_url=os.environ["S3_ENDPOINT"], config=Config(s3={"addressing_style": "path"}))
r = c.list_objects_v2(Bucket="media", Prefix="many/", MaxKeys=2)
keys = [o["Key"] for o in r["Contents"]]
first = {"count": len(keys), "truncated": r["IsTruncated"], "token": bool(r.get("NextContinuationToken"))}
c.put_object(Bucket="media", Key="many/zz-late.txt", Body=b"late")
while r["IsTruncated"]:
    r = c.list_objects_v2(Bucket="media", Prefix="many/", ContinuationToken=r["NextContinuationToken"])
    keys += [o["Key"] for o in r.get("Contents", [])]
deep = []
r = {"IsTruncated": True}
while r["IsTruncated"]:
    more = {"ContinuationToken": r["NextContinuationToken"]} if "NextContinuationToken" in r else {}
    r = c.list_objects_v2(Bucket="media", Prefix="deep/", MaxKeys=3, **more)
    deep += [o["Key"] for o in r.get("Contents", [])]
print(json.dumps({"first": first, "total": len(keys), "distinct": len(set(keys)), "sorted": keys == sorted(keys),
                  "late": "many/zz-late.txt" in keys, "deep": len(deep), "deepDistinct": len(set(deep)),
                  "deepSorted": deep == sorted(deep)}))
)");
  ASSERT_EQ(pages.code, 0) << pages.err;
  EXPECT_EQ(json::parse(pages.out),
            (json{{"first", {{"count", 2}, {"truncated", true}, {"token", true}}}, {"total", 5001}, {"distinct", 5001},
                  {"sorted", true}, {"late", true}, {"deep", 2002}, {"deepDistinct", 2002}, {"deepSorted", true}}));
}

TEST_F(S3Test, MultipartUploads) {
  const std::string big = seededBytes(100 << 20, 100);
  fs::path bigFile = file("100M.bin", big);
  ASSERT_EQ(aws(*adminKey_, {"s3", "cp", bigFile.string(), "s3://media/multi/100M.bin"}).code, 0);
  EXPECT_EQ(fs::file_size(s().Media() / "multi" / "100M.bin"), big.size());
  EXPECT_EQ(tavmo::crypto::Md5Hex(testproc::ReadText(s().Media() / "multi" / "100M.bin")), tavmo::crypto::Md5Hex(big));
  Ran head = aws(*adminKey_, {"s3api", "head-object", "--bucket", "media", "--key", "multi/100M.bin"});
  ASSERT_EQ(head.code, 0) << head.err;
  std::string etag = json::parse(head.out)["ETag"];
  EXPECT_TRUE(etag.ends_with("-13\"")) << etag;

  Ran small = s().Python(*adminKey_, R"(
import boto3, botocore, os
from botocore.config import Config
c = boto3.client("s3", endpoint_url=os.environ["S3_ENDPOINT"], config=Config(s3={"addressing_style": "path"}))
up = c.create_multipart_upload(Bucket="media", Key="multi/small.bin")["UploadId"]
p1 = c.upload_part(Bucket="media", Key="multi/small.bin", UploadId=up, PartNumber=1, Body=b"a" * (1 << 20))
p2 = c.upload_part(Bucket="media", Key="multi/small.bin", UploadId=up, PartNumber=2, Body=b"b")
try:
    c.complete_multipart_upload(Bucket="media", Key="multi/small.bin", UploadId=up, MultipartUpload={"Parts": [
        {"PartNumber": 1, "ETag": p1["ETag"]}, {"PartNumber": 2, "ETag": p2["ETag"]}]})
    print("accepted")
except botocore.exceptions.ClientError as e:
    print(e.response["ResponseMetadata"]["HTTPStatusCode"], e.response["Error"]["Code"])
c.abort_multipart_upload(Bucket="media", Key="multi/small.bin", UploadId=up)
)");
  ASSERT_EQ(small.code, 0) << small.err;
  EXPECT_EQ(small.out, "400 EntityTooSmall\n");
  EXPECT_FALSE(fs::exists(s().Media() / "multi" / "small.bin"));
}

// An object written over an existing key keeps the one it replaces, each
// time, whether it comes in one request or in parts: three put-objects over
// a key leave three versions holding the three earlier bodies, and a
// multipart copy over a file keeps the file it replaced.
TEST_F(S3Test, EveryReplacementKeepsTheReplacedObjectAsAVersion) {
  auto versionSizes = [&](const std::string& path) {
    return s().SQL("SELECT GROUP_CONCAT(size, ',') FROM (SELECT v.size FROM node_versions v JOIN nodes n ON "
                   "n.id = v.node_id JOIN storages st ON st.id = n.storage_id WHERE st.name = 'media' AND "
                   "n.path = ? AND n.deleted_at IS NULL ORDER BY v.version_n)",
                   {path});
  };
  const std::vector<std::string> bodies = {"one\n", "the second body\n", "third, the longest of the bodies\n",
                                           "fourth\n"};
  for (size_t i = 0; i < bodies.size(); ++i) {
    fs::path body = file("replaced-" + std::to_string(i) + ".txt", bodies[i]);
    Ran put = aws(*adminKey_, {"s3api", "put-object", "--bucket", "media", "--key", "kept/r.txt", "--body", body.string()});
    ASSERT_EQ(put.code, 0) << "put " << i << ": " << put.err << s().proc().Log();
    EXPECT_EQ(testproc::ReadText(s().Media() / "kept" / "r.txt"), bodies[i]) << "put " << i;
  }
  EXPECT_EQ(versionSizes("/kept/r.txt"), "4,16,33") << s().proc().Log();

  // 9 MiB goes in parts (awscli's threshold is 8 MiB).
  const std::string first = seededBytes(9 << 20, 31), second = seededBytes((9 << 20) + 5, 32);
  for (const auto& [name, data] : {std::pair{"big-1.bin", first}, {"big-2.bin", second}}) {
    Ran cp = aws(*adminKey_, {"s3", "cp", file(name, data).string(), "s3://media/kept/big.bin"});
    ASSERT_EQ(cp.code, 0) << name << ": " << cp.err << s().proc().Log();
  }
  EXPECT_EQ(testproc::ReadText(s().Media() / "kept" / "big.bin"), second);
  EXPECT_EQ(versionSizes("/kept/big.bin"), std::to_string(first.size())) << s().proc().Log();
}

TEST_F(S3Test, RcloneCopiesATreeBothWays) {
  if (::access("/usr/bin/rclone", X_OK) != 0) GTEST_SKIP() << "Debian's rclone is not installed";
  fs::path tree = s().Root() / "scratch" / "tree";
  for (int i = 0; i < 2000; i++) {
    fs::path f = tree / ("d" + std::to_string(i % 20)) / ("f" + std::to_string(i) + ".bin");
    fs::create_directories(f.parent_path());
    std::ofstream(f, std::ios::binary) << seededBytes(100 + i % 900, static_cast<unsigned>(i));
  }
  // The keys come from the environment; the endpoint is quoted, as it holds ":".
  std::string remote = ":s3,provider=Other,endpoint='" + s().Endpoint() + "',force_path_style=true:media/t";
  std::vector<std::string> env = s().ClientEnv(*adminKey_);
  env.push_back("RCLONE_S3_ACCESS_KEY_ID=" + adminKey_->ID);
  env.push_back("RCLONE_S3_SECRET_ACCESS_KEY=" + adminKey_->Secret);
  env.push_back("RCLONE_CONFIG=/dev/null");
  auto rclone = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "/usr/bin/rclone");
    return testproc::RunTool(args, env, s().Root() / "scratch");
  };
  Ran copy = rclone({"copy", "--transfers", "8", "--low-level-retries", "1", "--retries", "1", tree.string(), remote});
  ASSERT_EQ(copy.code, 0) << copy.err;
  Ran check = rclone({"check", tree.string(), remote});
  EXPECT_EQ(check.code, 0) << check.err;
  EXPECT_NE(check.err.find("0 differences found"), std::string::npos) << check.err;
  fs::path back = s().Root() / "scratch" / "back";
  Ran down = rclone({"copy", "--transfers", "8", "--retries", "1", remote, back.string()});
  ASSERT_EQ(down.code, 0) << down.err;
  check = rclone({"check", tree.string(), back.string()});
  EXPECT_NE(check.err.find("0 differences found"), std::string::npos) << check.err;
}

}  // namespace
