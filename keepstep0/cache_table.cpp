// The cache-state table: one record per block, each a dict with four entries.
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
