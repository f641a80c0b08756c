#!/bin/sh
# Builds the fuzz targets (libFuzzer with the address and undefined-behaviour sanitizers) and the
# seed writer into build/fuzz. Needs clang with its runtime libraries. The fuzz build is not part
# of the CMake build.
#
#   tests/fuzz/build.sh                  build every target
#   tests/fuzz/build.sh seeds            also rewrite the seed corpora in tests/fuzz
#   build/fuzz/grammar_fuzz -max_total_time=60 -rss_limit_mb=4096 -malloc_limit_mb=1000000 \
#       -close_fd_mask=3 tests/fuzz/corpus-grammar
#
# Targets and their seeds: gguf_reader_fuzz and gguf_v3_reader_fuzz (corpus), model_load_fuzz (corpus-model),
# session_fuzz (corpus-session), lora_fuzz (corpus-lora), graph_import_fuzz (corpus-graph),
# grammar_fuzz (corpus-grammar); for the legacy llama runtime and the v3 library v3_model_load_fuzz
# (corpus-v3-model), v3_session_fuzz (session files and state blobs, corpus-v3-session), v3_lora_fuzz
# (with and without a base, corpus-v3-lora) and v3_graph_import_fuzz (import and compute,
# corpus-v3-graph). Inputs that once failed are kept beside the seeds and replayed
# by the fuzz replay tests (tests/fuzz/fuzz_replay_test.cpp). Graph import asks the machine for
# up to its whole memory without touching it, hence the large malloc limit.
#
# A source the clang at hand cannot compile is compiled by the C++ compiler of the normal build
# (CXX_FALLBACK, default g++) without instrumentation, and named in the output.
set -e
cd "$(dirname "$0")/../.."
CLANG=${CLANG:-clang++}
CXX_FALLBACK=${CXX_FALLBACK:-g++}
OUT=build/fuzz
mkdir -p "$OUT/obj"

COMMON="-std=c++17 -g -mavx2 -mfma -mf16c -ffp-contract=off -Iinclude -Isrc -Itests -DLECTERN_BUILD"
SAN="-O1 -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"

compile() {  # source object
    src=$1
    obj=$2
    if [ -f "$obj" ] && [ "$obj" -nt "$src" ]; then return 0; fi
    if ! $CLANG $COMMON $SAN -fsanitize=fuzzer-no-link -c "$src" -o "$obj" 2>"$obj.err"; then
        echo "note: $CLANG cannot compile $src ($(grep -m1 error: "$obj.err")); using $CXX_FALLBACK without instrumentation"
        $CXX_FALLBACK $COMMON -O2 -c "$src" -o "$obj"
    fi
    rm -f "$obj.err"
}

objects=""
# The v3 CUDA backend needs the CUDA headers; a build without it takes its stub, as the CMake
# build does.
for src in $(find src/core src/ggml src/otherarch src/llama src/common tests/fixtures -name '*.cpp' |
             grep -v '^src/otherarch/ggml_v3-cuda/' | sort) src/otherarch/ggml_v3-cuda/cuda_stub.cpp; do
    obj="$OUT/obj/$(echo "$src" | tr / _ | sed 's/\.cpp$/.o/')"
    objects="$objects $obj"
    compile "$src" "$obj" &
    # a few compilers at a time (JOBS, default 6)
    while [ "$(jobs -p | wc -l)" -ge "${JOBS:-6}" ]; do sleep 0.2; done
done
wait

for target in gguf_reader model_load session lora graph_import grammar v3_model_load v3_session v3_lora v3_graph_import; do
    $CLANG $COMMON $SAN -fsanitize=fuzzer "tests/fuzz/${target}_fuzz.cpp" $objects -lpthread -o "$OUT/${target}_fuzz"
    echo "built $OUT/${target}_fuzz"
done
$CLANG $COMMON $SAN -fsanitize=fuzzer -DLECTERN_FUZZ_GGUF_V3 tests/fuzz/gguf_reader_fuzz.cpp $objects -lpthread \
    -o "$OUT/gguf_v3_reader_fuzz"
echo "built $OUT/gguf_v3_reader_fuzz"
$CLANG $COMMON $SAN -fsanitize=fuzzer-no-link tests/fuzz/make_seeds.cpp $objects -lpthread -o "$OUT/make_seeds"
echo "built $OUT/make_seeds"

if [ "$1" = seeds ]; then
    "$OUT/make_seeds" tests/fuzz >/dev/null
    echo "seeds written to tests/fuzz/corpus-*"
fi
