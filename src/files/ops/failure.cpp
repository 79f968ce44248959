#include "files/ops/failure.h"

#include "edge/apierr/apierr.h"
#include "files/trash/service.h"
#include "access/writegate/writegate.h"

namespace tavmo::ops {

std::pair<std::string, srvtext::Vars> errCode(const base::Error* err) {
  if (err == nullptr) return {};
  if (const apierr::Error* coded = apierr::From(*err); coded != nullptr && !coded->Code.empty()) {
    return {coded->Code, coded->Params};
  }
  if (base::Is(*err, ErrNameTaken)) return {"name_taken", {}};
  if (base::Is(*err, trash::ErrNotInTrash)) return {"not_in_trash", {}};
  if (const auto* locked = base::As<writegate::LockedError>(*err)) {
    return {"locked", {{"app", locked->Lock.PluginName}}};
  }
  if (base::Is(*err, writegate::ErrLocked)) return {"locked", {}};
  return {};
}

std::string encodeFailure(const base::Error* err, std::string_view extra) {
  std::string text = err ? err->message() : std::string();
  if (!extra.empty()) {
    if (!text.empty()) text += "; ";
    text += extra;
  }
  auto [code, params] = errCode(err);
  if (code.empty()) return text;
  return apierr::Encode(code, params, text);
}

void decodeFailure(Op& op) {
  apierr::Decoded d = apierr::Decode(op.Error);
  if (d.Code.empty()) return;
  op.ErrorCode = d.Code;
  op.ErrorParams = d.Params;
  op.Error = d.Detail;
}

void sayErrors(std::string_view lang, bool admin, std::vector<Op>& ops) {
  for (auto& op : ops) {
    if (op.ErrorCode.empty() || !op.ErrorText.empty()) continue;
    std::string code = op.ErrorCode;
    if (admin) {
      std::string longer = code + "_admin";
      if (!apierr::Text("en", longer).empty()) code = longer;
    }
    srvtext::Vars params = op.ErrorParams;
    if (!op.ErrorEngine.empty()) {
      srvtext::Vars withEngine{{"engine", op.ErrorEngine}};
      for (const auto& [k, v] : op.ErrorParams) withEngine[k] = v;
      params = std::move(withEngine);
    }
    op.ErrorText = apierr::Text(lang, code, params);
  }
}

}  // namespace tavmo::ops
