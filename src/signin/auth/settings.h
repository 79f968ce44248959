// What directory and single sign-on drivers share: readers of their
// settings table, the self-test interfaces and check lines, the wording
// of checks from the message catalogue, network failure reasons, the
// optional test account and the directory-sync report.
//
// All functions are pure or work on values the caller owns; safe from any
// thread.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace tavmo::http {
class Request;
}

namespace tavmo::auth {

using Settings = nlohmann::json;

// Settings readers; absent keys read as absent.
// A text, trimmed; a list's texts joined with ","; else "".
std::string CfgString(const Settings& settings, std::string_view key);
// A boolean as it is; a text true for "1", "on", "yes", "true"; else false.
bool CfgBool(const Settings& settings, std::string_view key);
// CfgBool, but absent, another type or a blank text give def.
bool CfgBoolDefault(const Settings& settings, std::string_view key, bool def);
// The trimmed, non-empty items between commas.
std::vector<std::string> SplitList(std::string_view text);

// One line of a self-test report.
struct ProbeCheck {
  std::string ID;
  std::string Status;  // "ok", "fail" or "unchecked"
  std::map<std::string, std::string> Params;
  std::string Text;
};
void to_json(nlohmann::json& j, const ProbeCheck& c);
void from_json(const nlohmann::json& j, ProbeCheck& c);

class Prober {
 public:
  virtual ~Prober() = default;
  virtual std::vector<ProbeCheck> Probe(const base::Context& ctx, const Settings& settings,
                                        const http::Request& r) = 0;
};

class StrictProber : public Prober {
 public:
  virtual bool StrictProbe() const = 0;
};

// The outcome of one directory sync run.
struct DirectorySyncReport {
  static constexpr size_t kMaxProblems = 20;
  std::string Provider;
  std::string Trigger;
  base::Time StartedAt;
  base::Time FinishedAt;
  int64_t Found = 0, Created = 0, Updated = 0, Skipped = 0, Missing = 0, Disabled = 0, Enabled = 0,
          EmailsChanged = 0;
  int64_t GroupsFound = 0, GroupsCreated = 0, GroupsRenamed = 0, GroupsRestored = 0, GroupsRemoved = 0,
          GroupsLinkedByHand = 0;
  std::vector<std::string> Problems;
  std::string Error;

  // Records "<what>: <err>" while fewer than 20 problems are kept.
  void Problem(std::string_view what, const base::Error& err);
};
void to_json(nlohmann::json& j, const DirectorySyncReport& r);

class DirectorySyncer {
 public:
  virtual ~DirectorySyncer() = default;
  virtual base::Result<DirectorySyncReport> SyncDirectory(const base::Context& ctx) = 0;
  virtual std::chrono::nanoseconds SyncInterval() const = 0;
};

// True when some check is "ok" and none is "fail".
bool ProbeOKAll(const std::vector<ProbeCheck>& checks);

// Sentinels network code marks its failures with, so NetReason can tell
// them apart by identity rather than by text.
inline const base::Sentinel kErrNetDNS{"name resolution failed"};
inline const base::Sentinel kErrNetTLS{"tls certificate verification failed"};
inline const base::Sentinel kErrNetTimeout{"i/o timeout"};

// "dns", "tls", "timeout", "refused", "other", or "" for no error.
std::string NetReason(const std::optional<base::Error>& err);

// Fills the Text of every check in the language that serves lang.
void SayChecks(std::string_view lang, std::vector<ProbeCheck>& checks);

base::Context WithProbeLang(const base::Context& ctx, std::string lang);
std::string ProbeLangFrom(const base::Context& ctx);

// An account a self-test may sign in with. Printed, it shows only its
// username.
struct TestAccount {
  std::string Username;
  std::string Password;
  std::string Email;
  std::string String() const { return "TestAccount{" + Username + "}"; }
};
std::ostream& operator<<(std::ostream& os, const TestAccount& a);

// The table under "test_account", when it names a username.
std::optional<TestAccount> ParseTestAccount(const Settings& settings);
base::Context WithTestAccount(const base::Context& ctx, const std::optional<TestAccount>& account);
std::optional<TestAccount> TestAccountFrom(const base::Context& ctx);

}  // namespace tavmo::auth

template <>
struct fmt::formatter<tavmo::auth::TestAccount> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const tavmo::auth::TestAccount& a, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(a.String(), ctx);
  }
};
