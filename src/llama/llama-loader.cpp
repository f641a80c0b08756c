// Model loader over the GGUF reader: metadata reads with overrides, tensor headers and data.
#include "llama/llama-loader.h"

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "llama/llama-log.h"
#include "llama/llama-model.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <map>
#include <stdexcept>

// Reads a GGUF file's metadata and tensor data on behalf of a model. The constructor opens the
// file, gathers the overrides, checks that every tensor lies inside the file and settles the file
// type. Metadata reads look at overrides first and then at the file, while create_tensor checks a
// tensor's shape and type and copies its header into a model context. init_mapping must then run
// before load_all_data, which is called once per context and shares byte counts and the used range
// of the mapping between calls. The last call releases the unused parts of the mapping.
const char * llama_file_version_name(uint32_t version) {
    switch (version) {
        case 1: return "GGUF V1 (support until nov 2023)";
        case 2: return "GGUF V2";
        case 3: return "GGUF V3 (latest)";
    }
    return "unknown";
}

namespace {

const char * override_type_name(int tag) {
    switch (tag) {
        case LLAMA_KV_OVERRIDE_INT: return "int";
        case LLAMA_KV_OVERRIDE_FLOAT: return "float";
        case LLAMA_KV_OVERRIDE_BOOL: return "bool";
        default: return "unknown";
    }
}

// Used for error messages. The first extent is read before the loop, so n must be at least 1.
// Extents are padded to five places: 4096 and 32000 give " 4096, 32000".
std::string shape_text(const int64_t * ne, size_t n) {
    std::string s = llama_format_to_string("%5" PRId64, ne[0]);
    for (size_t i = 1; i < n; i++) {
        s += llama_format_to_string(", %5" PRId64, ne[i]);
    }
    return s;
}

// Ties a C++ type to its GGUF type, its override tag and the functions that read, convert and log
// it, so that get_scalar can be written once. The general template has no body, so using it with
// another type fails to compile.
template <typename T> struct read_traits;
template <> struct read_traits<bool> {
    static constexpr enum gguf_type gt = GGUF_TYPE_BOOL;
    static constexpr int tag = LLAMA_KV_OVERRIDE_BOOL;
    static bool get(const gguf_context * ctx, int k) { return gguf_get_val_bool(ctx, k); }
    static bool from_override(const llama_model_kv_override & o) { return o.bool_value; }
    static void log_value(const llama_model_kv_override & o) { llama_log_info("%s\n", o.bool_value ? "true" : "false"); }
};
template <> struct read_traits<uint32_t> {
    static constexpr enum gguf_type gt = GGUF_TYPE_UINT32;
    static constexpr int tag = LLAMA_KV_OVERRIDE_INT;
    static uint32_t get(const gguf_context * ctx, int k) { return gguf_get_val_u32(ctx, k); }
    // Only the low 32 bits of the integer are kept.
    static uint32_t from_override(const llama_model_kv_override & o) { return (uint32_t) o.int_value; }
    static void log_value(const llama_model_kv_override & o) { llama_log_info("%ld\n", (long) o.int_value); }
};
template <> struct read_traits<float> {
    static constexpr enum gguf_type gt = GGUF_TYPE_FLOAT32;
    static constexpr int tag = LLAMA_KV_OVERRIDE_FLOAT;
    static float get(const gguf_context * ctx, int k) { return gguf_get_val_f32(ctx, k); }
    static float from_override(const llama_model_kv_override & o) { return (float) o.float_value; }
    static void log_value(const llama_model_kv_override & o) { llama_log_info("%.6f\n", o.float_value); }
};

// File type of a file that does not state one: from the most common tensor type.
llama_ftype guess_ftype(const std::map<enum ggml_type, int> & counts) {
    // With no tensors there is nothing to guess from, and the result comes back without the
    // guessed flag.
    if (counts.empty()) {
        return LLAMA_FTYPE_ALL_F32;
    }
    enum ggml_type type_max = GGML_TYPE_F32;
    // Starting at -1 lets the first entry win. Only a larger count replaces it, and the map runs
    // in order of type value, so a tie goes to the lower value: 10 tensors each of F32 and Q4_0
    // give F32.
    int n_max = -1;
    for (const auto & [t, n] : counts) {
        if (n > n_max) {
            n_max = n;
            type_max = t;
        }
    }
    llama_ftype f = LLAMA_FTYPE_ALL_F32;
    switch (type_max) {
        case GGML_TYPE_F32: f = LLAMA_FTYPE_ALL_F32; break;
        case GGML_TYPE_F16: f = LLAMA_FTYPE_MOSTLY_F16; break;
        case GGML_TYPE_Q4_0: f = LLAMA_FTYPE_MOSTLY_Q4_0; break;
        case GGML_TYPE_Q4_1: f = LLAMA_FTYPE_MOSTLY_Q4_1; break;
        case GGML_TYPE_Q5_0: f = LLAMA_FTYPE_MOSTLY_Q5_0; break;
        case GGML_TYPE_Q5_1: f = LLAMA_FTYPE_MOSTLY_Q5_1; break;
        case GGML_TYPE_Q8_0: f = LLAMA_FTYPE_MOSTLY_Q8_0; break;
        case GGML_TYPE_Q2_K: f = LLAMA_FTYPE_MOSTLY_Q2_K; break;
        // A tensor type does not tell the small, medium and large mixes apart, so the guess for
        // Q3_K, Q4_K and Q5_K is the medium one.
        case GGML_TYPE_Q3_K: f = LLAMA_FTYPE_MOSTLY_Q3_K_M; break;
        case GGML_TYPE_Q4_K: f = LLAMA_FTYPE_MOSTLY_Q4_K_M; break;
        case GGML_TYPE_Q5_K: f = LLAMA_FTYPE_MOSTLY_Q5_K_M; break;
        case GGML_TYPE_Q6_K: f = LLAMA_FTYPE_MOSTLY_Q6_K; break;
        case GGML_TYPE_IQ2_XXS: f = LLAMA_FTYPE_MOSTLY_IQ2_XXS; break;
        case GGML_TYPE_IQ2_XS: f = LLAMA_FTYPE_MOSTLY_IQ2_XS; break;
        default: f = LLAMA_FTYPE_ALL_F32; break;
    }
    // The flag is added as a bit on top of the type, so a reader can tell a guess from a stated
    // type and still recover the type by masking it out.
    return (llama_ftype) (f | LLAMA_FTYPE_GUESSED);
}

// The key's index when the file has it with the wanted type; -1 when it is absent and optional.
// A required key that is missing, or a key of another type, is an error.
int find_key_of_type(const struct gguf_context * ctx_gguf, const std::string & key, enum gguf_type want,
                     bool required) {
    const int kid = gguf_find_key(ctx_gguf, key.c_str());
    if (kid < 0) {
        if (required) {
            throw std::runtime_error(llama_format_to_string("key not found in model: %s", key.c_str()));
        }
        return -1;
    }
    const enum gguf_type t = gguf_get_kv_type(ctx_gguf, kid);
    if (t != want) {
        throw std::runtime_error(llama_format_to_string("key %s has wrong type %s but expected type %s",
                                                        gguf_get_key(ctx_gguf, kid), gguf_type_name(t),
                                                        gguf_type_name(want)));
    }
    return kid;
}

}  // namespace

