#include <cctype>

#include "base/strings.h"
#include "lib/proc/proc.h"
#include "signin/auth/drivers/pam/pam.h"

namespace tavmo::auth::pam {

namespace {

constexpr size_t kOutputCap = 8192;

class execRunner final : public runner {
 public:
  base::Result<result> Run(const base::Context& ctx, const std::vector<std::string>& args,
                           std::string_view stdin_text) override {
    if (args.empty()) return base::Fail(base::Error("pam: empty command"));
    proc::Command c;
    c.Argv = args;
    c.Env = childEnvironment();
    c.Stdin = std::string(stdin_text);
    c.OutputCap = kOutputCap;
    c.PipeGrace = std::chrono::seconds(2);
    proc::Outcome o = proc::Run(ctx, c);
    result r{o.ExitCode, std::move(o.Stdout), std::move(o.Stderr)};
    if (!o.Started) {
      r.ExitCode = 0;
      return base::Fail(o.Err ? *o.Err : base::Error("pam: the command could not start"));
    }
    if (r.ExitCode == 0 && !o.Err) return r;
    if (ctx.Done()) {
      auto st = ctx.Err();
      return base::Fail((st ? base::Error(base::kErrCanceled) : st.error()).WithPayload(r));
    }
    if (o.Err) return base::Fail(o.Err->WithPayload(r));
    if (o.Signal != 0) return base::Fail(base::Error("pam: the command was killed").WithPayload(r));
    return r;
  }
};

bool spaceAt(std::string_view s, size_t i) { return std::isspace(static_cast<unsigned char>(s[i])) != 0; }

size_t digitsAt(std::string_view s, size_t i) {
  size_t j = i;
  while (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j])) != 0) ++j;
  return j - i;
}

// "^(?:sudo(?:-rs)?: )?/\S*:\d+:\d+: ": a path without white space, then
// ":<line>:<column>: ".
bool sudoersDiagnostic(std::string_view line) {
  if (line.starts_with("sudo: ")) {
    line.remove_prefix(6);
  } else if (line.starts_with("sudo-rs: ")) {
    line.remove_prefix(9);
  }
  if (!line.starts_with("/")) return false;
  size_t ws = 1;
  while (ws < line.size() && std::isspace(static_cast<unsigned char>(line[ws])) == 0) ++ws;
  for (size_t p = 1; p < ws; ++p) {
    if (line[p] != ':') continue;
    size_t a = digitsAt(line, p + 1);
    if (a == 0 || p + 1 + a >= line.size() || line[p + 1 + a] != ':') continue;
    size_t q = p + 2 + a;
    size_t b = digitsAt(line, q);
    if (b == 0 || q + b + 1 >= line.size() + 0 || line[q + b] != ':') continue;
    if (q + b + 1 < line.size() && line[q + b + 1] == ' ') return true;
  }
  return false;
}

// "^\s*\^~*\s*$"
bool caretMarker(std::string_view line) {
  std::string_view t = base::TrimSpace(line);
  if (!t.starts_with("^")) return false;
  for (char c : t.substr(1))
    if (c != '~') return false;
  return true;
}

std::string cut(std::string_view s, size_t n) { return std::string(s.substr(0, std::min(n, s.size()))); }

bool containsAny(std::string_view s, std::initializer_list<std::string_view> words) {
  for (auto w : words)
    if (s.find(w) != std::string_view::npos) return true;
  return false;
}

}  // namespace

std::shared_ptr<runner> ExecRunner() { return std::make_shared<execRunner>(); }

const std::vector<std::string>& childEnvironment() {
  static const std::vector<std::string> env{"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
                                            "LC_ALL=C", "LANG=C"};
  return env;
}

sudoSpoken sudoSpeech(std::string_view text) {
  sudoSpoken out;
  std::vector<std::string_view> lines;
  for (size_t at = 0; at <= text.size();) {
    size_t nl = text.find('\n', at);
    if (nl == std::string_view::npos) nl = text.size();
    lines.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  std::vector<bool> marked(lines.size(), false);
  for (size_t i = 0; i < lines.size(); ++i) {
    if (sudoersDiagnostic(lines[i])) {
      out.Diagnostics.emplace_back(base::TrimSpace(lines[i]));
      marked[i] = true;
    } else if (caretMarker(lines[i])) {
      marked[i] = true;
      if (i > 0) marked[i - 1] = true;
    }
  }
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view t = base::TrimSpace(lines[i]);
    if (!marked[i] && !t.empty()) out.Speech.emplace_back(t);
  }
  return out;
}

outcome classify(int exit_code, std::string_view, std::string_view err_text, const std::optional<base::Error>& run_err) {
  if (run_err) {
    if (base::Is(*run_err, base::kErrDeadlineExceeded) || base::Is(*run_err, base::kErrCanceled)) {
      return {2, "timeout", ""};
    }
    if (base::Is(*run_err, proc::kErrNotFound)) return {2, "missing", run_err->message()};
    return {2, "exec", run_err->message()};
  }
  if (exit_code == 0) return {0, "", ""};
  // pamtester's own messages: "pamtester: " at a line start or after space.
  std::optional<size_t> last;
  for (size_t at = err_text.find("pamtester: "); at != std::string_view::npos;
       at = err_text.find("pamtester: ", at + 1)) {
    if (at == 0 || spaceAt(err_text, at - 1)) last = at;
  }
  if (last) {
    std::string_view rest = err_text.substr(*last + 11);
    rest = rest.substr(0, rest.find_first_of("\r\n"));
    std::string detail(base::TrimSpace(rest));
    std::string low = base::ToLower(detail);
    if (containsAny(low, {"system error", "critical error", "service error", "conversation error", "buffer error",
                          "abort", "module is unknown", "symbol not found", "cannot retrieve authentication info",
                          "token manipulation error", "failure setting"})) {
      return {2, "pam_error", detail};
    }
    return {1, "", detail};
  }
  sudoSpoken said = sudoSpeech(err_text);
  if (!said.Speech.empty()) {
    const std::string& line = said.Speech.back();
    std::string detail = cut(line, 200);
    if (!said.Diagnostics.empty()) detail += " [" + cut(said.Diagnostics.front(), 200) + "]";
    std::string low = base::ToLower(line);
    if (containsAny(low, {"a password is required", "terminal is required", "interactive authentication is required"})) {
      return {2, "password_required", detail};
    }
    if (low.find("tty") != std::string::npos) return {2, "requiretty", detail};
    if (containsAny(low, {"not allowed", "not in the sudoers", "may not run sudo", "afraid i can"})) {
      return {2, "not_allowed", detail};
    }
    if (containsAny(low, {"command not found", "no such file"})) return {2, "missing", detail};
    if (low.find("sudo") == std::string::npos) return {2, "exec", detail};
    return {2, "sudo", detail};
  }
  if (!said.Diagnostics.empty()) return {2, "sudo", cut(said.Diagnostics.front(), 200)};
  return {2, "exec", ""};
}

}  // namespace tavmo::auth::pam
