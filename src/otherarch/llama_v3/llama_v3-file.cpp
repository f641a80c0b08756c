// Reading llama files of the containers before GGUF: header, hyper-parameters, scored vocabulary
// and the tensor index; then creating and filling the tensors the model asks for.
#include "otherarch/llama_v3/llama_v3-impl.h"
#include "ggml_v3-cuda.h"

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <stdexcept>

// Parses an old llama model file in one forward pass, then ties its tensor records to ggml tensors
// and gives those their data. The magic, hyper-parameters, vocabulary and tensor records are read
// strictly in that order, since each step starts at the file position the previous one left. The
// version found first decides whether tokens carry scores and whether tensor data is aligned. The
// resulting index is shared with the model loader: get_tensor links one record at a time,
// done_getting_tensors checks that none is left over, and load_all_data then needs every record
// linked. Bad counts, types and shapes are raised as std::runtime_error.
const char * llama_v3_file_version_name(llama_v3_file_version v) {
    switch (v) {
        case LLAMA_V3_FILE_VERSION_GGML: return "'ggml' (old version with low tokenizer quality and no mmap support)";
        case LLAMA_V3_FILE_VERSION_GGMF_V1: return "ggmf v1 (old version with no mmap support)";
        case LLAMA_V3_FILE_VERSION_GGJT_V1: return "ggjt v1 (pre #1405)";
        case LLAMA_V3_FILE_VERSION_GGJT_V2: return "ggjt v2 (pre #1508)";
        case LLAMA_V3_FILE_VERSION_GGJT_V3: return "ggjt v3 (latest)";
    }
    return "unknown";
}

// Takes the raw number rather than the enum, so a value read from a file that matches no case
// still gets a printable text and never a null pointer.
const char * llama_v3_ftype_text(uint32_t ftype) {
    switch (ftype) {
        case LLAMA_V3_FTYPE_ALL_F32: return "all F32";
        case LLAMA_V3_FTYPE_MOSTLY_F16: return "mostly F16";
        case LLAMA_V3_FTYPE_MOSTLY_Q4_0: return "mostly Q4_0";
        case LLAMA_V3_FTYPE_MOSTLY_Q4_1: return "mostly Q4_1";
        case LLAMA_V3_FTYPE_MOSTLY_Q4_1_SOME_F16: return "mostly Q4_1, some F16";
        case LLAMA_V3_FTYPE_MOSTLY_Q8_0: return "mostly Q8_0";
        case LLAMA_V3_FTYPE_MOSTLY_Q5_0: return "mostly Q5_0";
        case LLAMA_V3_FTYPE_MOSTLY_Q5_1: return "mostly Q5_1";
        case LLAMA_V3_FTYPE_MOSTLY_Q2_K: return "mostly Q2_K";
        case LLAMA_V3_FTYPE_MOSTLY_Q3_K_S: return "mostly Q3_K - Small";
        case LLAMA_V3_FTYPE_MOSTLY_Q3_K_M: return "mostly Q3_K - Medium";
        case LLAMA_V3_FTYPE_MOSTLY_Q3_K_L: return "mostly Q3_K - Large";
        case LLAMA_V3_FTYPE_MOSTLY_Q4_K_S: return "mostly Q4_K - Small";
        case LLAMA_V3_FTYPE_MOSTLY_Q4_K_M: return "mostly Q4_K - Medium";
        case LLAMA_V3_FTYPE_MOSTLY_Q5_K_S: return "mostly Q5_K - Small";
        case LLAMA_V3_FTYPE_MOSTLY_Q5_K_M: return "mostly Q5_K - Medium";
        case LLAMA_V3_FTYPE_MOSTLY_Q6_K: return "mostly Q6_K";
    }
    return "unknown, may not work";
}

// A C caller can pass any int in the enum: its bytes are read as the number they are.
const char * llama_v3_ftype_name(enum llama_v3_ftype ftype) {
    static_assert(sizeof(ftype) == sizeof(uint32_t), "the file type is a 32-bit enum");
    uint32_t value;
    memcpy(&value, &ftype, sizeof value);
    return llama_v3_ftype_text(value);
}

