// The converter from FP32 or FP16 RWKV model files to the quantized formats of the v2 runtime; the
// file keeps version 100. The output is written beside its target and put in place only once it
// is complete, so a failed run leaves an existing output as it was and no partial file behind.
#include "ggml/file_replace.h"
#include "rwkv_v2-impl.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// Deleter for the input stream, so that the many early returns below need no fclose of their own.
struct file_closer {
    void operator()(FILE * f) const { if (f) fclose(f); }
};

constexpr double MIB = 1024.0 * 1024.0;

// The shape shared by the ggml quantizers: n is the count of values in src, k the width of a row.
// The return value is the number of bytes produced in dst, and the caller writes exactly that many
// to the file. hist receives counts for 16 buckets.
typedef size_t (*quantize_fn)(const float * src, void * dst, int n, int k, int64_t * hist);

// One output format. name is what the caller asks for, code is the number stored in the file, and
// type supplies the block size for the width check. The members of a row must describe the same
// format, or the file would announce one layout and hold another.
struct v2_target {
    const char * name;
    int32_t code;
    ggml_v2_type type;
    quantize_fn quantize;
};

// The codes go into the written files, so an existing one cannot be renumbered. They have gaps (4
// and 6 have no row here), so a code is not an index into this table.
const v2_target targets[] = {
    {"Q4_0", 2, GGML_V2_TYPE_Q4_0, ggml_v2_quantize_q4_0_v2}, {"Q4_1", 3, GGML_V2_TYPE_Q4_1, ggml_v2_quantize_q4_1_v2},
    {"Q4_2", 5, GGML_V2_TYPE_Q4_2, ggml_v2_quantize_q4_2_v2}, {"Q5_0", 7, GGML_V2_TYPE_Q5_0, ggml_v2_quantize_q5_0_v2},
    {"Q5_1", 8, GGML_V2_TYPE_Q5_1, ggml_v2_quantize_q5_1_v2}, {"Q8_0", 9, GGML_V2_TYPE_Q8_0, ggml_v2_quantize_q8_0_v2},
};

// Writes the value in the machine's own byte order.
bool write_i32(FILE * f, int32_t v) { return fwrite(&v, sizeof(v), 1, f) == 1; }

}  // namespace

