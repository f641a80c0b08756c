// RWKV model files: the type tables, the error word and the reading and writing of headers and
// tensor records.
#include "rwkv-impl.h"

#include <cstdarg>
#include <cstring>
#include <sys/stat.h>

// Reads and writes the parts of an RWKV model file: the file header, and tensor records laid out
// as header words, name bytes, then data bytes. The functions share the position of the FILE they
// are given, so a record's header must be read before its name and data, and its fields give the
// lengths that follow. The header readers check type numbers for range before using them to index
// the tables of ggml v3 types. Failures come back as false.
__thread uint32_t global_last_error = RWKV_ERROR_NONE;
__thread bool global_print_errors = true;

extern "C" {

// Indexed by the type number stored in files. GGML_V3_TYPE_COUNT marks a number without a v3 type:
// 4, 5 and 6 are formats that still have names, 10 is the unknown slot.
const uint32_t rwkv_type_to_ggml[11] = {
    GGML_V3_TYPE_F32,   GGML_V3_TYPE_F16,   GGML_V3_TYPE_Q4_0,  GGML_V3_TYPE_Q4_1, GGML_V3_TYPE_COUNT,
    GGML_V3_TYPE_COUNT, GGML_V3_TYPE_COUNT, GGML_V3_TYPE_Q5_0,  GGML_V3_TYPE_Q5_1, GGML_V3_TYPE_Q8_0,
    GGML_V3_TYPE_COUNT,
};

// Indexed by ggml v3 type, with 10 where no file number exists. It is not a plain inverse of the
// table above: nothing gives 4, and v3 types 4 and 5 give 5 and 6, which that table refuses. The
// last entry answers for GGML_V3_TYPE_COUNT itself.
const uint32_t rwkv_type_from_ggml[22] = {
    0, 1, 2, 3, 5, 6, 7, 8, 9, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10,
};

const char * const rwkv_type_to_string[11] = {
    "FP32", "FP16", "Q4_0", "Q4_1", "Q4_1_O", "Q4_2", "Q4_3", "Q5_0", "Q5_1", "Q8_0", "unknown",
};

// The match is exact, so "FP16" gives 1 but "fp16" is unknown. A hit need not be loadable: "Q4_2"
// gives 5, which has no v3 type.
uint32_t rwkv_type_from_string(const char * name) {
    if (!name) return RWKV_TYPE_UNKNOWN;
    for (uint32_t i = 0; i < RWKV_TYPE_COUNT; i++) {
        if (strcmp(name, rwkv_type_to_string[i]) == 0) return i;
    }
    return RWKV_TYPE_UNKNOWN;
}

}  // extern "C"

static_assert(GGML_V3_TYPE_COUNT == 21, "the type tables assume 21 v3 types");

void rwkv_report(bool print, const char * file, int line, const char * cond, const char * fmt, ...) {
    if (!print) return;
    if (fmt) {
        va_list args;
        va_start(args, fmt);
        vfprintf(stderr, fmt, args);
        va_end(args);
    }
    const char * base = strrchr(file, '/');
    fprintf(stderr, "\n%s:%d: %s\n", base ? base + 1 : file, line, cond);
}

bool rwkv_is_file_version_in_range(uint32_t version) {
    return version >= RWKV_FILE_VERSION_MIN && version <= RWKV_FILE_VERSION_MAX;
}

// Takes the larger of two counts: elements times type size over block size, and outermost extent
// times its stride. A packed 4 x 3 F32 tensor gives 48 both ways. The element count decides when
// the strides are zero, as in rwkv_future_tensor::size.
size_t rwkv_nbytes_old(const ggml_v3_tensor * tensor) {
    const size_t by_elements =
        (size_t) ggml_v3_nelements(tensor) * ggml_v3_type_size(tensor->type) / (size_t) ggml_v3_blck_size(tensor->type);
    const size_t by_stride = (size_t) tensor->ne[3] * tensor->nb[3];
    return by_elements > by_stride ? by_elements : by_stride;
}