// Bytes of tensor data for a shape. ggml gives the type size per block, so the product over all
// dimensions is divided by the elements per block, and only at the end. F32 has 4 bytes and blocks
// of one element: {4096, 32000} gives 4 * 4096 * 32000 = 524288000.
uint64_t llama_v3_calc_tensor_size(const std::vector<uint32_t> & ne, enum ggml_v3_type type) {
    uint64_t size = ggml_v3_type_size(type);
    for (uint32_t dim : ne) {
        // Dividing the limit tests the product before it can wrap. The zero test keeps that
        // division valid; a zero dimension simply makes the size 0.
        if (dim != 0 && size > UINT64_MAX / dim) {
            throw std::runtime_error(llama_v3_format_string("overflow multiplying %llu * %llu",
                                                            (unsigned long long) size, (unsigned long long) dim));
        }
        size *= dim;
    }
    return size / ggml_v3_blck_size(type);
}

namespace {
// Works on the number as stored, so that it is checked before being cast to the enum and used to
// look up type sizes.
bool accepted_type(uint32_t t) {
    switch (t) {
        case GGML_V3_TYPE_F32: case GGML_V3_TYPE_F16: case GGML_V3_TYPE_Q4_0: case GGML_V3_TYPE_Q4_1:
        case GGML_V3_TYPE_Q5_0: case GGML_V3_TYPE_Q5_1: case GGML_V3_TYPE_Q8_0: case GGML_V3_TYPE_Q2_K:
        case GGML_V3_TYPE_Q3_K: case GGML_V3_TYPE_Q4_K: case GGML_V3_TYPE_Q5_K: case GGML_V3_TYPE_Q6_K:
            return true;
        default:
            return false;
    }
}
}  // namespace

llama_v3_file_loader::llama_v3_file_loader(const char * fname, llama_v3_load_tensors_map & tensors_map)
    : file(fname, "rb") {
    LLAMA_V3_LOG_INFO("rivur.edi: loading model from %s\n", fname);
    read_magic();
    read_hparams();
    read_vocab();
    read_tensor_metadata(tensors_map);
}

// A position at or past the end gives 0, as the unsigned subtraction would otherwise wrap to a
// huge count and let every length check pass.
uint64_t llama_v3_file_loader::bytes_left() const {
    const size_t pos = file.tell();
    return pos < file.size ? file.size - pos : 0;
}

void llama_v3_file_loader::read_magic() {
    const uint32_t magic = file.read_u32();
    // This container has no version word: the next four bytes are already n_vocab, so returning
    // before the second read keeps the hyper-parameters in step.
    if (magic == 0x67676d6c) {
        file_version = LLAMA_V3_FILE_VERSION_GGML;
        return;
    }
    const uint32_t version = file.read_u32();
    if (magic == 0x67676d66 && version == 1) {
        file_version = LLAMA_V3_FILE_VERSION_GGMF_V1;
    } else if (magic == 0x67676a74 && version >= 1 && version <= 3) {
        // Relies on the three GGJT enum values being consecutive: version 3 gives 2 + 3 - 1 = 4,
        // which is LLAMA_V3_FILE_VERSION_GGJT_V3.
        file_version = (llama_v3_file_version) (LLAMA_V3_FILE_VERSION_GGJT_V1 + version - 1);
    } else {
        throw std::runtime_error(llama_v3_format_string(
            "unknown (magic, version) combination: %08x, %08x; is this really a GGML file?", magic, version));
    }
}

// The read order is the file layout, seven 32-bit words. Fields not read here, such as n_ctx, keep
// their defaults.
void llama_v3_file_loader::read_hparams() {
    hparams.n_vocab = file.read_u32();
    hparams.n_embd = file.read_u32();
    hparams.n_mult = file.read_u32();
    hparams.n_head = file.read_u32();
    hparams.n_layer = file.read_u32();
    hparams.n_rot = file.read_u32();
    hparams.ftype = file.read_u32();
    // The file has no separate key/value head count; making it equal to n_head means n_gqa() is 1
    // until the field is changed.
    hparams.n_head_kv = hparams.n_head;
}

void llama_v3_file_loader::read_vocab() {
    // Every token takes at least its 4-byte length, so a count beyond that cannot be in the file.
    if (hparams.n_vocab > bytes_left() / 4) throw std::runtime_error("unexpectedly reached end of file");
    vocab.id_to_token.resize(hparams.n_vocab);
    for (uint32_t i = 0; i < hparams.n_vocab; i++) {
        const uint32_t len = file.read_u32();
        // Checked before the string is allocated, so a corrupt length cannot request up to 4 GB.
        if (len > bytes_left()) throw std::runtime_error("unexpectedly reached end of file");
        std::string word(len, '\0');
        file.read_raw(&word[0], len);
        float score = 0.0f;
        // Unversioned files carry no scores.
        if (file_version >= LLAMA_V3_FILE_VERSION_GGMF_V1) file.read_raw(&score, sizeof(score));
        // The map needs the text before it is moved away below. When two ids share a text, the
        // later id wins here, while id_to_token keeps both.
        vocab.token_to_id[word] = (llama_v3_token) i;
        vocab.id_to_token[i].tok = std::move(word);
        vocab.id_to_token[i].score = score;
    }
}

