#include "content/editkind/editkind.h"

#include <gtest/gtest.h>

namespace tavmo::editkind {
namespace {

TEST(EditKind, TextEditableByExtensionOrWholeName) {
  struct Case {
    const char* path;
    bool want;
  } cases[] = {
      {"notes.txt", true},      {"a/b/README.MD", true},   {"dir.md/photo.png", false}, {"Makefile", true},
      {"src/.gitignore", true}, {".env", true},            {"x.bin", false},            {"archive.tar.gz", false},
      {"noext", false},         {"trailing.", false},      {"deep/Dockerfile", true},   {"q.Mermaid", true},
  };
  for (const auto& c : cases) EXPECT_EQ(TextEditable(c.path), c.want) << c.path;
}

TEST(EditKind, TextualMimeIgnoresParametersAndCase) {
  struct Case {
    const char* mime;
    bool want;
  } cases[] = {
      {"text/plain; charset=utf-8", true}, {"TEXT/HTML", true},  {" application/json ; x=y", true},
      {"application/x-yaml", true},        {"text/", true},      {"application/octet-stream", false},
      {"image/svg+xml", false},            {"", false},          {"application/jsonx", false},
  };
  for (const auto& c : cases) EXPECT_EQ(TextualMime(c.mime), c.want) << c.mime;
}

}  // namespace
}  // namespace tavmo::editkind
