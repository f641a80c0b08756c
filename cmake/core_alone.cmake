# Proves the shared numerics build alone (run by CTest as `cmake -P`):
#   - lectern_core's include path is exactly the core include root;
#   - through it, every header of src/core compiles in one unit, and no header of another module
#     or of include/ can be reached;
#   - the plain-C block records compile as C, and the public quantization header compiles as C
#     with include/ and the core root (what a consumer of the shared library has).
# Inputs: CXX, CC, FLAGS ("|"-separated), INCLUDES (lectern_core's, "|"-separated), ROOT (the
# core include root), PUBLIC_INCLUDE (include/), WORK (a scratch directory).
string(REPLACE "|" ";" flags "${FLAGS}")
string(REPLACE "|" ";" includes "${INCLUDES}")

if(NOT includes STREQUAL ROOT)
  message(FATAL_ERROR "lectern_core includes ${includes}, expected only ${ROOT}")
endif()
set(inc_flags)
foreach(dir ${includes})
  list(APPEND inc_flags -I${dir})
endforeach()

file(MAKE_DIRECTORY ${WORK})

function(compile lang source expect_ok what)
  if(lang STREQUAL "C")
    execute_process(COMMAND ${CC} -x c -std=c11 -fsyntax-only ${ARGN} ${source}
                    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  else()
    execute_process(COMMAND ${CXX} -x c++ -std=c++17 -fsyntax-only ${flags} ${ARGN} ${source}
                    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  endif()
  if(expect_ok AND NOT rc EQUAL 0)
    message(FATAL_ERROR "${what} does not compile:\n${err}")
  elseif(NOT expect_ok AND rc EQUAL 0)
    message(FATAL_ERROR "${what} compiles, but the core include path must not reach it")
  endif()
endfunction()

file(GLOB_RECURSE headers RELATIVE ${ROOT}/core ${ROOT}/core/*.h)
set(all "")
foreach(h ${headers})
  string(APPEND all "#include \"core/${h}\"\n")
endforeach()
file(WRITE ${WORK}/all_core_headers.cpp "${all}")
compile(CXX ${WORK}/all_core_headers.cpp TRUE "the core headers" ${inc_flags})

foreach(outside "ggml.h" "ggml-quants.h" "ggml/ggml-impl.h" "ggml/policy.h" "llama.h")
  string(MAKE_C_IDENTIFIER ${outside} id)
  file(WRITE ${WORK}/outside_${id}.cpp "#include \"${outside}\"\n")
  compile(CXX ${WORK}/outside_${id}.cpp FALSE "\"${outside}\"" ${inc_flags})
endforeach()

file(WRITE ${WORK}/records.c "#include \"core/quants/block_records.h\"\n")
compile(C ${WORK}/records.c TRUE "core/quants/block_records.h as C" ${inc_flags})
file(WRITE ${WORK}/public_quants.c "#include \"ggml-quants.h\"\nint main(void) { return sizeof(block_q4_K) == 144 ? 0 : 1; }\n")
compile(C ${WORK}/public_quants.c TRUE "include/ggml-quants.h as C" -I${PUBLIC_INCLUDE} -I${ROOT})
