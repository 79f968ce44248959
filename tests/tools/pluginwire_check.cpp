// Reads one plug-in kit document on standard input and prints what the
// kit makes of it on one line: the record encoded again (keys in the
// record's order, empty members left out) and exit 0, or the decoding
// error and exit 1. Usage errors exit 2.
//
//   pluginwire_check TYPE [--strict|--lenient]  < doc
//   pluginwire_check language-pack [--strict|--lenient] < manifest
//   pluginwire_check text --locale TAG          < {"en": "...", ...}
//   pluginwire_check rtl TAG...
//
// TYPE is one of the names in kDecoders. Manifests, fields and options are
// read strictly unless --lenient is given (what an administrator
// installs); every other message leniently unless --strict is given (what
// a guest answers).
#include <cstdio>
#include <functional>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "kit/pluginwire/codec.h"
#include "kit/pluginwire/text.h"

namespace {

using namespace tavmo;
using pluginwire::Mode;

using Run = std::function<base::Result<std::string>(std::string_view, Mode)>;

template <class T>
Run encodeBack() {
  return [](std::string_view in, Mode m) -> base::Result<std::string> {
    return pluginwire::Encode(TRY(pluginwire::Decode<T>(in, m)));
  };
}

struct Decoder {
  std::string_view name;
  Mode mode;
  Run run;
};

const std::vector<Decoder>& decoders() {
  static const std::vector<Decoder> kDecoders = {
      {"manifest", Mode::kStrict, encodeBack<pluginwire::Manifest>()},
      {"field", Mode::kStrict, encodeBack<pluginwire::Field>()},
      {"option", Mode::kStrict, encodeBack<pluginwire::FieldOption>()},
      {"text-table", Mode::kLenient, encodeBack<pluginwire::Text>()},
      {"surface", Mode::kLenient, encodeBack<pluginwire::Surface>()},
      {"call-context", Mode::kLenient, encodeBack<pluginwire::CallContext>()},
      {"describe-input", Mode::kLenient, encodeBack<pluginwire::DescribeInput>()},
      {"action-run-input", Mode::kLenient, encodeBack<pluginwire::ActionRunInput>()},
      {"action-run-output", Mode::kLenient, encodeBack<pluginwire::ActionRunOutput>()},
      {"view-event-input", Mode::kLenient, encodeBack<pluginwire::ViewEventInput>()},
      {"ui-call-input", Mode::kLenient, encodeBack<pluginwire::UICallInput>()},
      {"ui-call-output", Mode::kLenient, encodeBack<pluginwire::UICallOutput>()},
      {"tick-input", Mode::kLenient, encodeBack<pluginwire::TickInput>()},
      {"tick-output", Mode::kLenient, encodeBack<pluginwire::TickOutput>()},
      {"route-input", Mode::kLenient, encodeBack<pluginwire::RouteInput>()},
      {"route-output", Mode::kLenient, encodeBack<pluginwire::RouteOutput>()},
      {"shorten-input", Mode::kLenient, encodeBack<pluginwire::ShortenInput>()},
      {"shorten-output", Mode::kLenient, encodeBack<pluginwire::ShortenOutput>()},
      {"thumbnail-input", Mode::kLenient, encodeBack<pluginwire::ThumbnailInput>()},
      {"thumbnail-output", Mode::kLenient, encodeBack<pluginwire::ThumbnailOutput>()},
      {"reset-input", Mode::kLenient, encodeBack<pluginwire::ResetInput>()},
      {"host-error", Mode::kLenient, encodeBack<pluginwire::HostError>()},
      {"language-pack", Mode::kStrict,
       [](std::string_view in, Mode m) -> base::Result<std::string> {
         return TRY(pluginwire::Decode<pluginwire::Manifest>(in, m)).IsLanguagePack() ? "true" : "false";
       }},
  };
  return kDecoders;
}

int usage() {
  std::fputs(
      "usage: pluginwire_check TYPE [--strict|--lenient] < doc\n"
      "       pluginwire_check text --locale TAG < text table\n"
      "       pluginwire_check rtl TAG...\n"
      "TYPE:",
      stderr);
  for (const Decoder& d : decoders()) std::fprintf(stderr, " %.*s", int(d.name.size()), d.name.data());
  std::fputs("\n", stderr);
  return 2;
}

// Standard input, at most limit + 1 bytes: enough for the decoder to see
// that a document is over its limit without holding all of it.
std::string readInput(size_t limit) {
  std::string in;
  char buf[65536];
  while (in.size() <= limit) {
    size_t n = std::fread(buf, 1, sizeof buf, stdin);
    if (n == 0) break;
    in.append(buf, n);
  }
  if (in.size() > limit + 1) in.resize(limit + 1);
  return in;
}

int answer(const base::Result<std::string>& r) {
  if (!r) {
    std::cout << r.error().message() << "\n";
    return 1;
  }
  std::cout << *r << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  if (args.empty() || args[0] == "--help" || args[0] == "-h") return usage();
  std::string_view cmd = args[0];

  if (cmd == "rtl") {
    for (size_t i = 1; i < args.size(); ++i) std::cout << (i > 1 ? " " : "") << (pluginwire::IsRTL(args[i]) ? "true" : "false");
    std::cout << "\n";
    return 0;
  }
  if (cmd == "text") {
    if (args.size() != 3 || args[1] != "--locale") return usage();
    auto t = pluginwire::Decode<pluginwire::Text>(readInput(pluginwire::kMaxMessageBytes), Mode::kLenient);
    if (!t) return answer(base::Fail(t.error()));
    return answer(pluginwire::TextGet(*t, args[2]));
  }
  for (const Decoder& d : decoders()) {
    if (d.name != cmd) continue;
    Mode mode = d.mode;
    for (size_t i = 1; i < args.size(); ++i) {
      if (args[i] == "--strict") {
        mode = Mode::kStrict;
      } else if (args[i] == "--lenient") {
        mode = Mode::kLenient;
      } else {
        return usage();
      }
    }
    return answer(d.run(readInput(pluginwire::kMaxManifestBytes), mode));
  }
  return usage();
}
