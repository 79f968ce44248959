// The executable's entry: builds the command tree, runs the named command
// and turns its outcome into an exit code.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "base/error.h"

namespace tavmo::cmd {

// A failure carrying the process exit code.
struct exitError {
  int code;
};

// A failure a command already showed to the user in its own form.
struct reportedError {};

// err (its text and chain unchanged) ending the process with code.
base::Error withExit(int code, const base::Error& err);
// err marked as already shown: the entry prints nothing more for it.
base::Error markReported(const base::Error& err);
// The code of the first exitError in err's chain, else 1.
int exitCodeOf(const base::Error& err);

// "0.1.0 (commit, date)" as recorded by the build.
std::string VersionText();

// The settings a new operator needs, as "tavmo serve --help" lists them.
std::string ServeSettingsHelp();

// Runs the command tree over args (without the program name) and returns
// the exit code. Output goes to out and err.
int Execute(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace tavmo::cmd
