// call_converter(source, destination): converts the workflow document of
// file `source` and writes it to `destination`, which is replaced only as a
// whole: the host's replacement file is renamed into place when the write
// has finished, and removed when anything fails on the way. The lines it
// stands for:
//
// 295  def call_converter(source, destination):
// 297      with open(source, "rb") as file:
// 298          document = workflow_files.load(file)
// 299      known = len(document["records"])
// 300      converted, _, _ = convert_position_table(document)
// 302      text = workflow_files.dumps(converted)
// 303      with workflow_files.replacement(destination) as out:
// 304          out.write(text)
// 306      inserted = []
// 306      rewired = 0
// 306      records = converted["records"]
//          for k in range(known, len(records)):
// 307          record = records[k]
// 308          inserted.append(record["id"])
// 309          rewired += len(record["outputs"][0]["links"])
// 310      return inserted, rewired
#include "chartrecast.hpp"

namespace chartrecast {
namespace {
using namespace rt;

Ref call_converter(Frame& f, Obj source, Obj destination) {
  Ref document;
  f.at(297);
  with(f, builtin(S::open)(source, S::read_binary), 297, 297, [&](Obj file) {
    f.at(298);
    document = global(S::workflow_files).method(S::load_document, file);
  });
  // The records from here on are the ones the pass inserts.
  f.at(299);
  Py_ssize_t known = length(document.item(S::record_list));
  f.at(300);
  Ref result[3];
  unpack(global(S::convert_position_table)(document), 3, result);
  Obj converted = result[0];
  // The whole text is made before the destination is touched.
  f.at(302);
  Ref text = global(S::workflow_files).method(S::dump_document, converted);
  f.at(303);
  with(f, global(S::workflow_files).method(S::replace_file, destination), 303, 303, [&](Obj out) {
    f.at(304);
    out.method(S::write, text);
  });

  f.at(306);
  Ref inserted = list({});
  Ref rewired = Ref::borrow(int_constant<0>.get());
  Ref records = converted.item(S::record_list);
  for (Py_ssize_t k = known, n = length(records); k < n; ++k) {
    f.at(307);
    Ref relay = records.item(k);
    f.at(308);
    append(inserted, relay.item(S::id_field));
    f.at(309);
    rewired = add_int(rewired, static_cast<long>(length(relay.item(S::outputs_field).item(0).item(S::link_list))));
  }
  f.at(310);
  return tuple({inserted, rewired});
}

constexpr Str locals[] = {S::source, S::destination, S::file,    S::document, S::converted, S::text,
                          S::out,    S::inserted,    S::rewired, S::records,  S::record};
}  // namespace

const FunctionDef converter_def = define<call_converter>({
    .name = S::call_converter,
    .qualname = S::call_converter,
    .line = 295,
    .segment = Seg::call_converter,
    .sig = {.nargs = 2, .nrequired = 2},
    .locals = locals,
});
}  // namespace chartrecast
