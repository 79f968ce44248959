// App conversions through the office back ends (engines.h, office.h): the
// office command line checked, each named input converted in the run
// folder, and the back end's failures told apart.
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "apps/runtime/engines.h"
#include "apps/runtime/office.h"

namespace tavmo::runtime {
namespace {

std::string extensionOf(std::string_view name) {
  size_t slash = name.rfind('/');
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return "";
  std::string ext(name.substr(dot + 1));
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

std::string notConfigured(std::string_view engine) {
  return "engine " + std::string(engine) +
         " is not configured on this host: office documents are converted by the Office editor app's engine or by "
         "an ONLYOFFICE Document Server, and neither is here (an administrator installs the Office editor app under "
         "Apps, or connects a Document Server under External services)";
}

std::string beingPrepared(std::string_view engine) {
  return "engine " + std::string(engine) +
         " is being prepared on this host: the office engine an app brings is compiled once after it is installed "
         "or updated, which takes a few minutes - try again then";
}

}  // namespace

base::Result<officecmd::Command> ParseOfficeArgs(const std::vector<std::string>& args) {
  auto cmd = officecmd::Parse(args);
  if (!cmd) return base::Fail(HostErr(kInvalid, cmd.error().message()));
  for (const auto& in : cmd->Inputs) {
    if (SafeName(in) != in) return base::Fail(HostErr(kInvalid, "office engine: bad input name: " + QuotedArg(in)));
  }
  return std::move(*cmd);
}

std::string OfficeFailureLine(std::string_view name, std::string_view from, std::string_view to,
                              const base::Error& err) {
  if (const OfficeError* oe = base::As<OfficeError>(err)) {
    std::string reason = oe->Reason;
    switch (oe->Code) {
      case -3: reason = "ONLYOFFICE could not read it (damaged, or content it does not support)"; break;
      case -4:
        reason = "the document server could not download it from tavmo (check the callback address under External "
                 "services)";
        break;
      case -5: reason = "it is password-protected"; break;
      case -7: reason = "ONLYOFFICE does not convert " + std::string(from) + " to " + std::string(to); break;
      case -8: reason = "the document server refused tavmo's token (the JWT secrets differ)"; break;
      case -9: reason = "the document server could not tell the CSV's separator"; break;
      default: break;
    }
    if (oe->Code != 0) return fmt::format("converting {} to {} failed: {} (error {})", name, to, reason, oe->Code);
    return fmt::format("converting {} to {} failed: {}", name, to, reason);
  }
  return fmt::format("converting {} to {} failed: {}", name, to, err.message());
}

std::string EngineSet::OfficeUnavailableMessage(const base::Context& ctx, std::string_view engine) const {
  auto office = Office();
  if (auto* p = dynamic_cast<const OfficePreparer*>(office.get()); p != nullptr && p->OfficePreparing(ctx))
    return beingPrepared(engine);
  return notConfigured(engine);
}

base::Status EngineSet::runOffice(const base::Context& ctx, Scope& scope, const std::string& engine,
                                  const std::string& dir, const officecmd::Command& cmd,
                                  const std::vector<std::string>& inputs, EngineResult& res) {
  auto office = Office();
  if (!office) return base::Fail(HostErr(kUnavailable, notConfigured(engine)));
  std::vector<std::string> failures;
  auto fail = [&](std::string line) {
    res.Exit = 1;
    failures.push_back(std::move(line));
  };
  for (const auto& name : cmd.Inputs) {
    if (std::find(inputs.begin(), inputs.end(), name) == inputs.end()) {
      fail("source file could not be loaded: " + name + " is not one of the inputs");
      continue;
    }
    const std::string from = extensionOf(name);
    if (from.empty()) {
      fail(name + ": the file has no extension, so its format is unknown");
      continue;
    }
    const std::string out = officecmd::OutputName(name, cmd.To);
    if (out == name) {
      fail(name + " is already " + cmd.To);
      continue;
    }
    OfficeRequest req;
    req.Src = (std::filesystem::path(dir) / name).string();
    req.Name = name;
    req.From = from;
    req.To = cmd.PDFA && cmd.To == "pdf" ? "pdfa" : cmd.To;
    req.Delimiter = cmd.Delimiter;
    req.CodePage = cmd.CodePage;
    req.Dst = (std::filesystem::path(dir) / out).string();
    req.MaxBytes = scope.limits().MaxOutputBytes;
    auto done = office->Convert(ctx, req);
    if (done) continue;
    std::error_code ec;
    std::filesystem::remove(req.Dst, ec);
    const base::Error& err = done.error();
    if (base::Is(err, kErrOfficeNoBackend)) return base::Fail(HostErr(kUnavailable, notConfigured(engine)));
    if (base::Is(err, kErrOfficePreparing)) return base::Fail(HostErr(kUnavailable, beingPrepared(engine)));
    if (ctx.Done()) return base::Fail(HostErr("timeout", engine + " exceeded its time budget"));
    if (base::Is(err, kErrOfficeTooLarge)) return base::Fail(HostErr(kTooLarge, out + " exceeds the per-file limit"));
    if (const OfficeError* oe = base::As<OfficeError>(err)) {
      if (oe->Code == -2) return base::Fail(HostErr("timeout", "the office engine ran out of time converting " + name));
      if (oe->Code == -10) return base::Fail(HostErr(kTooLarge, name + " is larger than the office engine converts"));
    }
    fail(OfficeFailureLine(name, from, cmd.To, err));
  }
  TailBuffer tail;
  for (size_t i = 0; i < failures.size(); ++i) tail.Write((i ? "\n" : "") + failures[i]);
  res.StderrTail = tail.Text();
  return base::Ok();
}

}  // namespace tavmo::runtime
