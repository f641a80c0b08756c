# The quantized product kernels (the tiled mul_mat_q kernels and the mul_mat_vec_q kernels) keep
# their working set in registers: no register spills and no other local memory, on every
# architecture the build compiles device code for. A spill costs a round trip through memory in
# the innermost loop, and a change elsewhere (a wider tile, one more live value in a tile dot) can
# bring one in without any test noticing, since results stay the same.
#
# The device code is compiled again with the assembler's resource report on, with the build's own
# flags, and each kernel's report is read.
#
#   cmake -DNVCC=... -DARCHS=a|b -DFLAGS=a|b -DINCLUDES=a|b -DDEFINES=a|b -DSOURCES=a|b
#         -DWORK_DIR=... -P kernel_registers.cmake
# (lists are separated by '|').

foreach(v NVCC ARCHS FLAGS INCLUDES DEFINES SOURCES WORK_DIR)
  if(NOT DEFINED ${v})
    message(FATAL_ERROR "kernel_registers: ${v} is not set")
  endif()
  string(REPLACE "|" ";" ${v} "${${v}}")
endforeach()

# Machine code for each real architecture of the build ("75-real", or "90" which also embeds
# portable code). Portable-only entries ("90-virtual") have no machine code to check.
set(arch_args)
set(arch_names)
foreach(a IN LISTS ARCHS)
  if(a MATCHES "^([0-9]+[af]?)(-real)?$")
    list(APPEND arch_args "--generate-code=arch=compute_${CMAKE_MATCH_1},code=sm_${CMAKE_MATCH_1}")
    list(APPEND arch_names "sm_${CMAKE_MATCH_1}")
  endif()
endforeach()
if(NOT arch_args)
  message(STATUS "no real architecture in '${ARCHS}': nothing to check")
  return()
endif()

set(base_args)
foreach(f IN LISTS FLAGS)
  if(f MATCHES "^SHELL:(.*)$")
    separate_arguments(parts UNIX_COMMAND "${CMAKE_MATCH_1}")
    list(APPEND base_args ${parts})
  elseif(NOT f MATCHES "^-Xcompiler")
    list(APPEND base_args "${f}")
  endif()
endforeach()
foreach(d IN LISTS DEFINES)
  list(APPEND base_args "-D${d}")
endforeach()
foreach(i IN LISTS INCLUDES)
  list(APPEND base_args "-I${i}")
endforeach()
list(APPEND base_args -std=c++17 -Xptxas=-v ${arch_args})

file(MAKE_DIRECTORY "${WORK_DIR}")
set(failures)
set(checked 0)
foreach(src IN LISTS SOURCES)
  get_filename_component(name "${src}" NAME_WE)
  execute_process(COMMAND "${NVCC}" ${base_args} -fatbin "${src}" -o "${WORK_DIR}/${name}.fatbin"
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "compiling ${src} failed:\n${out}${err}")
  endif()
  # The report: "Compiling entry function 'NAME' for 'sm_NN'", later "Function properties for
  # NAME" and "S bytes stack frame, T bytes spill stores, U bytes spill loads".
  string(REGEX REPLACE "[][;]" "," report "${out}${err}")
  string(REPLACE "\n" ";" lines "${report}")
  set(entry "")
  set(arch "")
  set(in_file 0)
  foreach(line IN LISTS lines)
    if(line MATCHES "Compiling entry function '([^']+)' for '([^']+)'")
      set(entry "${CMAKE_MATCH_1}")
      set(arch "${CMAKE_MATCH_2}")
    elseif(line MATCHES "([0-9]+) bytes stack frame, ([0-9]+) bytes spill stores")
      set(stack "${CMAKE_MATCH_1}")
      set(spills "${CMAKE_MATCH_2}")
      if(entry MATCHES "mul_mat_q_kernel|mul_mat_vec_q")
        math(EXPR checked "${checked} + 1")
        math(EXPR in_file "${in_file} + 1")
        if(NOT stack EQUAL 0 OR NOT spills EQUAL 0)
          list(APPEND failures "${arch} ${entry}: ${stack} bytes stack frame, ${spills} bytes spill stores")
        endif()
      endif()
      set(entry "")
    endif()
  endforeach()
  if(in_file EQUAL 0)
    list(APPEND failures "${src}: no quantized product kernel found in the assembler's report")
  endif()
endforeach()

list(JOIN arch_names " " arch_text)
if(failures)
  list(JOIN failures "\n  " text)
  message(FATAL_ERROR "quantized product kernels using local memory (${arch_text}):\n  ${text}")
endif()
message(STATUS "${checked} kernel builds for ${arch_text}: no spills, no local memory")
