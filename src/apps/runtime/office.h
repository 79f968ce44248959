// The office converter app plug-ins convert files through: an interface
// the server fills with its office back ends (the document server or an
// app's office engine), with the request, the three failures the runtime
// tells apart by identity, and the back end's own failure (code and
// reason).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"

namespace tavmo::runtime {

inline const base::Sentinel kErrOfficeNoBackend{"office engine: no back end is configured"};
inline const base::Sentinel kErrOfficePreparing{"office engine: being prepared"};
inline const base::Sentinel kErrOfficeTooLarge{"office engine: the result exceeds the per-file limit"};

// One conversion: Src (the input's path) to Dst, which must not exist yet
// and holds the whole result only on success.
struct OfficeRequest {
  std::string Src;
  std::string Name;  // the input's display name
  std::string From, To;
  int Delimiter = 0;
  int CodePage = 0;
  std::string Dst;
  int64_t MaxBytes = 0;
};

// A back end's failure: its code (0 when it has none) and reason. Carried
// as the payload of the error OfficeFailure makes.
struct OfficeError {
  int Code = 0;
  std::string Reason;
};
inline base::Error OfficeFailure(int code, std::string reason) {
  std::string text = "office conversion: " + reason;
  return base::Error(text).WithPayload(OfficeError{code, std::move(reason)});
}

class OfficeConverter {
 public:
  virtual ~OfficeConverter() = default;
  virtual base::Status Convert(const base::Context& ctx, const OfficeRequest& req) = 0;
  // Whether any office back end can convert now.
  virtual bool Ready(const base::Context& ctx) = 0;
};

class OfficePreparer {
 public:
  virtual ~OfficePreparer() = default;
  // Whether an office engine is being prepared (and nothing else serves).
  virtual bool OfficePreparing(const base::Context& ctx) const = 0;
};

// What runs the engines apps bring: told when the offered engines change,
// and asked to let go of an app's engine before its files change.
class EngineHost {
 public:
  virtual ~EngineHost() = default;
  virtual void EnginesChanged() = 0;
  virtual void ReleaseEngine(std::string_view app) = 0;
};

}  // namespace tavmo::runtime
