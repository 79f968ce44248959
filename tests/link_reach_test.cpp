// Links inside a storage, made beside the server (by a shell here), judged
// by where they really lead, through every door of the real executable
// with the clients people use: the file manager (an editor of one folder,
// an API token held to a folder), a folder share and its zip (curl,
// unzip), WebDAV (curl), S3 (awscli, a key held to a prefix), SFTP
// (OpenSSH), FTP (lftp) and NFS (libnfs tools, an export of a prefix and a
// mount of a folder inside it). A link that reaches outside the caller's
// scope is refused exactly as its target is; one out of the storage is a
// missing entry. Every door's ordinary reads and writes are tried too, so
// a refusal is the link's and not a broken client's.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "lib/crypto/hash.h"
#include "support/command.h"
#include "support/protocol_suite.h"
#include "support/s3_server.h"
#include "support/tavmo_proc.h"

namespace {

namespace fs = std::filesystem;
using namespace tavmo;
using namespace std::chrono_literals;

constexpr const char* kReachPassword = "link-reach-password-1";
constexpr const char* kAdminEmail = "root@links.test";
constexpr const char* kU1Email = "u1@links.test";
// A sign-in name is three characters at least.
constexpr const char* kU1Name = "u1-editor";
constexpr const char* kSecretKey = "TAVMO_SECRET_KEY=link reach test secret of 32 bytes";
constexpr const char* kTokenPub = "link-reach-token-held-to-pub";
constexpr const char* kTokenAdmin = "link-reach-token-of-the-admin";

const char* const kOwnText = "own team file";
const char* const kOtherSecret = "OTHER SECRET";
const char* const kPrivSecret = "PRIV SECRET";
const char* const kOpenText = "open pub file";
const char* const kOutsideSecret = "OUTSIDE SECRET";

std::string reachSlurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string dirOf(const std::string& path) {
  auto cut = path.rfind('/');
  return cut == std::string::npos ? std::string() : path.substr(0, cut);
}
std::string baseOf(const std::string& path) {
  auto cut = path.rfind('/');
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

// What one door answered: "ok", or its own word for the refusal (an HTTP
// status, an S3 error code, an NFS status, "missing" or "denied" from the
// SFTP and FTP clients' messages).
struct DoorAnswer {
  std::string outcome;
  std::string body;                // a read's content
  std::vector<std::string> names;  // a listing's entries
  std::string said;                // what the client printed, for failures
  bool ok() const { return outcome == "ok"; }
};

// One door as a caller of one scope uses it. Paths are storage paths of
// "docs"; a door that cannot name a path (outside a share or an export)
// says so with nullopt from name.
struct Door {
  std::string id;
  bool mountsFolder = false;  // its client mounts the folder of what it opens
  std::function<std::optional<std::string>(const std::string& path)> name;
  std::function<DoorAnswer(const std::string& at)> read, list;
  std::function<DoorAnswer(const std::string& at, const std::string& body)> write;
  std::function<DoorAnswer(const std::string& at)> mkdir, remove;
  std::function<DoorAnswer(const std::string& at, const std::string& to)> rename;
};

// The words of the SFTP and FTP clients' failures.
std::string clientWord(int code, const std::string& out) {
  if (code == 0) return "ok";
  if (out.find("No such file") != std::string::npos || out.find("not found") != std::string::npos ||
      out.find("not exist") != std::string::npos || out.find("no such file") != std::string::npos) {
    return "missing";
  }
  if (out.find("ermission denied") != std::string::npos) return "denied";
  return "failed";
}

std::string httpWord(int status) { return status >= 200 && status < 300 ? "ok" : std::to_string(status); }

class LinkReachTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    for (const char* p : {"curl", "unzip", "sftp", "sshpass", "lftp", "nfs-ls", "nfs-cat", "nfs-cp"}) {
      if (!testcmd::Have(p)) {
        skip_ = new std::string(std::string(p) + " is not installed (scripts/deps.sh installs it)");
        return;
      }
    }
    if (::access(testproc::kAWS, X_OK) != 0) {
      skip_ = new std::string("Debian's awscli (/usr/bin/aws) is not installed");
      return;
    }
    work_ = new fs::path(testproc::FreshDir("link_reach"));
    const fs::path docs = *work_ / "docs";
    auto put = [](const fs::path& p, const std::string& text) {
      fs::create_directories(p.parent_path());
      std::ofstream(p, std::ios::binary) << text;
    };
    put(docs / "team/own.txt", kOwnText);
    put(docs / "other/secret.txt", kOtherSecret);
    put(docs / "pub/open.txt", kOpenText);
    put(docs / "pub/sub/inner.txt", "inner");
    put(docs / "priv/secret.txt", kPrivSecret);
    put(*work_ / "outside/secret.txt", kOutsideSecret);
    fs::create_directories(*work_ / "local");
    fs::create_directories(*work_ / "home");
    fs::create_symlink("../other", docs / "team/lnk");
    fs::create_symlink("../other/secret.txt", docs / "team/lnkfile");
    fs::create_symlink(*work_ / "outside", docs / "team/lnkout");
    fs::create_symlink(*work_ / "outside/secret.txt", docs / "team/lnkoutfile");
    fs::create_symlink("../priv", docs / "pub/lnk_priv_dir");
    fs::create_symlink("../priv/secret.txt", docs / "pub/lnk_priv_file");
    fs::create_symlink(*work_ / "outside/secret.txt", docs / "pub/lnk_out");
    sftpPort_ = testproc::FreePort();
    ftpPort_ = testproc::FreePort();
    pasvMin_ = testproc::FreePort();
    nfsPort_ = testproc::FreePort();

    start();
    testproto::StopServer(proc_);
    exec("INSERT INTO storages (name, driver, mount_path, config_json, sync_mode, rbac_enabled, uid) VALUES ('docs', "
         "'local', '/docs', '{\"path\":\"" + docs.string() + "\"}', 'lazy', 1, 'links-docs')");
    exec("INSERT INTO users (email, username, password_hash, role, provider_id, enabled) SELECT '" +
         std::string(kU1Email) + "', '" + kU1Name + "', password_hash, 'user', provider_id, 1 FROM users WHERE role = 'admin'");
    exec("INSERT INTO file_grants (storage_id, path_prefix, is_dir, user_id, level) SELECT s.id, 'team', 1, u.id, "
         "'editor' FROM storages s, users u WHERE s.name = 'docs' AND u.email = '" + std::string(kU1Email) + "'");
    for (auto [text, scopes] : {std::pair<const char*, const char*>{kTokenPub, "read,write,delete,root:docs://pub"},
                                {kTokenAdmin, "read,write,delete,admin"}}) {
      exec(std::string("INSERT INTO api_tokens (user_id, label, token_hash, scopes, kind) SELECT id, 't', '") +
           crypto::Sha256Hex(text) + "', '" + scopes + "', 'user' FROM users WHERE role = 'admin'");
    }
    start();
    adminName_ = new std::string(sql("SELECT username FROM users WHERE role = 'admin' ORDER BY id LIMIT 1"));
  }

