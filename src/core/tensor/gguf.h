// GGUF container: reading, querying, editing and writing, written once for every tensor-library
// generation that carries one.
//
// GGUF files come from outside the process, so the reader checks every count, length, dimension
// and offset against what is left of the file (64-bit, overflow-safe) before it allocates or
// reads anything, and fails with a message and null instead.
#pragma once

#include <cinttypes>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <sys/stat.h>
#include <unordered_set>

#include "core/kernels/view.h"

namespace lectern::core::tensor::gguf {

// The value types, as the files number them.
enum : int32_t {
    // The numbers index T_SIZE and T_NAME directly. T_COUNT is no file type: the reader refuses
    // ids from it upwards, and in memory it marks a pair that has a key but no value yet.
    T_UINT8 = 0, T_INT8 = 1, T_UINT16 = 2, T_INT16 = 3, T_UINT32 = 4, T_INT32 = 5, T_FLOAT32 = 6,
    T_BOOL = 7, T_STRING = 8, T_ARRAY = 9, T_UINT64 = 10, T_INT64 = 11, T_FLOAT64 = 12, T_COUNT = 13,
};

// Strings built by str_set and read_str own a heap block of n + 1 bytes. The extra zero byte lets
// the getters hand out data as a C string.
struct gguf_str {
    uint64_t n;  // bytes, terminator not counted
    char *   data;
};

// Bytes per element, indexed by type id. For scalars this is the size both in memory and in the
// file, so whole arrays are read and written as one block. The STRING entry is the in-memory
// record, not the file form, and the zero for ARRAY must never be used as a divisor.
inline const size_t T_SIZE[T_COUNT] = {
    /* UINT8   */ 1,
    /* INT8    */ 1,
    /* UINT16  */ 2,
    /* INT16   */ 2,
    /* UINT32  */ 4,
    /* INT32   */ 4,
    /* FLOAT32 */ 4,
    /* BOOL    */ 1,
    /* STRING  */ sizeof(gguf_str),
    /* ARRAY   */ 0,
    /* UINT64  */ 8,
    /* INT64   */ 8,
    /* FLOAT64 */ 8,
};
// A table with too few initialisers would be filled up with zeros without an error, so a new type
// stops here first: both tables and the switches on type need an entry for it.
static_assert(T_COUNT == 13, "13 value types");

// Same order as the ids; used in messages and handed out by type_name.
inline const char * const T_NAME[T_COUNT] = {
    "u8", "i8", "u16", "i16", "u32", "i32", "f32", "bool", "str", "arr", "u64", "i64", "f64",
};

// Which member is live is told by the type in gguf_kv. All members start at the same address, so a
// scalar can be passed on or written from the address of the union with T_SIZE bytes.
union gguf_value {
    uint8_t  uint8;
    int8_t   int8;
    uint16_t uint16;
    int16_t  int16;
    uint32_t uint32;
    int32_t  int32;
    float    float32;
    uint64_t uint64;
    int64_t  int64;
    double   float64;
    bool     bool_;

    gguf_str str;

    // Here type is the element type and n the element count. The block at data belongs to the
    // pair: gguf_str records for strings, packed elements for scalars.
    struct {
        int32_t type;
        uint64_t  n;
        void *    data;
    } arr;
};

// Owns the key's bytes and whatever the value points to. T_COUNT as type means that the value owns
// nothing.
struct gguf_kv {
    gguf_str   key;
    int32_t  type;
    gguf_value value;
};

// Read and written field by field, so padding in the struct does not matter. The two counts are
// also the lengths of the kv and infos arrays, and release walks exactly that many entries.
struct gguf_header {
    char     magic[4];
    uint32_t version;
    uint64_t n_tensors;
    uint64_t n_kv;
};

// Unused entries of ne hold 1, so the product of all four is the element count. The offset counts
// from the start of the data section, not from the start of the file.
struct gguf_tensor_info {
    gguf_str  name;
    uint32_t  n_dims;
    int64_t   ne[4];
    int32_t type;
    uint64_t  offset;

    // for writing only
    const void * data;
    // Unpadded bytes at data. Both fields are filled by add_tensor and set_tensor_data and left
    // zero by the reader. The data is borrowed, so the caller must keep it alive until the
    // container has been written.
    size_t       size;
};

// The body of a generation's GGUF record.
struct container {
    gguf_header header;

    // Grown with realloc, so adding a key can move the array and invalidate pointers to its
    // entries. Key and string bytes are separate blocks and stay where they are.
    gguf_kv *          kv;
    gguf_tensor_info * infos;

    // A power of two in a container read from a file, 32 unless the file says otherwise. Tensor
    // offsets and the start of the data section are multiples of it.
    size_t alignment;
    size_t offset;  // file offset of the data section
    // The sum of the padded tensor sizes, not the number of bytes left in the file.
    size_t size;    // bytes of the data section

    // Points into the memory of the tensor context made by init_from_file, so releasing the
    // container does not free it. Null when no context was asked for or when it was made without
    // data.
    void * data;
};

// The container's functions for generation P, whose periphery policy names its GGUF record
// (P::gguf_record, a struct deriving from container), its reader parameters (P::gguf_params),
// the reader's and writer's names and messages, the version new containers get, and the tensor
// functions the reader creates its tensors with.
template <typename P>
struct library {
    using C = typename P::gguf_record;

    // The address of n serves as a shape with one dimension.
    static typename P::tensor * new_1d(typename P::context * ctx, int type, int64_t n) {
        return P::new_tensor(ctx, type, 1, &n);
    }

    static constexpr const char * READER = P::gguf_reader;

    // Strings and arrays are excluded because their elements are not plain fixed-size bytes;
    // T_COUNT and negative ids are excluded because T_SIZE has no entry for them.
    static bool is_scalar_type(int t) {
        return t >= 0 && t < T_COUNT && t != T_STRING && t != T_ARRAY;
    }

    // Clearing the pointer after the free makes a second call on the same string harmless.
    static void str_free(gguf_str & s) {
        free(s.data);
        s.data = nullptr;
        s.n = 0;
    }

    // A heap copy of n bytes plus a terminator; false when the memory can't be had.
    static bool str_set(gguf_str & s, const char * src, size_t n) {
        // Here n + 1 would wrap to 0 and the terminator would land outside the block.
        if (n == SIZE_MAX) return false;
        char * d = static_cast<char *>(malloc(n + 1));
        if (!d) return false;
        // With n == 0 the source may be null, which memcpy must not be given.
        if (n) memcpy(d, src, n);
        d[n] = 0;
        // The old pointer is overwritten without being freed, so s must not own a block on entry.
        // On failure s is left as it was.
        s.n = n;
        s.data = d;
        return true;
    }

    // Frees what the value owns but leaves key and type alone, so the caller must set a new type
    // and value or drop the pair. Scalars and T_COUNT own nothing and fall through.
    static void kv_free_value(gguf_kv & kv) {
        if (kv.type == T_STRING) {
            str_free(kv.value.str);
        } else if (kv.type == T_ARRAY) {
            // String elements own blocks of their own and must go before the array that holds
            // them. Only the first n are visited, which is why the reader raises n one element at
            // a time.
            if (kv.value.arr.type == T_STRING && kv.value.arr.data) {
                gguf_str * s = static_cast<gguf_str *>(kv.value.arr.data);
                for (uint64_t j = 0; j < kv.value.arr.n; ++j) str_free(s[j]);
            }
            free(kv.value.arr.data);
            kv.value.arr.data = nullptr;
            kv.value.arr.n = 0;
        }
    }

