// Test support: the private slapd of the test run and subtrees of it.
//
// The test command starts one slapd (scripts/slapd-private.sh) and names
// its folder in TAVMO_TEST_SLAPD; the folder holds "port", "tls_port",
// "ca.pem", "base_dn", "admin_dn" and "admin_password", or "skip" (why
// there is none). Each test adds entries under an organisational unit of
// its own (NewUnit), loading LDIF with ldapadd and ldapmodify. Not for
// production code.
#pragma once

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace tavmo::ldap::testing {

inline std::string ReadTrimmed(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string s = ss.str();
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

struct PrivateDirectory {
  std::string dir;
  std::string skip;  // why there is none; empty when there is one
  std::string port, tls_port, base, admin, password, ca_file;

  std::string URL() const { return "ldap://127.0.0.1:" + port; }
  std::string TLSURL() const { return "ldaps://127.0.0.1:" + tls_port; }
  std::string CAPEM() const { return ReadTrimmed(ca_file) + "\n"; }
  std::string Log() const { return ReadTrimmed(dir + "/slapd.log"); }

  // Runs ldapadd (or ldapmodify -e relax with modify) on ldif; whether it
  // succeeded.
  bool Load(std::string_view ldif, bool modify = false) const {
    static std::atomic<int> n{0};
    std::string file = dir + "/load-" + std::to_string(getpid()) + "-" + std::to_string(n++) + ".ldif";
    {
      std::ofstream out(file);
      out << ldif;
    }
    std::string cmd = std::string(modify ? "ldapmodify -e relax" : "ldapadd") + " -x -H " + URL() + " -D '" +
                      admin + "' -w '" + password + "' -f '" + file + "' >/dev/null 2>&1";
    int rc = std::system(cmd.c_str());
    ::unlink(file.c_str());
    return rc == 0;
  }

  // A fresh organisational unit under the base ("ou=<name>-<pid>-<n>,...").
  std::string NewUnit(std::string_view name) const {
    static std::atomic<int> n{0};
    std::string ou = std::string(name) + "-" + std::to_string(getpid()) + "-" + std::to_string(n++);
    std::string dn = "ou=" + ou + "," + base;
    if (!Load("dn: " + dn + "\nobjectClass: organizationalUnit\nou: " + ou + "\n")) return "";
    return dn;
  }
};

inline PrivateDirectory FindPrivateDirectory() {
  PrivateDirectory d;
  const char* dir = std::getenv("TAVMO_TEST_SLAPD");
  if (dir == nullptr || *dir == '\0') {
    d.skip =
        "no private slapd: run through ctest (fixture slapd) or start one with scripts/slapd-private.sh start DIR "
        "and set TAVMO_TEST_SLAPD=DIR";
    return d;
  }
  d.dir = dir;
  d.port = ReadTrimmed(d.dir + "/port");
  if (d.port.empty()) {
    std::string why = ReadTrimmed(d.dir + "/skip");
    d.skip = "no private slapd: " + (why.empty() ? d.dir + "/port is missing" : why);
    return d;
  }
  d.tls_port = ReadTrimmed(d.dir + "/tls_port");
  d.base = ReadTrimmed(d.dir + "/base_dn");
  d.admin = ReadTrimmed(d.dir + "/admin_dn");
  d.password = ReadTrimmed(d.dir + "/admin_password");
  d.ca_file = d.dir + "/ca.pem";
  return d;
}

}  // namespace tavmo::ldap::testing