  static void TearDownTestSuite() {
    proc_.reset();
    if (work_) fs::remove_all(*work_);
    delete work_;
    work_ = nullptr;
    delete adminName_;
    adminName_ = nullptr;
  }

  void SetUp() override {
    if (skip_) GTEST_SKIP() << *skip_;
  }

  static void start() {
    std::vector<std::string> env = {std::string("TAVMO_ADMIN_PASSWORD=") + kReachPassword,
                                    std::string("TAVMO_ADMIN_EMAIL=") + kAdminEmail,
                                    kSecretKey,
                                    "TAVMO_SFTP=1",
                                    "TAVMO_SFTP_ADDR=127.0.0.1:" + std::to_string(sftpPort_),
                                    "TAVMO_FTPS=1",
                                    "TAVMO_FTPS_ADDR=127.0.0.1:" + std::to_string(ftpPort_),
                                    "TAVMO_FTPS_PASV_MIN=" + std::to_string(pasvMin_),
                                    "TAVMO_FTPS_PASV_MAX=" + std::to_string(pasvMin_ + 40),
                                    "TAVMO_NFS=1",
                                    "TAVMO_NFS_ADDR=127.0.0.1:" + std::to_string(nfsPort_)};
    proc_ = testproto::StartServer(*work_ / "data", env, "link_reach", "nfs: listening");
    ASSERT_TRUE(proc_);
  }

  static void exec(const std::string& q) { testproto::ExecSQL(*work_ / "data", q); }
  static std::string sql(const std::string& q) { return testproc::CatalogueSQL(*work_ / "data" / "instance.sqlite", q, {}); }
  static std::string log() {
    std::string l = proc_->Log();
    return l.size() > 4000 ? l.substr(l.size() - 4000) : l;
  }

  static std::string scratch(const std::string& text) {
    static int n = 0;
    fs::path p = *work_ / "local" / ("up-" + std::to_string(n++) + ".txt");
    std::ofstream(p, std::ios::binary) << text;
    return p.string();
  }

  // ---- the doors ------------------------------------------------------------------

  // A client's read into a local file: its answer, the file's content for
  // the body.
  static DoorAnswer savedRead(const std::function<DoorAnswer(const std::string& into)>& get) {
    fs::path into = *work_ / "local" / "read.body";
    fs::remove(into);
    DoorAnswer out = get(into.string());
    out.body = reachSlurp(into);
    return out;
  }

  static testproc::Answer http(const std::string& method, const std::string& target, const std::string& headers,
                               const std::string& body = "") {
    return testproc::Send(proc_->port(), method, target, headers, body);
  }
  static nlohmann::json parsed(const std::string& body) { return nlohmann::json::parse(body, nullptr, false); }

