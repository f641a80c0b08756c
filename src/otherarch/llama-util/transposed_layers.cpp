// Which weight matrices of a GPT-J or GPT-2 file another era of the format stores transposed.
#include "otherarch/llama-util/llama-util.h"

// Exported with the generation service's text helpers.
__attribute__((visibility("default"))) bool should_transpose_layer(std::string name) {
    static const char * const patterns[] = {".mlp.fc_in.weight", ".attn.out_proj.weight", ".attn.q_proj.weight",
                                            ".attn.k_proj.weight", ".attn.v_proj.weight", "/attn/c_attn/w",
                                            "/attn/c_proj/w", "/mlp/c_fc/w", "/mlp/c_proj/w"};
    for (const char * p : patterns) {
        if (name.find(p) != std::string::npos) return true;
    }
    return false;
}
