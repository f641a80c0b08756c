// Reading LoRA adapter files ('ggla' version 1) for the older llama runtimes: the header with the
// rank and alpha, and the tensor records paired into the A and B factors of each weight. The file
// comes from outside, so every record is checked against the file before anything of it is used
// (dimension count, name length, extents, data type, data inside the file), and a pair whose two
// factors differ in rank is refused. Nothing here touches a tensor: each runtime looks its weights
// up, builds the merge on its own tensor library and prints the refusals with its own prefix.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "otherarch/llama-util/llama-file.h"

// One factor as the file stores it.
struct lora_file_tensor {
    int32_t type = 0;        // 0 f32, 1 f16
    int32_t ne[2] = {1, 1};  // ne0 is the rank
    size_t offset = 0;       // of the data in the file

    size_t nbytes() const { return size_t(ne[0]) * size_t(ne[1]) * (type == 1 ? 2 : 4); }
};

// The two factors of one weight: for a weight of extents (n_in, n_out), A is (rank, n_in) and B is
// (rank, n_out).
struct lora_file_pair {
    std::string base_name;
    lora_file_tensor a, b;
};

struct lora_file_header {
    int32_t r = 0;
    int32_t alpha = 0;
    float scaling = 1.0f;  // alpha / r
};

// The magic, version, rank and alpha. False with the refusal in why (without prefix or newline).
// A rank of 0 or below is refused: it would scale the product by infinity or flip its sign.
bool lora_read_header(const llama_file & fin, lora_file_header & header, std::string & why);

// Reads the records from the current position to the end of the file. A pair is complete when
// both factors of one weight have arrived, in either order; completing a pair forgets every factor
// read before it that has no partner yet. has_weight(base name) tells whether the model holds the
// weight. False with the refusal in why; pairs then holds what was complete before it.
bool lora_read_pairs(const llama_file & fin, const std::function<bool(const std::string &)> & has_weight,
                     std::vector<lora_file_pair> & pairs, std::string & why);

// lora_read_pairs over a model's weights, given as (name, tensor) in the model's order (the first
// of a name counts): each pair comes out as a Pair (a lora_file_pair with a Tensor * dest) joined
// to the weight it changes.
template <typename Pair, typename Tensor>
bool lora_read_model_pairs(const llama_file & fin, const std::vector<std::pair<std::string, Tensor *>> & tensors_by_name,
                           std::vector<Pair> & pairs, std::string & why) {
    std::unordered_map<std::string, Tensor *> weights;
    for (const auto & kv : tensors_by_name) weights.emplace(kv.first, kv.second);
    std::vector<lora_file_pair> read;
    const auto has_weight = [&](const std::string & name) { return weights.count(name) != 0; };
    if (!lora_read_pairs(fin, has_weight, read, why)) return false;
    for (const lora_file_pair & r : read) {
        Pair p;
        static_cast<lora_file_pair &>(p) = r;
        p.dest = weights.at(r.base_name);
        pairs.push_back(p);
    }
    return true;
}

// Whether the pair fits a weight of extents (ne0, ne1); the refusal names ne0 and A's ne1.
bool lora_pair_fits(const lora_file_pair & pair, int64_t ne0, int64_t ne1, std::string & why);

// The factor's values as f32 (f16 data widened), rows of ne0 values, into dst.
void lora_read_f32(const llama_file & fin, const lora_file_tensor & t, float * dst);
