// A model and its context, freed together when the test is done with them.
#pragma once

#include "llama.h"

namespace lectern_test {

struct Loaded {
    llama_model * model = nullptr;
    llama_context * ctx = nullptr;
    Loaded() = default;
    Loaded(const Loaded &) = delete;
    Loaded & operator=(const Loaded &) = delete;
    ~Loaded() {
        if (ctx) llama_free(ctx);
        if (model) llama_free_model(model);
    }
};

}  // namespace lectern_test
