// What S3 clients meet at the edges of the real executable's S3 API, driven
// by Debian's boto3 and curl: configuration and encryption the endpoint
// does not keep are refused rather than dropped, conditional writes and
// copies, keys that clash with folders, repeated completions of one
// multipart upload, authentication failures that name their cause (and
// no refused-login line for a signature that was never shown to hold),
// listings as the S3 wire has them, refusals of the HTTP layer in S3's
// form, and requests on the S3 host logged like the path-style ones.
//
// test-peer: s3
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/s3_server.h"

namespace {

namespace testproc = tavmo::testproc;
namespace fs = std::filesystem;
using nlohmann::json;
using testproc::Answer;
using testproc::Ran;
using testproc::S3Key;
using namespace std::chrono_literals;

// The boto3 client every script starts with, and call(), which runs one
// operation with extra request headers and gives its status and code.
constexpr const char* kPrelude = R"(
import boto3, botocore, json, os, threading
from botocore.config import Config
c = boto3.client("s3", endpoint_url=os.environ["S3_ENDPOINT"],
                 config=Config(s3={"addressing_style": "path"}, signature_version="s3v4",
                               retries={"max_attempts": 1, "mode": "standard"}))
def call(op, headers=None, client=None, **params):
    client = client or c
    event = "before-sign.s3." + op[0].upper() + "".join(w.capitalize() for w in op.split("_"))[1:]
    def add(request, **kw):
        for k, v in (headers or {}).items():
            request.headers[k] = v
    client.meta.events.register(event, add)
    try:
        r = getattr(client, op)(**params)
        return [r["ResponseMetadata"]["HTTPStatusCode"], "OK"]
    except botocore.exceptions.ClientError as e:
        return [e.response["ResponseMetadata"]["HTTPStatusCode"], e.response["Error"]["Code"]]
    finally:
        client.meta.events.unregister(event, add)
out = {}
)";

class S3WireTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (::access(testproc::kSystemPython, X_OK) != 0) return;
    server_ = new testproc::S3Server("s3wire", {"TAVMO_S3_DOMAIN=s3.wire.test"});
    if (!server_->SetupError().empty()) return;
    std::string admin = server_->SignIn(testproc::kS3AdminEmail, testproc::kS3AdminPassword);
    refusal_ = new std::string;
    key_ = new S3Key(server_->Mint(admin, json::object(), refusal_));
  }
  static void TearDownTestSuite() {
    delete key_;
    delete refusal_;
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    if (::access(testproc::kSystemPython, X_OK) != 0) GTEST_SKIP() << "Debian's python3 is not installed";
    ASSERT_TRUE(server_->SetupError().empty()) << server_->SetupError();
    ASSERT_FALSE(key_->ID.empty()) << *refusal_;
  }
  testproc::S3Server& s() { return *server_; }
  // Runs a script after the prelude; its last line of output as JSON.
  json script(const std::string& body, const S3Key* key = nullptr) {
    Ran r = s().Python(key ? *key : *key_, std::string(kPrelude) + body + "\nprint(json.dumps(out))\n");
    EXPECT_EQ(r.code, 0) << r.err;
    auto j = json::parse(r.out, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << r.out << r.err;
    return j;
  }
  void put(const std::string& rel, const std::string& data) {
    fs::create_directories((s().Media() / rel).parent_path());
    std::ofstream(s().Media() / rel, std::ios::binary) << data;
  }

  static inline testproc::S3Server* server_ = nullptr;
  static inline S3Key* key_ = nullptr;
  static inline std::string* refusal_ = nullptr;
};