// data_type is used as an index without a check, so it must already be known to be a supported
// type. Name bytes are not counted.
size_t rwkv_tensor_header::size() const {
    return rwkv_future_tensor::size((ggml_v3_type) rwkv_type_to_ggml[data_type], width, height);
}

// Bytes between the file position and the end of the file; 0 when either is unknown. A length
// read from the file is checked against this before anything is allocated or read for it.
static uint64_t rwkv_bytes_left(FILE * file) {
    struct stat st;
    const long pos = ftell(file);
    // A failed ftell is caught before pos is cast to unsigned, and a position beyond the end gives
    // 0 where the subtraction would wrap to a huge count.
    if (pos < 0 || fstat(fileno(file), &st) != 0 || (uint64_t) st.st_size < (uint64_t) pos) return 0;
    return (uint64_t) st.st_size - (uint64_t) pos;
}

bool rwkv_fread_uint32(FILE * file, uint32_t & value) { return fread(&value, sizeof(value), 1, file) == 1; }

bool rwkv_fread_data(FILE * file, size_t length, void * buffer) {
    if (length == 0 || length > rwkv_bytes_left(file)) return false;
    return fread(buffer, length, 1, file) == 1;
}

// The length is checked before resize, so a damaged key length of 4 billion is refused without a
// string of that size being made.
bool rwkv_fread_string(FILE * file, size_t length, std::string & value) {
    if (length == 0 || length > rwkv_bytes_left(file)) return false;
    value.resize(length);
    return fread(&value[0], length, 1, file) == 1;
}

bool rwkv_fwrite_uint32(FILE * file, uint32_t value) { return fwrite(&value, sizeof(value), 1, file) == 1; }

bool rwkv_fwrite_data(FILE * file, const void * data, size_t length) {
    return length > 0 && fwrite(data, length, 1, file) == 1;
}

bool rwkv_fwrite_string(FILE * file, const std::string & value) {
    return rwkv_fwrite_data(file, value.data(), value.size());
}

// The third line of the two messages about formats this runtime no longer reads.
#define RWKV_COMPAT_NOTE                                                                                   \
    "\nThis runtime reads version 100 files with FP32 or FP16 weights and version 101 files with FP32, "    \
    "FP16, Q4_0, Q4_1, Q5_0, Q5_1 or Q8_0 weights.\n"

// header is overwritten even when a later check fails. With verify_data_type false, a file in a
// removed format passes, so its type may still map to GGML_V3_TYPE_COUNT.
bool rwkv_fread_file_header(FILE * file, rwkv_file_header & header, bool verify_data_type) {
    RWKV_ENSURE(false, RWKV_ERROR_FILE_READ, fread(&header, sizeof(header), 1, file) == 1, nullptr);
    RWKV_ENSURE(false, RWKV_ERROR_FILE_MAGIC, header.magic == RWKV_FILE_MAGIC, nullptr);
    RWKV_ENSURE(false, RWKV_ERROR_FILE_VERSION, rwkv_is_file_version_in_range(header.version),
                "Unsupported file version %d", (int) header.version);
    RWKV_ENSURE(false, RWKV_ERROR_DATA_TYPE, header.data_type < RWKV_TYPE_COUNT,
                "Model data type out of range (%d > %d)", (int) header.data_type, (int) RWKV_TYPE_COUNT - 1);
    if (verify_data_type) {
        const uint32_t type = rwkv_type_to_ggml[header.data_type];
        RWKV_ENSURE(false, RWKV_ERROR_DATA_TYPE, type != GGML_V3_TYPE_COUNT,
                    "Models in %s format cannot be loaded anymore because the format was removed.\n"
                    "You need to quantize the model into another format or use an older version of this RWKV runtime." RWKV_COMPAT_NOTE,
                    rwkv_type_to_string[header.data_type]);
        // The version matters here just for quantized types: FP16 in a version 100 file passes,
        // Q5_1 in one does not.
        RWKV_ENSURE(false, RWKV_ERROR_DATA_TYPE, !ggml_v3_is_quantized((ggml_v3_type) type) || header.version == 101,
                    "The quantized model file in %s format was created with an old version of this RWKV runtime and can not be loaded anymore.\n"
                    "You need to requantize the model or use an older version of this RWKV runtime." RWKV_COMPAT_NOTE,
                    rwkv_type_to_string[header.data_type]);
    }
    return true;
}

