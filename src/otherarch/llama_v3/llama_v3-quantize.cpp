// The legacy llama model quantizer: rewrites any llama file the reader accepts as GGJT version 3
// with its weight matrices in the target's block type, some of them (the head, value and
// down-projection weights of chosen layers) in other types by the target's rules.
#include "otherarch/llama_v3/llama_v3-impl.h"
#include "core/exec/quantize_split.h"
#include "ggml/file_replace.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

// Rewrites a model file tensor by tensor, changing the storage type of the two-dimensional weights
// and copying the rest as they are. The C entry point turns exceptions into a return code around
// one internal run, which writes the header and vocabulary and then loops over the tensors. In the
// loop a matrix is read, given a type by name and shape, widened to floats, quantized in chunks
// and appended as a record. The read, float and output buffers are reused from tensor to tensor,
// so each record must be written before the next read. The layer counters must hold their totals
// before the first type is chosen.
constexpr int QK_K = 256;
constexpr int64_t CHUNK = 16384;  // elements per quantization chunk: a multiple of every block size

// The S, M and L variants of a target share one base type here; choose_type later separates them
// by looking at ftype itself. On an unknown value the function returns false and leaves out unset,
// so callers must test the result before using it.
bool base_type_of(int ftype, ggml_v3_type & out) {
    switch (ftype) {
        case LLAMA_V3_FTYPE_ALL_F32: out = GGML_V3_TYPE_F32; return true;
        case LLAMA_V3_FTYPE_MOSTLY_F16: out = GGML_V3_TYPE_F16; return true;
        case LLAMA_V3_FTYPE_MOSTLY_Q4_0: out = GGML_V3_TYPE_Q4_0; return true;
        case LLAMA_V3_FTYPE_MOSTLY_Q4_1: out = GGML_V3_TYPE_Q4_1; return true;
        case LLAMA_V3_FTYPE_MOSTLY_Q5_0: out = GGML_V3_TYPE_Q5_0; return true;
        case LLAMA_V3_FTYPE_MOSTLY_Q5_1: out = GGML_V3_TYPE_Q5_1; return true;
        case LLAMA_V3_FTYPE_MOSTLY_Q8_0: out = GGML_V3_TYPE_Q8_0; return true;
        case LLAMA_V3_FTYPE_MOSTLY_Q2_K: out = GGML_V3_TYPE_Q2_K; return true;
        case LLAMA_V3_FTYPE_MOSTLY_Q3_K_S:
        case LLAMA_V3_FTYPE_MOSTLY_Q3_K_M:
        case LLAMA_V3_FTYPE_MOSTLY_Q3_K_L: out = GGML_V3_TYPE_Q3_K; return true;
        case LLAMA_V3_FTYPE_MOSTLY_Q4_K_S:
        case LLAMA_V3_FTYPE_MOSTLY_Q4_K_M: out = GGML_V3_TYPE_Q4_K; return true;
        case LLAMA_V3_FTYPE_MOSTLY_Q5_K_S:
        case LLAMA_V3_FTYPE_MOSTLY_Q5_K_M: out = GGML_V3_TYPE_Q5_K; return true;
        case LLAMA_V3_FTYPE_MOSTLY_Q6_K: out = GGML_V3_TYPE_Q6_K; return true;
        default: return false;
    }
}

// Marks the types that need both matrix dimensions divisible by QK_K; a new type of that family
// must be added here or choose_type will skip its size check.
bool is_k_quant(ggml_v3_type t) {
    return t == GGML_V3_TYPE_Q2_K || t == GGML_V3_TYPE_Q3_K || t == GGML_V3_TYPE_Q4_K || t == GGML_V3_TYPE_Q5_K ||
           t == GGML_V3_TYPE_Q6_K;
}

// A substring test, because layer tensors carry a prefix before the part that is matched.
bool contains(const std::string & s, const char * part) { return s.find(part) != std::string::npos; }

// Picks the first eighth, the last eighth and every third layer between them. With n = 32 that is
// 0 to 3, 28 to 31, and 6, 9, 12 and so on up to 27, which makes 16 of 32. The first test also
// keeps i - n / 8 from being negative in the last one.
bool more_bits(int i, int n) { return i < n / 8 || i >= 7 * n / 8 || (i - n / 8) % 3 == 2; }