TEST_F(S3WireTest, ConfigurationAndEncryptionAreRefusedNotDropped) {
  put("plain.txt", "plain");
  json got = script(R"(
for name, op, params in [
    ("versioning", "put_bucket_versioning", {"VersioningConfiguration": {"Status": "Enabled"}}),
    ("policy", "put_bucket_policy", {"Policy": "{}"}),
    ("lifecycle", "put_bucket_lifecycle_configuration", {"LifecycleConfiguration": {"Rules": [
        {"ID": "r", "Status": "Enabled", "Filter": {"Prefix": ""}, "Expiration": {"Days": 1}}]}}),
    ("cors", "put_bucket_cors", {"CORSConfiguration": {"CORSRules": [{"AllowedMethods": ["GET"], "AllowedOrigins": ["*"]}]}}),
    ("acl", "put_bucket_acl", {"ACL": "public-read"}),
    ("tagging", "put_bucket_tagging", {"Tagging": {"TagSet": [{"Key": "k", "Value": "v"}]}}),
    ("encryption", "put_bucket_encryption", {"ServerSideEncryptionConfiguration": {"Rules": [
        {"ApplyServerSideEncryptionByDefault": {"SSEAlgorithm": "AES256"}}]}}),
    ("logging", "put_bucket_logging", {"BucketLoggingStatus": {}}),
    ("delete_cors", "delete_bucket_cors", {}),
    ("delete_policy", "delete_bucket_policy", {}),
]:
    out["bucket " + name] = call(op, Bucket="media", **params)
# Versioning was never switched on, so reading it says so.
out["versioning after"] = c.get_bucket_versioning(Bucket="media").get("Status", "")
out["object tagging"] = call("put_object_tagging", Bucket="media", Key="plain.txt",
                             Tagging={"TagSet": [{"Key": "k", "Value": "v"}]})
out["attributes"] = call("get_object_attributes", Bucket="media", Key="plain.txt", ObjectAttributes=["ETag"])
key = b"k" * 32
for name, params in [("sse", {"ServerSideEncryption": "AES256"}),
                     ("kms", {"ServerSideEncryption": "aws:kms", "SSEKMSKeyId": "some-key"}),
                     ("sse-c", {"SSECustomerAlgorithm": "AES256", "SSECustomerKey": key})]:
    out["put " + name] = call("put_object", Bucket="media", Key="enc/" + name, Body=b"secret", **params)
    out["multipart " + name] = call("create_multipart_upload", Bucket="media", Key="enc/m-" + name, **params)
out["copy sse"] = call("copy_object", Bucket="media", Key="enc/copy", ServerSideEncryption="AES256",
                       CopySource={"Bucket": "media", "Key": "plain.txt"})
out["get sse-c"] = call("get_object", Bucket="media", Key="plain.txt", SSECustomerAlgorithm="AES256", SSECustomerKey=key)
)");
  json want = {{"versioning after", ""},
               {"object tagging", {501, "NotImplemented"}},
               {"attributes", {501, "NotImplemented"}},
               {"copy sse", {501, "NotImplemented"}},
               {"get sse-c", {400, "InvalidArgument"}}};
  for (const char* name : {"versioning", "policy", "lifecycle", "cors", "acl", "tagging", "encryption", "logging",
                           "delete_cors", "delete_policy"}) {
    want[std::string("bucket ") + name] = {501, "NotImplemented"};
  }
  for (const char* name : {"sse", "kms"}) {
    want[std::string("put ") + name] = {501, "NotImplemented"};
    want[std::string("multipart ") + name] = {501, "NotImplemented"};
  }
  want["put sse-c"] = {400, "InvalidArgument"};
  want["multipart sse-c"] = {400, "InvalidArgument"};
  EXPECT_EQ(got, want);
  EXPECT_FALSE(fs::exists(s().Media() / "enc")) << "an object asked to be encrypted was stored in plain text";
}

