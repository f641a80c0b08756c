// The second-generation llama quantizer: rewrites any llama file this runtime reads (whole or in
// part files) as one GGJT file whose 2-D weight matrices are in the target's block type. The
// blocks are those of the v2 library's chunk quantizer (the unshuffled layout), so the file is
// stamped GGJT version 2, the container readers route to that layout; a version-3 stamp would
// send it to the third-generation runtime, whose blocks differ.
#include "core/exec/quantize_split.h"
#include "ggml/file_replace.h"
#include "otherarch/llama-util/llama-util.h"
#include "otherarch/llama_v2/llama_v2-impl.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int64_t CHUNK = 32 * 512;  // elements per quantization chunk: a multiple of every block length

bool target_type_of(int ftype, ggml_v2_type & out) {
    switch (ftype) {
        case LLAMA_V2_FTYPE_MOSTLY_Q4_0: out = GGML_V2_TYPE_Q4_0; return true;
        case LLAMA_V2_FTYPE_MOSTLY_Q4_1: out = GGML_V2_TYPE_Q4_1; return true;
        case LLAMA_V2_FTYPE_MOSTLY_Q8_0: out = GGML_V2_TYPE_Q8_0; return true;
        case LLAMA_V2_FTYPE_MOSTLY_Q5_0: out = GGML_V2_TYPE_Q5_0; return true;
        case LLAMA_V2_FTYPE_MOSTLY_Q5_1: out = GGML_V2_TYPE_Q5_1; return true;
        // Q4_2 and Q4_3 have no chunk quantizer in the unshuffled family: refused with the rest,
        // before anything is written.
        default: return false;
    }
}

// Elements [first, first + n) of src into their place in dst; n is at most one chunk, and the
// byte offset is formed here in 64 bits so that tensors past 2^31 elements stay in range.
size_t quantize_part(ggml_v2_type type, const float * src, uint8_t * dst, int64_t first, int64_t n, int64_t * hist) {
    uint8_t * out = dst + (first / ggml_v2_blck_size(type)) * int64_t(ggml_v2_type_size(type));
    return ggml_v2_quantize_chunk(type, src + first, out, 0, int(n), hist);
}

// The output stream with exact writes: every short write ends the run.
struct output_stream {
    FILE * fp;
    void write_raw(const void * p, size_t n) const {
        errno = 0;
        if (n > 0 && fwrite(p, n, 1, fp) != 1) {
            throw std::runtime_error(llama_v3_format_string("write error: %s", strerror(errno)));
        }
    }
    void write_u32(uint32_t v) const { write_raw(&v, sizeof v); }
    void pad_to_32() const {
        const long at = ftell(fp);
        if (at < 0) throw std::runtime_error(llama_v3_format_string("write error: %s", strerror(errno)));
        static const char zeros[32] = {};
        write_raw(zeros, size_t(-at) & 31);
    }
};

double mib(uint64_t bytes) { return bytes / 1024.0 / 1024.0; }