// The n_ fields are totals, filled in a pass over all tensors before any is converted. The i_
// fields are running positions that choose_type advances, so a fresh struct is needed for each
// run.
struct layer_counters {
    int n_wv = 0, n_w2 = 0;
    int i_wv = 0, i_w2 = 0;
};

// Starts from the base type, lets the name and target raise it, and checks the shape last. It
// reads ne[0] and ne[1], so the tensor must have two dimensions, and it changes c, so it must be
// called once per tensor and in file order.
ggml_v3_type choose_type(const std::string & name, const std::vector<uint32_t> & ne, ggml_v3_type base, int ftype,
                         layer_counters & c) {
    ggml_v3_type t = base;
    const bool by_layer = ftype == LLAMA_V3_FTYPE_MOSTLY_Q4_K_M || ftype == LLAMA_V3_FTYPE_MOSTLY_Q5_K_M;
    // A head of 4096 x 32001 fails the divisibility test, since 32001 % 256 is 1, and keeps the
    // base type: Q5_1 stays Q5_1, while a Q4_K base goes on to the F16 fallback below.
    if (name == "output.weight") {
        // The head gets more bits only when quantization was asked for at all.
        if (ggml_v3_is_quantized(base) && ne[0] % QK_K == 0 && ne[1] % QK_K == 0) t = GGML_V3_TYPE_Q6_K;
    } else if (contains(name, "attention.wv.weight") || contains(name, "feed_forward.w2.weight")) {
        const bool wv = contains(name, "attention.wv.weight");
        // A reference, so that the increment at the end of this branch reaches the caller's
        // counters.
        int & i = wv ? c.i_wv : c.i_w2;
        const int n = wv ? c.n_wv : c.n_w2;
        if (ftype == LLAMA_V3_FTYPE_MOSTLY_Q2_K || ftype == LLAMA_V3_FTYPE_MOSTLY_Q3_K_M) {
            t = GGML_V3_TYPE_Q4_K;
        } else if (ftype == LLAMA_V3_FTYPE_MOSTLY_Q3_K_L) {
            t = GGML_V3_TYPE_Q5_K;
        } else if (by_layer && more_bits(i, n)) {
            t = GGML_V3_TYPE_Q6_K;
        }
        // Advances whether or not the type was raised: more_bits needs the matrix's position among
        // its kind, not the number of upgrades so far.
        ++i;
    } else if (contains(name, "attention.wo.weight")) {
        // No rule by layer here: with the Q4_K_M and Q5_K_M targets these weights stay at the base
        // type.
        if (ftype == LLAMA_V3_FTYPE_MOSTLY_Q2_K || ftype == LLAMA_V3_FTYPE_MOSTLY_Q3_K_M) {
            t = GGML_V3_TYPE_Q4_K;
        } else if (ftype == LLAMA_V3_FTYPE_MOSTLY_Q3_K_L) {
            t = GGML_V3_TYPE_Q5_K;
        }
    }
    // Tests the chosen type rather than the base, because the rules above may have changed it.
    if (is_k_quant(t) && (ne[0] % QK_K != 0 || ne[1] % QK_K != 0)) {
        LLAMA_V3_LOG_INFO("\n\nTensor sizes %d x %d are not divisible by %d, required for k-quants.\n", int(ne[0]),
                          int(ne[1]), QK_K);
        // Only the head and the token embeddings have a fallback. For any other matrix the
        // exception ends the whole run, and the output never takes its name.
        if (name == "output.weight") {
            t = GGML_V3_TYPE_F16;
            LLAMA_V3_LOG_WARN("F16 will be used for this tensor instead.\n");
        } else if (name == "tok_embeddings.weight") {
            t = GGML_V3_TYPE_Q4_0;
            LLAMA_V3_LOG_WARN("Q4_0 will be used for this tensor instead.\n");
        } else {
            throw std::runtime_error("Unsupported tensor size encountered\n");
        }
    }
    return t;
}