TEST_F(S3WireTest, ConditionalWritesNeverLoseAnUpdate) {
  json got = script(R"(
first = c.put_object(Bucket="media", Key="cond/a.txt", Body=b"one")["ETag"]
out["create only, taken"] = call("put_object", {"If-None-Match": "*"}, Bucket="media", Key="cond/a.txt", Body=b"two")
out["create only, free"] = call("put_object", {"If-None-Match": "*"}, Bucket="media", Key="cond/new.txt", Body=b"new")
out["if-match wrong"] = call("put_object", {"If-Match": '"definitely-not"'}, Bucket="media", Key="cond/a.txt", Body=b"x")
out["if-match absent"] = call("put_object", {"If-Match": first}, Bucket="media", Key="cond/none.txt", Body=b"x")
out["if-match right"] = call("put_object", {"If-Match": first}, Bucket="media", Key="cond/a.txt", Body=b"three")
out["unmodified since long ago"] = call("put_object", {"If-Unmodified-Since": "Mon, 01 Jan 2001 00:00:00 GMT"},
                                        Bucket="media", Key="cond/a.txt", Body=b"x")
# Two writers edit what they read: one of them wins, the other is told.
base = c.put_object(Bucket="media", Key="cond/race.txt", Body=b"base")["ETag"]
gate = threading.Barrier(8)
results = []
def writer(i):
    own = boto3.client("s3", endpoint_url=os.environ["S3_ENDPOINT"],
                       config=Config(s3={"addressing_style": "path"}, retries={"max_attempts": 1}))
    gate.wait()
    results.append((call("put_object", {"If-Match": base}, client=own, Bucket="media", Key="cond/race.txt",
                         Body=b"writer %d" % i)[0], i))
ts = [threading.Thread(target=writer, args=(i,)) for i in range(8)]
for t in ts: t.start()
for t in ts: t.join()
out["race statuses"] = sorted(s for s, _ in results)
winner = [i for s, i in results if s == 200]
out["race body is the winner's"] = len(winner) == 1 and \
    c.get_object(Bucket="media", Key="cond/race.txt")["Body"].read() == b"writer %d" % winner[0]
# Multipart completion under the same rules.
up = c.create_multipart_upload(Bucket="media", Key="cond/a.txt")["UploadId"]
p = c.upload_part(Bucket="media", Key="cond/a.txt", UploadId=up, PartNumber=1, Body=b"multi")
parts = {"Parts": [{"PartNumber": 1, "ETag": p["ETag"]}]}
out["complete create only"] = call("complete_multipart_upload", {"If-None-Match": "*"}, Bucket="media",
                                   Key="cond/a.txt", UploadId=up, MultipartUpload=parts)
# Copies honour the source's conditions.
src = c.head_object(Bucket="media", Key="cond/a.txt")["ETag"]
cs = {"Bucket": "media", "Key": "cond/a.txt"}
out["copy if-match wrong"] = call("copy_object", Bucket="media", Key="cond/copy.txt", CopySource=cs,
                                  CopySourceIfMatch='"nope"')
out["copy if-none-match same"] = call("copy_object", Bucket="media", Key="cond/copy.txt", CopySource=cs,
                                      CopySourceIfNoneMatch=src)
import datetime
future = datetime.datetime(2100, 1, 1, tzinfo=datetime.timezone.utc)
past = datetime.datetime(2001, 1, 1, tzinfo=datetime.timezone.utc)
out["copy modified since future"] = call("copy_object", Bucket="media", Key="cond/copy.txt", CopySource=cs,
                                         CopySourceIfModifiedSince=future)
out["copy unmodified since past"] = call("copy_object", Bucket="media", Key="cond/copy.txt", CopySource=cs,
                                         CopySourceIfUnmodifiedSince=past)
out["copy if-match right"] = call("copy_object", Bucket="media", Key="cond/copy.txt", CopySource=cs,
                                  CopySourceIfMatch=src)
out["copy to taken, create only"] = call("copy_object", {"If-None-Match": "*"}, Bucket="media", Key="cond/copy.txt",
                                         CopySource=cs)
# Deletes under the same rules.
out["delete if-match wrong"] = call("delete_object", {"If-Match": '"nope"'}, Bucket="media", Key="cond/a.txt")
out["delete if-match absent"] = call("delete_object", {"If-Match": src}, Bucket="media", Key="cond/none.txt")
out["delete unmodified since long ago"] = call("delete_object", {"If-Unmodified-Since": "Mon, 01 Jan 2001 00:00:00 GMT"},
                                               Bucket="media", Key="cond/a.txt")
copied = c.head_object(Bucket="media", Key="cond/new.txt")["ETag"]
out["delete if-match right"] = call("delete_object", {"If-Match": copied}, Bucket="media", Key="cond/new.txt")
)");
  EXPECT_EQ(got, (json{{"create only, taken", {412, "PreconditionFailed"}},
                       {"create only, free", {200, "OK"}},
                       {"if-match wrong", {412, "PreconditionFailed"}},
                       {"if-match absent", {404, "NoSuchKey"}},
                       {"if-match right", {200, "OK"}},
                       {"unmodified since long ago", {412, "PreconditionFailed"}},
                       {"race statuses", {200, 412, 412, 412, 412, 412, 412, 412}},
                       {"race body is the winner's", true},
                       {"complete create only", {412, "PreconditionFailed"}},
                       {"copy if-match wrong", {412, "PreconditionFailed"}},
                       {"copy if-none-match same", {412, "PreconditionFailed"}},
                       {"copy modified since future", {412, "PreconditionFailed"}},
                       {"copy unmodified since past", {412, "PreconditionFailed"}},
                       {"copy if-match right", {200, "OK"}},
                       {"copy to taken, create only", {412, "PreconditionFailed"}},
                       {"delete if-match wrong", {412, "PreconditionFailed"}},
                       {"delete if-match absent", {404, "NoSuchKey"}},
                       {"delete unmodified since long ago", {412, "PreconditionFailed"}},
                       {"delete if-match right", {204, "OK"}}}));
  EXPECT_EQ(testproc::ReadText(s().Media() / "cond" / "a.txt"), "three");
  EXPECT_FALSE(fs::exists(s().Media() / "cond" / "new.txt"));
  EXPECT_FALSE(fs::exists(s().Media() / "cond" / "none.txt"));
  EXPECT_EQ(testproc::ReadText(s().Media() / "cond" / "copy.txt"), "three");
}

