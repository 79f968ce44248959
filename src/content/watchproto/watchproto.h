// The report protocol of watch agents: programs that run where a storage's
// files lie, watch the folders there and report to the server which
// folders changed. A report names its agent, a sequence number and the
// changed folders and subtrees; Validate checks it and cleans its paths.
// Plain values: copy them freely between threads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace tavmo::watchproto {

// The report protocol version this side speaks.
inline constexpr int kProtocol = 1;
inline constexpr size_t kMaxEntries = 1000;      // folders and subtrees of one report
inline constexpr size_t kMaxAgentField = 200;    // bytes of each agent field
inline constexpr size_t kMaxFolderPath = 4096;   // bytes of one folder path

inline const base::Sentinel ErrInvalidReport{"watchproto: invalid report"};

struct Agent {
  std::string ID;
  std::string Version;
  std::string Host;
  std::string OS;
  std::string Arch;
  std::string Root;
};

struct Report {
  int64_t Protocol = 0;
  watchproto::Agent Agent;
  uint64_t Seq = 0;  // 0 when the agent does not number its reports
  std::vector<std::string> Folders;
  bool Resync = false;
  std::vector<std::string> Subtrees;

  // Checks the report and replaces Folders and Subtrees by their clean
  // forms (repeats dropped, first occurrence kept, order kept).
  base::Status Validate();
};

// The answer to an accepted report.
struct Answer {
  bool Accepted = true;
  uint64_t Seq = 0;
  int64_t Queued = 0;
  int64_t Ignored = 0;
  bool Resync = false;
  std::string Storage;
  std::string Instance;
};

void to_json(nlohmann::json& j, const Agent& v);
void from_json(const nlohmann::json& j, Agent& v);
void to_json(nlohmann::json& j, const Report& v);
// Missing keys keep their defaults; a value of the wrong type throws
// nlohmann::json::type_error (the caller answers an invalid report).
void from_json(const nlohmann::json& j, Report& v);
void to_json(nlohmann::json& j, const Answer& v);
void from_json(const nlohmann::json& j, Answer& v);

// A reported folder path in its clean form ("/" followed by its pieces);
// errors wrap ErrInvalidReport.
base::Result<std::string> CleanFolder(std::string_view path);

}  // namespace tavmo::watchproto