// Works in a single pass: the header is copied with its data type replaced, then records are read,
// converted or kept, and written one at a time, so memory use follows the largest tensor and not
// the whole model. True is returned only after the output has been committed.
extern "C" RWKV_V2_API bool rwkv_v2_quantize_model_file(const char * in_path, const char * out_path,
                                                        const char * type_name) {
    // Stays null for a null or unknown name, which the check below turns into a failure. The
    // comparison is exact, so "q4_0" does not select Q4_0.
    const v2_target * target = nullptr;
    for (const v2_target & t : targets) {
        if (type_name && strcmp(type_name, t.name) == 0) target = &t;
    }
    RWKV_V2_ASSERT(false, target, "Unsupported format \"%s\"", type_name ? type_name : "(null)");
    RWKV_V2_ASSERT(false, in_path && out_path, "Missing input or output path");

    {
        // Creating a first context makes ggml fill its global FP16 lookup tables, which the
        // conversion to FP32 further down depends on. The context itself needs no memory and is
        // dropped at once.
        ggml_v2_init_params params = {0, nullptr, false};
        ggml_v2_free(ggml_v2_init(params));
    }
    printf("Loading model from '%s'\n", in_path);

    std::unique_ptr<FILE, file_closer> in_holder(fopen(in_path, "rb"));
    FILE * in = in_holder.get();
    RWKV_V2_ASSERT(false, in, "Failed to open %s for reading", in_path);
    // Opened after the input, so an unreadable input path fails before any output is begun.
    lectern::files::replacement out_file;
    RWKV_V2_ASSERT(false, out_file.open(out_path), "Failed to open %s for writing", out_path);
    FILE * out = out_file.stream();

    int32_t magic, version;
    RWKV_V2_ASSERT(false, rwkv_v2_read_int32(in, &magic), "Failed to read an int32 value from a file");
    RWKV_V2_ASSERT(false, magic == 0x67676d66, "Unexpected magic value %d", magic);
    RWKV_V2_ASSERT(false, write_i32(out, magic), "Failed to write to %s", out_path);
    RWKV_V2_ASSERT(false, rwkv_v2_read_int32(in, &version), "Failed to read an int32 value from a file");
    RWKV_V2_ASSERT(false, version == 100, "Unsupported file version %d", version);
    RWKV_V2_ASSERT(false, write_i32(out, version), "Failed to write to %s", out_path);
    // Of the four header values only the last, the data type, is interpreted; the first three pass
    // through unchanged.
    int32_t fields[4];
    for (int32_t & field : fields) {
        RWKV_V2_ASSERT(false, rwkv_v2_read_int32(in, &field), "Failed to read an int32 value from a file");
    }
    RWKV_V2_ASSERT(false, fields[3] == 0 || fields[3] == 1,
                   "Unsupported data type %d, only FP32 and FP16 can be quantized", fields[3]);
    // From here the header names the new format: an FP16 input (1) converted to Q5_1 is written
    // with 8. Tensors that are kept below still carry their own code in their records.
    fields[3] = target->code;
    for (int32_t field : fields) RWKV_V2_ASSERT(false, write_i32(out, field), "Failed to write to %s", out_path);

    int64_t hist_all[16] = {0};
    double total_orig = 0, total_new = 0;
    // Declared outside the loop so that their storage is reused from one tensor to the next.
    std::vector<float> f32;
    std::vector<ggml_v2_fp16_t> f16;
    std::vector<uint8_t> raw, quantized;
    for (;;) {
        int32_t dim_count, key_length, code;
        size_t got = fread(&dim_count, sizeof(dim_count), 1, in);
        if (got != 1 && feof(in) && !ferror(in)) break;  // the input ends between records
        // Inside a record every field must be there: a cut-off input is an error, not an end.
        RWKV_V2_ASSERT(false, got == 1, "Failed to read dimension count");
        RWKV_V2_ASSERT(false, rwkv_v2_read_int32(in, &key_length), "Failed to read an int32 value from a file");
        RWKV_V2_ASSERT(false, rwkv_v2_read_int32(in, &code), "Failed to read an int32 value from a file");
        RWKV_V2_ASSERT(false, dim_count == 1 || dim_count == 2, "Unsupported dimension count %d", dim_count);
        // The range is tested first, so the lookup sees only codes 0 to 9; GGML_V2_TYPE_COUNT is
        // its answer for a code in that range without a type.
        RWKV_V2_ASSERT(false, code >= 0 && code <= 9 && rwkv_v2_type_of_code(code) != GGML_V2_TYPE_COUNT,
                       "Invalid parameter data type %d", code);
        const ggml_v2_type type = rwkv_v2_type_of_code(code);
        // Both start at 1, so a one-dimensional record of 768 values counts as 768 × 1 in the
        // product below.
        int32_t ne[2] = {1, 1};
        for (int i = 0; i < dim_count; i++) {
            RWKV_V2_ASSERT(false, rwkv_v2_read_int32(in, &ne[i]), "Failed to read an int32 value from a file");
            RWKV_V2_ASSERT(false, ne[i] > 0, "Non-positive dimension %d", ne[i]);
        }
        // Compared with what is left of the file before the string is allocated, so a damaged
        // length cannot ask for a huge buffer.
        RWKV_V2_ASSERT(false, key_length > 0 && (uint64_t) key_length <= rwkv_v2_bytes_left(in),
                       "Invalid key length %d", key_length);
        std::string name((size_t) key_length, '\0');
        RWKV_V2_ASSERT(false, fread(&name[0], 1, name.size(), in) == name.size(), "Failed to read parameter key");
        printf("%48s - [%5d, %5d], type = %6s ", name.c_str(), ne[0], ne[1], ggml_v2_type_name(type));
        // Widened before multiplying: 65536 × 65536 would not fit in 32 bits. With both factors
        // below 2^31, even four bytes per element stays below 2^64, so the size check further down
        // cannot wrap.
        const uint64_t nelements = (uint64_t) ne[0] * (uint64_t) ne[1];
        total_orig += ggml_v2_type_sizef(type) * (double) nelements;

        // One-dimensional tensors and the two named matrices keep the type they came with.
        const bool quantize = dim_count == 2 && name != "emb.weight" && name != "head.weight";
        if (quantize) {
            // A record has its own type, which the header check does not cover. Blocks that are
            // already quantized cannot be read as plain floats.
            RWKV_V2_ASSERT(false, code == 0 || code == 1,
                           "Unsupported parameter data type %d, only FP32 and FP16 can be quantized", code);
            RWKV_V2_ASSERT(false, nelements * (code == 0 ? 4 : 2) <= rwkv_v2_bytes_left(in),
                           "Failed to read parameter data of %s", name.c_str());
            f32.resize(nelements);
            // The quantizers take FP32 only, so FP16 data goes through a second buffer and is
            // widened value by value.
            if (code == 0) {
                RWKV_V2_ASSERT(false, fread(f32.data(), 4, nelements, in) == nelements,
                               "Failed to read parameter data of %s", name.c_str());
            } else {
                f16.resize(nelements);
                RWKV_V2_ASSERT(false, fread(f16.data(), 2, nelements, in) == nelements,
                               "Failed to read parameter data of %s", name.c_str());
                for (uint64_t i = 0; i < nelements; i++) f32[i] = ggml_v2_fp16_to_fp32(f16[i]);
            }
            // The record header written below must announce the new type, not the one that was
            // read.
            code = target->code;
        } else {
            // A record kept as it is: its bytes follow its own type's layout.
            const uint64_t bytes = nelements / ggml_v2_blck_size(type) * ggml_v2_type_size(type);
            // A count smaller than one block gives 0 bytes in the division above and is refused
            // here. For FP16, 768 values give 768 / 1 × 2 = 1536 bytes.
            RWKV_V2_ASSERT(false, bytes > 0 && bytes <= rwkv_v2_bytes_left(in), "Failed to read parameter data of %s",
                           name.c_str());
            raw.resize(bytes);
            RWKV_V2_ASSERT(false, fread(raw.data(), 1, bytes, in) == bytes, "Failed to read parameter data of %s",
                           name.c_str());
        }

        // The order mirrors the reads above: dimension count, key length, type code, dimensions,
        // then the name without a terminator. After a first failed write, ok stops the later ones.
        bool ok = write_i32(out, dim_count) && write_i32(out, key_length) && write_i32(out, code);
        for (int i = 0; i < dim_count; i++) ok = ok && write_i32(out, ne[i]);
        ok = ok && fwrite(name.data(), 1, name.size(), out) == name.size();
        RWKV_V2_ASSERT(false, ok, "Failed to write to %s", out_path);

        if (quantize) {
            // Rows are quantized in whole blocks; a width that splits a block has no encoding.
            RWKV_V2_ASSERT(false, ne[0] % ggml_v2_blck_size(target->type) == 0,
                           "Tensor %s: width %d is not a multiple of the block size %d", name.c_str(), ne[0],
                           ggml_v2_blck_size(target->type));
            printf("quantizing... ");
            // A block holds at most 32 values in at most 40 bytes; this bounds every output type.
            quantized.resize(nelements * 2 + 64);
            int64_t hist[16] = {0};
            const size_t size = target->quantize(f32.data(), quantized.data(), (int) nelements, ne[0], hist);
            RWKV_V2_ASSERT(false, fwrite(quantized.data(), 1, size, out) == size, "Failed to write to %s", out_path);
            total_new += (double) size;
            // The first size counts four bytes per value even for an FP16 input, while total_orig
            // uses the type in the file. A 1024 × 1024 FP16 matrix shows 4.00 MB here but adds 2
            // MB to the total.
            printf("size = %8.2f MB -> %8.2f MB | hist: ", nelements * 4 / MIB, size / MIB);
            for (int i = 0; i < 16; i++) {
                printf("%5.3f ", hist[i] / (float) nelements);
                hist_all[i] += hist[i];
            }
            printf("\n");
        } else {
            RWKV_V2_ASSERT(false, fwrite(raw.data(), 1, raw.size(), out) == raw.size(), "Failed to write to %s",
                           out_path);
            printf("size = %8.3f MB\n", raw.size() / MIB);
            total_new += (double) raw.size();
        }
    }
    // Must succeed before the totals are printed, since until then nothing stands at out_path from
    // this run.
    RWKV_V2_ASSERT(false, out_file.commit(), "Failed to write %s", out_path);

    printf("original size     = %8.2f MB\n", total_orig / MIB);
    printf("quantized size    = %8.2f MB\n", total_new / MIB);
    printf("compression ratio = %8.2f\n", total_orig / total_new);
    // Only quantized tensors fed hist_all, so these shares leave out the tensors that were kept,
    // and larger tensors weigh more.
    int64_t sum = 0;
    for (int64_t h : hist_all) sum += h;
    printf("hist: ");
    for (int64_t h : hist_all) printf("%5.3f ", h / (float) sum);
    printf("\n");
    fflush(stdout);
    return true;
}