// A prefix no key can begin with (an empty or a dot segment) lists
// nothing, as any prefix without keys does, instead of being refused.
TEST_F(S3WireTest, APrefixNoKeyCanHaveListsNothing) {
  put("seg/a.txt", "a");
  json got = script(R"(
for name, prefix in [("empty segment", "seg//a"), ("dot segment", "seg/./a"), ("dots", "../seg/")]:
    r = c.list_objects_v2(Bucket="media", Prefix=prefix)
    out[name] = [r["ResponseMetadata"]["HTTPStatusCode"], r["KeyCount"], r.get("Contents", [])]
out["v1"] = call("list_objects", Bucket="media", Prefix="seg//")
out["real"] = [o["Key"] for o in c.list_objects_v2(Bucket="media", Prefix="seg/")["Contents"]]
)");
  EXPECT_EQ(got, (json{{"empty segment", {200, 0, json::array()}},
                       {"dot segment", {200, 0, json::array()}},
                       {"dots", {200, 0, json::array()}},
                       {"v1", {200, "OK"}},
                       {"real", {"seg/a.txt"}}}));
}

// Bucket listings honour max-buckets and page on in name order (signed by
// hand: Debian's botocore predates these parameters).
TEST_F(S3WireTest, BucketListingsComeInPagesOfMaxBuckets) {
  json got = script(R"(
import urllib.parse, urllib.request, xml.etree.ElementTree as ET
from botocore.auth import S3SigV4Auth
from botocore.awsrequest import AWSRequest
creds = boto3.Session().get_credentials()
ns = "{http://s3.amazonaws.com/doc/2006-03-01/}"
def page(**q):
    url = os.environ["S3_ENDPOINT"] + "/?" + urllib.parse.urlencode(q)
    req = AWSRequest(method="GET", url=url)
    S3SigV4Auth(creds, "s3", "us-east-1").add_auth(req)
    try:
        with urllib.request.urlopen(urllib.request.Request(url, headers=dict(req.headers.items()))) as r:
            root = ET.fromstring(r.read())
    except urllib.error.HTTPError as e:
        return e.code, [], None
    names = [b.findtext(ns + "Name") for b in root.iter(ns + "Bucket")]
    return 200, names, root.findtext(ns + "ContinuationToken")
every = [b["Name"] for b in c.list_buckets()["Buckets"]]
out["sorted"] = every == sorted(every) and len(every) >= 2
status, first, token = page(**{"max-buckets": 1})
out["first page"] = [status, first == every[:1], token is not None]
rest = []
while token:
    status, names, token = page(**{"max-buckets": 1, "continuation-token": token})
    rest += names
out["pages"] = every[:1] + rest == every
out["prefix"] = page(prefix=every[-1])[1] == [every[-1]]
out["zero"] = page(**{"max-buckets": 0})[0]
)");
  EXPECT_EQ(got, (json{{"sorted", true}, {"first page", {200, true, true}}, {"pages", true}, {"prefix", true}, {"zero", 400}}));
}