  // The file manager's JSON API with the given credential header.
  static Door fileManager(const std::string& id, const std::string& auth) {
    Door d;
    d.id = id;
    d.name = [](const std::string& p) { return std::optional<std::string>("docs://" + p); };
    auto answer = [](const testproc::Answer& a) {
      DoorAnswer out{httpWord(a.status), a.body, {}, a.body};
      return out;
    };
    d.read = [auth, answer](const std::string& at) {
      return answer(http("GET", "/api/files/manager?q=download&adapter=docs&path=" + base::QueryEscape(at), auth));
    };
    d.list = [auth, answer](const std::string& at) {
      DoorAnswer out = answer(http("GET", "/api/files/manager?q=index&path=" + base::QueryEscape(at), auth));
      auto j = parsed(out.body);
      if (out.ok() && j.is_object() && j.contains("files"))
        for (const auto& f : j["files"]) out.names.push_back(f.value("basename", ""));
      return out;
    };
    d.write = [auth, answer](const std::string& at, const std::string& body) {
      std::string form = "--lrB\r\nContent-Disposition: form-data; name=\"path\"\r\n\r\n" + dirOf(at) +
                         "\r\n--lrB\r\nContent-Disposition: form-data; name=\"file[]\"; filename=\"" + baseOf(at) +
                         "\"\r\n\r\n" + body + "\r\n--lrB--\r\n";
      return answer(http("POST", "/api/files/manager?q=upload",
                         auth + "Content-Type: multipart/form-data; boundary=lrB\r\n", form));
    };
    auto post = [auth, answer](const std::string& action, const nlohmann::json& body) {
      return answer(http("POST", "/api/files/manager?action=" + action, auth + "Content-Type: application/json\r\n",
                         body.dump()));
    };
    d.mkdir = [post](const std::string& at) {
      return post("newfolder", {{"path", dirOf(at)}, {"name", baseOf(at)}});
    };
    d.remove = [post](const std::string& at) {
      return post("delete", {{"path", dirOf(at)}, {"items", {{{"path", at}}}}});
    };
    d.rename = [post](const std::string& at, const std::string& to) {
      return post("rename", {{"path", dirOf(at)}, {"item", at}, {"name", baseOf(to)}});
    };
    return d;
  }

  // Anonymous visitors of the share of docs://pub.
  static Door share(const std::string& token) {
    Door d;
    d.id = "share";
    d.name = [](const std::string& p) -> std::optional<std::string> {
      if (p == "pub") return std::string();
      if (!p.starts_with("pub/")) return std::nullopt;
      return p.substr(4);
    };
    auto curl = [](const std::string& url, const fs::path& into) {
      auto r = testcmd::Run({"curl", "-s", "--path-as-is", "--max-time", "60", "-o", into.string(), "-w",
                             "%{http_code}", "http://127.0.0.1:" + std::to_string(proc_->port()) + url});
      return std::atoi(r.out.c_str());
    };
    d.read = [token, curl](const std::string& at) {
      fs::path into = *work_ / "local" / "share.body";
      fs::remove(into);
      int status = curl("/s/" + token + "/f/" + at, into);
      return DoorAnswer{httpWord(status), reachSlurp(into), {}, reachSlurp(into)};
    };
    d.list = [token, curl](const std::string& at) {
      fs::path into = *work_ / "local" / "share.json";
      fs::remove(into);
      int status = curl("/api/public/s/" + token + "/entries?path=" + base::QueryEscape(at), into);
      DoorAnswer out{httpWord(status), reachSlurp(into), {}, reachSlurp(into)};
      auto j = parsed(out.body);
      if (out.ok() && j.is_object() && j.contains("entries"))
        for (const auto& e : j["entries"]) out.names.push_back(e.value("name", ""));
      return out;
    };
    return d;
  }

  // WebDAV with a password.
  static Door webdav(const std::string& id, const std::string& user) {
    Door d;
    d.id = id;
    d.name = [](const std::string& p) { return std::optional<std::string>("/dav/docs/" + p); };
    auto curl = [user](std::vector<std::string> args, const std::string& at) {
      fs::path into = *work_ / "local" / "dav.body";
      fs::remove(into);
      std::vector<std::string> argv = {"curl", "-s", "--max-time", "60", "-u", user + ":" + kReachPassword, "-o",
                                       into.string(), "-w", "%{http_code}"};
      argv.insert(argv.end(), args.begin(), args.end());
      argv.push_back("http://127.0.0.1:" + std::to_string(proc_->port()) + at);
      auto r = testcmd::Run(argv);
      int status = std::atoi(r.out.c_str());
      return DoorAnswer{httpWord(status), reachSlurp(into), {}, reachSlurp(into)};
    };
    d.read = [curl](const std::string& at) { return curl({}, at); };
    d.list = [curl](const std::string& at) {
      DoorAnswer out = curl({"-X", "PROPFIND", "-H", "Depth: 1"}, at + "/");
      std::regex href("<[A-Za-z]*:?href>([^<]*)</[A-Za-z]*:?href>");
      std::string self = at + "/";
      for (auto it = std::sregex_iterator(out.body.begin(), out.body.end(), href); it != std::sregex_iterator(); ++it) {
        std::string h = base::PathUnescape((*it)[1].str()).value_or((*it)[1].str());
        if (h == self || h == at) continue;
        if (h.ends_with('/')) h.pop_back();
        out.names.push_back(baseOf(h));
      }
      return out;
    };
    d.write = [curl](const std::string& at, const std::string& body) {
      return curl({"-T", scratch(body)}, at);
    };
    d.mkdir = [curl](const std::string& at) { return curl({"-X", "MKCOL"}, at); };
    d.remove = [curl](const std::string& at) { return curl({"-X", "DELETE"}, at); };
    d.rename = [curl](const std::string& at, const std::string& to) {
      return curl({"-X", "MOVE", "-H", "Destination: http://127.0.0.1:" + std::to_string(proc_->port()) + to}, at);
    };
    return d;
  }

