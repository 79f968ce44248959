#include "content/watchproto/watchproto.h"

#include <set>

#include <nlohmann/json.hpp>

#include "base/strings.h"

namespace tavmo::watchproto {

namespace {


// The message is "<sentinel>: <detail>".
base::Error invalidf(std::string detail) {
  return base::Error(std::string(ErrInvalidReport.message()) + ": " + detail).WithSentinel(ErrInvalidReport);
}

bool fieldOK(const std::string& s) { return s.size() <= kMaxAgentField && base::ValidUTF8(s); }

base::Status cleanAll(std::vector<std::string>& paths) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& p : paths) {
    auto c = TRY(CleanFolder(p));
    if (seen.insert(c).second) out.push_back(std::move(c));
  }
  paths = std::move(out);
  return base::Ok();
}

template <class T>
void optional(const nlohmann::json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it != j.end() && !it->is_null()) it->get_to(out);
}

void putText(nlohmann::json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}

}  // namespace

base::Result<std::string> CleanFolder(std::string_view path) {
  if (path.empty()) return base::Fail(invalidf("an empty folder path"));
  if (path.size() > kMaxFolderPath) {
    return base::Fail(invalidf("a folder path longer than " + std::to_string(kMaxFolderPath) + " bytes"));
  }
  if (!base::ValidUTF8(path)) return base::Fail(invalidf("a folder path that is not UTF-8"));
  if (path.front() != '/') return base::Fail(invalidf(base::Quote(path) + " does not start with /"));
  for (char ch : path) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 32 || c == 127) return base::Fail(invalidf(base::Quote(path) + " carries a control character"));
    if (c == '\\') {
      return base::Fail(invalidf(base::Quote(path) + " carries a backslash; separate folders with /"));
    }
  }
  std::string out;
  for (const auto& piece : base::Split(path, "/")) {
    if (piece.empty()) continue;
    if (piece == "." || piece == "..") {
      return base::Fail(invalidf(base::Quote(path) + " has a " + base::Quote(piece) + " segment"));
    }
    out += "/";
    out += piece;
  }
  return out.empty() ? std::string("/") : out;
}

base::Status Report::Validate() {
  if (Protocol != kProtocol) {
    return base::Fail(invalidf("protocol " + std::to_string(Protocol) + " (this side speaks 1 to " +
                               std::to_string(kProtocol) + ")"));
  }
  size_t n = Folders.size() + Subtrees.size();
  if (n > kMaxEntries) {
    return base::Fail(invalidf(std::to_string(n) + " folders in one report, at most " + std::to_string(kMaxEntries)));
  }
  for (const auto* f : {&Agent.ID, &Agent.Version, &Agent.Host, &Agent.OS, &Agent.Arch, &Agent.Root}) {
    if (!fieldOK(*f)) {
      return base::Fail(
          invalidf("an agent field longer than " + std::to_string(kMaxAgentField) + " bytes or not UTF-8"));
    }
  }
  TRY(cleanAll(Folders));
  TRY(cleanAll(Subtrees));
  return base::Ok();
}

void to_json(nlohmann::json& j, const Agent& v) {
  j = nlohmann::json{{"id", v.ID}, {"version", v.Version}};
  putText(j, "host", v.Host);
  putText(j, "os", v.OS);
  putText(j, "arch", v.Arch);
  putText(j, "root", v.Root);
}

void from_json(const nlohmann::json& j, Agent& v) {
  optional(j, "id", v.ID);
  optional(j, "version", v.Version);
  optional(j, "host", v.Host);
  optional(j, "os", v.OS);
  optional(j, "arch", v.Arch);
  optional(j, "root", v.Root);
}

void to_json(nlohmann::json& j, const Report& v) {
  j = nlohmann::json{{"protocol", v.Protocol}, {"agent", v.Agent}, {"seq", v.Seq}};
  if (!v.Folders.empty()) j["folders"] = v.Folders;
  if (v.Resync) j["resync"] = true;
  if (!v.Subtrees.empty()) j["subtrees"] = v.Subtrees;
}

void from_json(const nlohmann::json& j, Report& v) {
  optional(j, "protocol", v.Protocol);
  optional(j, "agent", v.Agent);
  optional(j, "seq", v.Seq);
  optional(j, "folders", v.Folders);
  optional(j, "resync", v.Resync);
  optional(j, "subtrees", v.Subtrees);
}

void to_json(nlohmann::json& j, const Answer& v) {
  j = nlohmann::json{{"accepted", v.Accepted}, {"seq", v.Seq}, {"queued", v.Queued}, {"ignored", v.Ignored}};
  if (v.Resync) j["resync"] = true;
  putText(j, "storage", v.Storage);
  putText(j, "instance", v.Instance);
}

void from_json(const nlohmann::json& j, Answer& v) {
  optional(j, "accepted", v.Accepted);
  optional(j, "seq", v.Seq);
  optional(j, "queued", v.Queued);
  optional(j, "ignored", v.Ignored);
  optional(j, "resync", v.Resync);
  optional(j, "storage", v.Storage);
  optional(j, "instance", v.Instance);
}

}  // namespace tavmo::watchproto
