// Whole models on emulated devices: a seeded llama file of each weight type loaded with layers on
// one or two devices, in every way of spreading them, against the same file on the CPU.
//
// Every case runs in a child process of its own (the backend starts once per process, on the
// machine the case configures). The CPU run goes first in the same child, with no layer on a
// device and the executor's device hook removed, so no product of it reaches a device either.
// Both runs decode the same prompt and then the same 16 tokens (the CPU's greedy choices), so
// their logits stay comparable at every prompt position and every step.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>
#include <unistd.h>

#include "cuda-emu/runtime.h"
#include "expose.h"
#include "fixtures/gguf_model_writer.h"
#include "ggml-backend.h"
#include "ggml/device_hooks.h"
#include "llama.h"
#include "service/c_interface_inputs.h"
#include "support/test_paths.h"

namespace {

namespace fx = lectern_fixture;

// Not a multiple of 128: split output rows leave a remainder on the last device.
constexpr uint32_t kVocab = 300;
constexpr int kDecodeSteps = 16;

struct Case {
    const char * name;
    int devices;               // 1: one 8.6 device; 2: a 7.5 device without VMM and an 8.9 one
    lectern_emu_streams streams;
    llama_split_mode split;
    int main_gpu;
    float split0, split1;      // tensor split weights (0, 0: none given)
    int gpu_layers;            // 1 of the 2 layers, or 99: every layer and the output
    bool mul_mat_q;
    uint32_t weight_type;
};

std::ostream & operator<<(std::ostream & os, const Case & c) { return os << c.name; }

std::string model_file(uint32_t weight_type, const std::string & dir) {
    fx::model_spec spec;
    spec.seed = 41;
    spec.n_ctx_train = 256;
    spec.n_vocab = kVocab;
    spec.weight_type = weight_type;
    // Quantized models are 256 wide: k-quant rows hold 256 values, and the rounding of the 8-bit
    // activations of both sides averages out over wider rows.
    if (weight_type != fx::FT_F32 && weight_type != fx::FT_F16) spec.n_embd = spec.n_ff = 256;
    // Matrices scaled by their input width, so activations stay near 1 through the layers and
    // neither run chaotically amplifies the other's rounding.
    fx::GGUFBuilder b = fx::build_model(spec);
    uint64_t seed = 4100;
    for (const std::string & name : b.tensor_names()) {
        const std::vector<int64_t> ne = b.tensor_ne(name);
        if (ne.size() < 2 || name == "token_embd.weight") continue;
        const uint32_t type = b.tensor_type(name);
        b.remove_tensor(name);
        b.add_tensor(name, type, ne, fx::random_tensor_data(type, ne, seed++, 1.0f / std::sqrt(float(ne[0]))));
    }
    const std::string path = dir + "/offload.gguf";
    return b.write(path) ? path : std::string();
}

// A prompt of more than 32 tokens, so the prompt's products take the batched paths (mmq or
// cuBLAS, as the mul_mat_q switch says) and each decode step the one-column ones.
std::vector<llama_token> prompt_tokens() {
    std::vector<llama_token> p;
    for (int i = 0; i < 40; i++) p.push_back(llama_token(3 + (i * 37) % (kVocab - 3)));
    return p;
}

void quiet_log(llama_log_level, const char *, void *) {}

struct ModelRun {
    std::vector<std::vector<float>> logits;  // every prompt position's, then each decode step's
    std::vector<llama_token> chosen;         // the greedy token of each logits row
    std::vector<llama_token> next;           // the token decoded after each step
    std::string output_buffer;               // the buffer type holding output.weight
    std::string error;
};

llama_token argmax(const std::vector<float> & v) {
    return llama_token(std::max_element(v.begin(), v.end()) - v.begin());
}

// Decodes the prompt, then `forced` tokens one by one (or, when empty, its own greedy choices).
// A prompt position's row is that of the token after it; the last one's is the first choice.
ModelRun run_model(const std::string & path, const Case & c, int gpu_layers, const std::vector<llama_token> & forced) {
    ModelRun r;
    llama_model_params mp = llama_model_default_params();
    mp.n_gpu_layers = gpu_layers;
    mp.split_mode = c.split;
    mp.main_gpu = c.main_gpu;
    std::vector<float> split(size_t(llama_max_devices()), 0.0f);
    split[0] = c.split0;
    split[1] = c.split1;
    mp.tensor_split = c.split0 + c.split1 > 0.0f ? split.data() : nullptr;
    llama_model * model = llama_load_model_from_file(path.c_str(), mp);
    if (model == nullptr) {
        r.error = "the model did not load";
        return r;
    }
    llama_context_params cp = llama_context_default_params();
    cp.n_ctx = 128;
    cp.n_batch = 64;
    cp.n_threads = cp.n_threads_batch = 2;
    cp.mul_mat_q = c.mul_mat_q;
    // Every position's logits: the output product of the prompt then has 40 columns too.
    cp.logits_all = true;
    llama_context * ctx = llama_new_context_with_model(model, cp);
    if (ctx == nullptr) {
        llama_free_model(model);
        r.error = "no context";
        return r;
    }
    ggml_tensor * output = llama_get_model_tensor(model, "output.weight");
    r.output_buffer = output && output->buffer ? ggml_backend_buffer_name(output->buffer) : "";

    std::vector<llama_token> tokens = prompt_tokens();
    int n_past = 0;
    for (int step = 0; step <= kDecodeSteps; step++) {
        if (llama_decode(ctx, llama_batch_get_one(tokens.data(), int32_t(tokens.size()), n_past, 0)) != 0) {
            r.error = "decode failed at step " + std::to_string(step);
            break;
        }
        n_past += int(tokens.size());
        const float * l = llama_get_logits(ctx);
        for (size_t i = 0; i < tokens.size(); i++, l += kVocab) {
            r.logits.emplace_back(l, l + kVocab);
            r.chosen.push_back(argmax(r.logits.back()));
        }
        r.next.push_back(forced.empty() ? r.chosen.back() : forced[size_t(step)]);
        tokens = {r.next.back()};
    }
    llama_free(ctx);
    llama_free_model(model);
    return r;
}

// Of the largest logit. F32 and F16 weights: 2e-3 (the device rounds the inputs of products to
// TF32 or F16, each 2^-11 relative, and evaluates sine, cosine and the exponential in their fast
// forms: 8e-4 measured on the f32 row split with exact maths, 1.1e-3 with the fast forms).
// Quantized weights: 3e-2. Both sides round activations to 8-bit blocks, but the device's q4_0 dot takes its offset from the block's exact sum (q8_1's s), so the rounding of the
// activations weighs about twice what it weighs on the CPU; with mul_mat_q off a prompt's products
// take F16 activations through cuBLAS, some ten times closer to the exact product than the CPU's
// q8_0. The first positions of a prompt, whose attention averages nothing, carry every layer's
// share to the logits: up to 2.4 % measured. The faults this guards against (rows lost, read from
// another slice or written over another column) move logits by their own size.
float tolerance_of(const Case & c) {
    return c.weight_type == fx::FT_F32 || c.weight_type == fx::FT_F16 ? 2e-3f : 3e-2f;
}

// Compares the device run against the CPU run; empty when they agree.
std::string compare(const ModelRun & cpu, const ModelRun & gpu, float rel) {
    char line[256];
    if (!gpu.error.empty()) return gpu.error;
    if (gpu.logits.size() != cpu.logits.size()) return "the device run stopped early";
    std::string out;
    for (size_t s = 0; s < cpu.logits.size(); s++) {
        const std::vector<float> & a = cpu.logits[s];
        const std::vector<float> & b = gpu.logits[s];
        float largest = 0.0f, worst = 0.0f;
        for (size_t i = 0; i < a.size(); i++) largest = std::max(largest, std::fabs(a[i]));
        for (size_t i = 0; i < a.size(); i++) {
            const float d = std::fabs(a[i] - b[i]);
            if (!(d <= worst)) worst = d;  // NaN counts as the worst
        }
        if (!(worst <= rel * largest)) {
            snprintf(line, sizeof(line), "row %zu: logits differ by %g, more than %g of %g\n", s, worst, rel, largest);
            out += line;
        }
        // The greedy choice agrees wherever the CPU's top two are told apart by the tolerance.
        std::vector<float> sorted = a;
        std::partial_sort(sorted.begin(), sorted.begin() + 2, sorted.end(), std::greater<float>());
        if (sorted[0] - sorted[1] > rel * largest && gpu.chosen[s] != cpu.chosen[s]) {
            snprintf(line, sizeof(line), "row %zu: token %d on the device, %d on the CPU\n", s, gpu.chosen[s],
                     cpu.chosen[s]);
            out += line;
        }
    }
    return out;
}

std::vector<lectern_emu_device> machine(int devices) {
    if (devices == 1) return {lectern_emu_make_device("Emulated 8.6", 8, 6, 24, true)};
    return {lectern_emu_make_device("Emulated 7.5", 7, 5, 8, false),
            lectern_emu_make_device("Emulated 8.9", 8, 9, 24, true)};
}

// Where output.weight must be: "host" memory, one "device" or "split" by rows.
std::string output_place(const Case & c) {
    if (c.gpu_layers <= 2) return "host";
    if (c.split == LLAMA_SPLIT_ROW && c.devices > 1) return "split";
    return "device";
}

std::string place_of(const std::string & buffer) {
    if (buffer == "CUDA_Split") return "split";
    if (buffer.rfind("CUDA", 0) == 0 && buffer != "CUDA_Host") return "device";
    return "host";
}

class Offload : public ::testing::TestWithParam<Case> {};

}  // namespace

