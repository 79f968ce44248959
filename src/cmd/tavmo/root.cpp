#include "cmd/tavmo/root.h"

#include <cstdlib>
#include <ostream>

#include <CLI/CLI.hpp>

#include "cmd/tavmo/serve.h"
#include "version/version.h"

namespace tavmo::cmd {

namespace {

// Process-wide configuration path bound to --config.
std::string& configPath() {
  static std::string path;
  return path;
}

// Exit code for a failed command: the first exitError in the chain, else 1.
int ExitCode(const base::Error& err) {
  if (const exitError* e = base::As<exitError>(err)) return e->code;
  return 1;
}

}  // namespace

std::string VersionText() { return version::String(); }

int Execute(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  const char* env_config = std::getenv("TAVMO_CONFIG");
  configPath() = env_config ? env_config : "";

  CLI::App root{"tavmo - self-hosted file manager", "tavmo"};
  root.set_version_flag("--version", "tavmo version " + VersionText());
  root.add_option("--config", configPath(), "path to config.yaml (default: $TAVMO_CONFIG or ~/.tavmo/config.yaml)");
  root.require_subcommand(0, 1);
  root.fallthrough();

  CLI::App* serve = root.add_subcommand("serve", "Start the HTTP server");

  // The command run by the user; it reports failures as base::Error.
  base::Status result = base::Ok();
  CLI::App* failed_cmd = nullptr;

  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    root.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    out << root.help();
    return 0;
  } catch (const CLI::CallForAllHelp&) {
    out << root.help("", CLI::AppFormatMode::All);
    return 0;
  } catch (const CLI::CallForVersion&) {
    out << root.version() << "\n";
    return 0;
  } catch (const CLI::ParseError& e) {
    err << "Error: " << e.what() << "\n" << root.help();
    err << "tavmo: " << e.what() << "\n";
    return 1;
  }
  if (root.get_subcommands().empty()) {
    out << root.help();
    return 0;
  }
  if (serve->parsed()) {
    result = runServe(configPath());
    failed_cmd = serve;
  }
  if (!result) {
    if (failed_cmd) err << "Error: " << result.error().message() << "\n" << failed_cmd->help();
    if (!base::As<reportedError>(result.error())) err << "tavmo: " << result.error().message() << "\n";
    return ExitCode(result.error());
  }
  return 0;
}

}  // namespace tavmo::cmd
