// The private peers of the storage drivers, one each, on loopback ports
// with their own temporary folders: Apache WebDAV with a password, OpenSSH
// with a client key, Samba, vsftpd with TLS and s3rver. A peer that cannot
// start carries the reason in skip.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/command.h"

namespace tavmo::testpeers {

namespace fs = std::filesystem;

inline constexpr const char* kDAVUser = "davuser";
inline constexpr const char* kDAVPassword = "dav-peer-password-7741";
inline constexpr const char* kFTPPassword = "ftp-anonymous-secret-5531";

inline std::string ReadTrimmed(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  std::string t = s.str();
  while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.pop_back();
  return t;
}

inline void WriteFile(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

inline std::string ScriptPath(const char* name) { return (fs::path(TAVMO_SOURCE_DIR) / "scripts" / name).string(); }

// One private peer: the configuration a storage of it takes, the files it
// serves at the start, and where an uploaded file lands on its disk.
struct Peer {
  std::string driver;
  std::string skip;
  nlohmann::json config;
  std::vector<std::string> secrets;  // the configuration's credential texts
  std::vector<std::string> served;   // names at the storage's root
  fs::path landing;                  // the folder an upload to the root lands in
  std::string stop;                  // the command that stops it
};

// Starts every peer under w ("dav", "sftp", "smb", "ftp", "s3"), each
// serving one file of its own at the storage's root.
inline std::map<std::string, Peer> StartPeers(const fs::path& w) {
  std::map<std::string, Peer> peers;
  {
    Peer p;
    p.driver = "webdav";
    WriteFile(w / "dav/served/files/dav-a.txt", "hello dav");
    auto r = testcmd::Run({"bash", ScriptPath("apache-dav-private.sh"), "start", (w / "dav/peer").string(),
                           (w / "dav/served").string(), kDAVUser, kDAVPassword});
    p.stop = "bash '" + ScriptPath("apache-dav-private.sh") + "' stop '" + (w / "dav/peer").string() + "' >/dev/null 2>&1";
    if (fs::exists(w / "dav/peer/skip")) p.skip = ReadTrimmed(w / "dav/peer/skip");
    else if (!fs::exists(w / "dav/peer/url")) p.skip = "apache-dav-private.sh wrote no url: " + r.out;
    if (p.skip.empty()) {
      p.config = {{"url", ReadTrimmed(w / "dav/peer/url")}, {"user", kDAVUser}, {"password", kDAVPassword}, {"root", "files"}};
      p.secrets = {kDAVPassword};
      p.served = {"dav-a.txt"};
      p.landing = w / "dav/served/files";
    }
    peers["dav"] = p;
  }
  {
    Peer p;
    p.driver = "sftp";
    fs::create_directories(w / "sftp/root/files");
    WriteFile(w / "sftp/root/files/sftp-a.txt", "hello sftp");
    std::string cmd = "bash '" + ScriptPath("sshd-private.sh") + "' start '" + (w / "sftp/peer").string() + "' '" +
                      (w / "sftp/root").string() + "' >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) p.skip = "sshd-private.sh failed";
    p.stop = "bash '" + ScriptPath("sshd-private.sh") + "' stop '" + (w / "sftp/peer").string() + "' >/dev/null 2>&1";
    if (fs::exists(w / "sftp/peer/skip")) p.skip = ReadTrimmed(w / "sftp/peer/skip");
    if (p.skip.empty()) {
      std::string user = ReadTrimmed(w / "sftp/peer/user");
      (void)std::system(("chown -R " + user + " '" + (w / "sftp/root").string() + "' 2>/dev/null").c_str());
      std::string key = ReadTrimmed(w / "sftp/peer/client_key") + "\n";
      p.config = {{"host", "127.0.0.1"},
                  {"port", std::stoi(ReadTrimmed(w / "sftp/peer/port"))},
                  {"user", user},
                  {"private_key", key},
                  {"root", (w / "sftp/root/files").string()},
                  {"known_hosts", (w / "sftp/known_hosts").string()},
                  {"attempt_timeout_s", 5}};
      p.secrets = {key.substr(40, 40)};
      p.served = {"sftp-a.txt"};
      p.landing = w / "sftp/root/files";
    }
    peers["sftp"] = p;
  }
  {
    Peer p;
    p.driver = "smb";
    WriteFile(w / "smb/share/nas/smb-a.txt", "hello smb");
    std::string cmd = "bash '" + ScriptPath("smbd-private.sh") + "' start '" + (w / "smb/peer").string() + "' '" +
                      (w / "smb/share").string() + "' >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) p.skip = "smbd-private.sh failed";
    p.stop = "bash '" + ScriptPath("smbd-private.sh") + "' stop '" + (w / "smb/peer").string() + "' >/dev/null 2>&1";
    if (fs::exists(w / "smb/peer/skip")) p.skip = ReadTrimmed(w / "smb/peer/skip");
    if (p.skip.empty()) {
      std::string password = ReadTrimmed(w / "smb/peer/password");
      p.config = {{"host", "127.0.0.1"}, {"port", std::stoi(ReadTrimmed(w / "smb/peer/port"))},
                  {"share", "files"},    {"user", ReadTrimmed(w / "smb/peer/user")},
                  {"password", password}, {"root", "nas"}, {"attempt_timeout_s", 5}};
      p.secrets = {password};
      p.served = {"smb-a.txt"};
      p.landing = w / "smb/share/nas";
    }
    peers["smb"] = p;
  }
  {
    Peer p;
    p.driver = "ftp";
    fs::create_directories(w / "ftp/root/pub");
    WriteFile(w / "ftp/root/pub/ftp-a.txt", "hello ftp");
    std::string cmd = "VSFTPD_SSL_REUSE=YES VSFTPD_PASV_ADDRESS=127.0.0.2 bash '" + ScriptPath("vsftpd-private.sh") +
                      "' start '" + (w / "ftp/peer").string() + "' '" + (w / "ftp/root").string() + "' >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) p.skip = "vsftpd-private.sh failed";
    p.stop = "bash '" + ScriptPath("vsftpd-private.sh") + "' stop '" + (w / "ftp/peer").string() + "' >/dev/null 2>&1";
    if (fs::exists(w / "ftp/peer/skip")) p.skip = ReadTrimmed(w / "ftp/peer/skip");
    if (p.skip.empty()) {
      p.config = {{"host", "127.0.0.1"}, {"port", std::stoi(ReadTrimmed(w / "ftp/peer/port"))},
                  {"user", "anonymous"}, {"password", kFTPPassword},
                  {"root", "pub"},       {"tls", true},
                  {"insecure_skip_tls_verify", true}};
      p.secrets = {kFTPPassword};
      p.served = {"ftp-a.txt"};
      p.landing = w / "ftp/root/pub";
    }
    peers["ftp"] = p;
  }
  {
    Peer p;
    p.driver = "s3";
    auto r = testcmd::Run({"bash", ScriptPath("s3rver-private.sh"), "start", (w / "s3/peer").string(), "bkt"});
    p.stop = "bash '" + ScriptPath("s3rver-private.sh") + "' stop '" + (w / "s3/peer").string() + "' >/dev/null 2>&1";
    if (fs::exists(w / "s3/peer/skip")) p.skip = ReadTrimmed(w / "s3/peer/skip");
    else if (!fs::exists(w / "s3/peer/endpoint")) p.skip = "s3rver-private.sh wrote no endpoint: " + r.out;
    if (p.skip.empty()) {
      p.config = {{"bucket", "bkt"},        {"prefix", "admin"},      {"endpoint", ReadTrimmed(w / "s3/peer/endpoint")},
                  {"access_key", "S3RVER"}, {"secret_key", "S3RVER"}, {"region", "us-east-1"}, {"path_style", true}};
      p.secrets = {"S3RVER"};
      p.landing = w / "s3/peer/data/bkt";
    }
    peers["s3"] = p;
  }
  return peers;
}

// Stops the peers that started.
inline void StopPeers(const std::map<std::string, Peer>& peers) {
  for (const auto& [_, p] : peers)
    if (!p.stop.empty()) (void)std::system(p.stop.c_str());
}

}  // namespace tavmo::testpeers
