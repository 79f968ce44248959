// The first administrator of a fresh install and the start banner.
//
// FirstRun acts only while the catalogue has no user: it creates an
// administrator (from the configured e-mail address and password, or with
// a generated password written to ".first-run.txt" in the data directory,
// mode 0600), records it as the bootstrap administrator and names it
// "admin". The credentials file is written under a temporary name before
// the account exists and renamed into place once it does, so a failure
// never leaves an administrator whose password is known nowhere.
// PrintBanner writes what a starting server tells its operator. Both run
// on the starting thread.
#pragma once

#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "edge/config/config.h"
#include "catalogue/db/store_fwd.h"
#include "catalogue/model/apps.h"
#include "catalogue/model/files.h"

namespace tavmo::server {

// The placeholder address of a first administrator configured without
// one: a valid address of a reserved domain.
inline constexpr std::string_view kFirstRunEmail = "admin@tavmo.invalid";
inline constexpr std::string_view kFirstRunFile = ".first-run.txt";
inline constexpr std::string_view kPasswordAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghjkmnpqrstuvwxyz23456789_-+!@%";
inline constexpr size_t kFirstRunPasswordLength = 16;

struct FirstRunResult {
  std::string Email;     // empty when no administrator was made
  std::string Password;  // the generated password; empty when configured
  std::string File;      // the credentials file; empty when none was written
  bool FromConfig = false;
};

// address is where people reach the server (the public address, or the
// listen address without one); the credentials file names it.
base::Result<FirstRunResult> FirstRun(const base::Context& ctx, db::Store& store, const std::string& data_dir,
                                      std::string_view email, std::string_view password,
                                      std::string_view address = "");

// n characters drawn uniformly from the password alphabet.
base::Result<std::string> GeneratePassword(size_t n);
// 2n lower-case hex digits of n random bytes.
base::Result<std::string> RandomHex(size_t n);

// The current time as RFC 3339 in whole seconds in the local zone ("Z"
// for UTC).
std::string LocalRFC3339(base::Time t);

// Writes the start banner; listening is the bound address of the HTTP
// listener (the port the system gave when the configured one is 0).
// Colour codes only when color is set.
void PrintBanner(std::ostream& out, const FirstRunResult& first,
                 const std::map<std::string, model::ExternalServiceState>& external,
                 const std::vector<model::Storage>& storages, const config::Config& cfg, std::string_view listening,
                 bool color);

// The start-time steps before anything serves: the first run, the
// bootstrap administrator of older installs, and the banner on out.
// Fails only when the first run does.
base::Status FirstStart(const base::Context& ctx, db::Store& store, const config::Config& cfg,
                        std::string_view listening, std::ostream& out, bool color);

}  // namespace tavmo::server