TEST_F(S3WireTest, FolderClashesAndRepeatedCompletions) {
  put("clash/file", "a file");
  put("clash/dir/inner.txt", "inside");
  json got = script(R"(
out["under a file"] = call("put_object", Bucket="media", Key="clash/file/below.txt", Body=b"x")
out["over a folder"] = call("put_object", Bucket="media", Key="clash/dir", Body=b"x")
out["copy over a folder"] = call("copy_object", Bucket="media", Key="clash/dir",
                                 CopySource={"Bucket": "media", "Key": "clash/file"})
body = b"p" * (5 << 20)
up = c.create_multipart_upload(Bucket="media", Key="twice.bin")["UploadId"]
p1 = c.upload_part(Bucket="media", Key="twice.bin", UploadId=up, PartNumber=1, Body=body)
p2 = c.upload_part(Bucket="media", Key="twice.bin", UploadId=up, PartNumber=2, Body=b"tail")
parts = {"Parts": [{"PartNumber": 1, "ETag": p1["ETag"]}, {"PartNumber": 2, "ETag": p2["ETag"]}]}
a = c.complete_multipart_upload(Bucket="media", Key="twice.bin", UploadId=up, MultipartUpload=parts)["ETag"]
b = c.complete_multipart_upload(Bucket="media", Key="twice.bin", UploadId=up, MultipartUpload=parts)["ETag"]
out["second completion, same tag"] = a == b and a.endswith('-2"')
out["second completion, other parts"] = call("complete_multipart_upload", Bucket="media", Key="twice.bin",
                                             UploadId=up, MultipartUpload={"Parts": [parts["Parts"][0]]})
out["abort after completion"] = call("abort_multipart_upload", Bucket="media", Key="twice.bin", UploadId=up)
out["abort unknown"] = call("abort_multipart_upload", Bucket="media", Key="twice.bin", UploadId="no-such-upload")
out["complete unknown"] = call("complete_multipart_upload", Bucket="media", Key="twice.bin", UploadId="no-such-upload",
                               MultipartUpload=parts)
)");
  EXPECT_EQ(got, (json{{"under a file", {409, "InvalidRequest"}},
                       {"over a folder", {409, "InvalidRequest"}},
                       {"copy over a folder", {409, "InvalidRequest"}},
                       {"second completion, same tag", true},
                       {"second completion, other parts", {400, "InvalidPart"}},
                       {"abort after completion", {404, "NoSuchUpload"}},
                       {"abort unknown", {404, "NoSuchUpload"}},
                       {"complete unknown", {404, "NoSuchUpload"}}}));
  EXPECT_EQ(testproc::ReadText(s().Media() / "clash" / "file"), "a file");
  EXPECT_TRUE(fs::is_directory(s().Media() / "clash" / "dir"));
  EXPECT_EQ(fs::file_size(s().Media() / "twice.bin"), (5u << 20) + 4);
  // Each clash was one request: a 4xx is not retried.
  std::string log = s().proc().Log();
  EXPECT_EQ(log.find("s3api: storage error"), std::string::npos) << log;
}