    // Alignment rounding that cannot wrap: false when the result would not fit.
    static bool pad_checked(uint64_t x, uint64_t align, uint64_t * out) {
        // With x = 100 and align = 32, r is 4, add is 28 and the result is 128. With x =
        // UINT64_MAX - 5, add is 6 and exceeds the 5 left, so the call fails. The caller must pass
        // a nonzero align.
        uint64_t r = x % align;
        if (r == 0) { *out = x; return true; }
        uint64_t add = align - r;
        if (x > UINT64_MAX - add) return false;
        *out = x + add;
        return true;
    }

    // Rounds up by integer division: 100 at 32 gives 131 / 32 = 4, so 128, while 96 gives 127 / 32
    // = 3 and stays 96. It has no overflow check; the reader uses pad_checked for values from a
    // file.
    static size_t pad(size_t x, size_t align) { return (x + align - 1) / align * align; }

    // Sequential reader bounded by the size of the file.
    struct file_reader {
        // Borrowed: init_from_file opens and closes it.
        FILE *   f = nullptr;
        // Counted by hand and must equal the stream's own position. Code that seeks the stream
        // directly has to set it too.
        uint64_t pos = 0;
        // Stays 0 when the size can't be found out, and then every read of one byte or more fails.
        uint64_t fsize = 0;

        // Skipping to the aligned data section can put pos past the end; the test returns 0 there
        // instead of letting the subtraction wrap.
        uint64_t remaining() const { return pos <= fsize ? fsize - pos : 0; }

        // The bound is tested before the stream is touched, and pos moves only after a complete
        // read. Zero bytes succeed without using dst.
        bool read(void * dst, uint64_t n) {
            if (n > remaining()) return false;
            if (n == 0) return true;
            if (fread(dst, 1, (size_t) n, f) != (size_t) n) return false;
            pos += n;
            return true;
        }
        // Copies the bytes as they are, in the byte order of the machine.
        template <typename T> bool read_val(T & v) { return read(&v, sizeof(T)); }

        // A count or length field: u32 in version 1, u64 otherwise.
        bool read_count(bool v1, uint64_t & n) {
            if (v1) {
                uint32_t n32;
                if (!read_val(n32)) return false;
                // Widened at once, so that callers handle a single 64-bit form for both layouts.
                n = n32;
                return true;
            }
            return read_val(n);
        }

        bool read_str(bool v1, gguf_str & s) {
            // Cleared before anything can fail, so that after a false return s can still be
            // released with str_free.
            s.n = 0;
            s.data = nullptr;
            uint64_t n;
            if (!read_count(v1, n)) return false;
            // the bytes must be in the file before any memory is taken for them
            if (n > remaining()) return false;
            // Since n is at most what is left of the file, n + 1 cannot wrap. Calloc also supplies
            // the terminator, as only n bytes are read over the zeros.
            char * d = static_cast<char *>(calloc((size_t) n + 1, 1));
            if (!d) return false;
            if (!read(d, n)) { free(d); return false; }
            s.n = n;
            s.data = d;
            return true;
        }

    };

    // The attribute lets the compiler check the arguments against the format. The positions are 1
    // and 2 because a static member has no hidden first argument.
    __attribute__((format(printf, 1, 2))) static void reader_error(const char * fmt, ...) {
        va_list ap;
        va_start(ap, fmt);
        vfprintf(stderr, fmt, ap);
        va_end(ap);
    }

    // The caller sets kv.type first, since it selects what is read. Whatever fails here, the value
    // is left in a state that kv_free_value can release: strings are cleared before reading, and
    // arrays start out empty.
    static bool read_kv_value(file_reader & r, bool v1, gguf_kv & kv) {
        switch (kv.type) {
            case T_UINT8:   return r.read_val(kv.value.uint8);
            case T_INT8:    return r.read_val(kv.value.int8);
            case T_UINT16:  return r.read_val(kv.value.uint16);
            case T_INT16:   return r.read_val(kv.value.int16);
            case T_UINT32:  return r.read_val(kv.value.uint32);
            case T_INT32:   return r.read_val(kv.value.int32);
            case T_FLOAT32: return r.read_val(kv.value.float32);
            case T_UINT64:  return r.read_val(kv.value.uint64);
            case T_INT64:   return r.read_val(kv.value.int64);
            case T_FLOAT64: return r.read_val(kv.value.float64);
            case T_BOOL: {
                // Read as a byte first, because a bool object holding anything but 0 or 1 is
                // undefined behaviour.
                uint8_t b;
                if (!r.read_val(b)) return false;
                kv.value.bool_ = b != 0;
                return true;
            }
            case T_STRING: return r.read_str(v1, kv.value.str);
            case T_ARRAY: {
                uint32_t et;
                uint64_t n;
                // An empty array with no element type, so that a failure in any of the reads below
                // leaves nothing stale to free.
                kv.value.arr.type = T_COUNT;
                kv.value.arr.n = 0;
                kv.value.arr.data = nullptr;
                if (!r.read_val(et)) return false;
                // Besides refusing nested arrays, this keeps et inside T_SIZE and guarantees that
                // the element size divided by below is not zero.
                if (et >= T_COUNT || et == T_ARRAY) return false;
                if (!r.read_count(v1, n)) return false;
                if (n > INT32_MAX) return false;  // the count getter returns an int
                kv.value.arr.type = (int32_t) et;
                if (et == T_STRING) {
                    // every element carries at least its length field
                    const uint64_t min_elem = v1 ? 4 : 8;
                    // Dividing the remainder avoids the overflow that n * min_elem could have.
                    // With 80 bytes left and 8-byte lengths, at most 10 strings are accepted.
                    if (n > r.remaining() / min_elem) return false;
                    // At least one record is requested, since calloc may return null for zero
                    // elements and that would look like a failure. Zeroed records are also valid
                    // empty strings.
                    gguf_str * s = static_cast<gguf_str *>(calloc(n ? (size_t) n : 1, sizeof(gguf_str)));
                    if (!s) return false;
                    kv.value.arr.data = s;
                    for (uint64_t j = 0; j < n; ++j) {
                        if (!r.read_str(v1, s[j])) return false;
                        kv.value.arr.n = j + 1;  // so that release frees what was read
                    }
                    kv.value.arr.n = n;
                    return true;
                }
                const uint64_t esz = T_SIZE[et];
                // With 39 bytes left and 4-byte elements, 39 / 4 allows 9, so a count of 10 is
                // refused. Once this has passed, n * esz cannot overflow.
                if (n > r.remaining() / esz) return false;
                void * d = malloc(n ? (size_t) (n * esz) : 1);
                if (!d) return false;
                // Attached before the read, so that a failed read leaves the block to be freed
                // with the pair instead of leaking.
                kv.value.arr.data = d;
                if (!r.read(d, n * esz)) return false;
                if (et == T_BOOL) {
                    // keep the stored bools canonical (0 or 1)
                    uint8_t * b = static_cast<uint8_t *>(d);
                    for (uint64_t j = 0; j < n; ++j) b[j] = b[j] != 0;
                }
                kv.value.arr.n = n;
                return true;
            }
            default: return false;
        }
    }

    // Accepts null. The header counts decide how many entries are visited, so they must match the
    // entries that are really set up; the reader corrects them before it calls this on failure.
    // The tensor context is a separate object and is not touched.
    static void context_release(C * ctx) {
        if (!ctx) return;
        if (ctx->kv) {
            for (uint64_t i = 0; i < ctx->header.n_kv; ++i) {
                str_free(ctx->kv[i].key);
                kv_free_value(ctx->kv[i]);
            }
            free(ctx->kv);
        }
        if (ctx->infos) {
            for (uint64_t i = 0; i < ctx->header.n_tensors; ++i) str_free(ctx->infos[i].name);
            free(ctx->infos);
        }
        free(ctx);
    }

    static C * context_alloc() {
        // the pool allocation of the generation, which reports a failure itself
        C * ctx = static_cast<C *>(P::aligned_malloc(sizeof(C)));
        // Clears the container part alone; members that C adds to it are not set here.
        if (ctx) memset(static_cast<container *>(ctx), 0, sizeof(container));
        return ctx;
    }