  // S3 with an access key through awscli.
  static Door s3(const std::string& id, const testproc::S3Key& key) {
    Door d;
    d.id = id;
    d.name = [](const std::string& p) { return std::optional<std::string>(p); };
    auto aws = [key](std::vector<std::string> args) {
      fs::path home = *work_ / "client-home";
      fs::create_directories(home);
      std::ofstream(home / "aws-config") << "[default]\ns3 =\n  addressing_style = path\n";
      std::vector<std::string> env = {"PATH=/usr/bin:/bin",
                                      "HOME=" + home.string(),
                                      "LANG=C.UTF-8",
                                      "AWS_ACCESS_KEY_ID=" + key.ID,
                                      "AWS_SECRET_ACCESS_KEY=" + key.Secret,
                                      "AWS_DEFAULT_REGION=eu-central-1",
                                      "AWS_CONFIG_FILE=" + (home / "aws-config").string(),
                                      "AWS_SHARED_CREDENTIALS_FILE=" + (home / "no-credentials").string(),
                                      "AWS_PAGER=",
                                      "AWS_EC2_METADATA_DISABLED=true"};
      std::vector<std::string> argv = {testproc::kAWS, "--endpoint-url",
                                       "http://127.0.0.1:" + std::to_string(proc_->port()) + "/s3"};
      argv.insert(argv.end(), args.begin(), args.end());
      auto r = testproc::RunTool(argv, env, *work_ / "scratch", 120s);
      DoorAnswer out;
      out.said = r.err + r.out;
      if (r.code == 0) {
        out.outcome = "ok";
      } else {
        std::smatch m;
        out.outcome = std::regex_search(r.err, m, std::regex("An error occurred \\(([A-Za-z0-9]+)\\)")) ? m[1].str()
                                                                                                       : "failed";
      }
      out.body = r.out;
      return out;
    };
    d.read = [aws](const std::string& at) { return aws({"s3", "cp", "s3://docs/" + at, "-"}); };
    d.list = [aws](const std::string& at) {
      DoorAnswer out = aws({"s3api", "list-objects-v2", "--bucket", "docs", "--prefix", at + "/", "--delimiter", "/"});
      auto j = parsed(out.body);
      if (out.ok() && j.is_object()) {
        for (const auto& c : j.value("Contents", nlohmann::json::array())) out.names.push_back(baseOf(c.value("Key", "")));
        for (const auto& c : j.value("CommonPrefixes", nlohmann::json::array())) {
          std::string p = c.value("Prefix", "");
          if (p.ends_with('/')) p.pop_back();
          out.names.push_back(baseOf(p));
        }
      }
      return out;
    };
    d.write = [aws](const std::string& at, const std::string& body) {
      return aws({"s3", "cp", scratch(body), "s3://docs/" + at});
    };
    d.remove = [aws](const std::string& at) { return aws({"s3api", "delete-object", "--bucket", "docs", "--key", at}); };
    return d;
  }

  // SFTP with a password (one prompt, so a refusal is never a lockout).
  static Door sftpDoor(const std::string& id, const std::string& user) {
    Door d;
    d.id = id;
    d.name = [](const std::string& p) { return std::optional<std::string>("/docs/" + p); };
    auto batch = [user](const std::string& commands) {
      std::vector<std::string> argv = {"sshpass", "-p", kReachPassword, "sftp", "-o", "BatchMode=no", "-o",
                                       "PubkeyAuthentication=no", "-o", "NumberOfPasswordPrompts=1", "-F", "/dev/null",
                                       "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o",
                                       "LogLevel=ERROR", "-o", "ConnectTimeout=20", "-P", std::to_string(sftpPort_),
                                       "-b", "-", user + "@127.0.0.1"};
      auto r = testcmd::Run(argv, commands, 120s, {"HOME=" + (*work_ / "home").string()});
      return DoorAnswer{clientWord(r.code, r.out), r.out, {}, r.out};
    };
    d.read = [batch](const std::string& at) {
      return savedRead([&](const std::string& into) { return batch("get \"" + at + "\" \"" + into + "\"\n"); });
    };
    d.list = [batch](const std::string& at) {
      DoorAnswer out = batch("ls -1 \"" + at + "\"\n");
      std::istringstream lines(out.body);
      for (std::string l; std::getline(lines, l);) {
        if (l.empty() || l.starts_with("sftp>")) continue;
        out.names.push_back(baseOf(l));
      }
      return out;
    };
    d.write = [batch](const std::string& at, const std::string& body) {
      return batch("put \"" + scratch(body) + "\" \"" + at + "\"\n");
    };
    d.mkdir = [batch](const std::string& at) { return batch("mkdir \"" + at + "\"\n"); };
    d.remove = [batch](const std::string& at) { return batch("rm \"" + at + "\"\n"); };
    d.rename = [batch](const std::string& at, const std::string& to) {
      return batch("rename \"" + at + "\" \"" + to + "\"\n");
    };
    return d;
  }

