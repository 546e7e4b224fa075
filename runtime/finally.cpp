#include "runtime/finally.hpp"

namespace rt {
namespace detail {

SetAside::SetAside(const Frame& f)
    : pending_(take_error()), line_(f.line), handled_(pending_.type, pending_.value, pending_.traceback) {}

void SetAside::restore(Frame& f) {
  f.at(line_);
  pending_.put_back();
  throw Error{};
}

void SetAside::chain(const Frame& f) {
  TakenError later = take_error();
  // The first exception left the frame at its own line.
  pending_.put_back();
  Frame at_raise = f;
  at_raise.line = line_;
  at_raise.failed();
  TakenError first = take_error();
  // Raised while the first was handled, its chain already leads there,
  // unless it was raised again as it was (or is the first itself).
  Ref context = Ref::maybe(PyException_GetContext(later.value.get()));
  if (context.empty() && !later.value.is(first.value)) {
    PyException_SetContext(later.value.get(), first.value.release());
  }
  later.put_back();
  throw Error{};
}

}  // namespace detail
}  // namespace rt
