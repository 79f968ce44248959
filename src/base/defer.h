// Defer runs a callable when the scope that holds it ends, on every way
// out (a return, an exception):
//
//   auto [ctx, cancel] = base::WithTimeout(parent, base::seconds(5));
//   base::Defer cancelled{[&] { cancel(); }};
//
// A moved-from Defer runs nothing, so a guard may be handed out of the
// function that made it. Guards of one scope run in the reverse order of
// their declarations, as every local does.
#pragma once

#include <type_traits>
#include <utility>

namespace tavmo::base {

template <class F>
class [[nodiscard]] Defer {
 public:
  explicit Defer(F fn) noexcept(std::is_nothrow_move_constructible_v<F>) : fn_(std::move(fn)) {}
  Defer(Defer&& other) noexcept(std::is_nothrow_move_constructible_v<F>)
      : fn_(std::move(other.fn_)), armed_(std::exchange(other.armed_, false)) {}
  Defer(const Defer&) = delete;
  Defer& operator=(const Defer&) = delete;
  Defer& operator=(Defer&&) = delete;
  ~Defer() {
    if (armed_) fn_();
  }

 private:
  F fn_;
  bool armed_ = true;
};

template <class F>
Defer(F) -> Defer<F>;

}  // namespace tavmo::base
