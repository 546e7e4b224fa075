// try/finally for module code: a clean-up that runs however a block ends.
#pragma once
#include "runtime/control.hpp"
#include "runtime/function.hpp"
#include "runtime/object.hpp"

namespace rt {

namespace detail {
// The pending exception, taken out of the raising state while a clean-up
// runs, and the line of the statement that raised it. Meanwhile it is the
// handled exception (sys.exc_info(), the context of what the clean-up
// raises), as in the interpreter's finally; the previous one comes back
// with the end of the clean-up.
class SetAside {
 public:
  explicit SetAside(const Frame& f);
  SetAside(const SetAside&) = delete;
  SetAside& operator=(const SetAside&) = delete;
  // Raises it again where it was raised.
  [[noreturn]] void restore(Frame& f);
  // The clean-up failed too: its exception goes on, with this one (and its
  // traceback entry) at the end of its chain of contexts.
  [[noreturn]] void chain(const Frame& f);

 private:
  TakenError pending_;
  int line_;
  HandledFor handled_;
};
}  // namespace detail

// try: body() finally: cleanup(). When the body fails, its exception waits
// while cleanup runs and then propagates from the line that raised it. A C++
// exception of either is made the interpreter's error where it is caught.
template <class Body, class Cleanup>
void try_finally(Frame& f, Body&& body, Cleanup&& cleanup) {
  try {
    body();
  } catch (...) {
    detail::set_error_from_current_exception();
    detail::SetAside pending(f);
    try {
      cleanup();
    } catch (...) {
      detail::set_error_from_current_exception();
      pending.chain(f);
    }
    pending.restore(f);
  }
  cleanup();
}

}  // namespace rt