bool rwkv_fwrite_file_header(FILE * file, const rwkv_file_header & header) {
    RWKV_ENSURE(false, RWKV_ERROR_FILE_WRITE, fwrite(&header, sizeof(header), 1, file) == 1, nullptr);
    return true;
}

// Reads 16 bytes in one go, which relies on the four common words coming first in the struct, with
// height as the fifth.
bool rwkv_fread_tensor_header(FILE * file, rwkv_tensor_header & header) {
    RWKV_ENSURE(false, RWKV_ERROR_FILE_READ, fread(&header, sizeof(uint32_t) * 4, 1, file) == 1, nullptr);
    header.height = 1;
    RWKV_ENSURE(false, RWKV_ERROR_SHAPE, header.dim_count == 1 || header.dim_count == 2,
                "Tensor has an invalid shape (%d dimensions)", (int) header.dim_count);
    RWKV_ENSURE(false, RWKV_ERROR_DATA_TYPE, header.data_type < RWKV_TYPE_COUNT,
                "Tensor data type out of range (%d > %d)", (int) header.data_type, (int) RWKV_TYPE_COUNT - 1);
    // Being in range is not enough: 4 (Q4_1_O) passes the check above, yet size() could not work
    // out a byte count for it.
    RWKV_ENSURE(false, RWKV_ERROR_DATA_TYPE, rwkv_type_to_ggml[header.data_type] != GGML_V3_TYPE_COUNT,
                "Tensor data type (%s) is no longer supported", rwkv_type_to_string[header.data_type]);
    if (header.dim_count == 2) {
        RWKV_ENSURE(false, RWKV_ERROR_FILE_READ, rwkv_fread_uint32(file, header.height), nullptr);
    }
    return true;
}

bool rwkv_fwrite_tensor_header(FILE * file, const rwkv_tensor_header & header) {
    const size_t count = header.dim_count == 1 ? 4 : 5;
    RWKV_ENSURE(false, RWKV_ERROR_FILE_WRITE, fwrite(&header, sizeof(uint32_t) * count, 1, file) == 1, nullptr);
    return true;
}

bool rwkv_fskip_tensor_data(FILE * file, const rwkv_tensor_header & header) {
    const uint64_t left = rwkv_bytes_left(file), size = header.size();
    // A seek past the end succeeds on its own; a record must lie inside the file.
    if (size > left || header.key_length > left - size) return false;
    // Both parts were tested against left, so the sum cannot wrap. With 100 bytes left and 80 of
    // data, a 20-byte name fits and a 21-byte one is refused.
    const uint64_t skip = (uint64_t) header.key_length + size;
    return fseek(file, (long) skip, SEEK_CUR) == 0;
}

bool rwkv_fread_tensor_header_and_skip(FILE * file, rwkv_tensor_header & header) {
    RWKV_ENSURE_CHAIN(false, RWKV_ERROR_FILE, rwkv_fread_tensor_header(file, header));
    RWKV_ENSURE(false, RWKV_ERROR_DATA, rwkv_fskip_tensor_data(file, header), nullptr);
    return true;
}

// output.header must be filled in and the position be at the name. A buffer needs room for
// header.size() bytes; a null one means the name is read and the data passed over.
bool rwkv_fread_tensor_data(FILE * file, rwkv_tensor & output, void * buffer) {
    const size_t size = output.header.size();
    RWKV_ENSURE(false, RWKV_ERROR_FILE_READ, rwkv_fread_string(file, output.header.key_length, output.name), nullptr);
    if (buffer) {
        RWKV_ENSURE(false, RWKV_ERROR_FILE_READ, rwkv_fread_data(file, size, buffer), nullptr);
    } else {
        output.data = nullptr;
        RWKV_ENSURE(false, RWKV_ERROR_FILE_READ, size <= rwkv_bytes_left(file) && fseek(file, (long) size, SEEK_CUR) == 0,
                    nullptr);
    }
    return true;
}

