# add_step_module(<name> STRINGS <file> SOURCES <files...>)
# Builds <name><EXT_SUFFIX>: the module's sources, its packed constant table
# and the static runtime. Only PyInit_<name> is exported.
function(add_step_module name)
  cmake_parse_arguments(M "" "STRINGS" "SOURCES" ${ARGN})
  set(gen_dir ${CMAKE_CURRENT_BINARY_DIR}/generated)
  set(gen_h ${gen_dir}/${name}_strings.h)
  set(gen_cpp ${gen_dir}/${name}_strings.cpp)
  add_custom_command(
    OUTPUT ${gen_h} ${gen_cpp}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${gen_dir}
    COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/runtime/pack_strings.py
            --namespace ${name} --input ${CMAKE_CURRENT_SOURCE_DIR}/${M_STRINGS}
            --header ${gen_h} --source ${gen_cpp}
    DEPENDS ${PROJECT_SOURCE_DIR}/runtime/pack_strings.py ${CMAKE_CURRENT_SOURCE_DIR}/${M_STRINGS}
    COMMENT "Packing the constant table of ${name}")
  add_library(${name} MODULE ${M_SOURCES} ${gen_cpp})
  target_include_directories(${name} PRIVATE ${gen_dir} ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE runtime)
  set(vscript ${gen_dir}/${name}.map)
  file(WRITE ${vscript} "{ global: PyInit_${name}; local: *; };\n")
  target_link_options(${name} PRIVATE
    -Wl,--version-script=${vscript} -Wl,--exclude-libs,ALL)
  set_target_properties(${name} PROPERTIES
    PREFIX "" SUFFIX "${PY_EXT_SUFFIX}"
    LIBRARY_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/modules
    LINK_DEPENDS ${vscript})
  # Installed straight into the prefix: a host with the prefix on its
  # module path imports it from there.
  install(TARGETS ${name} LIBRARY DESTINATION .)
  set_property(GLOBAL APPEND PROPERTY STEP_MODULES ${name})
endfunction()
