// keepslot_record.dispatch(self, payload, subject): routes the subject by its
// kind to the primary or the secondary handler and forwards the call. The
// lines it stands for:
//
//  9  def dispatch(self, payload, subject):
// 10      kind_value = subject.kind
//         handler = None
// 13      if kind_value in primary_kinds:
// 14          handler = get_primary_handler()
// 15      elif kind_value in secondary_kinds:
// 16          handler = get_secondary_handler()
// 18      if handler:
// 19          handler.dispatch(payload, subject)
#include "keepslot.hpp"

namespace keepslot {
namespace {
using namespace rt;

Ref dispatch(Frame& f, Obj /*self*/, Obj payload, Obj subject) {
  f.at(10);
  Ref kind_value = subject.attr(S::kind);
  Ref handler = none();
  f.at(13);
  if (global(S::primary_kinds).contains(kind_value)) {
    f.at(14);
    handler = global(S::get_primary_handler)();
  } else {
    f.at(15);
    if (global(S::secondary_kinds).contains(kind_value)) {
      f.at(16);
      handler = global(S::get_secondary_handler)();
    }
  }
  f.at(18);
  if (truth(handler)) {
    f.at(19);
    handler.method(S::dispatch, payload, subject);
  }
  return none();
}

constexpr Str locals[] = {S::self, S::payload, S::subject, S::kind_value, S::handler};
}  // namespace

const FunctionDef dispatch_def = define<dispatch>({
    .name = S::dispatch,
    .qualname = S::keepslot_record_dispatch,
    .line = 9,
    .segment = Seg::dispatch,
    .sig = {.nargs = 3, .nrequired = 3},
    .locals = locals,
});
}  // namespace keepslot