// The tensor's values as floats: its own data when stored as F32, else converted (on nthread threads).
const float * to_float(const llama_v3_load_tensor & lt, const uint8_t * data, int64_t nelements, int nthread,
                       bool allow_requantize, std::vector<float> & buf) {
    const ggml_v3_type type = lt.type;
    // No copy is made: the result points into data and lasts only as long as that buffer is
    // unchanged. In the other cases it points into buf, which the next call may overwrite.
    if (type == GGML_V3_TYPE_F32) return reinterpret_cast<const float *>(data);
    ggml_v3_type_traits_t traits{};
    if (ggml_v3_is_quantized(type)) {
        // Reached only for a tensor whose type differs from the target's base type, because the
        // caller copies equal ones without converting them.
        if (!allow_requantize) {
            throw std::runtime_error(llama_v3_format_string("requantizing from type %s is disabled",
                                                            ggml_v3_type_name(type)));
        }
        traits = ggml_v3_internal_get_type_traits(type);
        if (traits.to_float == nullptr) {
            throw std::runtime_error(llama_v3_format_string(
                "type %s unsupported for integer quantization: no dequantization available", ggml_v3_type_name(type)));
        }
    } else if (type != GGML_V3_TYPE_F16) {
        throw std::runtime_error(
            llama_v3_format_string("cannot dequantize/convert tensor type %s", ggml_v3_type_name(type)));
    }
    buf.resize(size_t(nelements));
    float * out = buf.data();
    // Whole blocks per call, at most 2^30 elements each: the row converters count in int.
    auto convert = [&](const uint8_t * in, float * o, int64_t n) {
        // 2^30 is a multiple of the block sizes, so each step starts on a block boundary and done
        // / blck is exact.
        const int64_t step = int64_t(1) << 30;
        const int64_t blck = type == GGML_V3_TYPE_F16 ? 1 : ggml_v3_blck_size(type);
        const size_t bytes = type == GGML_V3_TYPE_F16 ? sizeof(ggml_v3_fp16_t) : ggml_v3_type_size(type);
        for (int64_t done = 0; done < n; done += step) {
            const int64_t k = std::min(step, n - done);
            // The offset is counted in blocks and then in bytes, in 64 bits: for F16 the second
            // step starts 2^30 * 2 = 2^31 bytes in, which an int could not hold.
            const uint8_t * src = in + (done / blck) * int64_t(bytes);
            if (type == GGML_V3_TYPE_F16) {
                ggml_v3_fp16_to_fp32_row(reinterpret_cast<const ggml_v3_fp16_t *>(src), o + done, int(k));
            } else {
                traits.to_float(src, o + done, int(k));
            }
        }
    };
    if (nthread < 2) {
        convert(data, out, nelements);
        return out;
    }
    const int64_t block_size = type == GGML_V3_TYPE_F16 ? 1 : ggml_v3_blck_size(type);
    const size_t block_bytes = type == GGML_V3_TYPE_F16 ? sizeof(ggml_v3_fp16_t) : ggml_v3_type_size(type);
    // The division below would silently drop a partial last block.
    LLAMA_V3_ASSERT(nelements % block_size == 0);
    // Threads get whole blocks, so their input and output ranges never overlap and need no lock.
    // The buffer is returned right afterwards, so every range must be finished when this call
    // ends.
    lectern::quantize_split::by_blocks(nelements / block_size, nthread, [&](int64_t first, int64_t blocks) {
        convert(data + first * int64_t(block_bytes), out + first * block_size, blocks * block_size);
    });
    return out;
}

// Elements [first, first + n) of src into the matching place of dst; n is at most one chunk, and
// the offsets are formed here in 64 bits.
size_t quantize_part(ggml_v3_type type, const float * src, uint8_t * dst, int64_t first, int64_t n, int64_t * hist) {
    // first must be a multiple of the block size, or the division would place the output inside
    // the previous block's range. For Q4_0, with 32 elements in 18 bytes, first = 16384 gives 512
    // blocks and an offset of 9216 bytes.
    const int64_t blck = ggml_v3_blck_size(type);
    uint8_t * out = dst + (first / blck) * int64_t(ggml_v3_type_size(type));
    // Both pointers are already moved to the chunk, hence the start index of 0.
    return ggml_v3_quantize_chunk(type, src + first, out, 0, int(n), hist);
}