// On success the object owns both the GGUF context and the header context. On failure it throws
// and leaves nothing allocated, so a caller never sees a half-built loader.
llama_model_loader::llama_model_loader(const std::string & fname, bool use_mmap_arg,
                                       const struct llama_model_kv_override * param_overrides_p)
    : file(fname.c_str(), "rb") {
    if (param_overrides_p != nullptr) {
        // The override list has no count; an entry with an empty key ends it. The length limit on
        // the key below covers a key that fills its array without a terminator.
        for (const struct llama_model_kv_override * p = param_overrides_p; p->key[0] != 0; p++) {
            // The first override of a key wins.
            std::string key(p->key, strnlen(p->key, sizeof(p->key)));
            kv_overrides.emplace(key, *p);
        }
    }

    // no_alloc makes the reader build tensor headers in ctx_meta without loading any data. The
    // context is created by gguf_init_from_file and belongs to this object.
    struct gguf_init_params params = {
        /*.no_alloc = */ true,
        /*.ctx      = */ &ctx_meta,
    };
    ctx_gguf = gguf_init_from_file(fname.c_str(), params);
    if (!ctx_gguf) {
        throw std::runtime_error(llama_format_to_string("%s: failed to load model from %s\n", __func__, fname.c_str()));
    }

    // A constructor that throws does not get its destructor run, so the two contexts have to be
    // freed by hand in the handler below.
    try {
        // The architecture name must be read first, as the keys built by llm_kv afterwards depend
        // on it. The key is optional at this point; llm_load_arch is where an unknown architecture
        // becomes an error.
        get_key(llm_kv(LLM_KV_GENERAL_ARCHITECTURE), arch_name, false);
        llm_kv = LLM_KV(llm_arch_from_name(arch_name));

        n_kv = gguf_get_n_kv(ctx_gguf);
        n_tensors = gguf_get_n_tensors(ctx_gguf);
        fver = (uint32_t) gguf_get_version(ctx_gguf);

        // Tensor data come from outside: every tensor must lie inside the file before anything
        // maps or reads it.
        const uint64_t data_offset = gguf_get_data_offset(ctx_gguf);
        std::map<enum ggml_type, int> type_counts;
        for (int i = 0; i < n_tensors; i++) {
            const char * name = gguf_get_tensor_name(ctx_gguf, i);
            struct ggml_tensor * t = ggml_get_tensor(ctx_meta, name);
            if (t == nullptr) {
                throw std::runtime_error(llama_format_to_string("tensor '%s' has no header", name));
            }
            n_elements += ggml_nelements(t);
            n_bytes += ggml_nbytes(t);
            type_counts[t->type]++;
            const uint64_t offs = gguf_get_tensor_offset(ctx_gguf, i);
            const uint64_t size = ggml_nbytes(t);
            // Each subtraction is made only after the test before it has shown that it cannot
            // wrap. With a file of 1000 bytes and data at 200, an offset of 700 passes and leaves
            // room for 100 bytes. Adding offset and size instead could overflow and let a huge
            // offset through.
            if (data_offset > file.size || offs > file.size - data_offset ||
                size > file.size - data_offset - offs) {
                throw std::runtime_error(llama_format_to_string("tensor '%s' data is not within the file bounds", name));
            }
        }

        // The file type is what the file states, or else a guess from its tensors. The stated
        // code is a number until checked: only the codes a file type can hold (those below twice
        // the guessed flag, named or not) are taken; any other is treated as not stated.
        const int kid = gguf_find_key(ctx_gguf, "general.file_type");
        // A missing key, or one of another type, becomes UINT32_MAX, which fails the range test
        // below and so takes the guessing branch.
        const uint32_t stated = kid >= 0 && gguf_get_kv_type(ctx_gguf, kid) == GGUF_TYPE_UINT32
                                    ? gguf_get_val_u32(ctx_gguf, kid)
                                    : UINT32_MAX;
        if (stated < 2u * LLAMA_FTYPE_GUESSED) {
            ftype = (llama_ftype) stated;
        } else {
            // The warning is only for a number that was stated but is out of range; a file without
            // the key is guessed silently.
            if (kid >= 0 && gguf_get_kv_type(ctx_gguf, kid) == GGUF_TYPE_UINT32) {
                llama_log_warn("%s: unknown file type %u in general.file_type, guessing it from the tensors\n",
                               "llama_model_loader", stated);
            }
            ftype = guess_ftype(type_counts);
        }
    } catch (...) {
        gguf_free(ctx_gguf);
        ctx_gguf = nullptr;
        if (ctx_meta) {
            ggml_free(ctx_meta);
            ctx_meta = nullptr;
        }
        // The original exception goes on unchanged, so the caller's log shows the real cause.
        throw;
    }

    llama_log_info("%s: loaded meta data with %d key-value pairs and %d tensors from %s (version %s)\n",
                   "llama_model_loader", n_kv, n_tensors, fname.c_str(), llama_file_version_name(fver));

    this->use_mmap = use_mmap_arg;
}