// Layers on one or two emulated devices give the CPU's logits within the tolerance of the weight
// type (tolerance_of), the CPU's greedy tokens wherever its top two logits are further apart than
// that, and no misuse of the emulated runtime; output.weight is where the placement puts it.
TEST_P(Offload, LogitsMatchTheCpu) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const Case c = GetParam();
    lectern_test::remove_child_temp_dir_at_exit(c.name);
    EXPECT_EXIT(
        {
            lectern_emu_configure(machine(c.devices), c.streams, 7);
            llama_log_set(quiet_log, nullptr);
            llama_backend_init(false);
            const std::string dir = lectern_test::child_temp_dir(c.name);
            const std::string path = model_file(c.weight_type, dir);

            const ggml_device_hooks * hooks = ggml_set_device_hooks(nullptr);
            const ModelRun cpu = run_model(path, c, 0, {});
            ggml_set_device_hooks(hooks);
            const ModelRun gpu = run_model(path, c, c.gpu_layers, cpu.next);
            std::filesystem::remove_all(dir);

            std::string report = cpu.error.empty() ? compare(cpu, gpu, tolerance_of(c)) : cpu.error;
            if (hooks == nullptr) report += "no device took part\n";
            if (place_of(gpu.output_buffer) != output_place(c)) {
                report += "output.weight is in " + gpu.output_buffer + ", not in " + output_place(c) + " memory\n";
            }
            if (c.split == LLAMA_SPLIT_NONE && gpu.output_buffer != "CUDA" + std::to_string(c.main_gpu)) {
                report += "output.weight is in " + gpu.output_buffer + ", not on the main device\n";
            }
            for (const std::string & f : lectern_emu_faults()) report += "emulator: " + f + "\n";
            fprintf(stderr, "%s", report.empty() ? "[agree]" : report.c_str());
            fflush(stderr);
            _exit(0);
        },
        ::testing::ExitedWithCode(0), ::testing::EndsWith("[agree]"));
}