void llama_v3_file_loader::read_tensor_metadata(llama_v3_load_tensors_map & tensors_map) {
    // No tensor count is used: records follow one another until the end of the file, so each pass
    // must finish exactly where the next record starts.
    while (file.tell() < file.size) {
        llama_v3_load_tensor tensor;
        const uint32_t n_dims = file.read_u32();
        const uint32_t name_len = file.read_u32();
        const uint32_t type = file.read_u32();
        // Bounds the allocation only. The stricter limit of one or two dimensions waits until the
        // name is read, so that its message can include it.
        if (n_dims > bytes_left() / 4) throw std::runtime_error("unexpectedly reached end of file");
        tensor.ne.resize(n_dims);
        if (n_dims) file.read_raw(tensor.ne.data(), sizeof(tensor.ne[0]) * n_dims);
        if (name_len > bytes_left()) throw std::runtime_error("unexpectedly reached end of file");
        std::string name(name_len, '\0');
        file.read_raw(&name[0], name_len);
        if (n_dims < 1 || n_dims > 2) {
            throw std::runtime_error(
                llama_v3_format_string("rivur.edi: tensor '%s' should not be %u-dimensional", name.c_str(), n_dims));
        }
        if (!accepted_type(type)) throw std::runtime_error(llama_v3_format_string("unrecognized tensor type %u\n", type));
        tensor.type = (enum ggml_v3_type) type;
        if (file_version >= LLAMA_V3_FILE_VERSION_GGJT_V1) {
            // Skips to the next multiple of 32, or nowhere if already on one. At position 100,
            // -100 & 31 is 28, so the data starts at 128.
            file.seek(-(long) file.tell() & 31, SEEK_CUR);
        }
        tensor.file_off = file.tell();
        tensor.name = name;
        tensor.size = llama_v3_calc_tensor_size(tensor.ne, tensor.type);
        // The data must lie inside the file: a mapping must never be read past its end.
        if (tensor.file_off > file.size || tensor.size > file.size - tensor.file_off) {
            throw std::runtime_error("unexpectedly reached end of file");
        }
        file.seek(tensor.size, SEEK_CUR);
        tensors_map.tensors.push_back(tensor);
        // A repeated name points to its last record. The earlier one stays in the list but can no
        // longer be requested, so done_getting_tensors will refuse the file.
        tensors_map.name_to_idx[name] = tensors_map.tensors.size() - 1;
    }
}

// Parses the whole index at once but leaves ggml_ctx null; the caller has to set it before
// get_tensor creates anything.
llama_v3_model_loader::llama_v3_model_loader(const std::string & fname, bool use_mmap_)
    : use_mmap(use_mmap_) {
    // The index is a later member than the file loader, so it is filled only once it exists.
    file_loader.reset(new llama_v3_file_loader(fname.c_str(), tensors_map));
}

void llama_v3_model_loader::calc_sizes(size_t * ctx_size_p, size_t * mmapped_size_p) const {
    *ctx_size_p = *mmapped_size_p = 0;
    for (const llama_v3_load_tensor & lt : tensors_map.tensors) {
        // One tensor record with its object header.
        *ctx_size_p += std::max<size_t>(400, ggml_v3_tensor_overhead());
        *(use_mmap ? mmapped_size_p : ctx_size_p) += lt.size + 16;
    }
}

