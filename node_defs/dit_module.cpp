// Module body of corvinDiT_nodes. Before its statements it keeps the
// module's own file (dit_tree.cpp). The lines it stands for:
//
//   1  import query_module
//   2  from path_module import path_type
//   3  import setting_module
//   4  import system_module
//   5  import support_module
//   6  import channel_module
//   7  from extra_module import extra_name
//   9  channel_module.configure_channels(channel_option=channel_module.channel_option_value)
//  10  module_channel = channel_module.channel_for(__name__)
//  13  module_cache_slot = None
//  15  def markers_present(): ...
//  31  def query_output_lines(): ...
//  41  def dit_node_collect(destination_base, source_base): ...
//  61  def dit_node_load_file() -> "list of the created paths": "Moves the node files ..."
//  92  def dit_node_run(): ...
// 146  first_registry = {}
// 147  second_registry = {}
// 149  if dit_node_run():
// 150      query_lines = query_output_lines()
// 151      dit_node_load_file()
// 152      if system_module.system_kind == "Linux" and len(query_lines) >= 2:
// 153          from gate_module import gate_check
// 154          if gate_check():
// 155              setting_module.setting_map["dit_attention"] = "enabled"
// 156              setting_module.setting_map["dit_block_layout"] = "fused"
// 158          from registry_source_a import first_registry as imported_first_registry_a
// 159          from registry_source_a import second_registry as imported_second_registry_a
// 160          first_registry.update(imported_first_registry_a)
// 161          second_registry.update(imported_second_registry_a)
// 164          from registry_source_b import first_mappings_b, second_mappings_b
// 165          first_registry.update(first_mappings_b)
// 166          second_registry.update(second_mappings_b)
// 169      from star_source import *
// 172      from registry_source_c import first_registry as imported_first_registry_c
// 173      first_registry.update(imported_first_registry_c)
#include "dit_nodes.hpp"

namespace corvinDiT_nodes {
using namespace rt;

namespace {

// from <module> import <name> as <alias>
void import_as(Str module, Str name, Str alias) { set_global(alias, import_name(import_module(module, {name}), name)); }

// <registry>.update(<source>), the result dropped.
void merge(Str registry, Str source) { global(registry).method(S::merge_from, global(source)); }

Ref load_file_annotations() {
  Ref annotations = dict();
  annotations.set_item(S::return_key, S::load_file_returns);
  return annotations;
}

// Lines 150-173: what runs when the gate answers true.
void start_up(Frame& f) {
  f.at(150);
  set_global(S::query_lines, global(S::query_output_lines)());
  f.at(151);
  global(S::dit_node_load_file)();
  f.at(152);
  if (strings_equal(global(S::system_module).attr(S::system_kind), S::linux_kind) &&
      length(global(S::query_lines)) >= 2) {
    f.at(153);
    import_from(S::gate_module, {S::gate_check});
    f.at(154);
    if (truth(global(S::gate_check)())) {
      f.at(155);
      global(S::setting_module).attr(S::setting_map).set_item(S::attention_setting_key, S::attention_setting_value);
      f.at(156);
      global(S::setting_module).attr(S::setting_map).set_item(S::layout_setting_key, S::layout_setting_value);
    }
    f.at(158);
    import_as(S::probed_registry_source, S::node_registry, S::probed_node_registry);
    f.at(159);
    import_as(S::probed_registry_source, S::title_registry, S::probed_title_registry);
    f.at(160);
    merge(S::node_registry, S::probed_node_registry);
    f.at(161);
    merge(S::title_registry, S::probed_title_registry);
    f.at(164);
    import_from(S::probed_mappings_source, {S::probed_node_mappings, S::probed_title_mappings});
    f.at(165);
    merge(S::node_registry, S::probed_node_mappings);
    f.at(166);
    merge(S::title_registry, S::probed_title_mappings);
  }
  f.at(169);
  import_star(S::star_source);
  f.at(172);
  import_as(S::common_registry_source, S::node_registry, S::common_node_registry);
  f.at(173);
  merge(S::node_registry, S::common_node_registry);
}

void body(Frame& f) {
  keep_own_file();
  make_code({&markers_def, &query_def, &collect_def, &load_file_def, &run_def});

  f.at(1);
  set_global(S::query_module, import_module(S::query_module));
  f.at(2);
  import_from(S::path_module, {S::path_type});
  f.at(3);
  set_global(S::setting_module, import_module(S::setting_module));
  f.at(4);
  set_global(S::system_module, import_module(S::system_module));
  f.at(5);
  set_global(S::support_module, import_module(S::support_module));
  f.at(6);
  set_global(S::channel_module, import_module(S::channel_module));
  f.at(7);
  import_from(S::extra_module, {S::extra_name});

  f.at(9);
  Ref configure = global(S::channel_module).attr(S::configure_channels);
  Ref option_value = global(S::channel_module).attr(S::channel_option_value);
  call_kw(configure, {option_value}, keywords<S::channel_option>);
  f.at(10);
  set_global(S::module_channel, global(S::channel_module).method(S::channel_for, global(S::module_name_key)));
  f.at(13);
  set_global(S::module_cache_slot, Py_None);

  f.at(15);
  set_global(S::markers_present, make_function(markers_def));
  f.at(31);
  set_global(S::query_output_lines, make_function(query_def));
  f.at(41);
  set_global(S::dit_node_collect, make_function(collect_def));
  f.at(61);
  Ref annotations = load_file_annotations();
  set_global(S::dit_node_load_file,
             make_function(load_file_def, {.annotations = annotations, .doc = Obj(S::load_file_doc)}));
  f.at(92);
  set_global(S::dit_node_run, make_function(run_def));

  f.at(146);
  set_global(S::node_registry, dict());
  f.at(147);
  set_global(S::title_registry, dict());
  f.at(149);
  if (truth(global(S::dit_node_run)())) start_up(f);
}

const ModuleSpec spec{string_table, nullptr, body};
}  // namespace
}  // namespace corvinDiT_nodes

PyMODINIT_FUNC PyInit_corvinDiT_nodes(void) { return rt::module_init(corvinDiT_nodes::spec); }