TEST_F(S3WireTest, AuthenticationFailuresSayTheirReason) {
  S3Key bogus{"TAVMONOSUCHKEY000000", "not a secret of this server", 0};
  json got = script(R"(
out["unknown key"] = call("list_buckets")
)",
                    &bogus);
  got.update(script(R"(
v2 = boto3.client("s3", endpoint_url=os.environ["S3_ENDPOINT"],
                  config=Config(s3={"addressing_style": "path"}, signature_version="s3"))
import urllib.request, urllib.error, time
def fetch(url):
    try:
        return [urllib.request.urlopen(url).status, ""]
    except urllib.error.HTTPError as e:
        body = e.read().decode()
        return [e.code, body[body.find("<Code>") + 6:body.find("</Code>")], body[body.find("<Message>") + 9:body.find("</Message>")]]
c.put_object(Bucket="media", Key="auth.txt", Body=b"a")
out["v2 presigned"] = fetch(v2.generate_presigned_url("get_object", Params={"Bucket": "media", "Key": "auth.txt"}))
out["v2 header"] = call("list_buckets", client=v2)
url = c.generate_presigned_url("get_object", Params={"Bucket": "media", "Key": "auth.txt"}, ExpiresIn=1)
time.sleep(2)
out["v4 presigned expired"] = fetch(url)
)"));
  EXPECT_EQ(got, (json{{"unknown key", {403, "InvalidAccessKeyId"}},
                       {"v2 presigned",
                        {400, "InvalidRequest", "Signature Version 2 is not supported; use Signature Version 4"}},
                       {"v2 header", {400, "InvalidRequest"}},
                       {"v4 presigned expired", {403, "AccessDenied", "Request has expired"}}}));

  // A known key id on a request whose signature does not hold writes no
  // refused-login line, even for an account that may not use S3; the same
  // key with its real secret does.
  std::string bob = s().SignIn(testproc::kS3BobEmail, testproc::kS3BobPassword);
  ASSERT_FALSE(bob.empty());
  std::string why;
  S3Key bobKey = s().Mint(bob, json::object(), &why);
  ASSERT_FALSE(bobKey.ID.empty()) << why;
  ASSERT_EQ(s().SQL("INSERT INTO user_permissions (user_id, overrides_json) SELECT id, ? FROM users WHERE email = ?",
                    {R"({"access.s3":"deny"})", testproc::kS3BobEmail}),
            "");
  S3Key forged = bobKey;
  forged.Secret = "a secret that is not bob's";
  json forgedGot = script(R"(out["forged"] = call("list_buckets"))", &forged);
  EXPECT_EQ(forgedGot, (json{{"forged", {403, "SignatureDoesNotMatch"}}}));
  EXPECT_EQ(s().proc().Log().find("protocol login refused"), std::string::npos) << s().proc().Log();
  json refused = script(R"(out["denied"] = call("list_buckets"))", &bobKey);
  EXPECT_EQ(refused, (json{{"denied", {403, "AccessDenied"}}}));
  EXPECT_NE(s().proc().Log().find("protocol login refused"), std::string::npos);
}

