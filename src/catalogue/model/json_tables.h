// For the json_*.cpp files only: defines a record's four JSON functions
// declared in model/json.h from its field table.
#pragma once

#include "lib/json/fields.h"

#define TAVMO_MODEL_JSON(Type, table)                                                               \
  void to_json(nlohmann::ordered_json& j, const Type& v) { ::tavmo::json::ToJSON(j, v, table); }     \
  void to_json(nlohmann::json& j, const Type& v) { ::tavmo::json::ToJSON(j, v, table); }             \
  void from_json(const nlohmann::ordered_json& j, Type& v) { ::tavmo::json::FromJSON(j, v, table); } \
  void from_json(const nlohmann::json& j, Type& v) { ::tavmo::json::FromJSON(j, v, table); }
