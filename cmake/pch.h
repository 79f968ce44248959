// Precompiled header shared by every target: the standard library parts
// nearly every file includes, fmt and nlohmann::json.
#pragma once
// libstdc++ 12's std::stable_sort and std::inplace_merge take their buffer
// through std::get_temporary_buffer, which it marks deprecated in C++20 and
// later; Clang reports that inside the library's own header, at every sort
// a unit instantiates. The header is read first here, and the warning is
// off only for its lines.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wdeprecated-declarations"
#include <bits/stl_tempbuf.h>
#pragma clang diagnostic pop
#endif
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
