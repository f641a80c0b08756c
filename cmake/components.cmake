# Components of the library: each is an object library built from every source file of its folder
# below src/ (a file dropped into the folder is built at the next build, with no edit here).
#
# A component reaches only itself and the layers below it: its include root holds links to exactly
# the folders of src/ named in its reach, under their own paths, so "ggml/..." does not resolve
# inside core, nor "otherarch/ggml_v3/..." inside the current library. Above core, the public
# headers of include/ are reachable too. INTERFACE names single headers of modules the component
# does not reach as a whole, which those modules offer to others (one path below src/ each).
#
#   lectern_component(<name> FOLDER <folder below src/> REACH <folders below src/>...
#                     [INTERFACE <headers below src/>...] [DEFINES <definitions>...]
#                     [CUDA [DEVICE_CODE] [STUB <file below src/>]
#                      [EMULATE [EMULATE_EXCLUDE <regex>] [EMULATE_SOURCES <files below the source dir>...]]])
#
# CUDA: the component is the host logic of a CUDA backend: built only with LECTERN_CUDA, against the
# toolkit's headers and with LECTERN_CUDA defined. DEVICE_CODE: its .cu files are device code, built
# by nvcc with LECTERN_CUDA_FLAGS. STUB: in a build without CUDA, that one file stands in for the
# component (its entry points reporting no device); no other component builds it. EMULATE: the
# emulated-device tests rebuild the component with the host compiler against the emulated runtime
# (lectern_emulated_components, below): its device code as C++ on the launch emulator, less the
# files matching EMULATE_EXCLUDE, plus EMULATE_SOURCES (the emulation's own stand-ins).
#
# A component whose folder does not exist yet, or holds no source, is skipped quietly. Components
# are recorded in the order they are declared; lectern_add_components() then builds them all, so
# that a stub lying in another component's folder is left out of that component whatever the order.

function(lectern_component name)
  set_property(GLOBAL APPEND PROPERTY LECTERN_COMPONENTS ${name})
  set_property(GLOBAL PROPERTY LECTERN_COMPONENT_ARGS_${name} "${ARGN}")
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "STUB" "")
  if(arg_STUB)
    set_property(GLOBAL APPEND PROPERTY LECTERN_COMPONENT_STUBS ${CMAKE_SOURCE_DIR}/src/${arg_STUB})
  endif()
endfunction()

macro(lectern_parse_component name)
  get_property(component_args GLOBAL PROPERTY LECTERN_COMPONENT_ARGS_${name})
  cmake_parse_arguments(c "CUDA;DEVICE_CODE;EMULATE" "FOLDER;STUB;EMULATE_EXCLUDE"
                        "REACH;INTERFACE;DEFINES;EMULATE_SOURCES" ${component_args})
endmacro()

# The include root of a component: a folder of links to its reach, folders and single headers alike.
function(lectern_include_root name)
  set(root ${CMAKE_BINARY_DIR}/include-roots/${name})
  file(MAKE_DIRECTORY ${root})
  foreach(path ${ARGN})
    get_filename_component(parent ${root}/${path} DIRECTORY)
    file(MAKE_DIRECTORY ${parent})
    file(CREATE_LINK ${CMAKE_SOURCE_DIR}/src/${path} ${root}/${path} SYMBOLIC)
  endforeach()
endfunction()