// Creates the tensor with the type from the file, while the shape has to equal the caller's
// exactly, including the order of dimensions. No data is read yet.
struct ggml_v3_tensor * llama_v3_model_loader::get_tensor(const std::string & name, const std::vector<uint32_t> & ne,
                                                          enum ggml_v3_backend_type backend) {
    auto it = tensors_map.name_to_idx.find(name);
    if (it == tensors_map.name_to_idx.end()) {
        throw std::runtime_error(llama_v3_format_string("rivur.edi: tensor '%s' is missing from model", name.c_str()));
    }
    llama_v3_load_tensor & lt = tensors_map.tensors.at(it->second);
    if (lt.ne != ne) {
        throw std::runtime_error(llama_v3_format_string("rivur.edi: tensor '%s' has wrong shape; expected %s, got %s",
                                                        name.c_str(), llama_v3_tensor_shape_to_string(ne).c_str(),
                                                        llama_v3_tensor_shape_to_string(lt.ne).c_str()));
    }
    // A tensor bound for a device takes no memory from the context pool, so its data pointer stays
    // null until load_all_data.
    if (backend != GGML_V3_BACKEND_CPU) ggml_v3_set_no_alloc(ggml_ctx, true);
    struct ggml_v3_tensor * tensor = ne.size() == 2
                                         ? ggml_v3_new_tensor_2d(ggml_ctx, lt.type, ne.at(0), ne.at(1))
                                         : ggml_v3_new_tensor_1d(ggml_ctx, lt.type, ne.at(0));
    ggml_v3_set_name(tensor, lt.name.c_str());
    // Each record can be created once; a second request would also upset the count that
    // done_getting_tensors compares.
    LLAMA_V3_ASSERT(lt.ggml_tensor == nullptr);
    // Sets the flag back to use_mmap rather than to a saved value, so the context is expected to
    // have been made with that same setting.
    if (backend != GGML_V3_BACKEND_CPU) ggml_v3_set_no_alloc(ggml_ctx, use_mmap);
    tensor->backend = backend;
    lt.ggml_tensor = tensor;
    num_ggml_tensors_created++;
    return tensor;
}

// As each record is linked at most once, equal counts mean that every tensor in the file was
// requested.
void llama_v3_model_loader::done_getting_tensors() const {
    if (num_ggml_tensors_created != tensors_map.tensors.size()) {
        throw std::runtime_error("rivur.edi: file contained more tensors than expected");
    }
}

// Call it after done_getting_tensors: the first loop already dereferences the ggml_tensor of every
// record.
void llama_v3_model_loader::load_all_data(llama_v3_progress_callback progress_callback,
                                          void * progress_callback_user_data, llama_v3_mlock * lmlock) {
    size_t data_size = 0;
    size_t prefetch_size = file_loader->file.size;
    for (const llama_v3_load_tensor & lt : tensors_map.tensors) {
        data_size += lt.size;
        if (lt.ggml_tensor->backend != GGML_V3_BACKEND_CPU) prefetch_size -= lt.size;
    }
    if (use_mmap) {
        // CPU tensors will point straight into this mapping, so it has to outlive them.
        mapping.reset(new llama_v3_mmap(&file_loader->file, prefetch_size, ggml_v3_is_numa()));
        if (lmlock) lmlock->init(mapping->addr);
    }
    size_t done_size = 0;
    size_t lock_size = 0;
    for (llama_v3_load_tensor & lt : tensors_map.tensors) {
        // Reports the share finished before this tensor: sizes of 100 and 300 give 0 and then
        // 0.25. This loop does not report 1.0 for them.
        if (progress_callback) progress_callback((float) done_size / (float) data_size, progress_callback_user_data);
        LLAMA_V3_ASSERT(lt.ggml_tensor);
        lt.data = (uint8_t *) lt.ggml_tensor->data;
        // Null data is allowed in two cases: a mapped load, where the pointer is set below, and a
        // device tensor, which gets a temporary buffer.
        LLAMA_V3_ASSERT(lt.data != nullptr || use_mmap || lt.ggml_tensor->backend != GGML_V3_BACKEND_CPU);
        std::vector<uint8_t> temp;
        if (!use_mmap && lt.data == nullptr) {
            temp.resize(ggml_v3_nbytes(lt.ggml_tensor));
            lt.data = temp.data();
        }
        if (use_mmap) {
            lt.data = (uint8_t *) mapping->addr + lt.file_off;
        } else {
            file_loader->file.seek(lt.file_off, SEEK_SET);
            file_loader->file.read_raw(lt.data, lt.size);
        }
        if (lt.ggml_tensor->backend == GGML_V3_BACKEND_CPU) {
            // For a mapped load this is what gives the tensor its data, without a copy; otherwise
            // the pointer is already the same.
            lt.ggml_tensor->data = lt.data;
            if (use_mmap && lmlock) {
                // Counts CPU tensors only, and the locked size grows as loading proceeds: 100 and
                // then 300 bytes ask for 100, then 400.
                lock_size += lt.size;
                lmlock->grow_to(lock_size);
            }
        } else {
            // Residency on a device is only ever assigned with a usable device (the load counts
            // no offloaded layers otherwise). The temporary host copy goes with this iteration.
            ggml_v3_cuda_transform_tensor(lt.data, lt.ggml_tensor);
        }
        done_size += lt.size;
    }
}
