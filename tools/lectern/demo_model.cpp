#include "tools/lectern/demo_model.h"

#include <cstdio>

#include "fixtures/gguf_model_writer.h"

namespace lectern_tools {

bool write_demo_model(const std::string & path) {
    lectern_fixture::model_spec spec;
    spec.arch = "llama";
    spec.n_embd = 64;
    spec.n_head = 4;
    spec.n_head_kv = 2;
    spec.n_layer = 2;
    spec.n_ff = 128;
    spec.n_ctx_train = 2048;
    spec.weight_type = lectern_fixture::FT_Q8_0;
    spec.seed = 42;
    if (!lectern_fixture::build_model(spec).write(path)) {
        fprintf(stderr, "error: cannot write '%s'\n", path.c_str());
        return false;
    }
    fprintf(stderr, "wrote a random-weight demo model to '%s' (its output is random text)\n", path.c_str());
    return true;
}

}  // namespace lectern_tools