// Tensors made by create_tensor live in the model's contexts and not in ctx_meta, so they survive
// the loader. The headers returned by get_tensor_meta do not.
llama_model_loader::~llama_model_loader() {
    if (ctx_gguf) {
        gguf_free(ctx_gguf);
    }
    if (ctx_meta) {
        ggml_free(ctx_meta);
    }
}

// Returns true when out was set. An absent optional key returns false and leaves out as it was, so
// callers can put a default there first. An override with the right tag wins without a look at the
// file, so it can also supply a required key that the file lacks.
template <typename T> bool llama_model_loader::get_scalar(const std::string & key, T & out, bool required) {
    using tr = read_traits<T>;
    auto it = kv_overrides.find(key);
    if (it != kv_overrides.end()) {
        const llama_model_kv_override & o = it->second;
        if ((int) o.tag == tr::tag) {
            llama_log_info("%s: Using metadata override (%5s) '%s' = ", "validate_override", override_type_name(o.tag), o.key);
            tr::log_value(o);
            out = tr::from_override(o);
            return true;
        }
        // An override with the wrong tag is reported and then ignored: the read goes on with the
        // file's own value.
        llama_log_warn("%s: Warning: Bad metadata override type for key '%s', expected %s but got %s\n",
                       "validate_override", o.key, override_type_name(tr::tag), override_type_name(o.tag));
    }
    const int kid = find_key_of_type(ctx_gguf, key, tr::gt, required);
    if (kid < 0) {
        return false;
    }
    out = tr::get(ctx_gguf, kid);
    return true;
}