// Eager and deferred streams, every split mode, main device 0 and 1, tensor splits (1, 1) and
// (3, 1), some layers and all with the output, mul_mat_q on and off, each weight type. With
// (3, 1) a q4_0 or q8_0 output of 300 rows puts rows 0-128 on device 0 and the 172 rows of the
// remainder on device 1, the main device, which writes the product in place (its mmq tiles reach
// past its last row). Weights (1, 0) leave the main device 1 without rows and give device 0 rows
// up to the row count, which no rounding may lower.
INSTANTIATE_TEST_SUITE_P(
    Placements, Offload,
    ::testing::Values(
        Case{"one_layer_f32", 1, lectern_emu_streams::eager, LLAMA_SPLIT_LAYER, 0, 0, 0, 1, true, fx::FT_F32},
        Case{"one_all_f16_deferred", 1, lectern_emu_streams::deferred, LLAMA_SPLIT_LAYER, 0, 0, 0, 99, true,
             fx::FT_F16},
        Case{"one_none_q8_0_cublas", 1, lectern_emu_streams::eager, LLAMA_SPLIT_NONE, 0, 0, 0, 99, false, fx::FT_Q8_0},
        Case{"one_row_q4_K_deferred", 1, lectern_emu_streams::deferred, LLAMA_SPLIT_ROW, 0, 0, 0, 99, true,
             fx::FT_Q4_K},
        Case{"two_layer_1_1_q4_0", 2, lectern_emu_streams::eager, LLAMA_SPLIT_LAYER, 0, 1, 1, 99, true, fx::FT_Q4_0},
        Case{"two_layer_3_1_main1_some_q8_0_cublas", 2, lectern_emu_streams::deferred, LLAMA_SPLIT_LAYER, 1, 3, 1, 1,
             false, fx::FT_Q8_0},
        Case{"two_none_main1_q4_K", 2, lectern_emu_streams::deferred, LLAMA_SPLIT_NONE, 1, 0, 0, 99, true, fx::FT_Q4_K},
        Case{"two_row_1_1_f16", 2, lectern_emu_streams::eager, LLAMA_SPLIT_ROW, 0, 1, 1, 99, true, fx::FT_F16},
        Case{"two_row_3_1_main1_q4_0_mmq", 2, lectern_emu_streams::eager, LLAMA_SPLIT_ROW, 1, 3, 1, 99, true,
             fx::FT_Q4_0},
        Case{"two_row_1_0_main1_q4_0", 2, lectern_emu_streams::deferred, LLAMA_SPLIT_ROW, 1, 1, 0, 99, true,
             fx::FT_Q4_0},
        Case{"two_row_3_1_main1_q8_0_cublas", 2, lectern_emu_streams::deferred, LLAMA_SPLIT_ROW, 1, 3, 1, 99, false,
             fx::FT_Q8_0},
        Case{"two_row_3_1_some_q4_K", 2, lectern_emu_streams::deferred, LLAMA_SPLIT_ROW, 0, 3, 1, 1, true,
             fx::FT_Q4_K},
        Case{"two_row_1_1_main1_f32_cublas", 2, lectern_emu_streams::deferred, LLAMA_SPLIT_ROW, 1, 1, 1, 99, false,
             fx::FT_F32}),
    [](const ::testing::TestParamInfo<Case> & info) { return std::string(info.param.name); });

