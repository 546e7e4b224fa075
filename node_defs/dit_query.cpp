// query_output_lines(): the trimmed lines of the accelerator query, or an
// empty list when the query fails in any ordinary way. The query runs once
// per import: its answer is kept in module_cache_slot and later calls get a
// new list of the same lines (rebinding the slot to None asks again). The
// lines it stands for:
//
// 31  def query_output_lines():
// 32      if module_cache_slot is not None: return list(module_cache_slot)
//         try:
// 33          answer = query_module.run_query(
// 34              ["dit-accel-query", "--list-devices", "--plain"],
// 33              query_option="utf-8")
// 37          result = []
// 37          for piece in answer.strip().split("\n"): result.append(piece.strip())
// 38          module_cache_slot = tuple(result)
//             return result
//         except Exception:
// 39          module_cache_slot = ()
//             return []
#include "dit_nodes.hpp"

namespace corvinDiT_nodes {
namespace {
using namespace rt;

Ref query_output_lines(Frame& f) {
  f.at(32);
  Ref kept = global(S::module_cache_slot);
  if (!kept.is_none()) return list_of(kept);
  return try_except(
      f,
      [&] {
        f.at(33);
        Ref run_query = global(S::query_module).attr(S::run_query);
        f.at(34);
        Ref arguments = list({S::query_program, S::list_devices_flag, S::plain_output_flag});
        f.at(33);
        Ref answer = call_kw(run_query, {arguments, S::query_option_value}, keywords<S::query_option>);
        f.at(37);
        Ref result = list({});
        Ref pieces = answer.method(S::trim).method(S::split, S::piece_separator);
        for_each(f, 37, pieces, [&](Obj piece) { append(result, piece.method(S::trim)); });
        f.at(38);
        set_global(S::module_cache_slot, tuple_of(result));
        return result;
      },
      except(39, PyExc_Exception, [&] {
        f.at(39);
        Ref empty = list({});
        set_global(S::module_cache_slot, tuple({}));
        return empty;
      }));
}

constexpr Str locals[] = {S::answer, S::result, S::piece};
}  // namespace

const FunctionDef query_def = define<query_output_lines>({
    .name = S::query_output_lines,
    .qualname = S::query_output_lines,
    .line = 31,
    .segment = Seg::query_output_lines,
    .sig = {},
    .locals = locals,
});
}  // namespace corvinDiT_nodes
