// The converter from FP32 or FP16 RWKV model files to the quantized formats of the v3 runtime
// (file version 101). The output is written beside its target and put in place only once it is
// complete, so a failed run leaves an existing output as it was and no partial file behind.
#include "ggml/file_replace.h"
#include "rwkv-impl.h"

#include <cstring>
#include <memory>
#include <sys/stat.h>

namespace {

// Converts a model in two passes over one input handle. The first skips the tensor data and finds
// the largest record sizes; the second reads, converts and writes one tensor at a time through a
// single shared buffer. FP32 and FP16 matrices other than the embedding and the head are
// quantized, and the remaining tensors are copied with their stored type. The input handle and the
// buffer are held by owning pointers, so a failed check can return at once.
struct file_closer {
    void operator()(FILE * f) const { if (f) fclose(f); }
};
using file_ptr = std::unique_ptr<FILE, file_closer>;

// A double, so that byte counts divided by it keep their fraction when printed.
constexpr double MIB = 1024.0 * 1024.0;

}  // namespace

extern "C" RWKV_API bool rwkv_quantize_model_file(const char * in_path, const char * out_path, const char * type_name) {
    // Cleared on entry, so the error flags found afterwards belong to this run.
    global_last_error = RWKV_ERROR_NONE;
    const bool print = global_print_errors;

    const uint32_t out_code = rwkv_type_from_string(type_name);
    const ggml_v3_type out_type = (ggml_v3_type) rwkv_type_to_ggml[out_code];
    // The test against GGML_V3_TYPE_COUNT comes first and short-circuits, so ggml_v3_is_quantized
    // is asked about real types only.
    RWKV_ENSURE(false, RWKV_ERROR_ARGS | RWKV_ERROR_DATA_TYPE,
                out_type != GGML_V3_TYPE_COUNT && ggml_v3_is_quantized(out_type),
                "Unsupported output data type (%s)", rwkv_type_to_string[out_code]);
    RWKV_ENSURE(false, RWKV_ERROR_ARGS, in_path && out_path, "Missing input or output path");

    if (print) fprintf(stderr, "Loading model from '%s'\n", in_path);

    file_ptr in_file(fopen(in_path, "rb"));
    RWKV_ENSURE(false, RWKV_ERROR_FILE | RWKV_ERROR_FILE_OPEN, in_file, "Failed to open %s for reading", in_path);
    struct stat in_stat;
    RWKV_ENSURE(false, RWKV_ERROR_FILE | RWKV_ERROR_FILE_STAT, fstat(fileno(in_file.get()), &in_stat) == 0,
                "failed to stat file %s", in_path);

    // Opened after the input was found and measured, so a mistyped input path starts no output.
    lectern::files::replacement out;
    RWKV_ENSURE(false, RWKV_ERROR_FILE | RWKV_ERROR_FILE_OPEN, out.open(out_path), "Failed to open %s for writing",
                out_path);
    FILE * out_file = out.stream();

    rwkv_file_header header;
    RWKV_ENSURE(false, RWKV_ERROR_FILE, rwkv_fread_file_header(in_file.get(), header, true), "Invalid file header");
    const uint32_t in_type = rwkv_type_to_ggml[header.data_type];
    // This tests the type given for the whole file; the type of each tensor is looked at again in
    // the conversion loop.
    RWKV_ENSURE(false, RWKV_ERROR_FILE, in_type == GGML_V3_TYPE_F32 || in_type == GGML_V3_TYPE_F16,
                "Unsupported input data type (%s); needs to be FP32 or FP16", rwkv_type_to_string[header.data_type]);

    // Everything but the version and the data type is carried over, so the model's dimensions stay
    // as they were.
    rwkv_file_header out_header = header;
    out_header.version = RWKV_FILE_VERSION_MAX;
    out_header.data_type = out_code;
    RWKV_ENSURE(false, RWKV_ERROR_FILE | RWKV_ERROR_FILE_WRITE, rwkv_fwrite_file_header(out_file, out_header),
                "Failed to write file header");

    // The conversion tables of the tensor library are built with its first context.
    {
        ggml_v3_init_params params = {0, nullptr, false};
        ggml_v3_free(ggml_v3_init(params));
    }

    // Sizing pass: one buffer serves every record.
    size_t max_in = 0, max_out = 0, max_key = 0;
    const uint64_t file_size = (uint64_t) in_stat.st_size;
    while ((uint64_t) ftell(in_file.get()) < file_size) {
        rwkv_tensor_header th;
        RWKV_ENSURE_CHAIN(false, RWKV_ERROR_FILE, rwkv_fread_tensor_header_and_skip(in_file.get(), th));
        const size_t stored = th.size();
        const size_t f32 = rwkv_future_tensor::size(GGML_V3_TYPE_F32, th.width, th.height);
        const size_t quantized = rwkv_future_tensor::size(out_type, th.width, th.height);
        max_in = std::max(max_in, stored);
        // An FP16 record is read into the output half of the buffer and widened into the input
        // half, so the two halves must hold its stored bytes and its FP32 form. A 1000 x 10 tensor
        // takes 20000 bytes in one and 40000 in the other.
        if (th.data_type == 1) {
            max_out = std::max(max_out, stored);
            max_in = std::max(max_in, f32);
        }
        max_out = std::max(max_out, quantized);
        max_key = std::max(max_key, (size_t) th.key_length);
    }
    RWKV_ENSURE(false, RWKV_ERROR_FILE | 4, fseek(in_file.get(), sizeof(rwkv_file_header), SEEK_SET) == 0,
                "Failed to seek in file");

    int64_t hist_all[16] = {0};
    // The nothrow form turns a failed allocation into a null pointer that the next check reports.
    // The extra byte keeps the size above zero for a file without tensors.
    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[max_in + max_out + 1]);
    RWKV_ENSURE(false, RWKV_ERROR_ALLOC, buffer, "Failed to allocate buffer");
    uint8_t * in_buf = buffer.get();
    uint8_t * out_buf = buffer.get() + max_in;

    size_t orig_total = 0, new_total = 0;
    while ((uint64_t) ftell(in_file.get()) < file_size) {
        rwkv_tensor tensor;
        RWKV_ENSURE(false, RWKV_ERROR_MODEL_PARAMS, rwkv_fread_tensor_header(in_file.get(), tensor.header),
                    "Failed to read tensor header");
        rwkv_tensor_header & th = tensor.header;
        RWKV_ENSURE(false, RWKV_ERROR_MODEL_PARAMS, rwkv_fread_string(in_file.get(), th.key_length, tensor.name),
                    "Failed to read tensor name");
        if (print) {
            fprintf(stderr, "%*s - [%5d, %5d], type = %6s ", (int) max_key, tensor.name.c_str(), (int) th.width,
                    (int) th.height, rwkv_type_to_string[th.data_type]);
        }
        const size_t stored = th.size();
        // FP16 data starts in out_buf so that widening has separate source and destination. The
        // quantizer then reads in_buf and may overwrite out_buf, whose FP16 values are no longer
        // needed.
        uint8_t * data = th.data_type == 1 ? out_buf : in_buf;
        RWKV_ENSURE(false, RWKV_ERROR_MODEL_PARAMS, rwkv_fread_data(in_file.get(), stored, data),
                    "\nFailed to read tensor data of %s", tensor.name.c_str());

        size_t new_size = stored;
        // Vectors have a dimension count of 1 and so pass through unchanged, as do the two
        // matrices excluded by name and tensors already stored in another type.
        const bool quantize = (th.data_type == 0 || th.data_type == 1) && th.dim_count == 2 &&
                              tensor.name != "emb.weight" && tensor.name != "head.weight";
        if (quantize) {
            // Rows are quantized in whole blocks; a width that splits a block has no encoding.
            RWKV_ENSURE(false, RWKV_ERROR_MODEL_PARAMS | RWKV_ERROR_SHAPE, th.width % ggml_v3_blck_size(out_type) == 0,
                        "\nTensor %s: width %d is not a multiple of the block size %d", tensor.name.c_str(),
                        (int) th.width, (int) ggml_v3_blck_size(out_type));
            if (print) fprintf(stderr, "quantizing... ");
            const size_t n = (size_t) th.width * th.height;
            if (th.data_type == 1) ggml_v3_fp16_to_fp32_row((const ggml_v3_fp16_t *) out_buf, (float *) in_buf, (int) n);
            int64_t hist[16] = {0};
            // The whole tensor goes as one chunk, from element 0 for n elements. The return value
            // is the number of bytes written, which replaces the stored size in the totals.
            new_size = ggml_v3_quantize_chunk(out_type, (const float *) in_buf, out_buf, 0, (int) n, hist);
            // Changed before the record is written, because the header in the output must name the
            // new encoding; width and height stay.
            th.data_type = out_code;
            tensor.data = out_buf;
            if (print) {
                fprintf(stderr, "size = %8.2f MB -> %8.2f MB | hist: ", stored / MIB, new_size / MIB);
                // Printed as shares of the tensor's values: a count of 250 among 1000 shows as
                // 0.250.
                for (int i = 0; i < 16; i++) fprintf(stderr, "%5.3f ", hist[i] / (float) n);
                fprintf(stderr, "\n");
            }
            for (int i = 0; i < 16; i++) hist_all[i] += hist[i];
        } else {
            if (print) fprintf(stderr, "size = %8.3f MB\n", stored / MIB);
            tensor.data = data;
        }
        // tensor.data only borrows the shared buffer, so the record has to be written before the
        // next round reuses it.
        RWKV_ENSURE_CHAIN(false, RWKV_ERROR_FILE_WRITE, rwkv_fwrite_tensor(out_file, tensor));
        orig_total += stored;
        new_total += new_size;
    }
    RWKV_ENSURE(false, RWKV_ERROR_FILE | RWKV_ERROR_FILE_WRITE, out.commit(), "Failed to write %s", out_path);

    if (print) {
        // Both totals count tensor data alone, without headers and names. A ratio above 1 means
        // the output is smaller: 3000 MB reduced to 1000 MB prints 3.00.
        fprintf(stderr, "original size     = %8.2f MB\n", orig_total / MIB);
        fprintf(stderr, "quantized size    = %8.2f MB\n", new_total / MIB);
        fprintf(stderr, "compression ratio = %8.2f\n", (float) orig_total / (float) new_total);
    }
    // hist_all adds up counts and not shares, so a large tensor weighs more in this last line than
    // a small one.
    int64_t sum = 0;
    for (int i = 0; i < 16; i++) sum += hist_all[i];
    if (print) fprintf(stderr, "hist: ");
    for (int i = 0; i < 16; i++) printf("%5.3f ", hist_all[i] / (float) sum);
    printf("\n");
    fflush(stdout);
    return true;
}
