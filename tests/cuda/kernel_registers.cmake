# What the device accepts of each kernel, read from the assembler's resource report of every device
# source, on every architecture the build compiles device code for:
#
# - a block of a kernel fits the registers of a multiprocessor: its registers per thread times the
#   largest block it may be launched with stay within 65,536. That block is the kernel's
#   __launch_bounds__ (which the emulated suites enforce at every launch), or the device's 1024
#   threads for a kernel that declares none. A launch that breaks this fails only on the device,
#   with "too many resources requested for launch", and nothing in the emulator can see it;
# - its static shared memory stays within 48 KiB;
# - the quantized product kernels (the tiled mul_mat_q kernels and the mul_mat_vec_q kernels) keep
#   their working set in registers: no register spills and no other local memory. A spill costs a
#   round trip through memory in the innermost loop, and a change elsewhere (a wider tile, one more
#   live value in a tile dot) can bring one in without any test noticing, since results stay the
#   same.
#
# The device code is compiled again with the assembler's resource report on, with the build's own
# flags; the launch bounds are read from the portable code of the same compilation.
#
#   cmake -DNVCC=... -DARCHS=a|b -DFLAGS=a|b -DINCLUDES=a|b -DDEFINES=a|b -DSOURCES=a|b
#         -DWORK_DIR=... [-DQUANTIZED=<regex of kernels held to no spills>] -P kernel_registers.cmake
# (lists are separated by '|').

foreach(v NVCC ARCHS FLAGS INCLUDES DEFINES SOURCES WORK_DIR)
  if(NOT DEFINED ${v})
    message(FATAL_ERROR "kernel_registers: ${v} is not set")
  endif()
  string(REPLACE "|" ";" ${v} "${${v}}")
endforeach()
if(NOT DEFINED QUANTIZED)
  set(QUANTIZED "mul_mat_q_kernel|mul_mat_vec_q")
endif()

set(k_registers_per_sm 65536)
set(k_max_block 1024)
set(k_static_shared_limit 49152)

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
set(quantized_checked 0)
foreach(src IN LISTS SOURCES)
  get_filename_component(name "${src}" NAME_WE)
  set(keep "${WORK_DIR}/${name}")
  file(REMOVE_RECURSE "${keep}")
  file(MAKE_DIRECTORY "${keep}")
  execute_process(COMMAND "${NVCC}" ${base_args} -keep -keep-dir "${keep}" -fatbin "${src}"
                          -o "${keep}/${name}.fatbin"
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "compiling ${src} failed:\n${out}${err}")
  endif()

  # Launch bounds: ".entry NAME(params)" followed by ".maxntid X, Y, Z" in the portable code.
  file(GLOB ptx_files "${keep}/*.ptx")
  foreach(ptx IN LISTS ptx_files)
    file(READ "${ptx}" text)
    string(REGEX MATCHALL "\\.entry [A-Za-z0-9_$]+\\([^)]*\\)[^{]*" entries "${text}")
    foreach(e IN LISTS entries)
      if(e MATCHES "^\\.entry ([A-Za-z0-9_$]+)\\(")
        set(kernel "${CMAKE_MATCH_1}")
        if(e MATCHES "\\.maxntid ([0-9]+), ([0-9]+), ([0-9]+)")
          math(EXPR bound "${CMAKE_MATCH_1} * ${CMAKE_MATCH_2} * ${CMAKE_MATCH_3}")
          set("bound_${kernel}" "${bound}")
        endif()
      endif()
    endforeach()
  endforeach()

  # The report: "Compiling entry function 'NAME' for 'sm_NN'", then "Used R registers, ..., S bytes
  # smem, ..." and, for a kernel that uses local memory, "Function properties for NAME" with
  # "S bytes stack frame, T bytes spill stores, U bytes spill loads".
  string(REGEX REPLACE "[][;]" "," report "${out}${err}")
  string(REPLACE "\n" ";" lines "${report}")
  set(entry "")
  set(arch "")
  set(props "")
  set(in_file 0)
  foreach(line IN LISTS lines)
    if(line MATCHES "Compiling entry function '([^']+)' for '([^']+)'")
      set(entry "${CMAKE_MATCH_1}")
      set(arch "${CMAKE_MATCH_2}")
    elseif(line MATCHES "Function properties for ([A-Za-z0-9_$]+)")
      set(props "${CMAKE_MATCH_1}")
    elseif(line MATCHES "([0-9]+) bytes stack frame, ([0-9]+) bytes spill stores")
      set(stack "${CMAKE_MATCH_1}")
      set(spills "${CMAKE_MATCH_2}")
      if(props MATCHES "${QUANTIZED}")
        if(NOT stack EQUAL 0 OR NOT spills EQUAL 0)
          list(APPEND failures "${arch} ${props}: ${stack} bytes stack frame, ${spills} bytes spill stores")
        endif()
      endif()
    elseif(entry AND line MATCHES "Used ([0-9]+) registers")
      set(regs "${CMAKE_MATCH_1}")
      set(smem 0)
      if(line MATCHES "([0-9]+) bytes smem")
        set(smem "${CMAKE_MATCH_1}")
      endif()
      set(block ${k_max_block})
      set(block_text "no launch bounds, so up to ${k_max_block} threads")
      if(DEFINED "bound_${entry}")
        set(block "${bound_${entry}}")
        set(block_text "launch bounds of ${block} threads")
      endif()
      math(EXPR per_block "${regs} * ${block}")
      if(per_block GREATER k_registers_per_sm)
        list(APPEND failures
             "${arch} ${entry}: ${regs} registers x ${block_text} = ${per_block}, more than ${k_registers_per_sm}")
      endif()
      if(smem GREATER k_static_shared_limit)
        list(APPEND failures "${arch} ${entry}: ${smem} bytes of static shared memory, more than ${k_static_shared_limit}")
      endif()
      math(EXPR checked "${checked} + 1")
      if(entry MATCHES "${QUANTIZED}")
        math(EXPR quantized_checked "${quantized_checked} + 1")
        math(EXPR in_file "${in_file} + 1")
      endif()
      set(entry "")
    endif()
  endforeach()
  if(src MATCHES "/(mmq_[^/]*|mmvq)\\.cu$" AND in_file EQUAL 0)
    list(APPEND failures "${src}: no quantized product kernel found in the assembler's report")
  endif()
  file(REMOVE_RECURSE "${keep}")
endforeach()

list(JOIN arch_names " " arch_text)
if(failures)
  list(JOIN failures "\n  " text)
  message(FATAL_ERROR "kernels the device would refuse or that use local memory (${arch_text}):\n  ${text}")
endif()
message(STATUS "${checked} kernel builds for ${arch_text} fit a multiprocessor's registers and 48 KiB of static "
               "shared memory; ${quantized_checked} quantized product kernels use no local memory")
