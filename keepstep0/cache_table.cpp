// The cache-state table of lines 186-189 of cached_forward_step (the wrapper
// makes the same one when a run starts):
//
//     {0: {"should_compute": True, "accumulated_change": 0, "previous_input": None, "stored_residual": None},
//      1: {... the same ...}}
#include "keepstep0.hpp"

namespace keepstep0 {
using namespace rt;

namespace {
Ref new_record() {
  Ref record = dict();
  record.set_item(S::should_compute, Py_True);
  record.set_item(S::accumulated_change, int_constant<0>);
  record.set_item(S::previous_input, Py_None);
  record.set_item(S::stored_residual, Py_None);
  return record;
}
}  // namespace

Ref new_cache_table() {
  Ref table = dict();
  table.set_item(int_constant<0>, new_record());
  table.set_item(int_constant<1>, new_record());
  return table;
}

}  // namespace keepstep0