void quantize_internal(const std::string & fname_inp, const std::string & fname_out, int ftype, int nthread) {
    ggml_v2_type quantized_type;
    if (!target_type_of(ftype, quantized_type)) {
        throw llama_v3_format_string("invalid output file type %d\n", ftype);
    }
    if (nthread < 1) nthread = int(std::max(1u, std::thread::hardware_concurrency()));

    llama_v2_model_loader ml(fname_inp, /*use_mmap*/ false, /*vocab_only*/ false);
    // The new file takes the output's name only once it is complete: a failed run keeps what was
    // there, and an output that is the input itself is read to the end from the old file, which
    // stays open while the new one is written beside it.
    lectern::files::replacement out_file;
    if (!out_file.open(fname_out.c_str())) {
        throw std::runtime_error(llama_v3_format_string("failed to open %s: %s", fname_out.c_str(), strerror(errno)));
    }
    const output_stream fout{out_file.stream()};
    fprintf(stderr, "rivur.edi: saving model to %s\n", fname_out.c_str());

    const llama_v2_file_loader & fl = *ml.file_loaders.at(0);
    const llama_v2_hparams & hp = fl.hparams;
    fout.write_u32(0x67676a74u);  // 'ggjt'
    fout.write_u32(2);
    for (uint32_t v : {hp.n_vocab, hp.n_embd, hp.n_mult, hp.n_head, hp.n_layer, hp.n_rot, uint32_t(ftype)}) {
        fout.write_u32(v);
    }
    if (fl.file_version == LLAMA_V2_FILE_VERSION_GGML) {
        fprintf(stderr, "rivur.edi: WARNING: input is an old file that doesn't have scores; will add dummy scores\n");
    }
    for (uint32_t i = 0; i < hp.n_vocab; i++) {
        const llama_v2_vocab::token_score & ts = fl.vocab.id_to_token.at(i);
        fout.write_u32(uint32_t(ts.tok.size()));
        fout.write_raw(ts.tok.data(), ts.tok.size());
        fout.write_raw(&ts.score, sizeof(ts.score));
    }

    uint64_t total_size_org = 0, total_size_new = 0;
    std::vector<int64_t> hist_all(16, 0);
    std::mutex mutex;
    const size_t n_tensors = ml.tensors_map.tensors.size();
    size_t idx = 0;
    for (llama_v2_load_tensor & lt : ml.tensors_map.tensors) {
        std::vector<uint8_t> read_data(size_t(lt.size));
        lt.data = read_data.data();
        ml.load_data_for(lt);
        printf("[%4zu/%4zu] %36s - %16s, type = %6s, ", ++idx, n_tensors, lt.name.c_str(),
               llama_v3_tensor_shape_to_string(lt.ne).c_str(), ggml_v2_type_name(lt.type));

        const bool quantize = lt.name.size() >= 6 && lt.name.compare(lt.name.size() - 6, 6, "weight") == 0 &&
                              lt.ne.size() == 2;
        ggml_v2_type new_type = lt.type;
        const void * new_data = read_data.data();
        uint64_t new_size = lt.size;
        std::vector<float> f32_conv_buf;
        std::vector<uint8_t> work;
        if (!quantize) {
            printf("size = %8.3f MB\n", mib(lt.size));
        } else {
            if (lt.type != GGML_V2_TYPE_F32 && lt.type != GGML_V2_TYPE_F16) {
                throw llama_v3_format_string("type %s unsupported for integer quantization",
                                             ggml_v2_type_name(lt.type));
            }
            new_type = quantized_type;
            const int64_t nelements = int64_t(lt.ne.at(0)) * int64_t(lt.ne.at(1));
            const float * f32_data = reinterpret_cast<const float *>(read_data.data());
            if (lt.type == GGML_V2_TYPE_F16) {
                f32_conv_buf.resize(size_t(nelements));
                ggml_v2_fp16_to_fp32_row(reinterpret_cast<const ggml_v2_fp16_t *>(read_data.data()),
                                         f32_conv_buf.data(), nelements);
                f32_data = f32_conv_buf.data();
            }
            printf("quantizing .. ");
            fflush(stdout);

            work.resize(size_t(nelements) * 4);
            uint8_t * out = work.data();
            std::vector<int64_t> hist_cur(16, 0);
            size_t quantized = 0;
            const int64_t nchunk = (nelements + CHUNK - 1) / CHUNK;
            const int64_t nthread_use = nthread > 1 ? std::min<int64_t>(nthread, nchunk) : 1;
            auto quantize_chunk = [&](int64_t first, int64_t n, int64_t * hist) {
                return quantize_part(new_type, f32_data, out, first, n, hist);
            };
            if (nthread_use < 2) {
                for (int64_t first = 0; first < nelements; first += CHUNK) {
                    quantized += quantize_chunk(first, std::min(CHUNK, nelements - first), hist_cur.data());
                }
            } else {
                lectern::quantize_split::by_chunks(nelements, CHUNK, nthread_use, mutex, hist_cur.data(), quantized,
                                                   quantize_chunk);
            }
            new_size = quantized;
            new_data = out;

            printf("size = %8.2f MB -> %8.2f MB | hist: ", mib(lt.size), mib(new_size));
            for (int j = 0; j < 16; ++j) {
                hist_all[j] += hist_cur[j];
                printf("%5.3f ", hist_cur[j] / float(nelements));
            }
            printf("\n");
        }
        total_size_org += lt.size;
        total_size_new += new_size;

        fout.write_u32(uint32_t(lt.ne.size()));
        fout.write_u32(uint32_t(lt.name.size()));
        fout.write_u32(uint32_t(new_type));
        fout.write_raw(lt.ne.data(), sizeof(lt.ne[0]) * lt.ne.size());
        fout.write_raw(lt.name.data(), lt.name.size());
        fout.pad_to_32();
        LLAMA_V2_ASSERT(new_size == llama_v2_calc_tensor_size(lt.ne, new_type));
        fout.write_raw(new_data, size_t(new_size));
        lt.data = nullptr;
    }

    const char * fn = "llama_v2_model_quantize_internal";
    printf("%s: model size  = %8.2f MB\n", fn, mib(total_size_org));
    printf("%s: quant size  = %8.2f MB\n", fn, mib(total_size_new));
    int64_t sum_all = 0;
    for (int64_t h : hist_all) sum_all += h;
    printf("%s: hist: ", fn);
    // A model with nothing to quantize has an empty run histogram: its shares print as zeros.
    for (int64_t h : hist_all) printf("%5.3f ", sum_all > 0 ? h / float(sum_all) : 0.0f);
    printf("\n");
    fflush(stdout);
    // Buffered bytes that cannot be written show up only here: a full disk must not pass.
    errno = 0;
    if (!out_file.commit()) throw std::runtime_error(llama_v3_format_string("write error: %s", strerror(errno)));
}

}  // namespace

int llama_v2_model_quantize(const char * fname_inp, const char * fname_out, enum llama_v2_ftype ftype, int nthread) {
    // A C caller can pass any int as the file type; take its bytes as an int rather than reading
    // an out-of-range enumerator.
    static_assert(sizeof(ftype) == sizeof(int), "the file type is an int-sized enum");
    int ftype_value;
    std::memcpy(&ftype_value, &ftype, sizeof ftype_value);
    try {
        if (fname_inp == nullptr || fname_out == nullptr) throw std::string("no input or output path");
        quantize_internal(fname_inp, fname_out, ftype_value, nthread);
        return 0;
    } catch (...) {
        fprintf(stderr, "%s: failed to quantize: %s\n", "llama_v2_model_quantize",
                llama_v2_error_text(std::current_exception()).c_str());
        return 1;
    }
}
