// The adapter file reader shared by the older llama runtimes.
#include "otherarch/llama-util/lora-adapter.h"

#include <unordered_map>

#include "core/fp16.h"
#include "otherarch/llama-util/llama-util.h"

namespace {

// Both words must match exactly in lora_read_header, so a file of another version is refused
// before its records are looked at.
constexpr uint32_t LORA_MAGIC = 0x67676c61u;  // 'ggla'
constexpr uint32_t LORA_VERSION = 1;
constexpr int32_t LORA_MAX_NAME = 1024;
// Three 32-bit fields, 4 + 4 + 4 bytes; lora_read_pairs makes sure they are there before it reads
// the first one.
constexpr uint64_t RECORD_HEAD = 12;  // dimension count, name length, data type

// A position at or past the end gives 0; without the comparison the unsigned subtraction would
// wrap to a huge count.
uint64_t bytes_left(const llama_file & fin) {
    const size_t pos = fin.tell();
    return pos < fin.size ? uint64_t(fin.size - pos) : 0;
}

}  // namespace

bool lora_read_header(const llama_file & fin, lora_file_header & header, std::string & why) {
    // The size is tested first, so a file under 8 bytes is refused without a read.
    if (fin.size < 8 || fin.read_u32() != LORA_MAGIC) {
        why = "bad file magic";
        return false;
    }
    if (fin.read_u32() != LORA_VERSION) {
        why = "unsupported file version";
        return false;
    }
    header.r = int32_t(fin.read_u32());
    header.alpha = int32_t(fin.read_u32());
    if (header.r <= 0) {
        why = llama_v3_format_string("invalid lora rank %d", header.r);
        return false;
    }
    // With alpha 8 and r 16 the scaling is 0.5; the casts keep the fraction that an integer
    // division would drop.
    header.scaling = (float) header.alpha / (float) header.r;
    return true;
}