bool llama_model_loader::get_key(const std::string & key, bool & out, bool required) {
    return get_scalar(key, out, required);
}
bool llama_model_loader::get_key(const std::string & key, uint32_t & out, bool required) {
    return get_scalar(key, out, required);
}
bool llama_model_loader::get_key(const std::string & key, float & out, bool required) {
    return get_scalar(key, out, required);
}

// Strings cannot be overridden. Any override entry for a string key, whatever its tag, stops the
// load instead of being ignored.
bool llama_model_loader::get_key(const std::string & key, std::string & out, bool required) {
    auto it = kv_overrides.find(key);
    if (it != kv_overrides.end()) {
        throw std::runtime_error(llama_format_to_string("Unsupported attempt to override string type for metadata key %s\n",
                                                        it->second.key));
    }
    const int kid = find_key_of_type(ctx_gguf, key, GGUF_TYPE_STRING, required);
    if (kid < 0) {
        return false;
    }
    out = gguf_get_val_str(ctx_gguf, kid);
    return true;
}

// These forms take a key id. Inside the class, llm_kv without the word enum is the member that
// turns an id into the key text for the current architecture.
bool llama_model_loader::get_key(enum llm_kv kid, bool & out, bool required) { return get_key(llm_kv(kid), out, required); }
bool llama_model_loader::get_key(enum llm_kv kid, uint32_t & out, bool required) { return get_key(llm_kv(kid), out, required); }
bool llama_model_loader::get_key(enum llm_kv kid, float & out, bool required) { return get_key(llm_kv(kid), out, required); }
bool llama_model_loader::get_key(enum llm_kv kid, std::string & out, bool required) { return get_key(llm_kv(kid), out, required); }

// Gives the number of elements and not the elements themselves. The key is required, and overrides
// are not consulted.
void llama_model_loader::get_arr_n(enum llm_kv kid, uint32_t & out) {
    const std::string key = llm_kv(kid);
    const int k = find_key_of_type(ctx_gguf, key, GGUF_TYPE_ARRAY, true);
    out = (uint32_t) gguf_get_arr_n(ctx_gguf, k);
}

// The result is null when the file has no tensor of that name. The header belongs to the loader
// and has no data behind it.
struct ggml_tensor * llama_model_loader::get_tensor_meta(const char * name) const {
    return ggml_get_tensor(ctx_meta, name);
}

