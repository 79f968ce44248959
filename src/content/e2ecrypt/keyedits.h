// Edits the command-line tools make to a folder key file while they
// convert a server folder: each rewrites only the members it concerns and
// keeps every other member, known or unknown, with its value (a newer
// writer's additions survive). The result has its members in ascending
// byte order, each value in its own JSON text without white space, and
// must read back with ParseMarker.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"

namespace tavmo::e2ecrypt {

// What the server should remove once a converted folder is encrypted.
struct Cleanup {
  bool Versions = false;  // kept plaintext versions
  bool Trash = false;     // plaintext copies in the trash
};

// Adds "conv" to req and the record {"cleanup":…,"pending":true,"started":…}.
base::Result<std::string> StartConversion(std::string_view keyFile, base::Time started,
                                          std::optional<Cleanup> cleanup = std::nullopt);
// The record's cleanup, or nothing.
std::optional<Cleanup> ConversionCleanup(std::string_view keyFile);
// Removes the record and "conv"; with no feature left, v 2 and no req.
base::Result<std::string> FinishConversion(std::string_view keyFile);
// The name slot no longer pending.
base::Result<std::string> FinishNames(std::string_view keyFile);

}  // namespace tavmo::e2ecrypt