    // Bytes of one tensor in the data section, checked: false on a count that is not a multiple of the
    // block size (reported by the caller) or on a size that does not fit 64 bits.
    static bool tensor_nbytes(const gguf_tensor_info & info, uint64_t * out) {
        int64_t ne = 1;
        for (int j = 0; j < 4; ++j) ne *= info.ne[j];  // product checked while reading
        const int64_t  blck = P::traits(info.type).blck_size;
        const uint64_t tsz = P::traits(info.type).type_size;
        // For a type with 32 elements and 18 bytes per block, 64 elements make 2 blocks and 36
        // bytes. The reader has refused counts with a remainder before it gets here.
        uint64_t blocks = (uint64_t) (ne / blck);
        if (tsz && blocks > UINT64_MAX / tsz) return false;
        *out = blocks * tsz;
        return true;
    }

    // Returns null for an id outside the table, so a caller that prints the result must test it.
    static const char * type_name(int32_t type) {
        if ((int) type < 0 || (int) type >= T_COUNT) return nullptr;
        return T_NAME[type];
    }

    // The starting point for building a file: add pairs and tensors, then write. The alignment is
    // set here because add_tensor already needs it to place each tensor.
    static C * init_empty(void) {
        C * ctx = context_alloc();
        if (!ctx) return nullptr;
        memcpy(ctx->header.magic, "GGUF", 4);
        ctx->header.version = P::gguf_version;
        ctx->header.n_tensors = 0;
        ctx->header.n_kv = 0;
        ctx->kv = nullptr;
        ctx->infos = nullptr;
        ctx->alignment = 32;
        ctx->offset = 0;
        ctx->size = 0;
        ctx->data = nullptr;
        return ctx;
    }

