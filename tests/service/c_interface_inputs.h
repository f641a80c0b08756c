// The inputs the C-interface suites drive the front end's way with: a seeded fixture model, load
// settings and a greedy request.
#pragma once

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "expose.h"
#include "fixtures/gguf_model_writer.h"
#include "support/test_paths.h"

namespace lectern_test {

inline std::string fixture_model(uint64_t seed = 21) {
    lectern_fixture::model_spec spec;
    spec.seed = seed;
    spec.n_ctx_train = 512;
    return lectern_fixture::write_model(spec, lectern_test::temp_dir());
}

inline load_model_inputs load_inputs(const std::string & path, int n_ctx = 256) {
    load_model_inputs in = {};
    in.thread_count = 2;
    in.batch_thread_count = 2;
    in.context_size = n_ctx;
    in.model_path = path.c_str();
    in.map_model_file = true;
    in.debug_level = -1;
    return in;
}

inline generation_inputs greedy(const char * prompt, int n) {
    generation_inputs g = {};
    g.seed = 1234;
    g.prompt = prompt;
    g.memory_text = "";
    g.context_size = 256;
    g.max_new_tokens = n;
    g.temperature = 0.0f;
    g.top_k = 40;
    g.top_p = 1.0f;
    g.typical_p = 1.0f;
    g.tail_free_z = 1.0f;
    g.repetition_penalty = 1.0f;
    g.repetition_range = 64;
    g.allow_eos = false;
    g.quiet = true;
    g.dynamic_temperature_exponent = 1.0f;
    return g;
}

// A load through the C interface, with what it printed on either stream.
struct captured_load {
    bool ok = false;
    std::string out, err;
};
inline captured_load load_quietly(const load_model_inputs & in) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    captured_load r;
    r.ok = load_model(in);
    r.out = testing::internal::GetCapturedStdout();
    r.err = testing::internal::GetCapturedStderr();
    return r;
}

// The text of a request that must succeed, its printing kept out of the test's output.
inline std::string generated_text(const generation_inputs & g) {
    generation_outputs o;
    testing::internal::CaptureStdout();
    generate(g, &o);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(o.status, 1);
    return o.text;
}

}  // namespace lectern_test
