// lookup_with_fallback(record): the lower-case name of a record, from the
// first entry of its extras, else from the first weights file among its
// values; the marker when it has neither. The lines it stands for:
//
//  96  def lookup_with_fallback(record):
//          try:
// 106          name = record["extras"]["entries"][0]["name"]
//          except (KeyError, IndexError):
//              name = None
// 110      if not name:
// 111          name = next((value for value in record.get("values", [])
// 112                       if isinstance(value, str) and ".weights" in value), None)
// 114      if name:
// 115          return name.lower()
// 117      return "unclassified"
#include "chartrecast.hpp"

namespace chartrecast {
using namespace rt;

Ref first_entry_field(Obj record, Str field) {
  Ref extras = item_if_present(record, S::node_extras);
  if (extras.empty()) return extras;
  Ref entries = item_if_present(extras, S::extras_entries);
  if (entries.empty()) return entries;
  Ref first = item_if_present(entries, 0);
  if (first.empty()) return first;
  return item_if_present(first, field);
}

namespace {
// The first value that is a text naming a weights file, or empty.
Ref first_weights_value(Frame& f, Obj record) {
  f.at(111);
  Ref found;
  for_each(f, 111, record.method(S::get_method, S::values_field, list({})), [&](Obj value) {
    f.at(112);
    if (!PyUnicode_Check(value.get()) || !value.contains(S::values_text_needle)) return Loop::go_on;
    found = Ref::borrow(value.get());
    return Loop::stop;
  });
  return found;
}

Ref lookup_with_fallback(Frame& f, Obj record) {
  f.at(106);
  Ref name = first_entry_field(record, S::entry_name_field);
  if (name.empty()) name = none();
  f.at(110);
  if (!truth(name)) {
    // The first fitting value, not the list of them: the name is a text.
    name = first_weights_value(f, record);
    if (name.empty()) name = none();
  }
  f.at(114);
  if (truth(name)) {
    f.at(115);
    return name.method(S::result_method);
  }
  f.at(117);
  return Ref::borrow(string_at(S::marker_value));
}

constexpr Str locals[] = {S::record, S::name, S::value};
}  // namespace

const FunctionDef lookup_def = define<lookup_with_fallback>({
    .name = S::lookup_with_fallback,
    .qualname = S::lookup_with_fallback,
    .line = 96,
    .segment = Seg::lookup_with_fallback,
    .sig = {.nargs = 1, .nrequired = 1},
    .locals = locals,
});
}  // namespace chartrecast