bool rwkv_fread_tensor(FILE * file, rwkv_tensor & output, void * buffer) {
    RWKV_ENSURE_CHAIN(false, 0, rwkv_fread_tensor_header(file, output.header));
    RWKV_ENSURE_CHAIN(false, 0, rwkv_fread_tensor_data(file, output, buffer));
    return true;
}

// The header is written as it stands: key_length is not taken from name, so it must equal
// name.size(), or a reader would lose its place. A failure part way leaves the earlier parts
// written.
bool rwkv_fwrite_tensor(FILE * file, const rwkv_tensor & tensor) {
    RWKV_ENSURE_CHAIN(false, 0, rwkv_fwrite_tensor_header(file, tensor.header));
    RWKV_ENSURE(false, RWKV_ERROR_FILE_WRITE, rwkv_fwrite_string(file, tensor.name), nullptr);
    RWKV_ENSURE(false, RWKV_ERROR_FILE_WRITE, rwkv_fwrite_data(file, tensor.data, tensor.header.size()), nullptr);
    return true;
}

// Starts at the name, just after the header words. The tensor belongs to ctx, which must be one
// that allocates data, since the bytes are read straight into tensor->data. If that last read
// fails, tensor is already set and stays in ctx.
bool rwkv_fread_ggml_v3_tensor_data(FILE * file, const rwkv_tensor_header & header, ggml_v3_context * ctx,
                                    std::string & name, ggml_v3_tensor *& tensor) {
    RWKV_ENSURE(false, RWKV_ERROR_FILE_READ, rwkv_fread_string(file, header.key_length, name),
                "Failed to read tensor name");
    const uint32_t type = rwkv_type_to_ggml[header.data_type];
    RWKV_ENSURE(false, RWKV_ERROR_UNSUPPORTED, type != GGML_V3_TYPE_COUNT, "Unsupported tensor data type %s from %s",
                rwkv_type_to_string[header.data_type], name.c_str());
    // A row must hold whole blocks of its type, or the byte count below would not describe it.
    RWKV_ENSURE(false, RWKV_ERROR_DATA_TYPE, header.width % (uint32_t) ggml_v3_blck_size((ggml_v3_type) type) == 0,
                "Tensor %s has width %u, not a multiple of the %s block", name.c_str(), header.width,
                rwkv_type_to_string[header.data_type]);
    // The data must be in the file before the tensor is made for it.
    RWKV_ENSURE(false, RWKV_ERROR_FILE_READ, header.size() <= rwkv_bytes_left(file), "Failed to read tensor data from %s",
                name.c_str());
    tensor = header.dim_count == 1
                 ? ggml_v3_new_tensor_1d(ctx, (ggml_v3_type) type, header.width)
                 : ggml_v3_new_tensor_2d(ctx, (ggml_v3_type) type, header.width, header.height);
    RWKV_ENSURE(false, RWKV_ERROR_ALLOC, tensor != nullptr, "Failed to allocate tensor");
    ggml_v3_set_name(tensor, name.c_str());
    // Whole blocks per row make this equal to header.size(), which was checked against the file.
    // With blocks of 32, two rows of 33 would count as 66 elements one way and 64 the other.
    RWKV_ENSURE(false, RWKV_ERROR_FILE_READ, rwkv_fread_data(file, rwkv_nbytes_old(tensor), tensor->data),
                "Failed to read tensor data from %s", name.c_str());
    return true;
}

bool rwkv_fread_ggml_v3_tensor(FILE * file, ggml_v3_context * ctx, std::string & name, ggml_v3_tensor *& tensor) {
    rwkv_tensor_header header;
    RWKV_ENSURE(false, 0, rwkv_fread_tensor_header(file, header), "Invalid tensor header");
    return rwkv_fread_ggml_v3_tensor_data(file, header, ctx, name, tensor);
}
