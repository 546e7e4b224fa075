// Module body of chartreshape.
#include "chartreshape.hpp"

namespace chartreshape {
using namespace rt;

namespace {

void body(Frame& f) {
  make_code(transform_def);

  f.at(1);
  import_from(S::stepweb, {S::replies});
  f.at(2);
  import_from(S::stephost, {S::host_server});
  f.at(3);
  import_from(S::workflow_tools, {S::convert_document, S::ConversionError});
  f.at(4);
  import_from(S::steplog, {S::host_log});

  f.at(8);
  Ref decorator = global(S::host_server).attr(S::current).attr(S::handlers).method(S::on_post, S::registration_key);
  Ref annotations = dict();
  annotations.set_item(S::request, S::request_annotation);
  set_global(S::transform_workflow, decorator(make_function(transform_def, {.annotations = annotations})));
}

const ModuleSpec spec{string_table, nullptr, body};
}  // namespace
}  // namespace chartreshape

PyMODINIT_FUNC PyInit_chartreshape(void) { return rt::module_init(chartreshape::spec); }