// The C interface with every layer on two devices: the text of a greedy request is the CPU's.
TEST(OffloadThroughTheCInterface, GreedyTextMatchesTheCpu) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    lectern_test::remove_child_temp_dir_at_exit("c_interface");
    EXPECT_EXIT(
        {
            lectern_emu_configure(machine(2), lectern_emu_streams::deferred, 5);
            const std::string dir = lectern_test::child_temp_dir("c_interface");
            const std::string path = model_file(fx::FT_Q8_0, dir);
            std::string texts[2];
            for (int k = 0; k < 2; k++) {
                load_model_inputs in = lectern_test::load_inputs(path);
                in.gpu_layer_count = k == 0 ? 0 : 99;
                in.tensor_split_fractions[0] = 1.0f;
                in.tensor_split_fractions[1] = 1.0f;
                in.use_quantized_matmul = true;
                if (!load_model(in)) break;
                generation_outputs out;
                generate(lectern_test::greedy("the cab", kDecodeSteps), &out);
                texts[k] = out.text;
            }
            std::filesystem::remove_all(dir);
            std::string report;
            if (texts[0].empty() || texts[0] != texts[1]) report = "[" + texts[0] + "] on the CPU, [" + texts[1] + "]\n";
            for (const std::string & f : lectern_emu_faults()) report += "emulator: " + f + "\n";
            fprintf(stderr, "%s", report.empty() ? "[agree]" : report.c_str());
            fflush(stderr);
            _exit(0);
        },
        ::testing::ExitedWithCode(0), ::testing::EndsWith("[agree]"));
}
