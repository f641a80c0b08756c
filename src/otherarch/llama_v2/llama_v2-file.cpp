// Reading llama files of every era before GGUF, whole or in part files: the header, the
// hyper-parameters, the vocabulary and the tensor index of each part, then merging the parts'
// shards and filling the tensors a model asks for, by reading or through a mapping.
#include "otherarch/llama-util/llama-util.h"
#include "otherarch/llama_v2/llama_v2-impl.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <stdexcept>

// The shape text of the legacy runtimes ("%5u", then " x %5u" per further extent) lives with the
// third-generation runtime; both use the one definition.

std::string llama_v2_error_text(const std::exception_ptr & error) {
    // Rethrowing is the way to reach the type behind an exception_ptr. std::string needs its own
    // handler because it does not derive from std::exception, and without it every format error
    // would end up as "unknown error".
    try {
        std::rethrow_exception(error);
    } catch (const std::string & text) {
        return text;
    } catch (const std::exception & e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

// Takes exactly len bytes, with no terminator expected in the file. The buffer is allocated before
// the read, so callers compare len with bytes_left() first; a corrupt length would otherwise
// request up to 4 GiB.
std::string llama_v2_file::read_string(uint32_t len) const {
    std::string s(len, '\0');
    read_raw(&s[0], len);
    return s;
}

// A seek can leave the position beyond the end, and the unsigned subtraction would then wrap to a
// huge count. With size 100 and position 104 the result is 0.
uint64_t llama_v2_file::bytes_left() const {
    const size_t pos = tell();
    return pos < size ? size - pos : 0;
}

const char * llama_v2_ftype_name(enum llama_v2_ftype ftype) {
    switch (ftype) {
        case LLAMA_V2_FTYPE_ALL_F32: return "all F32";
        case LLAMA_V2_FTYPE_MOSTLY_F16: return "mostly F16";
        case LLAMA_V2_FTYPE_MOSTLY_Q4_0: return "mostly Q4_0";
        case LLAMA_V2_FTYPE_MOSTLY_Q4_1: return "mostly Q4_1";
        case LLAMA_V2_FTYPE_MOSTLY_Q4_1_SOME_F16: return "mostly Q4_1, some F16";
        case LLAMA_V2_FTYPE_MOSTLY_Q4_2: return "mostly Q4_2";
        case LLAMA_V2_FTYPE_MOSTLY_Q4_3: return "mostly Q4_3";
        case LLAMA_V2_FTYPE_MOSTLY_Q8_0: return "mostly Q8_0";
        case LLAMA_V2_FTYPE_MOSTLY_Q5_0: return "mostly Q5_0";
        case LLAMA_V2_FTYPE_MOSTLY_Q5_1: return "mostly Q5_1";
    }
    // The value is cast straight from a number in the file, so it may match none of the
    // enumerators; such a value falls out of the switch to here.
    return "unknown, may not work";
}

// The type size counts bytes per block, so the product is divided by the block's element count at
// the end. For a type of 20 bytes per 32 elements, extents 64 x 2 give 20 * 64 * 2 / 32 = 80
// bytes.
uint64_t llama_v2_calc_tensor_size(const std::vector<uint32_t> & ne, enum ggml_v2_type type) {
    uint64_t size = ggml_v2_type_size(type);
    for (uint32_t dim : ne) {
        // Tests before multiplying, since a wrapped product could pass for a small size and slip
        // through the bounds check on the tensor's data. The zero test keeps the division valid; a
        // zero extent simply gives size 0.
        if (dim != 0 && size > UINT64_MAX / dim) {
            throw llama_v3_format_string("overflow multiplying %llu * %llu", (unsigned long long) size,
                                         (unsigned long long) dim);
        }
        size *= dim;
    }
    return size / (uint64_t) ggml_v2_blck_size(type);
}

// Reads one part from front to back. Each step starts where the previous one stopped, so the order
// is fixed, and the version found by read_magic decides how the vocabulary and tensor records are
// laid out. The parts of a model share one tensors_map, to which each adds its shards. A failure
// in any step is thrown out of the constructor.
llama_v2_file_loader::llama_v2_file_loader(const char * fname, size_t file_idx,
                                           llama_v2_load_tensors_map & tensors_map)
    : file(fname, "rb") {
    fprintf(stderr, "rivur.edi: loading model from %s\n", fname);
    read_magic();
    read_hparams();
    read_vocab();
    read_tensor_metadata(file_idx, tensors_map);
}

void llama_v2_file_loader::read_magic() {
    const uint32_t magic = file.read_u32();
    uint32_t version = 0;
    // The oldest format has no version word after its magic. Reading one would swallow the
    // vocabulary size and shift every later field by four bytes.
    if (magic != 0x67676d6c) {
        version = file.read_u32();
    }
    if (magic == 0x67676d6c && version == 0) {
        file_version = LLAMA_V2_FILE_VERSION_GGML;
    } else if (magic == 0x67676d66 && version == 1) {
        file_version = LLAMA_V2_FILE_VERSION_GGMF_V1;
    } else if (magic == 0x67676a74 && version >= 1 && version <= 3) {
        // Versions 1 to 3 map onto consecutive enumerators: version 3 gives 2 + (3 - 1) = 4, which
        // is GGJT_V3. The enumerators must stay consecutive and in age order, as other code
        // compares them with >=.
        file_version = (llama_v2_file_version) (LLAMA_V2_FILE_VERSION_GGJT_V1 + (version - 1));
    } else {
        throw llama_v3_format_string(
            "unknown (magic, version) combination: %08x, %08x; is this really a GGML file?", magic, version);
    }
}

// The seven fields are stored as consecutive 32-bit words, so the order of these reads is the file
// layout. n_ctx keeps its default, which is therefore equal in every part when the parts are
// compared.
void llama_v2_file_loader::read_hparams() {
    hparams.n_vocab = file.read_u32();
    hparams.n_embd = file.read_u32();
    hparams.n_mult = file.read_u32();
    hparams.n_head = file.read_u32();
    hparams.n_layer = file.read_u32();
    hparams.n_rot = file.read_u32();
    hparams.ftype = (enum llama_v2_ftype) file.read_u32();
}

void llama_v2_file_loader::read_vocab() {
    uint32_t n_records = hparams.n_vocab;
    // These files announce 32001 tokens but are read as holding 32000 records. Reading one more
    // would take the first tensor record for a token. hparams.n_vocab itself stays 32001.
    if (hparams.n_vocab == 32001 && file_version == LLAMA_V2_FILE_VERSION_GGML) {
        printf("---\n!! WARNING: Model appears to be GPT4ALL v1 model, triggering compatibility fix !!\n---\n");
        n_records = 32000;
    }
    // Every record takes at least its length field (and its score): a count the file cannot hold
    // is refused before anything is sized by it.
    const uint64_t min_record = file_version >= LLAMA_V2_FILE_VERSION_GGMF_V1 ? 8 : 4;
    if ((uint64_t) n_records * min_record > file.bytes_left()) {
        throw llama_v3_format_string("rivur.edi: vocabulary of %u tokens runs past the end of the file",
                                     hparams.n_vocab);
    }
    // Sized by n_vocab rather than n_records, so every id has an entry. In the 32001 case, id
    // 32000 keeps the empty text and score 0 given here.
    vocab.id_to_token.assign(hparams.n_vocab, llama_v2_vocab::token_score{std::string(), 0.0f});
    for (uint32_t i = 0; i < n_records; i++) {
        const uint32_t len = file.read_u32();
        if (len > file.bytes_left()) {
            throw llama_v3_format_string("rivur.edi: token %u of the vocabulary runs past the end of the file", i);
        }
        std::string word = file.read_string(len);
        float score = 0.0f;
        // Files of the oldest version store no scores; their tokens keep 0.
        if (file_version >= LLAMA_V2_FILE_VERSION_GGMF_V1) {
            file.read_raw(&score, sizeof(score));
        }
        // If a text occurs twice, the later id wins in this map, while id_to_token keeps both
        // entries. The word is copied as the key here, so the move below has to come afterwards.
        vocab.token_to_id[word] = (llama_v2_vocab::id) i;
        auto & tok_score = vocab.id_to_token[i];
        tok_score.tok = std::move(word);
        tok_score.score = score;
    }
}

// Builds the index without loading any tensor data: it reads each record's description, notes
// where the data lies and skips it. Part files must be indexed in ascending order, because the
// order of a tensor's shards is the order in which they are later joined.
void llama_v2_file_loader::read_tensor_metadata(size_t file_idx, llama_v2_load_tensors_map & tensors_map) {
    // No tensor count is read; records simply follow one another until the end of the file.
    while (file.tell() < file.size) {
        llama_v2_load_tensor_shard shard;
        const uint32_t n_dims = file.read_u32();
        const uint32_t name_len = file.read_u32();
        const uint32_t type = file.read_u32();
        // Checked before anything is sized by these counts. The sum is made in 64 bits, as n_dims
        // * 4 could wrap in 32.
        if ((uint64_t) n_dims * 4 + name_len > file.bytes_left()) {
            throw std::string("rivur.edi: tensor record runs past the end of the file");
        }
        shard.ne.resize(n_dims);
        file.read_raw(shard.ne.data(), sizeof(uint32_t) * n_dims);
        const std::string name = file.read_string(name_len);
        // Tested only after the name has been read, so that the message can say which tensor is
        // meant.
        if (n_dims < 1 || n_dims > 2) {
            throw llama_v3_format_string("rivur.edi: tensor '%s' should not be %u-dimensional", name.c_str(), n_dims);
        }
        // Compared as a plain number, before the cast to the enum and before the size calculation
        // looks the type up.
        if (type > GGML_V2_TYPE_Q8_0) {
            throw llama_v3_format_string("unrecognized tensor type %u\n", type);
        }
        shard.type = (enum ggml_v2_type) type;
        if (file_version >= LLAMA_V2_FILE_VERSION_GGJT_V1) {
            // Data starts on a 32-byte boundary of the file.
            file.seek((32 - file.tell() % 32) % 32, SEEK_CUR);
        }
        shard.file_idx = file_idx;
        shard.file_off = file.tell();
        shard.size = llama_v2_calc_tensor_size(shard.ne, shard.type);
        // The padding may already have passed the end, so the offset is tested first; that keeps
        // the subtraction from wrapping. Adding offset and size instead could overflow.
        if (shard.file_off > file.size || shard.size > file.size - shard.file_off) {
            throw llama_v3_format_string("rivur.edi: data of tensor '%s' runs past the end of the file",
                                         name.c_str());
        }
        file.seek(shard.size, SEEK_CUR);

        auto it = tensors_map.name_to_idx.find(name);
        size_t idx;
        if (it != tensors_map.name_to_idx.end()) {
            idx = it->second;
        } else {
            // The map stores positions in the vector, not pointers, because growing the vector may
            // move its elements.
            tensors_map.tensors.emplace_back(name);
            idx = tensors_map.tensors.size() - 1;
            tensors_map.name_to_idx.emplace(name, idx);
        }
        tensors_map.tensors.at(idx).shards.push_back(shard);
    }
}

// The order matters: the split kind decides which extent calc_ne multiplies, and the size needs
// both the final type and the merged shape. It must run after every part has been indexed, or
// shards would be left out.
void llama_v2_load_tensor::calc_all() {
    calc_type();
    calc_split_type();
    calc_ne();
    calc_size();
}

// Shards are joined byte by byte without conversion, so they must all have the same type.
void llama_v2_load_tensor::calc_type() {
    const auto & first_shard = shards.at(0);
    for (const auto & shard : shards) {
        if (shard.type != first_shard.type) {
            throw llama_v3_format_string("inconsistent tensor shard type in '%s'", name.c_str());
        }
    }
    type = first_shard.type;
}

void llama_v2_load_tensor::calc_split_type() {
    // One-dimensional tensors are not merged even when several parts hold them: the first shard
    // stands for the whole tensor and the others are ignored on loading.
    if (shards.at(0).ne.size() == 1 || shards.size() == 1) {
        split_type = SPLIT_NONE;
    } else if (name.find("tok_embeddings.") == 0 || name.find(".attention.wo.weight") != std::string::npos ||
               name.find(".feed_forward.w2.weight") != std::string::npos) {
        split_type = SPLIT_BY_COLUMNS;
    } else {
        split_type = SPLIT_BY_ROWS;
    }
}

// Requires equal shapes, then multiplies the split extent by the number of shards. Two shards of
// 2560 x 32000 split by columns become 5120 x 32000; two of 5120 x 2560 split by rows become 5120
// x 5120.
void llama_v2_load_tensor::calc_ne() {
    const auto & first_shard = shards.at(0);
    for (const auto & shard : shards) {
        if (shard.ne != first_shard.ne) {
            throw llama_v3_format_string("inconsistent tensor shard shape in '%s': first was %s, other was %s",
                                         name.c_str(), llama_v3_tensor_shape_to_string(first_shard.ne).c_str(),
                                         llama_v3_tensor_shape_to_string(shard.ne).c_str());
        }
    }
    ne = first_shard.ne;
    LLAMA_V2_ASSERT(shards.size() <= UINT32_MAX);
    const uint32_t n_shards = (uint32_t) shards.size();
    auto merge = [&](uint32_t extent) {
        const uint64_t merged = (uint64_t) extent * n_shards;
        if (merged > UINT32_MAX) {
            throw llama_v3_format_string("overflow multiplying %llu * %llu", (unsigned long long) extent,
                                         (unsigned long long) n_shards);
        }
        return (uint32_t) merged;
    };
    switch (split_type) {
        case SPLIT_NONE: break;
        case SPLIT_BY_COLUMNS: ne[0] = merge(first_shard.ne[0]); break;
        case SPLIT_BY_ROWS: ne[1] = merge(first_shard.ne[1]); break;
    }
}

void llama_v2_load_tensor::calc_size() {
    size = llama_v2_calc_tensor_size(ne, type);
}

// The first part is read before the number of parts is known, since that number is worked out from
// its contents. Further parts are named by suffix: "model.bin" is followed by "model.bin.1". With
// vocab_only just the first is opened, so the merged shapes then cover that part alone.
llama_v2_model_loader::llama_v2_model_loader(const std::string & fname_base, bool use_mmap, bool vocab_only) {
    file_loaders.emplace_back(new llama_v2_file_loader(fname_base.c_str(), 0, tensors_map));
    const uint32_t n_parts = vocab_only ? 1 : guess_n_parts();
    for (uint32_t i = 1; i < n_parts; i++) {
        const std::string fname = fname_base + "." + std::to_string(i);
        file_loaders.emplace_back(new llama_v2_file_loader(fname.c_str(), i, tensors_map));
        if (file_loaders.at(i)->hparams != file_loaders.at(0)->hparams) {
            throw std::string("rivur.edi: hparams inconsistent between files");
        }
    }
    // Only the first part can be mapped, and a mapped tensor must lie whole in it: a model of
    // several parts is read.
    if (n_parts > 1) {
        use_mmap = false;
    }
    if (use_mmap) {
        bool aligned = true;
        for (const auto & lt : tensors_map.tensors) {
            for (const auto & shard : lt.shards) {
                // Mapped tensors are used in place at their file offset, so each offset must be a
                // multiple of 4. A single misaligned shard switches the whole model to reading.
                if (shard.file_off & 3) {
                    aligned = false;
                }
            }
        }
        if (!aligned) {
            fprintf(stderr, "rivur.edi: can't use mmap because tensors are not aligned; convert to new format to avoid this\n");
            use_mmap = false;
        }
    }
    this->use_mmap = use_mmap;
    // Runs only now because the shards of all parts have been collected.
    for (auto & lt : tensors_map.tensors) {
        lt.calc_all();
    }
}

// The token embeddings are split by columns, so a part holds only its share of the n_embd columns.
// With n_embd = 5120 and 2560 columns in the first part, the model has 5120 / 2560 = 2 parts.
uint32_t llama_v2_model_loader::guess_n_parts() const {
    auto it = tensors_map.name_to_idx.find("tok_embeddings.weight");
    if (it == tensors_map.name_to_idx.end()) {
        throw std::string("missing tok_embeddings.weight");
    }
    const auto & lt = tensors_map.tensors.at(it->second);
    const uint32_t ne0 = lt.shards.at(0).ne.at(0);
    const uint32_t n_embd = file_loaders.at(0)->hparams.n_embd;
    if (ne0 == 0 || n_embd / ne0 < 1) {
        throw llama_v3_format_string(
            "rivur.edi: tok_embeddings.weight has %u columns, which does not divide n_embd = %u", ne0, n_embd);
    }
    return n_embd / ne0;
}

void llama_v2_model_loader::calc_sizes(size_t * ctx_size_p, size_t * mmapped_size_p) const {
    *ctx_size_p = *mmapped_size_p = 0;
    // Headers are always counted for the context. The data is counted there only when it will be
    // read; when mapped it goes to the other total, as it stays in the mapping.
    for (const auto & lt : tensors_map.tensors) {
        *ctx_size_p += sizeof(struct ggml_v2_tensor) + 32;  // object header and tensor record
        *(use_mmap ? mmapped_size_p : ctx_size_p) += lt.size;
    }
}

// Creates the tensor in ggml_ctx, which the caller must have set beforehand. ne is the shape
// expected after merging, not that of one part. No data is loaded here; load_all_data does that
// later through the pointer kept in lt.
struct ggml_v2_tensor * llama_v2_model_loader::get_tensor(const std::string & name, const std::vector<uint32_t> & ne) {
    auto it = tensors_map.name_to_idx.find(name);
    if (it == tensors_map.name_to_idx.end()) {
        throw llama_v3_format_string("rivur.edi: tensor '%s' is missing from model", name.c_str());
    }
    llama_v2_load_tensor & lt = tensors_map.tensors.at(it->second);
    if (lt.ne != ne) {
        throw llama_v3_format_string("rivur.edi: tensor '%s' has wrong shape; expected %s, got %s", name.c_str(),
                                     llama_v3_tensor_shape_to_string(ne).c_str(),
                                     llama_v3_tensor_shape_to_string(lt.ne).c_str());
    }
    struct ggml_v2_tensor * tensor;
    if (lt.ne.size() == 2) {
        tensor = ggml_v2_new_tensor_2d(ggml_ctx, lt.type, lt.ne.at(0), lt.ne.at(1));
    } else {
        LLAMA_V2_ASSERT(lt.ne.size() == 1);
        tensor = ggml_v2_new_tensor_1d(ggml_ctx, lt.type, lt.ne.at(0));
    }
    if (tensor == nullptr) {
        // The context could not hold it (the library said why).
        throw llama_v3_format_string("rivur.edi: no room for tensor '%s' in the model's context", name.c_str());
    }
    ggml_v2_set_name(tensor, lt.name.c_str());
    LLAMA_V2_ASSERT(lt.ggml_v2_tensor == NULL);  // a tensor is handed out once
    lt.ggml_v2_tensor = tensor;
    num_ggml_v2_tensors_created++;
    return tensor;
}

void llama_v2_model_loader::map_first_file(bool prefetch) {
    // Drops any earlier mapping before the new one is made, so the two never exist together.
    mapping.reset();
    mapping.reset(new llama_v2_mmap(&file_loaders.at(0)->file, prefetch ? (size_t) -1 : 0));
}

// When mapped, points lt.data into the mapping, which must then outlive the tensor. Otherwise
// lt.data must already point to lt.size writable bytes, and the shards are copied there.
void llama_v2_model_loader::load_data_for(llama_v2_load_tensor & lt) const {
    if (use_mmap) {
        LLAMA_V2_ASSERT(lt.shards.size() == 1);
        lt.data = (uint8_t *) mapping->addr + lt.shards.at(0).file_off;
        return;
    }
    if (lt.split_type == SPLIT_NONE) {
        const auto & shard = lt.shards.at(0);
        llama_v2_file & file = file_loaders.at(shard.file_idx)->file;
        file.seek(shard.file_off, SEEK_SET);
        file.read_raw(lt.data, lt.size);
    } else if (lt.split_type == SPLIT_BY_ROWS) {
        // Rows are contiguous in memory, so bands of rows are just placed one after another in
        // part order.
        size_t offset = 0;
        for (const auto & shard : lt.shards) {
            llama_v2_file & file = file_loaders.at(shard.file_idx)->file;
            file.seek(shard.file_off, SEEK_SET);
            file.read_raw(lt.data + offset, shard.size);
            offset += shard.size;
        }
        LLAMA_V2_ASSERT(offset == lt.size);
    } else {
        // Each part holds a band of columns: read every band whole, then interleave their rows.
        std::vector<std::vector<uint8_t>> bands;
        bands.reserve(lt.shards.size());
        for (const auto & shard : lt.shards) {
            llama_v2_file & file = file_loaders.at(shard.file_idx)->file;
            file.seek(shard.file_off, SEEK_SET);
            bands.emplace_back(shard.size);
            file.read_raw(bands.back().data(), shard.size);
        }
        const size_t num_rows = lt.ne.at(1);
        // The first shard's row size serves for all, because calc_type and calc_ne have
        // established equal types and shapes.
        const size_t per_shard_row_size = lt.shards.at(0).size / num_rows;
        size_t out_offset = 0;
        // With two bands of two rows each, the output is row 0 of band 0, row 0 of band 1, row 1
        // of band 0, row 1 of band 1. Each merged row is thus whole before the next begins.
        for (size_t row = 0; row < num_rows; row++) {
            for (const auto & band : bands) {
                memcpy(lt.data + out_offset, band.data() + row * per_shard_row_size, per_shard_row_size);
                out_offset += per_shard_row_size;
            }
        }
        LLAMA_V2_ASSERT(out_offset == lt.size);
    }
}

// Call it after get_tensor has been used for every tensor in the index; one left out stops the
// program at the assertion below.
void llama_v2_model_loader::load_all_data(llama_v2_progress_callback progress_callback,
                                          void * progress_callback_user_data, llama_v2_mlock * lmlock) {
    size_t data_size = 0;
    for (const auto & lt : tensors_map.tensors) {
        data_size += lt.size;
    }
    if (use_mmap) {
        map_first_file(true);
        if (!lmlock) {
            // A mapped load reads lazily: there is no progress to show.
            progress_callback = nullptr;
        } else {
            lmlock->init(mapping->addr);
        }
    }
    size_t done_size = 0;
    for (auto & lt : tensors_map.tensors) {
        if (progress_callback) {
            // Reported before each tensor, so the first call gives 0 and the final 1 is sent after
            // the loop. The test avoids dividing by zero when there is no data.
            progress_callback(data_size ? (float) done_size / (float) data_size : 0.0f, progress_callback_user_data);
        }
        LLAMA_V2_ASSERT(lt.ggml_v2_tensor);  // every tensor of the file was handed out
        lt.data = (uint8_t *) lt.ggml_v2_tensor->data;
        load_data_for(lt);
        // After a read this is the same pointer as before; with a mapping, load_data_for has
        // changed it, and this line is what makes the tensor use the mapped bytes.
        lt.ggml_v2_tensor->data = lt.data;
        done_size += lt.size;
        if (use_mmap && lmlock) {
            lmlock->grow_to(done_size);
        }
    }
    if (progress_callback) {
        progress_callback(1.0f, progress_callback_user_data);
    }
}
