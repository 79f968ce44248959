// The built-in template sources carried in the executable (defaults/).
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace tavmo::templates {

namespace embedded {
struct File {
  std::string_view name;  // "mail.share.liquid"
  std::string_view body;
};
std::span<const File> Files();
}  // namespace embedded

// The built-in source of a template: with an empty part the body file of the
// key, else the file of the key and the part ("mail.share.subject.liquid").
// A missing file yields the empty text.
std::string Default(std::string_view key, std::string_view part = {});

}  // namespace tavmo::templates
