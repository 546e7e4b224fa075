// Module body of chartreshape. The lines it stands for:
//
// 1  from stepweb import replies
// 2  from stephost import host_server
// 3  from workflow_tools import convert_document, ConversionError
// 4  from steplog import host_log
// 8  @host_server.current.handlers.on_post("/workflow/reshape")
//    async def transform_workflow(request: "stepweb.Request"): ...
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
