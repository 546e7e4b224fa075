// Module body of chartrecast. It resolves the builtins open, len and
// isinstance first. The lines it stands for:
//
//   1  import workflow_files
//   2  import sys
//   3  import shlex
//   4  import argparse
//   5  from enum import Enum, auto
//   7  class recast_kind(Enum):
//   8      kind_first = auto()
//   9      kind_second = auto()
//  10      kind_third = auto()
//  11      kind_fourth = auto()
//  14  member_text_set = {
//  15      "sampler", "sampler_custom", "sampler_guided", "sampler_split", "sampler_refine", "sampler_batch"}
//  23  def build_link_index(rows): "Index link rows ..."
//  48  def index_by_key(records): "Index records ..."
//  63  def filter_members(record, link_index, record_index): "Whether a stream output ..."
//  96  def lookup_with_fallback(record): "The lower-case name ..."
// 121  def classify_by_tokens(value): "The kind of the first table row ..."
// 180  def entry_matches(record): ...
// 189  def convert_position_table(document): "Insert a relay record ..."
// 295  def call_converter(source, destination): "Convert the workflow document ..."
// 312  def two_argument_noop(first, second): ...
// 316  def register_two_entries_and_apply(arguments): ...
// 322  def format_value_message(arguments): ...
#include "chartrecast.hpp"

namespace chartrecast {
using namespace rt;

namespace {

void bind_function(const FunctionDef& def, Str doc) { set_global(def.name, make_function(def, {.doc = doc})); }

void body(Frame& f) {
  make_code({&link_index_def, &record_index_def, &filter_def, &lookup_def, &classify_def, &matches_def, &convert_def,
             &converter_def, &noop_def, &register_def, &message_def});
  builtin(S::open);
  builtin(S::len);
  builtin(S::isinstance);

  f.at(1);
  set_global(S::workflow_files, import_module(S::workflow_files));
  f.at(2);
  set_global(S::sys, import_module(S::sys));
  f.at(3);
  set_global(S::shlex, import_module(S::shlex));
  f.at(4);
  set_global(S::argparse, import_module(S::argparse));
  f.at(5);
  import_from(S::enum_module, {S::Enum, S::auto_factory});

  f.at(7);
  ClassBuilder kinds(S::recast_kind, S::recast_kind, tuple({global(S::Enum)}));
  Ref factory = global(S::auto_factory);
  f.at(8);
  kinds.add(S::converted_status, factory());
  f.at(9);
  kinds.add(S::unclassified_status, factory());
  f.at(10);
  kinds.add(S::unchanged_status, factory());
  f.at(11);
  kinds.add(S::nested_status, factory());
  f.at(7);
  kinds.finish();

  f.at(15);
  Ref members =
      set({S::sampler, S::sampler_custom, S::sampler_guided, S::sampler_split, S::sampler_refine, S::sampler_batch});
  f.at(14);
  set_global(S::member_text_set, members);

  f.at(23);
  bind_function(link_index_def, S::doc_build_link_index);
  f.at(48);
  bind_function(record_index_def, S::doc_index_by_key);
  f.at(63);
  bind_function(filter_def, S::doc_filter_members);
  f.at(96);
  bind_function(lookup_def, S::doc_lookup_with_fallback);
  f.at(121);
  bind_function(classify_def, S::doc_classify_by_tokens);
  f.at(180);
  set_global(S::entry_matches, make_function(matches_def));
  f.at(189);
  bind_function(convert_def, S::doc_convert_position_table);
  f.at(295);
  bind_function(converter_def, S::doc_call_converter);
  f.at(312);
  set_global(S::two_argument_noop, make_function(noop_def));
  f.at(316);
  set_global(S::register_two_entries_and_apply, make_function(register_def));
  f.at(322);
  set_global(S::format_value_message, make_function(message_def));
}

const ModuleSpec spec{string_table, nullptr, body};
}  // namespace
}  // namespace chartrecast

PyMODINIT_FUNC PyInit_chartrecast(void) { return rt::module_init(chartrecast::spec); }