    // Reads in file order: magic, header, pairs, tensor infos. It then derives the alignment, the
    // start of the data section and its size, and creates the tensor context only if params.ctx is
    // given. The order is fixed, as each step relies on what the earlier ones checked: the
    // alignment comes from the pairs, and the offsets are tested against the alignment. The result
    // is null on any failure, and nothing allocated on the way is kept.
    static C * init_from_file(const char * fname, typename P::gguf_params params) {
        if (params.ctx) *params.ctx = nullptr;  // stays null unless the read succeeds
        FILE * file = fopen(fname, "rb");
        if (!file) return nullptr;

        file_reader r;
        r.f = file;
        {
            struct stat st;
            // Without a positive size fsize stays 0, so the read of the magic below fails and the
            // file is refused.
            if (fstat(fileno(file), &st) == 0 && st.st_size > 0) r.fsize = (uint64_t) st.st_size;
        }

        // Zeroed so that the message below prints defined characters even when the file is too
        // short.
        char magic[4] = {0, 0, 0, 0};
        if (!r.read(magic, 4) || memcmp(magic, "GGUF", 4) != 0) {
            reader_error("%s: invalid magic characters '%c%c%c%c'\n", READER, magic[0], magic[1], magic[2], magic[3]);
            fclose(file);
            return nullptr;
        }

        C * ctx = context_alloc();
        if (!ctx) {
            fclose(file);
            return nullptr;
        }
        memcpy(ctx->header.magic, magic, 4);
        ctx->kv = nullptr;
        ctx->infos = nullptr;
        ctx->data = nullptr;

        typename P::context * ctx_data = nullptr;
        // counts of records actually allocated so far; release walks only these
        uint64_t n_kv_total = 0, n_tensors_total = 0;

        // Shared exit for every failure once ctx exists. The header still holds the counts the
        // file claims, so they are replaced by the number of entries begun: if a file claims 10
        // pairs and the third fails, 3 are released. Resetting *params.ctx keeps the caller from
        // seeing the freed tensor context.
        auto fail = [&]() -> C * {
            fclose(file);
            ctx->header.n_kv = n_kv_total;
            ctx->header.n_tensors = n_tensors_total;
            context_release(ctx);
            if (ctx_data) P::free(ctx_data);
            if (params.ctx) *params.ctx = nullptr;
            return nullptr;
        };

        // header
        bool v1 = false;
        {
            bool ok = r.read_val(ctx->header.version);
            if (ok) {
                // The version sets the width of every count and length that follows, so it must be
                // known before the two counts are read. Any version other than 1 is read with
                // 64-bit fields.
                v1 = ctx->header.version == 1;
                if (v1) fprintf(stderr, "%s: GGUFv1 is deprecated. please update if possible.\n", READER);
                ok = r.read_count(v1, ctx->header.n_tensors) && r.read_count(v1, ctx->header.n_kv);
            }
            if (!ok) {
                reader_error("%s: failed to read header\n", READER);
                return fail();
            }
            // Counts are bounded by what the file can hold (every record takes at least a few bytes)
            // and by what the int-returning getters can express.
            const uint64_t min_kv = v1 ? 4 + 4 + 1 : 8 + 4 + 1;
            // The smallest tensor info is an empty name's length, the dimension count, one
            // dimension, the type and the offset: 32 bytes, or 24 in version 1.
            const uint64_t min_info = v1 ? 4 + 4 + 4 + 4 + 8 : 8 + 4 + 8 + 4 + 8;
            // The first tests keep the products in the last one far from overflow. The last one is
            // needed because each count can fit alone: with 1000 bytes left, 76 pairs (988 bytes)
            // and 31 tensors (992 bytes) each pass, but not together.
            if (ctx->header.n_tensors > INT32_MAX || ctx->header.n_kv > INT32_MAX ||
                ctx->header.n_kv > r.remaining() / min_kv ||
                ctx->header.n_tensors > r.remaining() / min_info ||
                ctx->header.n_kv * min_kv + ctx->header.n_tensors * min_info > r.remaining()) {
                reader_error("%s: header counts (%" PRIu64 " tensors, %" PRIu64 " pairs) exceed what the file holds\n",
                             READER, ctx->header.n_tensors, ctx->header.n_kv);
                reader_error("%s: failed to read header\n", READER);
                return fail();
            }
        }

        // key-value pairs
        {
            const uint64_t n = ctx->header.n_kv;
            // Zeroed entries have a null key, which can be freed at any point. One entry is
            // requested for an empty list, so that null always means a failure.
            ctx->kv = static_cast<gguf_kv *>(calloc(n ? (size_t) n : 1, sizeof(gguf_kv)));
            bool ok = ctx->kv != nullptr;
            for (uint64_t i = 0; ok && i < n; ++i) {
                gguf_kv & kv = ctx->kv[i];
                // Raised before the pair is read, so that a pair that fails halfway is released as
                // well.
                n_kv_total = i + 1;
                kv.type = T_COUNT;  // nothing owned yet
                uint32_t t;
                ok = r.read_str(v1, kv.key) && r.read_val(t);
                if (!ok) break;
                // Compared while still unsigned, before the cast, so a huge id can't turn into a
                // negative one that slips through.
                if (t >= T_COUNT) { ok = false; break; }
                kv.type = (int32_t) t;
                if (t == T_ARRAY) {
                    kv.value.arr.data = nullptr;
                    kv.value.arr.n = 0;
                }
                ok = read_kv_value(r, v1, kv);
            }
            if (!ok) {
                reader_error("%s: failed to read key-value pairs\n", READER);
                return fail();
            }
        }

        // tensor infos
        {
            const uint64_t n = ctx->header.n_tensors;
            // Built like the pair list: zeroed, never of size zero, and counted entry by entry for
            // the failure path.
            ctx->infos = static_cast<gguf_tensor_info *>(calloc(n ? (size_t) n : 1, sizeof(gguf_tensor_info)));
            bool ok = ctx->infos != nullptr;
            for (uint64_t i = 0; ok && i < n; ++i) {
                gguf_tensor_info & info = ctx->infos[i];
                n_tensors_total = i + 1;
                // Dimensions the file does not give count as 1, so later code can multiply all
                // four without looking at n_dims.
                for (int j = 0; j < 4; ++j) info.ne[j] = 1;
                ok = r.read_str(v1, info.name) && r.read_val(info.n_dims);
                if (!ok) break;
                // This also bounds the index into ne, which has room for four.
                if (info.n_dims < 1 || info.n_dims > 4) { ok = false; break; }
                int64_t nelem = 1;
                for (uint32_t j = 0; ok && j < info.n_dims; ++j) {
                    uint64_t d;
                    ok = r.read_count(v1, d);
                    if (!ok) break;
                    if (d > (uint64_t) INT64_MAX) { ok = false; break; }  // a dimension below 0
                    info.ne[j] = (int64_t) d;
                    // Tests the product by division before it is formed: for 2^40 elements so far
                    // and a dimension of 2^30, INT64_MAX / 2^30 is 2^33 - 1, so it is refused.
                    // Zero is skipped, as it can't be divided by and can't overflow.
                    if (info.ne[j] != 0 && nelem > INT64_MAX / info.ne[j]) { ok = false; break; }
                    nelem *= info.ne[j];
                }
                if (!ok) break;
                uint32_t t;
                ok = r.read_val(t) && r.read_val(info.offset);
                if (!ok) break;
                // The id is compared first because traits may only be asked about known types.
                // Unusable types skip this block and are refused after it.
                if (t < P::type_count && P::traits((int) t).blck_size > 0) {
                    // the byte size of every leading run of dimensions must fit, as tensor creation
                    // forms it (a later zero dimension does not make an earlier product safe)
                    const int64_t blck = P::traits((int) t).blck_size;
                    // In 128 bits, since type size times the first dimension can pass 64 bits
                    // before the division by the block size. For 4-byte elements in blocks of 1
                    // and a shape of 1000 x 2000, bytes goes from 4000 to 8,000,000. Each step
                    // starts at or below SIZE_MAX, so the next product fits too.
                    unsigned __int128 bytes =
                        (unsigned __int128) P::traits((int) t).type_size * (uint64_t) info.ne[0] / (uint64_t) blck;
                    ok = bytes <= SIZE_MAX;
                    for (uint32_t j = 1; ok && j < info.n_dims; ++j) {
                        bytes *= (uint64_t) info.ne[j];
                        ok = bytes <= SIZE_MAX;
                    }
                }
                if (!ok) break;
                // a usable element type: known id with a block size (the retired ids have none)
                if (t >= P::type_count || P::traits((int) t).blck_size <= 0 || P::traits((int) t).type_size == 0) {
                    ok = false;
                    break;
                }
                // Stored only after it was accepted, so the passes below can use traits(info.type)
                // and divide by its block size without testing again.
                info.type = (int32_t) t;
            }
            if (ok) {
                // two descriptions of one name would make lookups by name ambiguous
                std::unordered_set<std::string_view> names;
                names.reserve((size_t) n);
                for (uint64_t i = 0; i < n; ++i) {
                    const gguf_str & s = ctx->infos[i].name;
                    // The set holds views, not copies; they stay valid because the names are
                    // neither moved nor freed while it lives. The insert reports false in second
                    // when an equal name is already there.
                    if (!names.insert(std::string_view(s.data, (size_t) s.n)).second) {
                        reader_error("%s: duplicate tensor name '%s'\n", READER, s.data);
                        ok = false;
                        break;
                    }
                }
            }
            if (!ok) {
                reader_error("%s: failed to read tensor info\n", READER);
                return fail();
            }
        }

        // alignment
        ctx->alignment = 32;
        {
            // Possible only now that all pairs are read, and required before any padding is
            // computed.
            int idx = find_key(ctx, "general.alignment");
            if (idx != -1) {
                const gguf_kv & kv = ctx->kv[idx];
                // The type decides which union member is live, so uint32 must not be read before
                // this test.
                if (kv.type != T_UINT32) {
                    reader_error("%s: general.alignment must be of type u32, not %s\n", READER, T_NAME[kv.type]);
                    return fail();
                }
                const uint32_t a = kv.value.uint32;
                // The expression a & (a - 1) clears the lowest set bit: 64 & 63 is 0 and passes,
                // 48 & 47 is 32 and is refused. Zero would pass that test too, so it is excluded
                // by name; the padding divides by this value.
                if (a == 0 || (a & (a - 1)) != 0) {
                    reader_error("%s: general.alignment %u is not a power of two\n", READER, a);
                    return fail();
                }
                ctx->alignment = a;
            }
        }

        // data section offset
        {
            uint64_t off;
            // The data section starts at the next multiple of the alignment after the metadata:
            // metadata ending at 1000 puts it at 1024 for an alignment of 32.
            if (!pad_checked(r.pos, ctx->alignment, &off)) return fail();
            if (off != r.pos) {
                // a position past the end is fine here: every tensor is checked against the file below
                if (fseeko(file, (off_t) off, SEEK_SET) != 0) return fail();
                // The seek went around the reader, so its position is brought back in step; the
                // remaining-bytes test for the tensor data depends on it.
                r.pos = off;
            }
            ctx->offset = (size_t) off;
        }

        // data section size, and every tensor inside it and inside the file
        {
            // Zero when the file ends before the aligned start, as it can when it holds no tensor
            // data.
            const uint64_t file_left = r.fsize > ctx->offset ? r.fsize - ctx->offset : 0;
            uint64_t total = 0;
            for (uint64_t i = 0; i < ctx->header.n_tensors; ++i) {
                const gguf_tensor_info & info = ctx->infos[i];
                int64_t ne = 1;
                for (int j = 0; j < 4; ++j) ne *= info.ne[j];
                const int blck = P::traits(info.type).blck_size;
                // Must come before tensor_nbytes, whose integer division would drop the remainder.
                if (ne % blck != 0) {
                    reader_error("%s: tensor '%s' of type %d (%s) number of elements (%" PRId64
                                 ") is not a multiple of block size (%d)\n",
                                 READER, info.name.data, (int) info.type, P::type_name(info.type), ne, blck);
                    return fail();
                }
                uint64_t nbytes, padded;
                // The order matters: each call fills the variable that the next one uses, and the
                // short circuit stops before an unset value is read. The last test keeps the sum
                // below from wrapping.
                if (!tensor_nbytes(info, &nbytes) || !pad_checked(nbytes, ctx->alignment, &padded) ||
                    total > UINT64_MAX - padded) {
                    reader_error("%s: tensor '%s' is too large\n", READER, info.name.data);
                    return fail();
                }
                // Summed from sizes alone, whatever the offsets say: tensors of 100 and 50 bytes
                // at alignment 32 give 128 + 64 = 192.
                total += padded;
                if (info.offset % ctx->alignment != 0) {
                    reader_error("%s: tensor '%s' offset %" PRIu64 " is not a multiple of the alignment %zu\n", READER,
                                 info.name.data, info.offset, ctx->alignment);
                    return fail();
                }
                // a tensor context describes bytes of this file, so they must all be in it
                if (params.ctx && (info.offset > file_left || nbytes > file_left - info.offset)) {
                    reader_error("%s: tensor '%s' (offset %" PRIu64 ", %" PRIu64
                                 " bytes) lies beyond the end of the file\n",
                                 READER, info.name.data, info.offset, nbytes);
                    return fail();
                }
            }
            ctx->size = (size_t) total;
            // A second pass, because the total is known only after all sizes are added up. Unlike
            // the test against the file, it applies without a tensor context too.
            for (uint64_t i = 0; i < ctx->header.n_tensors; ++i) {
                const gguf_tensor_info & info = ctx->infos[i];
                uint64_t nbytes = 0;  // checked by the pass above
                tensor_nbytes(info, &nbytes);
                // Comparing with total - offset avoids adding offset and size, which could wrap.
                // The first half makes sure that the subtraction itself does not.
                if (info.offset > total || nbytes > total - info.offset) {
                    reader_error("%s: tensor '%s' (offset %" PRIu64 ", %" PRIu64
                                 " bytes) lies beyond the data section (%" PRIu64 " bytes)\n",
                                 READER, info.name.data, info.offset, nbytes, total);
                    return fail();
                }
            }
        }

        // Metadata only: the caller gets the container and releases it with free_container. Tensor
        // bytes have not been read or checked for presence in the file.
        if (!params.ctx) {
            fclose(file);
            return ctx;
        }

        // Tensor names must fit the tensor record whole: a cut name would not be found by the file's
        // name and two cut names could collide.
        for (uint64_t i = 0; i < ctx->header.n_tensors; ++i) {
            // The terminator needs one byte of the record, so a name of exactly max_name bytes is
            // already too long.
            if (ctx->infos[i].name.n >= P::max_name) {
                reader_error("%s: tensor name '%s' is too long (%" PRIu64 " bytes, at most %d)\n", READER,
                             ctx->infos[i].name.data, ctx->infos[i].name.n, P::max_name - 1);
                return fail();
            }
        }

        {
            const size_t overhead = P::tensor_overhead();
            const uint64_t nt = ctx->header.n_tensors;
            size_t mem_size;
            if (params.no_alloc) {
                // Without data the context holds just one record per tensor.
                mem_size = (size_t) nt * overhead;
            } else {
                // the whole data section is read; it must be in the file before memory is taken for it
                if (ctx->size > r.remaining()) {
                    reader_error("%s: failed to read tensor data\n", READER);
                    return fail();
                }
                // One record more than there are tensors, for the tensor that holds the whole data
                // section, plus the section itself.
                mem_size = (size_t) (nt + 1) * overhead + ctx->size;
            }
            ctx_data = P::init(mem_size, nullptr, params.no_alloc);
            if (!ctx_data) {
                reader_error("%s: failed to create the tensor context\n", READER);
                return fail();
            }
            *params.ctx = ctx_data;
        }

        // One byte tensor covers the whole data section, and the named tensors point into it. It
        // stays null without data, and then they get no address from it.
        typename P::tensor * blob = nullptr;
        if (!params.no_alloc) {
            blob = new_1d(ctx_data, P::I8, (int64_t) ctx->size);
            bool ok = blob != nullptr;
            // An empty section needs no read, so a null data pointer is accepted in that case.
            if (ok && ctx->size) ok = blob->data && r.read(blob->data, ctx->size);
            if (!ok) {
                reader_error("%s: failed to read tensor data\n", READER);
                return fail();
            }
            // Only an alias: the memory belongs to the tensor context, so this pointer is good as
            // long as that context lives.
            ctx->data = blob->data;
        }

        // The tensors below must get records without memory of their own. Their bytes are already
        // in the blob, and mem_size has no room for a second copy.
        P::set_no_alloc(ctx_data, true);
        for (uint64_t i = 0; i < ctx->header.n_tensors; ++i) {
            const gguf_tensor_info & info = ctx->infos[i];
            const int64_t ne[4] = {info.ne[0], info.ne[1], info.ne[2], info.ne[3]};
            typename P::tensor * cur = P::new_tensor(ctx_data, info.type, (int) info.n_dims, ne);
            if (!cur) {
                reader_error("%s: failed to read the tensor data\n", READER);
                return fail();
            }
            P::set_name(cur, info.name.data);
            // The offset was checked against the section size, which is also the size of the blob,
            // so the address and all the tensor's bytes lie inside it.
            if (blob) cur->data = static_cast<char *>(blob->data) + info.offset;
        }
        // Back to what the caller asked for, so that tensors added later behave as the parameters
        // say.
        P::set_no_alloc(ctx_data, params.no_alloc);

        // The caller now owns two objects, the container and *params.ctx, and has to release each
        // one.
        fclose(file);
        return ctx;
    }