// The output stream with the reader's exact-write semantics: every short write ends the run.
struct output_stream {
    // Borrowed from the replacement file object, which must outlive this struct.
    FILE * fp;
    void write_raw(const void * p, size_t n) const {
        errno = 0;
        // Writing one item of n bytes makes a partial write return 0. Empty data is skipped
        // because fwrite also returns 0 for a size of 0, which would look like a failure.
        if (n > 0 && fwrite(p, n, 1, fp) != 1) {
            throw std::runtime_error(llama_v3_format_string("write error: %s", strerror(errno)));
        }
    }
    void write_u32(uint32_t v) const { write_raw(&v, sizeof v); }
    size_t tell() const {
        const long at = ftell(fp);
        if (at < 0) throw std::runtime_error(llama_v3_format_string("seek error: %s", strerror(errno)));
        return size_t(at);
    }
    void seek(size_t offset, int whence) const {
        if (fseek(fp, long(offset), whence) != 0) {
            throw std::runtime_error(llama_v3_format_string("seek error: %s", strerror(errno)));
        }
    }
};

// Writes dimension count, name length and type, then the dimensions, the name, a gap and the data.
// The order is the file format, and no data size is stored.
void write_tensor_record(const output_stream & out, const llama_v3_load_tensor & lt, ggml_v3_type new_type,
                         const void * data, size_t size) {
    out.write_u32(uint32_t(lt.ne.size()));
    out.write_u32(uint32_t(lt.name.size()));
    out.write_u32(uint32_t(new_type));
    out.write_raw(lt.ne.data(), sizeof(lt.ne[0]) * lt.ne.size());
    // The position after the name decides the gap: at 100, -100 & 31 is 28, so the data starts at
    // 128.
    out.write_raw(lt.name.data(), lt.name.size());
    // The gap up to the data's alignment is skipped, not written.
    out.seek(size_t(-int64_t(out.tell())) & 31, SEEK_CUR);
    switch (new_type) {
        case GGML_V3_TYPE_F32: case GGML_V3_TYPE_F16: case GGML_V3_TYPE_Q4_0: case GGML_V3_TYPE_Q4_1:
        case GGML_V3_TYPE_Q5_0: case GGML_V3_TYPE_Q5_1: case GGML_V3_TYPE_Q8_0: case GGML_V3_TYPE_Q2_K:
        case GGML_V3_TYPE_Q3_K: case GGML_V3_TYPE_Q4_K: case GGML_V3_TYPE_Q5_K: case GGML_V3_TYPE_Q6_K:
            break;
        default: LLAMA_V3_ASSERT(false);
    }
    // A reader has to derive the size from shape and type, so a different number of bytes here
    // would shift every record that follows.
    LLAMA_V3_ASSERT(size == llama_v3_calc_tensor_size(lt.ne, new_type));
    out.write_raw(data, size);
}

}  // namespace