TEST_F(S3WireTest, ListingsAsTheWireHasThem) {
  for (const char* k : {"enc/a b", "enc/a+b", "enc/sub dir/x", "enc/\n/y"}) put(k, "x");
  json got = script(R"(
r = c.list_objects_v2(Bucket="media", Prefix="enc/", Delimiter="/", EncodingType="url")
out["v2 url keys"] = [o["Key"] for o in r.get("Contents", [])]
out["v2 url prefixes"] = [p["Prefix"] for p in r.get("CommonPrefixes", [])]
out["v2 url prefix"] = r["Prefix"]
r = c.list_objects(Bucket="media", Prefix="enc/")
out["v1 marker echoed"] = r.get("Marker", None)
r = c.list_objects(Bucket="media", Prefix="enc/", Marker="enc/a b")
out["v1 marker given"] = r.get("Marker", None)
r = c.list_objects_v2(Bucket="media", Prefix="enc/", MaxKeys=1)
token = r["NextContinuationToken"]
r = c.list_objects_v2(Bucket="media", Prefix="enc/", MaxKeys=1, ContinuationToken=token)
out["v2 token echoed"] = r.get("ContinuationToken") == token
r = c.list_objects_v2(Bucket="media", Prefix="enc/", MaxKeys=0)
out["max keys 0"] = [r["IsTruncated"], r.get("KeyCount"), len(r.get("Contents", []))]
r = c.list_objects_v2(Bucket="media", Prefix="enc/\n", Delimiter="/")
out["newline prefix"] = [r["Prefix"], [p["Prefix"] for p in r.get("CommonPrefixes", [])]]
# The same without EncodingType (botocore asks for url by default): the
# line feed travels as XML text.
from botocore.handlers import set_list_objects_encoding_type_url
for op in ("ListObjects", "ListObjectsV2"):
    c.meta.events.unregister("before-parameter-build.s3." + op, set_list_objects_encoding_type_url)
r = c.list_objects_v2(Bucket="media", Prefix="enc/\n", Delimiter="/")
out["raw newline prefix"] = [r["Prefix"], r.get("EncodingType", ""), [p["Prefix"] for p in r.get("CommonPrefixes", [])]]
r = c.list_objects(Bucket="media", Prefix="\n")
out["raw newline only"] = [r["Prefix"], len(r.get("Contents", [])), len(r.get("CommonPrefixes", []))]
r = c.list_objects(Bucket="media", Prefix="enc/", Delimiter="\n")
out["raw newline delimiter"] = [r["Delimiter"], [o["Key"] for o in r.get("Contents", [])],
                                [p["Prefix"] for p in r.get("CommonPrefixes", [])]]
)");
  EXPECT_EQ(got, (json{{"v2 url keys", {"enc/a%20b", "enc/a%2Bb"}},
                       {"v2 url prefixes", {"enc/%0A/", "enc/sub%20dir/"}},
                       {"v2 url prefix", "enc/"},
                       {"v1 marker echoed", ""},
                       {"v1 marker given", "enc/a b"},
                       {"v2 token echoed", true},
                       {"max keys 0", {false, 0, 0}},
                       {"newline prefix", {"enc/\n", {"enc/\n/"}}},
                       {"raw newline prefix", {"enc/\n", "", {"enc/\n/"}}},
                       {"raw newline only", {"\n", 0, 0}},
                       {"raw newline delimiter", {"\n", {"enc/a b", "enc/a+b", "enc/sub dir/x"}, {"enc/\n"}}}}));

  // Values the listing cannot take, as raw signed requests.
  Ran bad = s().Python(*key_, std::string(kPrelude) + R"(
from botocore.awsrequest import AWSRequest
from botocore.auth import S3SigV4Auth
import urllib.request, urllib.error
creds = boto3.session.Session().get_credentials()
def signed(query):
    req = AWSRequest(method="GET", url=os.environ["S3_ENDPOINT"] + "/media?" + query)
    S3SigV4Auth(creds, "s3", os.environ["AWS_DEFAULT_REGION"]).add_auth(req)
    try:
        return [urllib.request.urlopen(urllib.request.Request(req.url, headers=dict(req.headers))).status]
    except urllib.error.HTTPError as e:
        body = e.read().decode()
        return [e.code, body[body.find("<Code>") + 6:body.find("</Code>")]]
for q in ["max-keys=blah", "max-keys=-1", "encoding-type=base64", "max-keys=5"]:
    out[q] = signed(q)
print(json.dumps(out))
)");
  ASSERT_EQ(bad.code, 0) << bad.err;
  EXPECT_EQ(json::parse(bad.out), (json{{"max-keys=blah", {400, "InvalidArgument"}},
                                         {"max-keys=-1", {400, "InvalidArgument"}},
                                         {"encoding-type=base64", {400, "InvalidArgument"}},
                                         {"max-keys=5", {200}}}));
}

TEST_F(S3WireTest, RefusalsAndTheS3Host) {
  // A NUL byte in a key never reaches a handler; the refusal still reads
  // as an S3 error, on the path and on the S3 host, and stays plain text
  // elsewhere.
  Answer path = testproc::Send(s().port(), "GET", "/s3/media/a%00b");
  EXPECT_EQ(path.status, 400);
  EXPECT_NE(path.body.find("<Code>InvalidURI</Code>"), std::string::npos) << path.body;
  Answer host = testproc::SendAs(s().port(), "media.s3.wire.test", "PUT", "/a%00b", "", "x");
  EXPECT_EQ(host.status, 400);
  EXPECT_NE(host.body.find("<Code>InvalidURI</Code>"), std::string::npos) << host.body;
  Answer other = testproc::Send(s().port(), "GET", "/api/a%00b");
  EXPECT_EQ(other.status, 400);
  EXPECT_EQ(other.body.find("<Error>"), std::string::npos) << other.body;

  // A request on the S3 host leaves its request log line.
  Answer vhost = testproc::SendAs(s().port(), "media.s3.wire.test", "GET", "/vhost-probe.txt");
  EXPECT_EQ(vhost.status, 403) << vhost.body;
  // The line is written once the answer is out.
  std::string log;
  for (int i = 0; i < 100 && log.find("vhost-probe.txt") == std::string::npos; i++) {
    std::this_thread::sleep_for(50ms);
    log = s().proc().Log();
  }
  EXPECT_NE(log.find("path=/vhost-probe.txt status=403"), std::string::npos) << log;
}

}  // namespace
