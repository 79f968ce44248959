// Checks a detached plug-in signature the way the server does, for
// operators and tests: keys and signatures are files holding their text
// (hex or Base64), as the openssl command line and base64 write them.
//
//   plugsig_check verify [--key FILE]... --sig FILE MESSAGE_FILE
//   plugsig_check verify-build [--key FILE]... --sig FILE --name N --version V --platform P --sha256 HEX
//
// Prints "ok" (exit 0) when a trusted key made the signature ("ok, legacy:
// the signature covers only the digest" for a build signed over its digest
// alone), "unverified: no trusted key is configured" (exit 3) when no key
// was given, or why it does not verify (exit 1). Usage errors exit 2.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "kit/plugsig/plugsig.h"

namespace {

using namespace tavmo;

int usage() {
  std::fputs(
      "usage: plugsig_check verify [--key FILE]... --sig FILE MESSAGE_FILE\n"
      "       plugsig_check verify-build [--key FILE]... --sig FILE --name N --version V --platform P --sha256 HEX\n",
      stderr);
  return 2;
}

bool readFile(const std::string& path, std::string& out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  std::stringstream ss;
  ss << f.rdbuf();
  out = ss.str();
  return true;
}

int fail(std::string_view why) {
  std::cout << why << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty() || (args[0] != "verify" && args[0] != "verify-build")) return usage();
  bool build = args[0] == "verify-build";
  std::vector<std::string> keyTexts;
  std::string sigPath, message;
  plugsig::BuildClaim claim;
  std::vector<std::string> rest;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&](std::string& out) {
      if (i + 1 >= args.size()) return false;
      out = args[++i];
      return true;
    };
    std::string v;
    if (a == "--key") {
      if (!value(v)) return usage();
      std::string text;
      if (!readFile(v, text)) return fail("cannot read the key file " + v);
      keyTexts.push_back(text);
    } else if (a == "--sig") {
      if (!value(sigPath)) return usage();
    } else if (build && a == "--name") {
      if (!value(claim.Name)) return usage();
    } else if (build && a == "--version") {
      if (!value(claim.Version)) return usage();
    } else if (build && a == "--platform") {
      if (!value(claim.Platform)) return usage();
    } else if (build && a == "--sha256") {
      if (!value(claim.SHA256)) return usage();
    } else if (a.starts_with("--")) {
      return usage();
    } else {
      rest.push_back(a);
    }
  }
  if (sigPath.empty() || rest.size() != (build ? 0u : 1u)) return usage();
  std::string sig;
  if (!readFile(sigPath, sig)) return fail("cannot read the signature file " + sigPath);
  if (!build && !readFile(rest[0], message)) return fail("cannot read the message file " + rest[0]);

  auto keys = plugsig::ParsePublicKeys(keyTexts);
  if (!keys) return fail(keys.error().message());
  plugsig::Verdict verdict;
  bool legacy = false;
  if (build) {
    auto r = plugsig::VerifyBuild(*keys, claim, sig);
    if (!r) return fail(r.error().message());
    verdict = r->Verdict;
    legacy = r->Legacy;
  } else {
    auto r = plugsig::VerifyDetached(*keys, message, sig);
    if (!r) return fail(r.error().message());
    verdict = *r;
  }
  if (verdict == plugsig::Verdict::kUnverified) {
    std::cout << "unverified: no trusted key is configured\n";
    return 3;
  }
  std::cout << (legacy ? "ok, legacy: the signature covers only the digest\n" : "ok\n");
  return 0;
}
