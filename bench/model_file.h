// The model file of a timing benchmark: the generated llama it measures, written to a temporary
// folder that goes when the benchmark ends, or kept at LECTERN_DECODE_MODEL (reused when it is
// there, so that runs compared back to back read the same file). Include after the seeded model
// writer of the tests.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "timing_main.h"

namespace lectern_bench {

// The 1.1 B-parameter llama in q4_0 (32000 tokens, 2048 wide, 22 layers unless told otherwise).
inline lectern_fixture::model_spec llama_1b_q4_0(uint32_t n_layer = 22) {
    lectern_fixture::model_spec spec;
    spec.arch = "llama";
    spec.n_embd = 2048;
    spec.n_head = 32;
    spec.n_head_kv = 4;
    spec.n_layer = n_layer;
    spec.n_ff = 5632;
    spec.n_ctx_train = 2048;
    spec.n_vocab = 32000;
    spec.weight_type = lectern_fixture::FT_Q4_0;
    spec.seed = 7;
    return spec;
}

class model_file {
public:
    // False (with the reason on stderr) when the file can be neither found nor written.
    bool prepare(const lectern_fixture::model_spec & spec) {
        if (const char * e = getenv("LECTERN_DECODE_MODEL")) path_ = e;
        if (path_.empty()) {
            char tmpl[] = "/tmp/lectern-bench-model-XXXXXX";
            if (!mkdtemp(tmpl)) {
                perror("mkdtemp");
                return false;
            }
            tmp_dir_ = tmpl;
            path_ = tmp_dir_ + "/model.gguf";
        }
        if (!file_exists(path_) && !lectern_fixture::build_model(spec).write(path_)) {
            fprintf(stderr, "cannot write %s\n", path_.c_str());
            return false;
        }
        return true;
    }
    const std::string & path() const { return path_; }
    ~model_file() {
        if (tmp_dir_.empty()) return;
        unlink(path_.c_str());
        rmdir(tmp_dir_.c_str());
    }

private:
    std::string path_;
    std::string tmp_dir_;
};

}  // namespace lectern_bench
