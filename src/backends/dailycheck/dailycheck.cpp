#include "backends/dailycheck/dailycheck.h"

#include "base/strings.h"

namespace tavmo::dailycheck {

base::Time Beat::Last(const base::Context& ctx) const {
  if (Store == nullptr) return base::kZeroTime;
  auto text = Store->GetSetting(ctx, Key);
  if (!text) return base::kZeroTime;
  auto t = base::ParseRFC3339(base::TrimSpace(*text));
  if (!t) return base::kZeroTime;
  return *t;
}

base::Duration Beat::Wait(const base::Context& ctx) const {
  base::Time last = Last(ctx);
  if (base::IsZero(last)) return First;
  base::Time now = Now ? Now() : base::Now();
  base::Duration wait = last + Interval - now;
  return wait < First ? First : wait;
}

void Beat::Run(const base::Context& ctx, const std::function<base::Status(const base::Context&)>& check,
               const std::function<void(const base::Error&)>& on_error) const {
  while (true) {
    if (ctx.WaitFor(Wait(ctx))) return;
    base::Status st = check(ctx);
    if (!st && !ctx.Done() && on_error) on_error(st.error());
  }
}

}  // namespace tavmo::dailycheck
