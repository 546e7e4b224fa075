// Module body of keepslot. The lines it stands for:
//
//  3  from record_base_provider import RecordBase
//  4  from second_provider import get_secondary_handler, secondary_kinds
//  5  from first_provider import get_primary_handler, primary_kinds
//  8  class keepslot_record(RecordBase):
//  9      def dispatch(self, payload, subject): ...
#include "keepslot.hpp"

namespace keepslot {
namespace {
using namespace rt;

void body(Frame& f) {
  make_code(dispatch_def);

  f.at(3);
  import_from(S::record_base_provider, {S::RecordBase});
  f.at(4);
  import_from(S::second_provider, {S::get_secondary_handler, S::secondary_kinds});
  f.at(5);
  import_from(S::first_provider, {S::get_primary_handler, S::primary_kinds});

  f.at(8);
  ClassBuilder record(S::keepslot_record, S::keepslot_record, tuple({global(S::RecordBase)}));
  f.at(9);
  record.add(S::dispatch, make_function(dispatch_def));
  f.at(8);
  record.finish();
}

const ModuleSpec spec{string_table, nullptr, body};
}  // namespace
}  // namespace keepslot

PyMODINIT_FUNC PyInit_keepslot(void) { return rt::module_init(keepslot::spec); }
