// markers_present(): whether one of the two marker paths of the machine's
// kind of system is present. Both probes of a kind always run. The lines it
// stands for:
//
// 15  def markers_present():
// 16      first_flag = False
// 17      second_flag = False
// 18      if system_module.system_kind == "Linux":
// 19          first_flag = path_type("/dev/dit_accel0").exists()
// 20          second_flag = path_type("/sys/class/dit_accel").exists()
// 21      elif system_module.system_kind == "Windows":
// 22          first_flag = path_type("C:/Windows/System32/dit_accel.dll").exists()
// 23          second_flag = path_type("C:/ProgramData/dit_accel/present").exists()
// 26      return True if first_flag or second_flag else False
#include "dit_nodes.hpp"

namespace corvinDiT_nodes {
namespace {
using namespace rt;

// path_type(marker).exists(), the result as it is (a truth value to test).
Ref probe(Str marker) { return global(S::path_type)(marker).method(S::exists); }

bool system_kind_is(Str kind) { return strings_equal(global(S::system_module).attr(S::system_kind), kind); }

Ref markers_present(Frame& f) {
  f.at(16);
  Ref first_flag = Ref::borrow(Py_False);
  f.at(17);
  Ref second_flag = Ref::borrow(Py_False);
  f.at(18);
  if (system_kind_is(S::linux_kind)) {
    f.at(19);
    first_flag = probe(S::device_marker_path);
    f.at(20);
    second_flag = probe(S::class_marker_path);
  } else {
    f.at(21);
    if (system_kind_is(S::windows_kind)) {
      f.at(22);
      first_flag = probe(S::driver_marker_path);
      f.at(23);
      second_flag = probe(S::install_marker_path);
    }
  }
  f.at(26);
  return boolean(truth(first_flag) || truth(second_flag));
}

constexpr Str locals[] = {S::first_flag, S::second_flag};
}  // namespace

const FunctionDef markers_def = define<markers_present>({
    .name = S::markers_present,
    .qualname = S::markers_present,
    .line = 15,
    .segment = Seg::markers_present,
    .sig = {},
    .locals = locals,
});
}  // namespace corvinDiT_nodes
