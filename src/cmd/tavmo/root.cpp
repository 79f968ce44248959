#include "cmd/tavmo/root.h"

#include <fcntl.h>

#include <cstdlib>
#include <functional>
#include <ostream>

#include <CLI/CLI.hpp>

#include "base/io.h"
#include "base/strings.h"
#include "cmd/tavmo/client.h"
#include "cmd/tavmo/migrate.h"
#include "cmd/tavmo/pluginvalidator.h"
#include "cmd/tavmo/selfupdate.h"
#include "cmd/tavmo/serve.h"
#include "cmd/tavmo/settings.h"
#include "cmd/tavmo/sync_cmd.h"
#include "cmd/tavmo/storage.h"
#include "cmd/tavmo/thumb.h"
#include "content/officeengine/serve.h"
#include "kit/version/version.h"
#include "server/server.h"

namespace tavmo::cmd {

namespace {

// Process-wide configuration path bound to --config.
std::string& configPath() {
  static std::string path;
  return path;
}

// The layer that carries a payload over an error left as it is.
inline const base::Sentinel kMarkLayer{"tavmo: marked"};

std::vector<const CLI::App*> Visible(const CLI::App& app) {
  std::vector<const CLI::App*> out;
  for (const CLI::App* sub : app.get_subcommands([](const CLI::App* a) { return !a->get_group().empty(); }))
    out.push_back(sub);
  return out;
}

std::vector<std::string> LongFlags(const CLI::App& app) {
  std::vector<std::string> out;
  for (const CLI::Option* o : app.get_options()) {
    for (const std::string& n : o->get_lnames()) out.push_back("--" + n);
  }
  return out;
}

std::string Words(const std::vector<std::string>& ws) {
  std::string s;
  for (const auto& w : ws) s += (s.empty() ? "" : " ") + w;
  return s;
}

// The office engine child over the process's standard input and output.
// Nothing else may reach standard output: only protocol lines do.
int runOfficeEngine() {
  auto in = base::File::FromFD(::fcntl(0, F_DUPFD_CLOEXEC, 0), "standard input");
  auto out = base::File::FromFD(::fcntl(1, F_DUPFD_CLOEXEC, 0), "standard output");
  return officeengine::Main(*in, *out);
}

}  // namespace

std::string BashCompletion(const CLI::App& root) {
  // One case per command path ("", "serve", "completion", ...): the words
  // that may follow it, and the root flags that take a value.
  std::string cases;
  std::function<void(const CLI::App&, const std::string&)> walk = [&](const CLI::App& app, const std::string& path) {
    std::vector<std::string> words;
    for (const CLI::App* sub : Visible(app)) words.push_back(sub->get_name());
    for (const auto& f : LongFlags(app)) words.push_back(f);
    cases += "    \"" + path + "\") words=\"" + Words(words) + "\" ;;\n";
    for (const CLI::App* sub : Visible(app)) walk(*sub, path.empty() ? sub->get_name() : path + " " + sub->get_name());
  };
  walk(root, "");
  std::string valued;
  for (const CLI::Option* o : root.get_options()) {
    if (o->get_type_size() == 0) continue;
    for (const std::string& n : o->get_lnames()) valued += (valued.empty() ? "--" : "|--") + n;
  }
  return "# bash completion for tavmo\n"
         "_tavmo() {\n"
         "  local cur=\"${COMP_WORDS[COMP_CWORD]}\" prev=\"${COMP_WORDS[COMP_CWORD-1]}\"\n"
         "  local path=\"\" i w words=\"\"\n"
         "  case \"$prev\" in\n"
         "    " + valued + ") COMPREPLY=( $(compgen -f -- \"$cur\") ); return ;;\n"
         "  esac\n"
         "  for ((i = 1; i < COMP_CWORD; i++)); do\n"
         "    w=\"${COMP_WORDS[i]}\"\n"
         "    case \"$w\" in\n"
         "      " + valued + ") ((i++)) ;;\n"
         "      -*) ;;\n"
         "      *) if [[ -z \"$path\" ]]; then path=\"$w\"; else path=\"$path $w\"; fi ;;\n"
         "    esac\n"
         "  done\n"
         "  case \"$path\" in\n" +
         cases +
         "  esac\n"
         "  COMPREPLY=( $(compgen -W \"$words\" -- \"$cur\") )\n"
         "}\n"
         "complete -o default -F _tavmo tavmo\n";
}

base::Error withExit(int code, const base::Error& err) { return err.AlsoIs(kMarkLayer).WithPayload(exitError{code}); }

base::Error markReported(const base::Error& err) { return err.AlsoIs(kMarkLayer).WithPayload(reportedError{}); }

int exitCodeOf(const base::Error& err) {
  if (const exitError* e = base::As<exitError>(err)) return e->code;
  return 1;
}

std::string VersionText() { return version::String(); }

std::string ServeSettingsHelp() {
  return "Settings (environment variables; config.yaml takes the keys in brackets):\n"
         "  TAVMO_DATA_DIR [data_dir]           the data folder: catalogue, first-run file, host keys\n"
         "                                      (default ~/.tavmo; ./data under scripts/run.sh)\n"
         "  TAVMO_LISTEN [listen]               host:port of the web server (default 0.0.0.0:5212;\n"
         "                                      port 0 takes a free one)\n"
         "  TAVMO_PUBLIC_URL [public_url]       the address people use, named in mails and the banner\n"
         "                                      (default: the listen address; answers follow each request)\n"
         "  TAVMO_SECRET_KEY [secret_key]       seals two-factor secrets and S3 keys (32 characters or more)\n"
         "  TAVMO_SECRET_KEY_FILE [secret_key_file]\n"
         "                                      a file holding that key, readable by its owner only\n"
         "                                      (scripts/run.sh writes $TAVMO_DATA_DIR/secret.key)\n"
         "  TAVMO_DEFAULT_STORAGE_DRIVER [seed.storage.driver]\n"
         "                                      a storage seeded while the catalogue has none (local, s3, ...)\n"
         "  TAVMO_DEFAULT_STORAGE_PATH [seed.storage.path]\n"
         "                                      its folder, for local\n"
         "  TAVMO_DEFAULT_STORAGE_NAME [seed.storage.name]\n"
         "                                      its name (default Files)\n"
         "  TAVMO_SFTP [sftp.enabled]           1: SFTP at TAVMO_SFTP_ADDR [sftp.addr] (default :2022)\n"
         "  TAVMO_FTPS [ftps.enabled]           1: FTPS, explicit TLS, at TAVMO_FTPS_ADDR [ftps.addr]\n"
         "                                      (default :2121)\n"
         "  TAVMO_NFS [nfs.enabled]             1: NFSv3 at TAVMO_NFS_ADDR [nfs.addr] (default :2049)\n"
         "  TAVMO_LOG_LEVEL [log.level]         debug, info, warn or error (default info)\n"
         "\n"
         "The first start makes an administrator and writes its password to\n"
         "$TAVMO_DATA_DIR/.first-run.txt (mode 0600), unless TAVMO_ADMIN_PASSWORD gives one.\n";
}

// "tavmo help [command...]": the help of the command named by topic, or
// a usage error for a name that is none.
int PrintHelpTopic(const CLI::App& root, const CLI::App& help, const std::vector<std::string>& topicWords,
                   std::ostream& out, std::ostream& err) {
  const CLI::App* topic = &root;
  for (const std::string& name : topicWords) {
    const CLI::App* next = nullptr;
    for (const CLI::App* sub : Visible(*topic))
      if (sub->get_name() == name) next = sub;
    if (next == nullptr) {
      std::string msg = "unknown help topic " + base::Quote(Words(topicWords));
      err << "Error: " << msg << "\n" << help.help() << "tavmo: " << msg << "\n";
      return 1;
    }
    topic = next;
  }
  // The formatter directly: App::help would describe the selected
  // subcommand (help itself) instead of the root.
  out << topic->get_formatter()->make_help(topic, topic->get_name(), CLI::AppFormatMode::Normal);
  return 0;
}

int Execute(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  const char* env_config = std::getenv("TAVMO_CONFIG");
  configPath() = env_config ? env_config : "";

  // The storage drivers' names are part of storage add's help.
  server::RegisterStorageDrivers(nullptr);
  CLI::App root{"tavmo - self-hosted file manager", "tavmo"};
  root.set_version_flag("--version", "tavmo version " + VersionText());
  root.add_option("--config", configPath(), "path to config.yaml (default: $TAVMO_CONFIG or ~/.tavmo/config.yaml)");
  root.require_subcommand(0, 1);
  root.fallthrough();

  CLI::App* serve = root.add_subcommand("serve", "Start the HTTP server");
  serve->add_option("--config", configPath(), "path to config.yaml (default: $TAVMO_CONFIG or ~/.tavmo/config.yaml)");
  serve->footer(ServeSettingsHelp());

  // The command groups whose commands say themselves what to run.
  CommandRun chosen;
  root.add_subcommand(migrateCmd(chosen, configPath()));

  CLI::App* settings = root.add_subcommand("settings", "Stored settings and the environment that seeds them");
  settings->require_subcommand(0, 1);
  CLI::App* reseed = settings->add_subcommand(
      "reseed", "Write the environment's (and config.yaml's) value over the stored settings");
  std::vector<std::string> reseed_keys;
  bool reseed_all = false, reseed_external = false;
  reseed->add_option("key", reseed_keys, "setting key");
  reseed->add_flag("--all", reseed_all, "every setting the environment or config.yaml seeds");
  reseed->add_flag("--external", reseed_external, "the external services (ONLYOFFICE, draw.io)");
  reseed->footer(
      "Write what the environment - over config.yaml - says over what is stored,\n"
      "for the settings named by key (for example sync.default_interval_minutes),\n"
      "every setting (--all), or the external services ONLYOFFICE and draw.io\n"
      "(--external).\n"
      "\n"
      "A setting whose variable is not set is left as it is, except the instance\n"
      "settings (default language, sync interval, the apps' limits...), which go back\n"
      "to their default. The trusted-proxy list (login.trusted_proxies, from\n"
      "TAVMO_TRUSTED_PROXIES) is taken by a running server within a minute; restart\n"
      "tavmo for the others: most of them are read at start.");

  root.add_subcommand(adminCmd(chosen, configPath()));
  root.add_subcommand(storageCmd(chosen, configPath()));

  CLI::App* thumbGroup = root.add_subcommand("thumb", "Thumbnail maintenance (backfill, retry, …)");
  thumbGroup->require_subcommand(0, 1);
  CLI::App* backfill = thumbGroup->add_subcommand("backfill", "Generate thumbnails for every existing file node");
  ThumbBackfillFlags bf;
  backfill->add_option("--storage", bf.Storage, "limit to a single storage (id or name); empty = every enabled storage");
  backfill->add_option("--limit", bf.Limit, "stop after N files (0 = unlimited)");
  backfill->add_flag("--retry-failed", bf.RetryFailed, "re-run thumbnails currently in state=failed");
  backfill->add_flag("--retry-skipped", bf.RetrySkipped,
                     "re-run thumbnails currently in state=skipped (use after the pipeline gains coverage for "
                     "previously-skipped kinds)");
  backfill->add_flag("--stale", bf.Stale,
                     "also draw again thumbnails whose file changed after they were drawn (--stale=false to skip them)");
  backfill->add_flag("--rebuild", bf.Rebuild, "draw every file in scope again, whatever state its thumbnail is in");
  backfill->add_option("--path", bf.Path,
                       "limit to one file, or one folder and everything in it (storage-relative, e.g. /Photos/2024); "
                       "needs --storage");
  backfill->add_option("--concurrency", bf.Concurrency, "worker pool size");
  backfill->add_option("--progress-every", bf.ProgressEvery, "emit a progress line every N processed files (0 = silent)");
  // Words after the flags are taken and ignored; an unknown flag is still
  // refused.
  std::vector<std::string> backfill_words;
  backfill->add_option("words", backfill_words)->group("");

  root.add_subcommand(clientCmd(chosen));
  root.add_subcommand(syncCmd(chosen));
  root.add_subcommand(selfUpdateCmd(chosen, configPath()));
  root.add_subcommand(pluginValidatorCmd(chosen));

  // Started by the server itself, with its configuration in the
  // environment: hidden from help and completion.
  CLI::App* officeEngine = root.add_subcommand("office-engine", "Run an app's office engine (started by tavmo itself)");
  officeEngine->group("");

  // The help and shell-completion commands of the command framework.
  std::vector<std::string> help_topic;
  CLI::App* help = root.add_subcommand("help", "Help about any command");
  help->add_option("command", help_topic, "the command to describe");
  CLI::App* completion = root.add_subcommand("completion", "Generate the autocompletion script for the specified shell");
  completion->require_subcommand(0, 1);
  CLI::App* completion_bash = completion->add_subcommand("bash", "Generate the autocompletion script for bash");

  // The command run by the user; it reports failures as base::Error.
  base::Status result = base::Ok();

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
  } catch (const CLI::ExtrasError& e) {
    // A word that names no command of a group: say which, under the group
    // it followed (a leaf command's extra words keep the framework's text).
    const CLI::App* at = &root;
    std::string path = "tavmo";
    while (!at->get_subcommands().empty()) {
      at = at->get_subcommands().front();
      path += " " + at->get_name();
    }
    std::string word;
    if (!at->get_subcommands({}).empty()) {
      for (const std::string& w : root.remaining(true)) {
        if (!w.starts_with("-")) {
          word = w;
          break;
        }
      }
    }
    std::string msg = word.empty() ? std::string(e.what())
                                   : "unknown command " + base::Quote(word) + " for " + base::Quote(path);
    err << "Error: " << msg << "\n" << (word.empty() ? root.help() : at->help());
    err << "tavmo: " << msg << "\n";
    return 1;
  } catch (const CLI::ParseError& e) {
    err << "Error: " << e.what() << "\n" << root.help();
    err << "tavmo: " << e.what() << "\n";
    return 1;
  }
  if (root.get_subcommands().empty()) {
    out << root.help();
    return 0;
  }
  if (help->parsed()) return PrintHelpTopic(root, *help, help_topic, out, err);
  if (completion->parsed()) {
    if (completion_bash->parsed()) {
      out << BashCompletion(root);
    } else {
      out << completion->help();
    }
    return 0;
  }
  if (chosen.fn) result = chosen.fn(out, err);
  if (officeEngine->parsed()) return runOfficeEngine();
  if (serve->parsed()) result = runServe(configPath());
  if (settings->parsed() && !reseed->parsed()) {
    out << settings->help();
    return 0;
  }
  if (reseed->parsed()) result = runSettingsReseed(configPath(), reseed_keys, reseed_all, reseed_external, out);
  if (thumbGroup->parsed() && !backfill->parsed()) {
    out << thumbGroup->help();
    return 0;
  }
  if (backfill->parsed()) result = runThumbBackfill(configPath(), bf, out);
  if (!result) {
    // A command's own failure (not a usage error) is printed once, without
    // the usage text.
    if (!base::As<reportedError>(result.error())) err << "tavmo: " << result.error().message() << "\n";
    return exitCodeOf(result.error());
  }
  return 0;
}

}  // namespace tavmo::cmd