// Makes the model's own copy of a file tensor's header in ctx. A missing optional tensor gives
// null and is not counted; a wrong shape or type throws even for an optional one. The data arrive
// later through load_all_data.
struct ggml_tensor * llama_model_loader::create_tensor(struct ggml_context * ctx, const std::string & name,
                                                       const std::vector<int64_t> & ne, bool required) {
    struct ggml_tensor * cur = get_tensor_meta(name.c_str());
    if (cur == nullptr) {
        if (!required) {
            return nullptr;
        }
        throw std::runtime_error(llama_format_to_string("%s: tensor '%s' not found", "create_tensor", name.c_str()));
    }
    // Extents beyond the listed ones must be 1: a norm stored as [n, 4] would otherwise load and
    // broadcast into garbage.
    bool is_ok = ne.size() <= GGML_MAX_DIMS;
    // All GGML_MAX_DIMS extents are compared. A request for {4096, 32000} matches only a file
    // tensor of 4096, 32000, 1, 1.
    for (size_t i = 0; is_ok && i < GGML_MAX_DIMS; ++i) {
        const int64_t want = i < ne.size() ? ne[i] : 1;
        if (cur->ne[i] != want) {
            is_ok = false;
        }
    }
    if (!is_ok) {
        throw std::runtime_error(llama_format_to_string("%s: tensor '%s' has wrong shape; expected %s, got %s", "create_tensor",
                                                        name.c_str(), shape_text(ne.data(), ne.size()).c_str(),
                                                        shape_text(cur->ne, GGML_MAX_DIMS).c_str()));
    }
    // The computation takes a one-dimensional tensor (a norm, a bias, a scale) as the f32 operand
    // of an element-wise operation, and every other tensor through a dot product or a row lookup.
    // A type the tensor's role cannot take would end the process at the first decode.
    const bool vector_role = ne.size() == 1;
    // The role is taken from the requested shape, which by now is known to match the file. A
    // one-dimensional tensor must be F32; other shapes may also use a type that has both a dot
    // product and a conversion to float.
    const ggml_type_traits_t traits = ggml_internal_get_type_traits(cur->type);
    const bool fits = vector_role ? cur->type == GGML_TYPE_F32
                                  : cur->type == GGML_TYPE_F32 || (traits.vec_dot != nullptr && traits.to_float != nullptr);
    if (!fits) {
        throw std::runtime_error(llama_format_to_string("%s: tensor '%s' has type %s, which a tensor of %zu dimension%s cannot have",
                                                        "create_tensor", name.c_str(), ggml_type_name(cur->type),
                                                        ne.size(), ne.size() == 1 ? "" : "s"));
    }
    struct ggml_tensor * tensor = ggml_dup_tensor(ctx, cur);
    if (tensor == nullptr) {
        throw std::runtime_error("failed to create tensor");
    }
    // ggml_dup_tensor copies type and shape but not the name. The name is the only link back to
    // the file: file_offset and load_all_data both search by it.
    ggml_set_name(tensor, ggml_get_name(cur));
    // llm_load_tensors compares this count with the file's tensor count, so it must rise only when
    // a tensor was really made.
    n_created++;
    return tensor;
}

size_t llama_model_loader::file_offset(const char * name) const {
    const int idx = gguf_find_tensor(ctx_gguf, name);
    if (idx < 0) {
        throw std::runtime_error(llama_format_to_string("%s: tensor '%s' not found in the file", "file_offset", name));
    }
    // The stored offset is relative to the data section. With data at 4096 and a tensor offset of
    // 256, the tensor starts at byte 4352 of the file.
    return gguf_get_data_offset(ctx_gguf) + gguf_get_tensor_offset(ctx_gguf, idx);
}

// Maps the file when mmap is in use and adds up the bytes of all file tensors, which progress is
// measured against. The total is added to and not reset, so this should run once per loader.
void llama_model_loader::init_mapping(bool prefetch, llama_mlock * lock) {
    if (use_mmap) {
        // A prefetch length of -1 as size_t is the largest value there is, meaning the whole file;
        // 0 turns prefetching off.
        mapping.reset(new llama_mmap(&file, prefetch ? (size_t) -1 : 0, ggml_is_numa()));
    }
    for (int i = 0; i < gguf_get_n_tensors(ctx_gguf); i++) {
        struct ggml_tensor * cur = get_tensor_meta(gguf_get_tensor_name(ctx_gguf, i));
        size_data += ggml_nbytes(cur);
    }
    if (use_mmap && mapping) {
        if (lock) {
            // This only sets the start address. Pages are locked later, as load_all_data extends
            // the range tensor by tensor.
            lock->init(mapping->addr);
        }
        // The lower bound starts at the end of the mapping so that the first tensor used in place
        // pulls it down through min. If none is, it stays there.
        mmap_used_first = mapping->size;
    }
}

// Loads one tensor. With a mapping, a tensor without an address is pointed into the file, and one
// that has an address gets a copy. Without a mapping the caller must have given it memory
// beforehand.
void llama_model_loader::load_data_for(struct ggml_tensor * cur) const {
    const size_t offs = file_offset(ggml_get_name(cur));
    if (use_mmap && mapping) {
        if (cur->data == nullptr) {
            cur->data = (uint8_t *) mapping->addr + offs;
        } else {
            memcpy(cur->data, (uint8_t *) mapping->addr + offs, ggml_nbytes(cur));
        }
    } else {
        LLAMA_ASSERT_AT(2595, cur->data != nullptr);
        file.seek(offs, SEEK_SET);
        file.read_raw(cur->data, ggml_nbytes(cur));
    }
}

