# qor_module(NAME [DEPS module...] [LIBS target...] [SOURCES file...]):
# the static library qor_mod_NAME from src/NAME/*.cpp, linked against the
# modules it uses, all of them below it. See README.md ("Module map").
#
# The static libraries alone would let a module call one above it and still
# link, since the executables pull in everything. So each module is also
# linked as a shared library, qor_mod_NAME_layer_check, with
# --no-undefined against its declared dependencies only: a call that runs
# back up is an undefined symbol there and fails the default build.
# The fuzz build skips the check: clang leaves the sanitizer runtime out of
# shared libraries, so every one of them would have undefined symbols.
set(QOR_LAYER_CHECK_SOURCE ${CMAKE_BINARY_DIR}/generated/layer_check.cpp)
file(CONFIGURE OUTPUT ${QOR_LAYER_CHECK_SOURCE} CONTENT "// Generated: the layer checks' objects all come from their module.\n")

function(qor_module name)
  cmake_parse_arguments(ARG "" "" "DEPS;LIBS;SOURCES" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${name}/*.cpp)
  set(target qor_mod_${name})
  add_library(${target} STATIC ${sources} ${ARG_SOURCES})
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  list(TRANSFORM ARG_DEPS PREPEND qor_mod_ OUTPUT_VARIABLE deps)
  target_link_libraries(${target} PUBLIC ${deps} ${ARG_LIBS})
  qor_set_production_warnings(${target})
  set_property(GLOBAL APPEND PROPERTY QOR_MODULE_TARGETS ${target})

  if(NOT QOR_FUZZ)
    add_library(${target}_layer_check SHARED ${QOR_LAYER_CHECK_SOURCE})
    target_link_libraries(${target}_layer_check PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${target}>")
    target_link_options(${target}_layer_check PRIVATE -Wl,--no-undefined)
  endif()
endfunction()