# The sources of a component's folder, less every stub (a stub belongs to its own component).
function(lectern_component_sources out folder device_code)
  set(patterns ${CMAKE_SOURCE_DIR}/src/${folder}/*.cpp ${CMAKE_SOURCE_DIR}/src/${folder}/*.c)
  if(device_code)
    list(APPEND patterns ${CMAKE_SOURCE_DIR}/src/${folder}/*.cu)
  endif()
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${patterns})
  get_property(stubs GLOBAL PROPERTY LECTERN_COMPONENT_STUBS)
  if(stubs AND sources)
    list(REMOVE_ITEM sources ${stubs})
  endif()
  set(${out} ${sources} PARENT_SCOPE)
endfunction()

# The settings every build of a component shares: include root, public headers, core's root.
function(lectern_component_target target name)
  target_include_directories(${target} PRIVATE ${CMAKE_BINARY_DIR}/include-roots/${name})
  if(NOT name STREQUAL "core")
    target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/include ${LECTERN_CORE_ROOT})
  endif()
  target_compile_definitions(${target} PRIVATE LECTERN_BUILD ${ARGN})
endfunction()

# Builds every declared component. Sets, in the caller's scope, LECTERN_BASE_OBJECTS (the objects of
# the components that are not CUDA backends, in declaration order) and LECTERN_CUDA_OBJECTS (the
# CUDA components, or in a build without CUDA their stubs).
function(lectern_add_components)
  get_property(names GLOBAL PROPERTY LECTERN_COMPONENTS)
  # Roots of components that are gone must not linger.
  file(REMOVE_RECURSE ${CMAKE_BINARY_DIR}/include-roots)
  set(base_objects)
  set(cuda_objects)
  foreach(name ${names})
    lectern_parse_component(${name})
    set(target lectern_${name})
    if(c_CUDA AND NOT LECTERN_CUDA)
      if(NOT c_STUB OR NOT EXISTS ${CMAKE_SOURCE_DIR}/src/${c_STUB})
        continue()
      endif()
      # The stub needs no more than the public headers; it is built under the component's root.
      lectern_include_root(${name} ${c_REACH} ${c_INTERFACE})
      add_library(${target}-stub OBJECT ${CMAKE_SOURCE_DIR}/src/${c_STUB})
      lectern_component_target(${target}-stub ${name})
      set_target_properties(${target}-stub PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
      list(APPEND cuda_objects $<TARGET_OBJECTS:${target}-stub>)
      continue()
    endif()
    # Globbed even while the folder is absent, so that its first file makes the build look again.
    lectern_component_sources(sources ${c_FOLDER} "${c_DEVICE_CODE}")
    if(NOT sources)
      continue()
    endif()
    lectern_include_root(${name} ${c_REACH} ${c_INTERFACE})
    add_library(${target} OBJECT ${sources})
    lectern_component_target(${target} ${name} ${c_DEFINES})
    set_target_properties(${target} PROPERTIES C_VISIBILITY_PRESET hidden CXX_VISIBILITY_PRESET hidden
                          VISIBILITY_INLINES_HIDDEN ON)
    if(c_CUDA)
      target_include_directories(${target} PRIVATE ${CUDAToolkit_INCLUDE_DIRS})
      target_compile_definitions(${target} PRIVATE LECTERN_CUDA)
      if(c_DEVICE_CODE)
        target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CUDA>:${LECTERN_CUDA_FLAGS}>)
        set_target_properties(${target} PROPERTIES CUDA_VISIBILITY_PRESET hidden)
      endif()
      list(APPEND cuda_objects $<TARGET_OBJECTS:${target}>)
    else()
      list(APPEND base_objects $<TARGET_OBJECTS:${target}>)
    endif()
  endforeach()
  set(LECTERN_BASE_OBJECTS ${base_objects} PARENT_SCOPE)
  set(LECTERN_CUDA_OBJECTS ${cuda_objects} PARENT_SCOPE)
endfunction()

# The emulated-device rebuild of every CUDA component that declares EMULATE: one object library
# lectern_cuda_emu_<name> each, linked with the emulated runtime and the launch emulator. Sets
# <out> to their objects. Called by the emulated-device tests.
function(lectern_emulated_components out)
  get_property(names GLOBAL PROPERTY LECTERN_COMPONENTS)
  set(objects)
  foreach(name ${names})
    lectern_parse_component(${name})
    if(NOT c_EMULATE OR NOT TARGET lectern_${name})
      continue()
    endif()
    lectern_component_sources(sources ${c_FOLDER} "${c_DEVICE_CODE}")
    set(device_sources ${sources})
    list(FILTER device_sources INCLUDE REGEX "\\.cu$")
    list(FILTER sources EXCLUDE REGEX "\\.cu$")
    if(c_EMULATE_EXCLUDE)
      list(FILTER device_sources EXCLUDE REGEX "${c_EMULATE_EXCLUDE}")
    endif()
    if(device_sources)
      lectern_emulated_device_sources(${device_sources})
    endif()
    set(extra)
    foreach(file ${c_EMULATE_SOURCES})
      list(APPEND extra ${CMAKE_SOURCE_DIR}/${file})
    endforeach()
    set(target lectern_cuda_emu_${name})
    add_library(${target} OBJECT ${sources} ${device_sources} ${extra})
    lectern_component_target(${target} ${name} LECTERN_CUDA LECTERN_CUDA_EMU ${c_DEFINES})
    target_link_libraries(${target} PUBLIC lectern_cuda_emu_runtime lectern_cuda_emu_launch)
    list(APPEND objects $<TARGET_OBJECTS:${target}>)
  endforeach()
  set(${out} ${objects} PARENT_SCOPE)
endfunction()