// Each pass reads one record's head, extents and name, checks them, and seeks over the data
// without loading it. Only the offset is kept, from which lora_read_f32 fetches the values later.
bool lora_read_pairs(const llama_file & fin, const std::function<bool(const std::string &)> & has_weight,
                     std::vector<lora_file_pair> & pairs, std::string & why) {
    std::unordered_map<std::string, lora_file_tensor> pending;
    while (fin.tell() < fin.size) {
        if (bytes_left(fin) < RECORD_HEAD) {
            why = "the lora adapter ends inside a tensor record";
            return false;
        }
        const int32_t n_dims = int32_t(fin.read_u32());
        const int32_t name_len = int32_t(fin.read_u32());
        const int32_t type = int32_t(fin.read_u32());
        // The factors are matrices: any other count would misplace every later field.
        if (n_dims != 2) {
            why = llama_v3_format_string("unsupported tensor dimension %d", n_dims);
            return false;
        }
        // The bound comes before the string is allocated: a negative length turned into size_t
        // would ask for an enormous buffer.
        if (name_len < 1 || name_len > LORA_MAX_NAME) {
            why = llama_v3_format_string("invalid tensor name length %d", name_len);
            return false;
        }
        // With n_dims known to be 2 this asks for 8 bytes of extents plus the name, all of which
        // the reads below consume.
        if (bytes_left(fin) < 4u * uint64_t(n_dims) + uint64_t(name_len)) {
            why = "the lora adapter ends inside a tensor record";
            return false;
        }
        lora_file_tensor t;
        t.type = type;
        t.ne[0] = int32_t(fin.read_u32());
        t.ne[1] = int32_t(fin.read_u32());
        std::string name(size_t(name_len), '\0');
        fin.read_raw(&name[0], size_t(name_len));

        // The cut is at the last ".lora": "layers.0.attention.wq.weight.loraA" gives the base name
        // "layers.0.attention.wq.weight".
        const size_t pos = name.rfind(".lora");
        if (pos == std::string::npos) {
            why = llama_v3_format_string("error: '%s' is not a lora tensor", name.c_str());
            return false;
        }
        const std::string base_name = name.substr(0, pos);
        if (!has_weight(base_name)) {
            why = llama_v3_format_string("unknown tensor '%s' in lora adapter", name.c_str());
            return false;
        }
        if (type != 0 && type != 1) {
            why = llama_v3_format_string("invalid tensor data type '%d'", type);
            return false;
        }
        if (t.ne[0] < 1 || t.ne[1] < 1) {
            why = llama_v3_format_string("invalid extents %d x %d of tensor '%s'", t.ne[0], t.ne[1], name.c_str());
            return false;
        }
        // Data starts at the next multiple of 32: position 100 becomes 128, while 128 stays 128.
        t.offset = (fin.tell() + 31) & ~size_t(31);
        const uint64_t elt = type == 1 ? 2 : 4;
        // Rounding up can carry the offset past the end of the file. The room is then 0 and, both
        // extents being at least 1, the tensor is refused.
        const uint64_t room = t.offset <= fin.size ? uint64_t(fin.size - t.offset) : 0;
        // Element count first, so that the byte count cannot wrap.
        if (uint64_t(t.ne[0]) * uint64_t(t.ne[1]) > room / elt) {
            why = llama_v3_format_string("the data of tensor '%s' runs past the end of the lora adapter",
                                         name.c_str());
            return false;
        }
        // The next record's head follows the data directly; only the start of the data is aligned.
        fin.seek(t.offset + t.nbytes(), SEEK_SET);
        // A name that comes again before its pair is complete replaces the earlier record.
        pending[name] = t;

        // Only the weight of the record just read can become complete in this pass, so looking up
        // its two names is enough.
        const auto ita = pending.find(base_name + ".loraA");
        const auto itb = pending.find(base_name + ".loraB");
        if (ita != pending.end() && itb != pending.end()) {
            lora_file_pair p;
            p.base_name = base_name;
            p.a = ita->second;
            p.b = itb->second;
            // The product runs over the rank: A and B must agree on it.
            if (p.a.ne[0] != p.b.ne[0]) {
                why = llama_v3_format_string("error: the two halves of '%s' have ranks %d and %d", base_name.c_str(),
                                             p.a.ne[0], p.b.ne[0]);
                return false;
            }
            // The pair holds copies of both factors, so clearing the map, which ends the two
            // iterators, does not touch it.
            pairs.push_back(p);
            pending.clear();
        }
    }
    return true;
}

// A's second extent must equal the weight's ne0 and B's its ne1: a weight of 4096 x 32000 at rank
// 8 needs A as 8 x 4096 and B as 8 x 32000.
bool lora_pair_fits(const lora_file_pair & pair, int64_t ne0, int64_t ne1, std::string & why) {
    if (ne0 != pair.a.ne[1] || ne1 != pair.b.ne[1]) {
        why = llama_v3_format_string("incompatible tensor dimensions (%ld and %ld); are you sure that this adapter "
                                     "is for this model?", long(ne0), long(pair.a.ne[1]));
        return false;
    }
    return true;
}

// dst must have room for ne0 * ne1 floats. The seek makes the call independent of where the file
// stood, so factors can be read in any order.
void lora_read_f32(const llama_file & fin, const lora_file_tensor & t, float * dst) {
    const size_t n = size_t(t.ne[0]) * size_t(t.ne[1]);
    fin.seek(t.offset, SEEK_SET);
    if (t.type == 0) {
        fin.read_raw(dst, n * sizeof(float));
        return;
    }
    // Half values take 2 bytes each, so they are read into a buffer of their own and widened into
    // dst.
    std::vector<uint16_t> half(n);
    fin.read_raw(half.data(), n * sizeof(uint16_t));
    lectern::core::fp16_to_fp32_row(half.data(), dst, int64_t(n));
}