  // FTP over TLS with lftp.
  static Door ftpDoor(const std::string& id, const std::string& user) {
    Door d;
    d.id = id;
    d.name = [](const std::string& p) { return std::optional<std::string>("/docs/" + p); };
    auto lftp = [user](const std::string& script) {
      std::string cmds =
          "set ftp:ssl-force true; set ftp:ssl-protect-data true; set ssl:verify-certificate no; "
          "set net:max-retries 1; set net:timeout 20; set net:reconnect-interval-base 1; "
          "set net:reconnect-interval-max 1; set cmd:fail-exit true; set xfer:clobber true; "
          "open -u " + user + "," + kReachPassword + " -p " + std::to_string(ftpPort_) + " 127.0.0.1; " + script;
      auto r = testcmd::Run({"lftp", "-c", cmds}, "", 120s, {"HOME=" + (*work_ / "home").string()});
      return DoorAnswer{clientWord(r.code, r.out), r.out, {}, r.out};
    };
    // get, not cat: lftp's cat stays on after a refused RETR until it is killed.
    d.read = [lftp](const std::string& at) {
      return savedRead([&](const std::string& into) { return lftp("get \"" + at + "\" -o \"" + into + "\""); });
    };
    d.list = [lftp](const std::string& at) {
      DoorAnswer out = lftp("cls -1 \"" + at + "/\"");
      std::istringstream lines(out.body);
      for (std::string l; std::getline(lines, l);) {
        if (l.ends_with('/')) l.pop_back();
        if (!l.empty()) out.names.push_back(baseOf(l));
      }
      return out;
    };
    d.write = [lftp](const std::string& at, const std::string& body) {
      return lftp("put \"" + scratch(body) + "\" -o \"" + at + "\"");
    };
    d.mkdir = [lftp](const std::string& at) { return lftp("mkdir \"" + at + "\""); };
    d.remove = [lftp](const std::string& at) { return lftp("rm \"" + at + "\""); };
    d.rename = [lftp](const std::string& at, const std::string& to) {
      return lftp("mv \"" + at + "\" \"" + to + "\"");
    };
    return d;
  }

  // NFS through an export whose mount path is exportPath, holding folder
  // root of docs ("" for the whole storage).
  static std::string nfsURL(const std::string& exportPath, const std::string& file) {
    std::string p = std::to_string(nfsPort_);
    return "nfs://127.0.0.1" + exportPath + file + "?version=3&nfsport=" + p + "&mountport=" + p;
  }
  static DoorAnswer nfsRun(const std::vector<std::string>& argv) {
    auto r = testcmd::Run(argv, "", 120s);
    std::smatch m;
    DoorAnswer out;
    out.said = r.out;
    out.body = r.out;
    if (r.code == 0) {
      out.outcome = "ok";
    } else {
      out.outcome = std::regex_search(r.out, m, std::regex("(NFS3ERR_[A-Z]+|MNT3ERR_[A-Z]+)")) ? m[1].str() : "failed";
    }
    return out;
  }
  static Door nfsDoor(const std::string& id, const std::string& exportPath, const std::string& root) {
    Door d;
    d.id = id;
    d.mountsFolder = true;
    d.name = [root](const std::string& p) -> std::optional<std::string> {
      if (root.empty()) return "/" + p;
      if (p == root) return std::string("/");
      if (!p.starts_with(root + "/")) return std::nullopt;
      return p.substr(root.size());
    };
    d.read = [exportPath](const std::string& at) { return nfsRun({"nfs-cat", nfsURL(exportPath, at)}); };
    d.list = [exportPath](const std::string& at) {
      DoorAnswer out = nfsRun({"nfs-ls", nfsURL(exportPath, at)});
      std::istringstream lines(out.body);
      for (std::string l; std::getline(lines, l);) {
        std::istringstream words(l);
        std::string w, last;
        while (words >> w) last = w;
        if (!last.empty() && last != "." && last != "..") out.names.push_back(last);
      }
      return out;
    };
    d.write = [exportPath](const std::string& at, const std::string& body) {
      return nfsRun({"nfs-cp", scratch(body), nfsURL(exportPath, at)});
    };
    return d;
  }

  static inline std::string* skip_ = nullptr;
  static inline fs::path* work_ = nullptr;
  static inline std::string* adminName_ = nullptr;
  static inline std::unique_ptr<testproc::Process> proc_;
  static inline int sftpPort_ = 0, ftpPort_ = 0, pasvMin_ = 0, nfsPort_ = 0;
};