    // Accepts null. A tensor context made while reading stays alive.
    static void free_container(C * ctx) { context_release(ctx); }

    static int get_version(const C * ctx) { return (int) ctx->header.version; }
    static size_t get_alignment(const C * ctx) { return ctx->alignment; }
    static size_t get_data_offset(const C * ctx) { return ctx->offset; }
    // Null unless the file was read with a tensor context and its data.
    static void * get_data(const C * ctx) { return ctx->data; }
    // The cast loses nothing: the reader and get_or_add_key keep the count within INT32_MAX. The
    // same holds for the tensor count below.
    static int get_n_kv(const C * ctx) { return (int) ctx->header.n_kv; }
    static int get_n_tensors(const C * ctx) { return (int) ctx->header.n_tensors; }

    // Linear search that returns the first match, or -1. The reader does not refuse repeated keys,
    // so the first of them is the one found. Setters use the same search and so change that one.
    static int find_key(const C * ctx, const char * key) {
        const int n = get_n_kv(ctx);
        for (int i = 0; i < n; ++i) {
            if (strcmp(key, ctx->kv[i].key.data) == 0) return i;
        }
        return -1;
    }

    static const char * get_key(const C * ctx, int key_id) {
        LECTERN_KCHECK(P, key_id >= 0 && key_id < get_n_kv(ctx), "key_id >= 0 && key_id < gguf_get_n_kv(ctx)");
        return ctx->kv[key_id].key.data;
    }

    static int32_t get_kv_type(const C * ctx, int key_id) {
        LECTERN_KCHECK(P, key_id >= 0 && key_id < get_n_kv(ctx), "key_id >= 0 && key_id < gguf_get_n_kv(ctx)");
        return ctx->kv[key_id].type;
    }

    static int32_t get_arr_type(const C * ctx, int key_id) {
        LECTERN_KCHECK(P, key_id >= 0 && key_id < get_n_kv(ctx), "key_id >= 0 && key_id < gguf_get_n_kv(ctx)");
        LECTERN_KCHECK(P, ctx->kv[key_id].type == T_ARRAY, "ctx->kv[key_id].type == GGUF_TYPE_ARRAY");
        return ctx->kv[key_id].value.arr.type;
    }

    static int get_arr_n(const C * ctx, int key_id) {
        LECTERN_KCHECK(P, key_id >= 0 && key_id < get_n_kv(ctx), "key_id >= 0 && key_id < gguf_get_n_kv(ctx)");
        LECTERN_KCHECK(P, ctx->kv[key_id].type == T_ARRAY, "ctx->kv[key_id].type == GGUF_TYPE_ARRAY");
        return (int) ctx->kv[key_id].value.arr.n;
    }

    // For a string array this is an array of gguf_str records, not of char pointers; get_arr_str
    // gives the text of one element.
    static const void * get_arr_data(const C * ctx, int key_id) {
        LECTERN_KCHECK(P, key_id >= 0 && key_id < get_n_kv(ctx), "key_id >= 0 && key_id < gguf_get_n_kv(ctx)");
        LECTERN_KCHECK(P, ctx->kv[key_id].type == T_ARRAY, "ctx->kv[key_id].type == GGUF_TYPE_ARRAY");
        return ctx->kv[key_id].value.arr.data;
    }