// Fills the tensors of one context and returns false if the callback asks to stop. It walks the
// file's tensors and not the context's, so reads follow the order of the file's tensor table, and
// tensors belonging to other contexts are passed over.
bool llama_model_loader::load_all_data(struct ggml_context * ctx, llama_progress_callback progress_callback,
                                       void * progress_callback_user_data, struct ggml_backend_buffer * buf_mmap,
                                       llama_mlock * lmlock) {
    LLAMA_ASSERT_AT(2608, size_data != 0 && "call init_mapping() first");

    std::vector<uint8_t> read_buf;
    // The flags are kept between calls: resize adds entries the first time and changes nothing
    // after that.
    tensor_done.resize((size_t) gguf_get_n_tensors(ctx_gguf), false);
    for (int i = 0; i < gguf_get_n_tensors(ctx_gguf); i++) {
        const char * name = gguf_get_tensor_name(ctx_gguf, i);
        const struct ggml_tensor * meta = get_tensor_meta(name);
        const size_t n_size = ggml_nbytes(meta);
        bool found = false;
        // A file tensor may back more than one tensor of the context (a projection shared with the
        // embedding): load each of them, and count the file bytes once.
        for (struct ggml_tensor * cur = ggml_get_first_tensor(ctx); cur != nullptr; cur = ggml_get_next_tensor(ctx, cur)) {
            if (strcmp(ggml_get_name(cur), name) != 0) {
                continue;
            }
            // The callback runs before the bytes are loaded, so the first report is 0. Testing
            // found limits it to one call per file tensor, even if two tensors here share it.
            if (!found && progress_callback) {
                if (!progress_callback((float) size_done / (float) size_data, progress_callback_user_data)) {
                    return false;
                }
            }
            found = true;
            const size_t offs = file_offset(name);
            if (use_mmap && mapping) {
                // A tensor without an address belongs to the buffer that wraps the mapping. It is
                // used in place, so nothing is copied and the file pages serve as its memory.
                if (buf_mmap && cur->data == nullptr) {
                    ggml_backend_tensor_alloc(buf_mmap, cur, (uint8_t *) mapping->addr + offs);
                    if (lmlock) {
                        // The locked range grows from the start of the mapping to the end of this
                        // tensor, so it takes in everything before it as well.
                        lmlock->grow_to(offs + n_size);
                    }
                    // These two bounds span all tensors used in place, over all calls, and decide
                    // what may be unmapped at the end.
                    mmap_used_first = std::min<uint64_t>(mmap_used_first, offs);
                    mmap_used_last = std::max<uint64_t>(mmap_used_last, offs + n_size);
                } else {
                    // The tensor already has memory of its own, for example on a device, so the
                    // mapping serves only as the source of the copy.
                    ggml_backend_tensor_set(cur, (uint8_t *) mapping->addr + offs, 0, n_size);
                }
            } else {
                // Without a mapping, host memory can be read into directly. Device memory cannot,
                // so the bytes go through read_buf, which is reused from tensor to tensor.
                if (ggml_backend_buffer_is_host(cur->buffer)) {
                    file.seek(offs, SEEK_SET);
                    file.read_raw(cur->data, n_size);
                } else {
                    read_buf.resize(n_size);
                    file.seek(offs, SEEK_SET);
                    file.read_raw(read_buf.data(), n_size);
                    ggml_backend_tensor_set(cur, read_buf.data(), 0, n_size);
                }
            }
        }
        // A file tensor may be used in two contexts and so turn up in two calls. Counting it twice
        // would make size_done reach the total too early and release the mapping while later
        // tensors still need it.
        if (found && !tensor_done[i]) {
            tensor_done[i] = true;
            size_done += n_size;
        }
    }

    // The last call of the load: release the mapped ranges no tensor uses in place.
    if (size_done >= size_data) {
        if (use_mmap && mapping) {
            // What is released is the part before the first and after the last tensor used in
            // place. If there were none, the first call covers the whole mapping, and the zero in
            // mmap_used_last skips the second.
            mapping->unmap_fragment(0, mmap_used_first);
            if (mmap_used_last != 0) {
                mapping->unmap_fragment(mmap_used_last, mapping->size);
            }
        }
        if (progress_callback) {
            // The final report is exactly 1.0, and its answer counts too: a callback that returns
            // false here still cancels the load.
            return progress_callback(1.0f, progress_callback_user_data);
        }
    }
    return true;
}

// The model's architecture is set before the check. The message gives the name as read from the
// file, since the enum value no longer holds it.
void llm_load_arch(llama_model_loader & ml, llama_model & model) {
    model.arch = ml.get_arch();
    if (model.arch == LLM_ARCH_UNKNOWN) {
        throw std::runtime_error("unknown model architecture: '" + ml.get_arch_name() + "'");
    }
}