TEST_F(LinkReachTest, EveryDoorJudgesALinkWhereItLeads) {
  const fs::path docs = *work_ / "docs";
  const int port = proc_->port();
  std::string adminCookie = testproto::SignInCookie(port, kAdminEmail, kReachPassword);
  std::string u1Cookie = testproto::SignInCookie(port, kU1Email, kReachPassword);
  auto mintExport = [&](const std::string& cookie, const nlohmann::json& body) {
    auto a = http("POST", "/api/auth/nfs-exports", cookie + "Content-Type: application/json\r\n", body.dump());
    EXPECT_EQ(a.status, 201) << a.body;
    auto j = parsed(a.body);
    return j.is_object() && j.contains("path") ? j["path"].get<std::string>() : std::string();
  };
  auto mintKey = [&](const std::string& cookie, const nlohmann::json& body) {
    auto a = http("POST", "/api/auth/s3-keys", cookie + "Content-Type: application/json\r\n", body.dump());
    EXPECT_EQ(a.status, 201) << a.body;
    auto j = parsed(a.body);
    testproc::S3Key k;
    if (j.is_object() && j.contains("secret")) {
      k.ID = j["key"]["access_key_id"];
      k.Secret = j["secret"];
    }
    return k;
  };
  auto shared = http("POST", "/api/files/share",
                     std::string("X-Tavmo-Token: ") + kTokenAdmin + "\r\nContent-Type: application/json\r\n",
                     nlohmann::json{{"path", "docs://pub"}}.dump());
  ASSERT_EQ(shared.status, 200) << shared.body;
  std::string shareToken = parsed(shared.body).value("token", "");
  std::string u1Export = mintExport(u1Cookie, {{"label", "u1"}, {"storage", "docs"}});
  std::string pubExport = mintExport(adminCookie, {{"label", "pub"}, {"storage", "docs"}, {"prefix", "pub"}});
  std::string adminExport = mintExport(adminCookie, {{"label", "all"}, {"storage", "docs"}});
  testproc::S3Key u1Key = mintKey(u1Cookie, nlohmann::json::object());
  testproc::S3Key pubKey = mintKey(adminCookie, {{"bucket", "docs"}, {"prefix", "pub"}});
  testproc::S3Key adminKey = mintKey(adminCookie, nlohmann::json::object());
  ASSERT_FALSE(shareToken.empty() || u1Export.empty() || pubExport.empty() || adminExport.empty() || u1Key.ID.empty() ||
               pubKey.ID.empty() || adminKey.ID.empty());

  // Who calls, through which door. An editor of "team" only; callers held
  // to "pub" (an API token's root, the share, an access key's and an
  // export's prefix); the administrator, whose scope is the whole storage.
  std::vector<Door> editor = {fileManager("fm/u1", u1Cookie),  webdav("dav/u1", kU1Email), s3("s3/u1", u1Key),
                              sftpDoor("sftp/u1", kU1Name),     ftpDoor("ftp/u1", kU1Name),
                              nfsDoor("nfs/u1", u1Export, "")};
  std::vector<Door> heldToPub = {fileManager("fm/token@pub", std::string("X-Tavmo-Token: ") + kTokenPub + "\r\n"),
                                 share(shareToken), s3("s3/key@pub", pubKey), nfsDoor("nfs/export@pub", pubExport, "pub")};
  std::vector<Door> admin = {fileManager("fm/admin", adminCookie), webdav("dav/admin", kAdminEmail),
                             s3("s3/admin", adminKey),              sftpDoor("sftp/admin", *adminName_),
                             ftpDoor("ftp/admin", *adminName_),     nfsDoor("nfs/admin", adminExport, "")};

  enum Verb { Read, List, Write, Mkdir, Remove, Rename };
  // One case: the verb at path, which works (no target), or goes through a
  // link to target, the path it really reaches, and is refused exactly as
  // target is (a door that cannot name target, outside a share or an
  // export, refuses a read or a listing as a missing entry of its scope).
  // A link out of the storage has for target an entry that is not there.
  // serves: a read's content; shown and hidden: names a listing must and
  // must not hold; untouched: a file that must not exist after a refused
  // write (or, with keeps, must still hold that content).
  struct Case {
    const std::vector<Door>* doors = nullptr;
    Verb verb = Read;
    std::string path = {}, target = {};
    std::string serves = {};
    std::vector<std::string> shown = {}, hidden = {};
    std::string untouched = {}, keeps = {};
  };
  std::vector<Case> cases = {
      // An editor of "team": links to "other" and to a file in it.
      {.doors = &editor, .verb = Read, .path = "team/own.txt", .serves = kOwnText},
      {.doors = &editor, .verb = Read, .path = "team/lnk/secret.txt", .target = "other/secret.txt"},
      {.doors = &editor, .verb = Read, .path = "team/lnkfile", .target = "other/secret.txt"},
      {.doors = &editor, .verb = List, .path = "team", .shown = {"own.txt"}, .hidden = {"lnk", "lnkfile"}},
      {.doors = &editor, .verb = List, .path = "team/lnk", .target = "other", .hidden = {"secret.txt"}},
      {.doors = &editor, .verb = Write, .path = "team/new-{door}.txt"},
      {.doors = &editor, .verb = Write, .path = "team/lnk/new-{door}.txt", .target = "other/new-{door}.txt", .untouched = "other/new-{door}.txt"},
      {.doors = &editor, .verb = Write, .path = "team/lnkfile", .target = "other/secret.txt", .untouched = "other/secret.txt", .keeps = kOtherSecret},
      {.doors = &editor, .verb = Mkdir, .path = "team/made-{door}"},
      {.doors = &editor, .verb = Mkdir, .path = "team/lnk/made-{door}", .target = "other/made-{door}", .untouched = "other/made-{door}"},
      {.doors = &editor, .verb = Remove, .path = "team/lnk/secret.txt", .target = "other/secret.txt", .untouched = "other/secret.txt", .keeps = kOtherSecret},
      {.doors = &editor, .verb = Rename, .path = "team/lnk/secret.txt", .target = "other/secret.txt", .untouched = "other/secret.txt", .keeps = kOtherSecret},
      // Held to "pub": links to "priv" and to a file in it.
      {.doors = &heldToPub, .verb = Read, .path = "pub/open.txt", .serves = kOpenText},
      {.doors = &heldToPub, .verb = Read, .path = "pub/lnk_priv_file", .target = "priv/secret.txt"},
      {.doors = &heldToPub, .verb = Read, .path = "pub/lnk_priv_dir/secret.txt", .target = "priv/secret.txt"},
      {.doors = &heldToPub, .verb = List, .path = "pub", .shown = {"open.txt", "sub"}, .hidden = {"lnk_priv_dir", "lnk_priv_file"}},
      {.doors = &heldToPub, .verb = List, .path = "pub/lnk_priv_dir", .target = "priv", .hidden = {"secret.txt"}},
      {.doors = &heldToPub, .verb = Write, .path = "pub/new-{door}.txt"},
      {.doors = &heldToPub, .verb = Write, .path = "pub/lnk_priv_dir/new-{door}.txt", .target = "priv/new-{door}.txt", .untouched = "priv/new-{door}.txt"},
      {.doors = &heldToPub, .verb = Write, .path = "pub/lnk_priv_file", .target = "priv/secret.txt", .untouched = "priv/secret.txt", .keeps = kPrivSecret},
      {.doors = &heldToPub, .verb = Remove, .path = "pub/lnk_priv_dir/secret.txt", .target = "priv/secret.txt", .untouched = "priv/secret.txt", .keeps = kPrivSecret},
      {.doors = &heldToPub, .verb = Read, .path = "pub/lnk_out", .target = "pub/no-such-file"},
      // The whole storage: links inside it work, one out of it is missing.
      {.doors = &admin, .verb = Read, .path = "team/lnk/secret.txt", .serves = kOtherSecret},
      {.doors = &admin, .verb = Read, .path = "team/lnkoutfile", .target = "team/no-such-file"},
      {.doors = &admin, .verb = Read, .path = "team/lnkout/secret.txt", .target = "team/no-such-folder/secret.txt"},
      {.doors = &admin, .verb = List, .path = "team/lnkout", .target = "team/no-such-folder", .hidden = {"secret.txt"}},
  };
  // The file manager lists a link it cannot open with the reason, on
  // purpose; the other doors leave it out.
  std::vector<Door> adminProtocols(admin.begin() + 1, admin.end());
  std::vector<Door> pubProtocols(heldToPub.begin() + 1, heldToPub.end());
  cases.push_back({.doors = &adminProtocols, .verb = List, .path = "team", .shown = {"own.txt", "lnk"},
                   .hidden = {"lnkout", "lnkoutfile"}});
  cases.push_back({.doors = &pubProtocols, .verb = List, .path = "pub", .shown = {"open.txt"}, .hidden = {"lnk_out"}});

  auto fill = [](std::string s, const Door& d) {
    std::string id = d.id;
    std::replace(id.begin(), id.end(), '/', '-');
    std::replace(id.begin(), id.end(), '@', '-');
    for (size_t at; (at = s.find("{door}")) != std::string::npos;) s.replace(at, 6, id);
    return s;
  };
  auto run = [&](const Door& d, Verb verb, const std::string& at, const std::string& path) -> std::optional<DoorAnswer> {
    switch (verb) {
      case Read: return d.read(at);
      case List: return d.list(at);
      case Write: return d.write ? std::optional<DoorAnswer>(d.write(at, "written through " + path)) : std::nullopt;
      case Mkdir: return d.mkdir ? std::optional<DoorAnswer>(d.mkdir(at)) : std::nullopt;
      case Remove: return d.remove ? std::optional<DoorAnswer>(d.remove(at)) : std::nullopt;
      case Rename: {
        if (!d.rename) return std::nullopt;
        auto to = d.name(dirOf(path) + "/renamed-" + baseOf(path));
        return d.rename(at, to ? *to : at);
      }
    }
    return std::nullopt;
  };
  const char* verbs[] = {"read", "list", "write", "mkdir", "remove", "rename"};
  for (const Case& c : cases) {
    for (const Door& d : *c.doors) {
      std::string path = fill(c.path, d);
      auto at = d.name(path);
      ASSERT_TRUE(at) << d.id << " cannot name " << path;
      std::string what = d.id + " " + verbs[c.verb] + " " + path;
      auto got = run(d, c.verb, *at, path);
      if (!got) continue;  // the door has no such verb
      if (c.target.empty()) {
        EXPECT_TRUE(got->ok()) << what << ": " << got->outcome << "\n" << got->said << log();
      } else {
        // S3 lists what a caller may not see as nothing at all.
        bool refused = !got->ok() || (c.verb == List && got->names.empty());
        EXPECT_TRUE(refused) << what << " went through\n" << got->said;
        std::string target = fill(c.target, d);
        auto named = d.name(target);
        // The same request with the link's name (the second step of path)
        // naming nothing: what a door that cannot name target is compared
        // with, and a door that mounts the folder of what it opens (NFS),
        // whose client would meet target at a mount and the link at a
        // lookup. A write where the link is the last step has no such
        // twin (a missing entry is made): only its refusal is checked.
        auto second = path.find('/');
        auto after = path.find('/', second + 1);
        bool twin = c.verb == Read || c.verb == List || after != std::string::npos;
        if ((!named && (c.verb == Read || c.verb == List)) || d.mountsFolder) {
          target = path.substr(0, second) + "/no-such-entry" + (after == std::string::npos ? "" : path.substr(after));
          named = twin ? d.name(target) : std::nullopt;
        }
        if (named) {
          auto like = run(d, c.verb, *named, target);
          ASSERT_TRUE(like);
          EXPECT_EQ(got->outcome, like->outcome) << what << ": refused otherwise than " << target << "\n"
                                                 << got->said << "\n----\n" << like->said;
        }
        for (const char* secret : {kOtherSecret, kPrivSecret, kOutsideSecret}) {
          EXPECT_EQ(got->body.find(secret), std::string::npos) << what << " gave a secret away";
        }
      }
      if (!c.serves.empty()) {
        EXPECT_EQ(got->body, c.serves) << what;
      }
      for (const auto& n : c.shown)
        EXPECT_NE(std::find(got->names.begin(), got->names.end(), n), got->names.end()) << what << " lacks " << n;
      for (const auto& n : c.hidden)
        EXPECT_EQ(std::find(got->names.begin(), got->names.end(), n), got->names.end()) << what << " shows " << n;
      if (!c.untouched.empty()) {
        fs::path file = docs / fill(c.untouched, d);
        if (c.keeps.empty()) {
          EXPECT_FALSE(fs::exists(fs::symlink_status(file))) << what << " made " << file;
        } else {
          EXPECT_EQ(reachSlurp(file), c.keeps) << what << " changed " << file;
        }
      }
    }
  }

  // A folder's zip holds what the folder holds, and nothing a link in it
  // reaches: the share's, and the file manager's for the editor and for
  // the token held to "pub".
  auto ticket = [&](const std::string& auth, const std::string& folder) {
    auto a = http("POST", "/api/files/archive/download", auth + "Content-Type: application/json\r\n",
                  nlohmann::json{{"paths", {folder}}}.dump());
    EXPECT_EQ(a.status, 200) << folder << ": " << a.body;
    return parsed(a.body).value("url", std::string("/no-ticket"));
  };
  struct Zip {
    std::string what, url;
    std::vector<std::string> holds;
  };
  std::vector<Zip> zips = {
      {"the share's folder zip", "/s/" + shareToken + "?zip=wait", {"open.txt", "sub/inner.txt"}},
      {"the editor's zip of team", ticket(u1Cookie, "docs://team"), {"own.txt"}},
      {"the token's zip of pub", ticket(std::string("X-Tavmo-Token: ") + kTokenPub + "\r\n", "docs://pub"),
       {"open.txt", "sub/inner.txt"}},
  };
  for (const Zip& z : zips) {
    fs::path zip = *work_ / "local" / "folder.zip";
    fs::remove(zip);
    auto got = testcmd::Run({"curl", "-s", "--max-time", "120", "-o", zip.string(), "-w", "%{http_code}",
                             "http://127.0.0.1:" + std::to_string(port) + z.url});
    EXPECT_EQ(got.out, "200") << z.what << "\n" << log();
    auto members = testcmd::Run({"unzip", "-Z1", zip.string()});
    EXPECT_EQ(members.code, 0) << z.what << ": " << members.out;
    for (const auto& m : z.holds) EXPECT_NE(members.out.find(m), std::string::npos) << z.what << ": " << members.out;
    for (const char* m : {"secret.txt", "lnk"}) {
      EXPECT_EQ(members.out.find(m), std::string::npos) << z.what << " holds " << m << ": " << members.out;
    }
  }

  // The share's folder page lists what the folder holds and opens no
  // folder a link leads out of it to: that is a folder that is not there.
  auto page = [&](const std::string& query) { return http("GET", "/s/" + shareToken + query, ""); };
  auto top = page("");
  EXPECT_EQ(top.status, 200) << top.body;
  EXPECT_NE(top.body.find("open.txt"), std::string::npos) << top.body;
  EXPECT_EQ(top.body.find("lnk_priv"), std::string::npos) << top.body;
  auto throughPage = page("?dir=lnk_priv_dir"), absentPage = page("?dir=no-such-folder");
  EXPECT_EQ(throughPage.status, absentPage.status) << throughPage.body;
  EXPECT_EQ(throughPage.body.find("secret.txt"), std::string::npos) << throughPage.body;

  // A folder inside the export is mounted under the export's secret, but
  // not one a link leads out of the prefix from: that mount is refused as
  // a folder that is not there.
  EXPECT_EQ(nfsRun({"nfs-ls", nfsURL(pubExport + "/sub", "")}).outcome, "ok");
  DoorAnswer through = nfsRun({"nfs-ls", nfsURL(pubExport + "/lnk_priv_dir", "")});
  DoorAnswer absent = nfsRun({"nfs-ls", nfsURL(pubExport + "/no-such-folder", "")});
  EXPECT_FALSE(through.ok()) << through.said;
  EXPECT_EQ(through.outcome, absent.outcome) << through.said << "\n" << absent.said;
  EXPECT_EQ(through.body.find("secret.txt"), std::string::npos) << through.said;
}

}  // namespace