void llama_v3_model_quantize_internal(const std::string & fname_inp, const std::string & fname_out,
                                      const llama_v3_model_quantize_params * params) {
    ggml_v3_type quantized_type;
    // A C caller can put any int into the enum field; reading it as the enum type would be
    // undefined for values outside the enumerators' range, so take its bytes as an int.
    static_assert(sizeof(params->ftype) == sizeof(int), "the file type is an int-sized enum");
    int ftype;
    std::memcpy(&ftype, &params->ftype, sizeof ftype);
    // Checked before any file is opened, so a bad type leaves nothing behind.
    if (!base_type_of(ftype, quantized_type)) {
        throw std::runtime_error(llama_v3_format_string("invalid output file type %d\n", ftype));
    }
    int nthread = params->nthread;
    // hardware_concurrency may return 0 when the count is unknown, hence the lower bound of 1.
    if (nthread <= 0) nthread = int(std::max(1u, std::thread::hardware_concurrency()));

    std::unique_ptr<llama_v3_model_loader> ml(new llama_v3_model_loader(fname_inp, /*use_mmap*/ false));
    // The output takes its name only once it is complete: a failed run keeps the file that was
    // there (and leaves no partial new one), and an output that is the input itself, or a link
    // to it, is read to the end from the old file, which stays open while the new one is written
    // beside it.
    lectern::files::replacement out_file;
    if (!out_file.open(fname_out.c_str())) {
        throw std::runtime_error(llama_v3_format_string("failed to open %s: %s", fname_out.c_str(), strerror(errno)));
    }
    const output_stream fout{out_file.stream()};
    LLAMA_V3_LOG_INFO("rivur.edi: saving model to %s\n", fname_out.c_str());

    const llama_v3_file_loader & fl = *ml->file_loader;
    const llama_v3_hparams & hp = fl.hparams;
    fout.write_u32(0x67676a74u);  // 'ggjt'
    fout.write_u32(3);
    // The order is fixed by the format. The last value is the new target, not the file type the
    // input had.
    for (uint32_t v : {hp.n_vocab, hp.n_embd, hp.n_mult, hp.n_head, hp.n_layer, hp.n_rot, uint32_t(ftype)}) {
        fout.write_u32(v);
    }
    if (fl.file_version == LLAMA_V3_FILE_VERSION_GGML) {
        LLAMA_V3_LOG_WARN("rivur.edi: WARNING: input is an old file that doesn't have scores; will add dummy scores\n");
    }
    for (uint32_t i = 0; i < hp.n_vocab; i++) {
        const llama_v3_vocab::token_score & ts = fl.vocab.id_to_token.at(i);
        fout.write_u32(uint32_t(ts.tok.size()));
        fout.write_raw(ts.tok.data(), ts.tok.size());
        fout.write_raw(&ts.score, sizeof(ts.score));
    }

    // The totals must be complete before the main loop, since more_bits places a layer relative to
    // the total.
    layer_counters counters;
    for (const llama_v3_load_tensor & lt : ml->tensors_map.tensors) {
        if (contains(lt.name, "attention.wv.weight")) counters.n_wv++;
        if (contains(lt.name, "feed_forward.w2.weight")) counters.n_w2++;
    }

    size_t total_size_org = 0, total_size_new = 0;
    std::vector<int64_t> hist_all(16, 0);
    std::mutex mutex;
    std::vector<uint8_t> read_data;
    std::vector<float> f32_conv_buf;
    std::vector<uint8_t> work;
    size_t idx = 0;
    const size_t n_tensors = ml->tensors_map.tensors.size();
    for (const llama_v3_load_tensor & lt : ml->tensors_map.tensors) {
        read_data.resize(size_t(lt.size));
        fl.file.seek(size_t(lt.file_off), SEEK_SET);
        fl.file.read_raw(read_data.data(), size_t(lt.size));
        LLAMA_V3_LOG_INFO("[%4zu/%4zu] %36s - %16s, type = %6s, ", ++idx, n_tensors, lt.name.c_str(),
                          llama_v3_tensor_shape_to_string(lt.ne).c_str(), ggml_v3_type_name(lt.type));

        // One-dimensional tensors, and those already in the base type, are copied. The comparison
        // uses the base type, so the per-name rules are not consulted for the latter.
        const bool quantize = lt.name.size() >= 6 && lt.name.compare(lt.name.size() - 6, 6, "weight") == 0 &&
                              lt.ne.size() == 2 && (params->quantize_output_tensor || lt.name != "output.weight") &&
                              quantized_type != lt.type;
        ggml_v3_type new_type = lt.type;
        const void * new_data = read_data.data();
        size_t new_size = size_t(lt.size);
        if (!quantize) {
            LLAMA_V3_LOG_INFO("size = %8.3f MB\n", lt.size / 1024.0 / 1024.0);
        } else {
            new_type = choose_type(lt.name, lt.ne, quantized_type, ftype, counters);
            // Both factors are widened first, so the product cannot wrap at 32 bits.
            const int64_t nelements = int64_t(lt.ne.at(0)) * int64_t(lt.ne.at(1));
            const float * f32_data = to_float(lt, read_data.data(), nelements, nthread, params->allow_requantize,
                                              f32_conv_buf);
            LLAMA_V3_LOG_INFO("quantizing to %s .. ", ggml_v3_type_name(new_type));
            fflush(stdout);

            // Four bytes per element is the F32 size, the largest of the possible outputs;
            // new_size later records how much was really used.
            work.resize(size_t(nelements) * 4);
            uint8_t * out = work.data();
            std::vector<int64_t> hist_cur(16, 0);
            new_size = 0;
            // Rounds up: 20000 elements give (20000 + 16383) / 16384 = 2 chunks. No more threads
            // are used than there are chunks.
            const int64_t nchunk = (nelements + CHUNK - 1) / CHUNK;
            const int64_t nthread_use = nthread > 1 ? std::min<int64_t>(nthread, nchunk) : 1;
            auto quantize_chunk = [&](int64_t first, int64_t n, int64_t * hist) {
                return quantize_part(new_type, f32_data, out, first, n, hist);
            };
            if (nthread_use < 2) {
                for (int64_t first = 0; first < nelements; first += CHUNK) {
                    new_size += quantize_chunk(first, std::min(CHUNK, nelements - first), hist_cur.data());
                }
            } else {
                lectern::quantize_split::by_chunks(nelements, CHUNK, nthread_use, mutex, hist_cur.data(), new_size,
                                                   quantize_chunk);
            }
            new_data = out;

            LLAMA_V3_LOG_INFO("size = %8.2f MB -> %8.2f MB | hist: ", lt.size / 1024.0 / 1024.0,
                              new_size / 1024.0 / 1024.0);
            int64_t tot_count = 0;
            for (int j = 0; j < 16; ++j) {
                hist_all[j] += hist_cur[j];
                tot_count += hist_cur[j];
            }
            if (tot_count > 0) {
                // These are shares of the tensor's elements, while the summary at the end divides
                // by the sum of all bins.
                for (int j = 0; j < 16; ++j) LLAMA_V3_LOG_INFO("%5.3f ", hist_cur[j] / double(nelements));
            }
            LLAMA_V3_LOG_INFO("\n");
        }
        total_size_org += size_t(lt.size);
        total_size_new += new_size;
        // new_data points into read_data or work, both of which the next tensor overwrites.
        write_tensor_record(fout, lt, new_type, new_data, new_size);
    }

    const char * fn = "llama_v3_model_quantize_internal";
    LLAMA_V3_LOG_INFO("%s: model size  = %8.2f MB\n", fn, total_size_org / 1024.0 / 1024.0);
    LLAMA_V3_LOG_INFO("%s: quant size  = %8.2f MB\n", fn, total_size_new / 1024.0 / 1024.0);
    int64_t sum_all = 0;
    for (int64_t h : hist_all) sum_all += h;
    // The sum stays 0 when nothing filled the histogram, for instance when every tensor was
    // copied, and would then be a divisor of zero.
    if (sum_all > 0) {
        LLAMA_V3_LOG_INFO("%s: hist: ", fn);
        for (int64_t h : hist_all) LLAMA_V3_LOG_INFO("%5.3f ", h / double(sum_all));
        LLAMA_V3_LOG_INFO("\n");
    }
    // Buffered bytes that cannot be written show up only here: a full disk must not pass.
    errno = 0;
    if (!out_file.commit()) throw std::runtime_error(llama_v3_format_string("write error: %s", strerror(errno)));
}

// The struct starts uninitialized, so a field added to it needs an assignment here. An nthread of
// 0 means one thread per hardware thread.
struct llama_v3_model_quantize_params llama_v3_model_quantize_default_params(void) {
    struct llama_v3_model_quantize_params result;
    result.nthread = 0;
    result.ftype = LLAMA_V3_FTYPE_MOSTLY_Q5_1;
    result.allow_requantize = false;
    result.quantize_output_tensor = true;
    return result;
}

// Returns 0 on success and 1 on failure, so that no standard exception reaches a C caller. The
// pointers must not be null: the names become std::string and params is read at once.
int llama_v3_model_quantize(const char * fname_inp, const char * fname_out,
                            const struct llama_v3_model_quantize_params * params) {
    try {
        llama_v3_model_quantize_internal(fname_inp, fname_out, params);
        return 0;
    } catch (const std::exception & err) {
        LLAMA_V3_LOG_ERROR("%s: failed to quantize: %s\n", __func__, err.what());
        return 1;
    }
}
