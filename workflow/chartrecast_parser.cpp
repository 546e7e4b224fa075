// two_argument_noop(first, second) and register_two_entries_and_apply(
// arguments): the command line of the converter, its two file arguments
// read by the host's argument parser. The lines they stand for:
//
// 312  def two_argument_noop(first, second):
//          pass
//
// 316  def register_two_entries_and_apply(arguments):
// 317      builder = argparse.ArgumentParser(description="Convert a workflow document: ...")
// 318      builder.add_argument("source", help="the workflow document to read (JSON)")
// 319      builder.add_argument("destination", help="where to write the converted document; ...")
// 320      return builder.parse_args(arguments)
#include "chartrecast.hpp"

namespace chartrecast {
namespace {
using namespace rt;

Ref two_argument_noop(Frame&, Obj, Obj) { return none(); }

Ref register_two_entries_and_apply(Frame& f, Obj arguments) {
  f.at(317);
  Ref builder = call_kw(global(S::argparse).attr(S::builder_factory), {S::builder_text}, keywords<S::builder_keyword>);
  f.at(318);
  method_kw(builder, S::register_method, {S::source_argument, S::source_help}, keywords<S::entry_keyword>);
  f.at(319);
  method_kw(builder, S::register_method, {S::destination_argument, S::destination_help}, keywords<S::entry_keyword>);
  f.at(320);
  return builder.method(S::apply_method, arguments);
}

constexpr Str noop_locals[] = {S::first, S::second};
constexpr Str register_locals[] = {S::arguments, S::builder};
}  // namespace

const FunctionDef noop_def = define<two_argument_noop>({
    .name = S::two_argument_noop,
    .qualname = S::two_argument_noop,
    .line = 312,
    .sig = {.nargs = 2, .nrequired = 2},
    .locals = noop_locals,
});

const FunctionDef register_def = define<register_two_entries_and_apply>({
    .name = S::register_two_entries_and_apply,
    .qualname = S::register_two_entries_and_apply,
    .line = 316,
    .segment = Seg::register_two_entries_and_apply,
    .sig = {.nargs = 1, .nrequired = 1},
    .locals = register_locals,
});
}  // namespace chartrecast