    // The text belongs to the container and is valid until the pair's value is replaced or the
    // container is released.
    static const char * get_arr_str(const C * ctx, int key_id, int i) {
        LECTERN_KCHECK(P, key_id >= 0 && key_id < get_n_kv(ctx), "key_id >= 0 && key_id < gguf_get_n_kv(ctx)");
        LECTERN_KCHECK(P, ctx->kv[key_id].type == T_ARRAY, "ctx->kv[key_id].type == GGUF_TYPE_ARRAY");
        const gguf_kv & kv = ctx->kv[key_id];
        LECTERN_KCHECK(P, kv.value.arr.type == T_STRING, "kv.value.arr.type == GGUF_TYPE_STRING");
        LECTERN_KCHECK(P, i >= 0 && (uint64_t) i < kv.value.arr.n, "i >= 0 && (uint64_t) i < kv.value.arr.n");
        return static_cast<const gguf_str *>(kv.value.arr.data)[i].data;
    }

// Makes one getter per type: name is pasted onto T_ for the check, and field picks the union
// member. The stored type must match exactly, with no widening, so the u64 getter does not accept
// a u32 pair. The string getter returns the container's own bytes, not a copy.
#define GGUF_GETTER(fn, rtype, name, field)                                                                   \
    static rtype fn(const C * ctx, int key_id) {                                                              \
        LECTERN_KCHECK(P, key_id >= 0 && key_id < get_n_kv(ctx), "key_id >= 0 && key_id < gguf_get_n_kv(ctx)"); \
        LECTERN_KCHECK(P, ctx->kv[key_id].type == T_##name, "ctx->kv[key_id].type == GGUF_TYPE_" #name);         \
        return ctx->kv[key_id].value.field;                                                                    \
    }

    GGUF_GETTER(get_val_u8, uint8_t, UINT8, uint8)
    GGUF_GETTER(get_val_i8, int8_t, INT8, int8)
    GGUF_GETTER(get_val_u16, uint16_t, UINT16, uint16)
    GGUF_GETTER(get_val_i16, int16_t, INT16, int16)
    GGUF_GETTER(get_val_u32, uint32_t, UINT32, uint32)
    GGUF_GETTER(get_val_i32, int32_t, INT32, int32)
    GGUF_GETTER(get_val_f32, float, FLOAT32, float32)
    GGUF_GETTER(get_val_u64, uint64_t, UINT64, uint64)
    GGUF_GETTER(get_val_i64, int64_t, INT64, int64)
    GGUF_GETTER(get_val_f64, double, FLOAT64, float64)
    GGUF_GETTER(get_val_bool, bool, BOOL, bool_)
    GGUF_GETTER(get_val_str, const char *, STRING, str.data)
#undef GGUF_GETTER

    static const void * get_val_data(const C * ctx, int key_id) {
        LECTERN_KCHECK(P, key_id >= 0 && key_id < get_n_kv(ctx), "key_id >= 0 && key_id < gguf_get_n_kv(ctx)");
        LECTERN_KCHECK(P, ctx->kv[key_id].type != T_ARRAY, "ctx->kv[key_id].type != GGUF_TYPE_ARRAY");
        LECTERN_KCHECK(P, ctx->kv[key_id].type != T_STRING, "ctx->kv[key_id].type != GGUF_TYPE_STRING");
        // The caller must read it by the type from get_kv_type. Adding a key can move the pairs,
        // so the pointer should not be kept across that.
        return &ctx->kv[key_id].value;
    }

    // Returns -1 when there is none; the tensor setters turn that into a failed check.
    static int find_tensor(const C * ctx, const char * name) {
        const int n = get_n_tensors(ctx);
        for (int i = 0; i < n; ++i) {
            if (strcmp(name, ctx->infos[i].name.data) == 0) return i;
        }
        return -1;
    }

    // Relative to the data section. Add get_data_offset for the position in a file that was read.
    static size_t get_tensor_offset(const C * ctx, int i) {
        LECTERN_KCHECK(P, i >= 0 && i < get_n_tensors(ctx), "i >= 0 && i < gguf_get_n_tensors(ctx)");
        return ctx->infos[i].offset;
    }

    static const char * get_tensor_name(const C * ctx, int i) {
        LECTERN_KCHECK(P, i >= 0 && i < get_n_tensors(ctx), "i >= 0 && i < gguf_get_n_tensors(ctx)");
        return ctx->infos[i].name.data;
    }

    static int32_t get_tensor_type(const C * ctx, int i) {
        LECTERN_KCHECK(P, i >= 0 && i < get_n_tensors(ctx), "i >= 0 && i < gguf_get_n_tensors(ctx)");
        return ctx->infos[i].type;
    }

    // Callers use their pointer right after this without another test, so they depend on the
    // failed check not returning.
    static void oom(const char * what) {
        fprintf(stderr, "gguf: out of memory while %s\n", what);
        LECTERN_KCHECK(P, false && "out of memory", "false && \"out of memory\"");
    }

    // Index of the pair with this key, appending an empty one when absent.
    static int get_or_add_key(C * ctx, const char * key) {
        const int idx = find_key(ctx, key);
        if (idx >= 0) return idx;
        LECTERN_KCHECK(P, ctx->header.n_kv < INT32_MAX, "ctx->header.n_kv < INT32_MAX");
        const uint64_t n = ctx->header.n_kv;
        // Assigned to ctx->kv at once below, because the old array is no longer valid after a
        // successful realloc.
        gguf_kv * kv = static_cast<gguf_kv *>(realloc(ctx->kv, (size_t) (n + 1) * sizeof(gguf_kv)));
        if (!kv) oom("adding a key");
        ctx->kv = kv;
        // The new entry holds indeterminate bytes after realloc. Zeroing it and marking it T_COUNT
        // lets replace_value free the old value without a special case for new pairs.
        memset(&kv[n], 0, sizeof(gguf_kv));
        kv[n].type = T_COUNT;  // no value yet
        if (!str_set(kv[n].key, key, strlen(key))) oom("adding a key");
        // Raised last, so an entry is counted only when its key is in place.
        ctx->header.n_kv = n + 1;
        return (int) n;
    }

    // Replaces the pair's value; the new value is built first so that it may come from the old one.
    static void replace_value(C * ctx, const char * key, int32_t type, const gguf_value & v) {
        // Takes over the heap blocks in v, so the caller must not free them. The type may change
        // as well: storing a number under a key that held a string frees the string.
        const int idx = get_or_add_key(ctx, key);
        kv_free_value(ctx->kv[idx]);
        ctx->kv[idx].type = type;
        ctx->kv[idx].value = v;
    }

// The whole union is cleared before the one field is set, so no indeterminate bytes are copied
// into the pair.
#define GGUF_SETTER(fn, ctype, enumerator, field)             \
    static void fn(C * ctx, const char * key, ctype val) {      \
        gguf_value v;                                           \
        memset(&v, 0, sizeof(v));                               \
        v.field = val;                                          \
        replace_value(ctx, key, enumerator, v);                 \
    }

    GGUF_SETTER(set_val_u8, uint8_t, T_UINT8, uint8)
    GGUF_SETTER(set_val_i8, int8_t, T_INT8, int8)
    GGUF_SETTER(set_val_u16, uint16_t, T_UINT16, uint16)
    GGUF_SETTER(set_val_i16, int16_t, T_INT16, int16)
    GGUF_SETTER(set_val_u32, uint32_t, T_UINT32, uint32)
    GGUF_SETTER(set_val_i32, int32_t, T_INT32, int32)
    GGUF_SETTER(set_val_f32, float, T_FLOAT32, float32)
    GGUF_SETTER(set_val_u64, uint64_t, T_UINT64, uint64)
    GGUF_SETTER(set_val_i64, int64_t, T_INT64, int64)
    GGUF_SETTER(set_val_f64, double, T_FLOAT64, float64)
    GGUF_SETTER(set_val_bool, bool, T_BOOL, bool_)
#undef GGUF_SETTER

    static void set_val_str(C * ctx, const char * key, const char * val) {
        // The length comes from strlen, so val must be terminated; it is copied and stays the
        // caller's.
        gguf_value v;
        memset(&v, 0, sizeof(v));
        if (!str_set(v.str, val, strlen(val))) oom("setting a string");
        replace_value(ctx, key, T_STRING, v);
    }

    static void set_arr_data(C * ctx, const char * key, int32_t type, const void * data, int n) {
        // an array header without its elements would make the file unreadable
        LECTERN_KCHECK(P, is_scalar_type(type) && "array elements must be of a scalar type", "is_scalar_type(type) && \"array elements must be of a scalar type\"");
        LECTERN_KCHECK(P, n >= 0, "n >= 0");
        // Three f32 elements give 3 * 4 = 12 bytes. The check on type above keeps the index inside
        // T_SIZE.
        const size_t nbytes = (size_t) n * T_SIZE[type];
        gguf_value v;
        memset(&v, 0, sizeof(v));
        v.arr.type = type;
        v.arr.n = (uint64_t) n;
        // Never zero bytes, since malloc(0) may return null and that would count as out of memory.
        v.arr.data = malloc(nbytes ? nbytes : 1);
        if (!v.arr.data) oom("setting an array");
        // For an empty array data may be null, so nothing is copied then.
        if (nbytes) memcpy(v.arr.data, data, nbytes);
        replace_value(ctx, key, T_ARRAY, v);
    }

    static void set_arr_str(C * ctx, const char * key, const char ** data, int n) {
        LECTERN_KCHECK(P, n >= 0, "n >= 0");
        gguf_value v;
        memset(&v, 0, sizeof(v));
        v.arr.type = T_STRING;
        v.arr.n = (uint64_t) n;
        gguf_str * s = static_cast<gguf_str *>(calloc(n ? (size_t) n : 1, sizeof(gguf_str)));
        if (!s) oom("setting a string array");
        for (int i = 0; i < n; ++i) {
            // Each text is copied, so the caller keeps its array and its strings.
            if (!str_set(s[i], data[i], strlen(data[i]))) oom("setting a string array");
        }
        v.arr.data = s;
        replace_value(ctx, key, T_ARRAY, v);
    }

    // Adds every pair of src to ctx through the setters, so all strings and arrays are copied and
    // src can be released afterwards. Keys that ctx already has are overwritten, and its other
    // keys stay.
    static void set_kv(C * ctx, const C * src) {
        if (ctx == src) return;
        const int n = get_n_kv(src);
        for (int i = 0; i < n; ++i) {
            const gguf_kv & kv = src->kv[i];
            const char * key = kv.key.data;
            switch (kv.type) {
                case T_UINT8:   set_val_u8(ctx, key, kv.value.uint8); break;
                case T_INT8:    set_val_i8(ctx, key, kv.value.int8); break;
                case T_UINT16:  set_val_u16(ctx, key, kv.value.uint16); break;
                case T_INT16:   set_val_i16(ctx, key, kv.value.int16); break;
                case T_UINT32:  set_val_u32(ctx, key, kv.value.uint32); break;
                case T_INT32:   set_val_i32(ctx, key, kv.value.int32); break;
                case T_FLOAT32: set_val_f32(ctx, key, kv.value.float32); break;
                case T_UINT64:  set_val_u64(ctx, key, kv.value.uint64); break;
                case T_INT64:   set_val_i64(ctx, key, kv.value.int64); break;
                case T_FLOAT64: set_val_f64(ctx, key, kv.value.float64); break;
                case T_BOOL:    set_val_bool(ctx, key, kv.value.bool_); break;
                case T_STRING:  set_val_str(ctx, key, kv.value.str.data); break;
                case T_ARRAY: {
                    if (kv.value.arr.type == T_STRING) {
                        const int m = (int) kv.value.arr.n;
                        // The setter wants char pointers while src stores gguf_str records, so a
                        // temporary list of pointers is built.
                        const char ** texts = static_cast<const char **>(malloc((m ? m : 1) * sizeof(char *)));
                        if (!texts) oom("copying a string array");
                        const gguf_str * s = static_cast<const gguf_str *>(kv.value.arr.data);
                        for (int j = 0; j < m; ++j) texts[j] = s[j].data;
                        set_arr_str(ctx, key, texts, m);
                        // Frees just the list; the texts belong to src.
                        free(texts);
                    } else if (kv.value.arr.type == T_ARRAY) {
                        LECTERN_KCHECK(P, false && "nested arrays not supported", "false && \"nested arrays not supported\"");
                    } else {
                        set_arr_data(ctx, key, kv.value.arr.type, kv.value.arr.data, (int) kv.value.arr.n);
                    }
                    break;
                }
                default:
                    if ((int) kv.type == T_COUNT) LECTERN_KCHECK(P, false && "invalid type", "false && \"invalid type\"");
                    break;  // ids above are skipped
            }
        }
    }

    // Appends a description of the tensor. Name and shape are copied, but the data is only pointed
    // to, so it must outlive the writing.
    static void add_tensor(C * ctx, const typename P::tensor * tensor) {
        LECTERN_KCHECK(P, ctx->header.n_tensors < INT32_MAX, "ctx->header.n_tensors < INT32_MAX");
        const uint64_t n = ctx->header.n_tensors;
        gguf_tensor_info * infos =
            static_cast<gguf_tensor_info *>(realloc(ctx->infos, (size_t) (n + 1) * sizeof(gguf_tensor_info)));
        if (!infos) oom("adding a tensor");
        ctx->infos = infos;
        gguf_tensor_info & info = infos[n];
        memset(&info, 0, sizeof(info));
        if (!str_set(info.name, tensor->name, strlen(tensor->name))) oom("adding a tensor");
        info.n_dims = (uint32_t) P::n_dims(tensor);
        // Dimensions beyond n_dims are set to 1, which is the form the reader produces as well.
        for (int j = 0; j < 4; ++j) info.ne[j] = j < (int) info.n_dims ? tensor->ne[j] : 1;
        info.type = tensor->type;
        info.data = tensor->data;
        info.size = P::nbytes(tensor);
        // Placed right behind the tensor before it, padded: after a tensor of 100 bytes at offset
        // 0 and alignment 32 this one goes to 128. The writer checks for exactly this layout.
        info.offset = n == 0 ? 0 : infos[n - 1].offset + pad(infos[n - 1].size, ctx->alignment);
        ctx->header.n_tensors = n + 1;
    }

    // Changes the type alone. Size and offsets keep their values, so when the new type takes a
    // different number of bytes, set_tensor_data has to follow.
    static void set_tensor_type(C * ctx, const char * name, int32_t type) {
        const int idx = find_tensor(ctx, name);
        if (idx < 0) LECTERN_KCHECK(P, false && "tensor not found", "false && \"tensor not found\"");
        ctx->infos[idx].type = type;
    }

    // The data is borrowed, as in add_tensor. The size is the unpadded byte count, and the
    // tensor's own offset does not change.
    static void set_tensor_data(C * ctx, const char * name, const void * data, size_t size) {
        const int idx = find_tensor(ctx, name);
        if (idx < 0) LECTERN_KCHECK(P, false && "tensor not found", "false && \"tensor not found\"");
        ctx->infos[idx].data = data;
        ctx->infos[idx].size = size;
        // Every later tensor moves with the new size, in order, since each offset builds on the
        // one before. If the first tensor grows from 100 to 200 bytes at alignment 32, the second
        // moves from 128 to 224.
        for (uint64_t i = (uint64_t) idx + 1; i < ctx->header.n_tensors; ++i) {
            ctx->infos[i].offset = ctx->infos[i - 1].offset + pad(ctx->infos[i - 1].size, ctx->alignment);
        }
    }

    // ---- writer ----

    struct gguf_buf {
        char * data;      // null when only counting
        size_t size;      // capacity
        size_t offset;    // bytes written
    };

    // A size of 0 gives a buffer that only counts; any other size gives one that stores and grows.
    static gguf_buf buf_init(size_t size) {
        gguf_buf b;
        b.data = size ? static_cast<char *>(malloc(size)) : nullptr;
        if (size && !b.data) oom("serialising");
        b.size = size;
        b.offset = 0;
        return b;
    }

    static void buf_free(gguf_buf & b) {
        free(b.data);
        b.data = nullptr;
    }

    static void buf_write(gguf_buf & b, const void * src, size_t n) {
        // Without memory just the offset advances, so a counting pass runs the same code as a real
        // one and ends at the same length.
        if (b.data) {
            if (b.offset + n > b.size) {
                // Grows to one and a half times what is needed, so that many small writes do not
                // each reallocate: 16000 bytes written plus 1000 more in a buffer of 16384 gives a
                // capacity of 25500.
                const size_t cap = (size_t) ((double) (b.offset + n) * 1.5);
                char * d = static_cast<char *>(realloc(b.data, cap));
                if (!d) oom("serialising");
                b.data = d;
                b.size = cap;
            }
            // An empty write may come with a null source, which memcpy must not be given.
            if (n) memcpy(b.data + b.offset, src, n);
        }
        b.offset += n;
    }

    static void buf_zeros(gguf_buf & b, size_t n) {
        static const char zeros[64] = {0};
        // Written in pieces of at most 64 bytes: 150 zeros become 64, 64 and 22.
        while (n > 0) {
            const size_t k = n < sizeof(zeros) ? n : sizeof(zeros);
            buf_write(b, zeros, k);
            n -= k;
        }
    }

    // The type of v sets how many bytes go into the file, which is why callers cast ids and
    // dimensions to the exact width.
    template <typename T> static void buf_val(gguf_buf & b, const T & v) { buf_write(b, &v, sizeof(T)); }

    static void buf_str(gguf_buf & b, const gguf_str & s) {
        // A 64-bit length and then the bytes without their terminator, as read_str expects for the
        // layouts after version 1.
        buf_val(b, s.n);
        buf_write(b, s.data, (size_t) s.n);
    }

    // The order of the writes is the file format and must match init_from_file: header, pairs,
    // tensor infos, padding, data. The size query, the metadata copy and the file writer all go
    // through here, so their results agree.
    static void write_to_buf(const C * ctx, gguf_buf & b, bool only_meta) {
        buf_write(b, ctx->header.magic, 4);
        // the writer always uses the current layout, so a header must never claim version 1
        const uint32_t version = ctx->header.version == 1 ? P::gguf_version : ctx->header.version;
        buf_val(b, version);
        buf_val(b, ctx->header.n_tensors);
        buf_val(b, ctx->header.n_kv);

        for (uint64_t i = 0; i < ctx->header.n_kv; ++i) {
            const gguf_kv & kv = ctx->kv[i];
            buf_str(b, kv.key);
            buf_val(b, (uint32_t) kv.type);
            switch (kv.type) {
                case T_UINT8:
                case T_INT8:
                case T_UINT16:
                case T_INT16:
                case T_UINT32:
                case T_INT32:
                case T_FLOAT32:
                case T_UINT64:
                case T_INT64:
                case T_FLOAT64:
                    // The value starts at the address of the union whatever its type, so T_SIZE
                    // bytes from there are the value: 2 for a u16, 8 for an f64.
                    buf_write(b, &kv.value, T_SIZE[kv.type]);
                    break;
                case T_BOOL: {
                    // Always one byte in the file, whatever size a bool has in memory.
                    const uint8_t v = kv.value.bool_ ? 1 : 0;
                    buf_val(b, v);
                    break;
                }
                case T_STRING: buf_str(b, kv.value.str); break;
                case T_ARRAY: {
                    buf_val(b, (uint32_t) kv.value.arr.type);
                    // Element type first, then a 64-bit count, as read_kv_value reads them.
                    buf_val(b, kv.value.arr.n);
                    const int32_t et = kv.value.arr.type;
                    if (et == T_STRING) {
                        const gguf_str * s = static_cast<const gguf_str *>(kv.value.arr.data);
                        for (uint64_t j = 0; j < kv.value.arr.n; ++j) buf_str(b, s[j]);
                    } else if (is_scalar_type(et)) {
                        // Scalar elements are packed in memory just as in the file, so one write
                        // is enough.
                        buf_write(b, kv.value.arr.data, (size_t) (kv.value.arr.n * T_SIZE[et]));
                    } else if ((int) et >= T_ARRAY && (int) et <= T_COUNT) {
                        LECTERN_KCHECK(P, false && "invalid type", "false && \"invalid type\"");
                    }
                    break;
                }
                default: LECTERN_KCHECK(P, false && "invalid type", "false && \"invalid type\"");
            }
        }

        for (uint64_t i = 0; i < ctx->header.n_tensors; ++i) {
            const gguf_tensor_info & info = ctx->infos[i];
            buf_str(b, info.name);
            buf_val(b, info.n_dims);
            // Just the dimensions in use are stored; the reader fills in the rest with 1.
            for (uint32_t j = 0; j < info.n_dims; ++j) buf_val(b, (uint64_t) info.ne[j]);
            buf_val(b, (uint32_t) info.type);
            buf_val(b, info.offset);
        }

        // The buffer starts where the file starts, so rounding its length up gives the data offset
        // the reader will compute: 1000 bytes of metadata get 24 zeros at alignment 32. This
        // padding is part of the metadata and is written even without data.
        buf_zeros(b, pad(b.offset, ctx->alignment) - b.offset);

        if (only_meta) return;

        size_t offset = 0;
        for (uint64_t i = 0; i < ctx->header.n_tensors; ++i) {
            const gguf_tensor_info * info = &ctx->infos[i];
            // The offsets are already in the infos written above, so the data must land exactly
            // there. It holds when they were laid out by add_tensor and set_tensor_data.
            LECTERN_KCHECK(P, offset == info->offset, "offset == info->offset");
            buf_write(b, info->data, info->size);
            const size_t padded = pad(info->size, ctx->alignment);
            // The last tensor is padded too, which matches the section size the reader sums up.
            buf_zeros(b, padded - info->size);
            offset += padded;
        }
    }

    static bool write_to_file(const C * ctx, const char * fname, bool only_meta) {
        typename P::file_replacement file;
        if (!file.open(fname)) {
            fprintf(stderr, P::gguf_open_failed, P::gguf_writer, fname);
            return false;
        }
        // Not zero, so the buffer really stores. With data included, the whole file is built in
        // memory before the first byte goes out.
        gguf_buf b = buf_init(16 * 1024);
        write_to_buf(ctx, b, only_meta);
        const size_t written = fwrite(b.data, 1, b.offset, file.stream());
        const bool write_ok = written == b.offset;
        buf_free(b);
        // Commit is called only after every byte was accepted; a short write skips it and is
        // reported below together with a failed commit.
        const bool close_ok = write_ok && file.commit();
        if (!write_ok || !close_ok) {
            fprintf(stderr, P::gguf_write_failed, P::gguf_writer, fname);
            return false;
        }
        return true;
    }

    static size_t get_meta_size(const C * ctx) {
        // A counting buffer takes no memory, so there is nothing to free. The result includes the
        // padding and is therefore where the data section begins.
        gguf_buf b = buf_init(0);
        write_to_buf(ctx, b, true);
        return b.offset;
    }

    // The caller's buffer must have room for get_meta_size bytes of the same, unchanged container.
    static void get_meta_data(const C * ctx, void * data) {
        gguf_buf b = buf_init(16 * 1024);
        write_to_buf(ctx, b, true);
        memcpy(data, b.data, b.offset);
        buf_free(b);
    }
};

}  // namespace lectern::core::tensor::gguf
