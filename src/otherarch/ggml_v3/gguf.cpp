// The v3 library's GGUF container: reading, querying, editing and writing (bodies shared with the
// current library in core/tensor/gguf.h).
#include "core/tensor/gguf.h"
#include "otherarch/ggml_v3/policy.h"

// Every C entry point passes its arguments to a static function of the library template,
// instantiated with v3's periphery, and adds only enum casts at the boundary. The context struct
// derives from the shared container without adding members, so C callers get their own named type
// while the shared bodies work on the container. A context starts in gguf_v3_init_empty or
// gguf_v3_init_from_file and ends in gguf_v3_free. Readers first turn a name into an index with
// the find functions and hand that index to the getters, whereas the setters address entries by
// key or tensor name.
struct gguf_v3_context : lectern::core::tensor::gguf::container {};

namespace {
using G = lectern::core::tensor::gguf::library<lectern::v3::periphery>;
}

// Type ids cross this boundary as plain int32_t casts with no mapping, so both enumerations must
// number the types alike. The count catches a type added on one side only. A reordering leaves the
// count unchanged, so the order has to be kept in step by hand.
static_assert((int)GGUF_V3_TYPE_COUNT == (int)lectern::core::tensor::gguf::T_COUNT, "the value types");

const char * gguf_v3_type_name(enum gguf_v3_type type) { return G::type_name((int32_t) type); }
struct gguf_v3_context * gguf_v3_init_empty(void) { return G::init_empty(); }
struct gguf_v3_context * gguf_v3_init_from_file(const char * fname, struct gguf_v3_init_params params) { return G::init_from_file(fname, params); }
void gguf_v3_free(struct gguf_v3_context * ctx) { G::free_container(ctx); }
int gguf_v3_get_version(const struct gguf_v3_context * ctx) { return G::get_version(ctx); }
// In the GGUF format each tensor's offset is a multiple of this value. With an alignment of 32, a
// 100-byte tensor takes up 128 bytes before the next one may start.
size_t gguf_v3_get_alignment(const struct gguf_v3_context * ctx) { return G::get_alignment(ctx); }
// This is the base for gguf_v3_get_tensor_offset, whose results count from the start of the data
// section and not from the start of the file.
size_t gguf_v3_get_data_offset(const struct gguf_v3_context * ctx) { return G::get_data_offset(ctx); }
void * gguf_v3_get_data(const struct gguf_v3_context * ctx) { return G::get_data(ctx); }
int gguf_v3_get_n_kv(const struct gguf_v3_context * ctx) { return G::get_n_kv(ctx); }
// Converts key text into the index that the key_id parameters below expect. Check the result
// before passing it on, since the getters take it as it is.
int gguf_v3_find_key(const struct gguf_v3_context * ctx, const char * key) { return G::find_key(ctx, key); }
const char * gguf_v3_get_key(const struct gguf_v3_context * ctx, int key_id) { return G::get_key(ctx, key_id); }
enum gguf_v3_type gguf_v3_get_kv_type(const struct gguf_v3_context * ctx, int key_id) { return (enum gguf_v3_type) G::get_kv_type(ctx, key_id); }
// For an array, gguf_v3_get_kv_type says only that the value is an array. The element type comes
// from here and is needed to interpret gguf_v3_get_arr_data.
enum gguf_v3_type gguf_v3_get_arr_type(const struct gguf_v3_context * ctx, int key_id) { return (enum gguf_v3_type) G::get_arr_type(ctx, key_id); }
// The typed getters from here to gguf_v3_get_val_str are not interchangeable: choose the one that
// matches gguf_v3_get_kv_type for the same key_id.
uint8_t gguf_v3_get_val_u8(const struct gguf_v3_context * ctx, int key_id) { return G::get_val_u8(ctx, key_id); }
int8_t gguf_v3_get_val_i8(const struct gguf_v3_context * ctx, int key_id) { return G::get_val_i8(ctx, key_id); }
uint16_t gguf_v3_get_val_u16(const struct gguf_v3_context * ctx, int key_id) { return G::get_val_u16(ctx, key_id); }
int16_t gguf_v3_get_val_i16(const struct gguf_v3_context * ctx, int key_id) { return G::get_val_i16(ctx, key_id); }
uint32_t gguf_v3_get_val_u32(const struct gguf_v3_context * ctx, int key_id) { return G::get_val_u32(ctx, key_id); }
int32_t gguf_v3_get_val_i32(const struct gguf_v3_context * ctx, int key_id) { return G::get_val_i32(ctx, key_id); }
float gguf_v3_get_val_f32(const struct gguf_v3_context * ctx, int key_id) { return G::get_val_f32(ctx, key_id); }
uint64_t gguf_v3_get_val_u64(const struct gguf_v3_context * ctx, int key_id) { return G::get_val_u64(ctx, key_id); }
int64_t gguf_v3_get_val_i64(const struct gguf_v3_context * ctx, int key_id) { return G::get_val_i64(ctx, key_id); }
double gguf_v3_get_val_f64(const struct gguf_v3_context * ctx, int key_id) { return G::get_val_f64(ctx, key_id); }
bool gguf_v3_get_val_bool(const struct gguf_v3_context * ctx, int key_id) { return G::get_val_bool(ctx, key_id); }
const char * gguf_v3_get_val_str(const struct gguf_v3_context * ctx, int key_id) { return G::get_val_str(ctx, key_id); }
const void * gguf_v3_get_val_data(const struct gguf_v3_context * ctx, int key_id) { return G::get_val_data(ctx, key_id); }
int gguf_v3_get_arr_n(const struct gguf_v3_context * ctx, int key_id) { return G::get_arr_n(ctx, key_id); }
// The pointer carries neither type nor length, so pair it with gguf_v3_get_arr_type and
// gguf_v3_get_arr_n. String arrays are read one element at a time through gguf_v3_get_arr_str.
const void * gguf_v3_get_arr_data(const struct gguf_v3_context * ctx, int key_id) { return G::get_arr_data(ctx, key_id); }
// key_id selects the array and i the string within it, with i running from 0 to gguf_v3_get_arr_n
// minus 1.
const char * gguf_v3_get_arr_str(const struct gguf_v3_context * ctx, int key_id, int i) { return G::get_arr_str(ctx, key_id, i); }
int gguf_v3_get_n_tensors(const struct gguf_v3_context * ctx) { return G::get_n_tensors(ctx); }
int gguf_v3_find_tensor(const struct gguf_v3_context * ctx, const char * name) { return G::find_tensor(ctx, name); }
// Add gguf_v3_get_data_offset to get a position in the file: a data offset of 4096 and a tensor
// offset of 128 give byte 4224.
size_t gguf_v3_get_tensor_offset(const struct gguf_v3_context * ctx, int i) { return G::get_tensor_offset(ctx, i); }
const char * gguf_v3_get_tensor_name(const struct gguf_v3_context * ctx, int i) { return G::get_tensor_name(ctx, i); }
// The result is a tensor element type (ggml_v3_type), a different numbering from the metadata
// value types (gguf_v3_type) above.
enum ggml_v3_type gguf_v3_get_tensor_type(const struct gguf_v3_context * ctx, int i) { return (enum ggml_v3_type) G::get_tensor_type(ctx, i); }
void gguf_v3_set_val_u8(struct gguf_v3_context * ctx, const char * key, uint8_t val) { G::set_val_u8(ctx, key, val); }
void gguf_v3_set_val_i8(struct gguf_v3_context * ctx, const char * key, int8_t val) { G::set_val_i8(ctx, key, val); }
void gguf_v3_set_val_u16(struct gguf_v3_context * ctx, const char * key, uint16_t val) { G::set_val_u16(ctx, key, val); }
void gguf_v3_set_val_i16(struct gguf_v3_context * ctx, const char * key, int16_t val) { G::set_val_i16(ctx, key, val); }
void gguf_v3_set_val_u32(struct gguf_v3_context * ctx, const char * key, uint32_t val) { G::set_val_u32(ctx, key, val); }
void gguf_v3_set_val_i32(struct gguf_v3_context * ctx, const char * key, int32_t val) { G::set_val_i32(ctx, key, val); }
void gguf_v3_set_val_f32(struct gguf_v3_context * ctx, const char * key, float val) { G::set_val_f32(ctx, key, val); }
void gguf_v3_set_val_u64(struct gguf_v3_context * ctx, const char * key, uint64_t val) { G::set_val_u64(ctx, key, val); }
void gguf_v3_set_val_i64(struct gguf_v3_context * ctx, const char * key, int64_t val) { G::set_val_i64(ctx, key, val); }
void gguf_v3_set_val_f64(struct gguf_v3_context * ctx, const char * key, double val) { G::set_val_f64(ctx, key, val); }
void gguf_v3_set_val_bool(struct gguf_v3_context * ctx, const char * key, bool val) { G::set_val_bool(ctx, key, val); }
void gguf_v3_set_val_str(struct gguf_v3_context * ctx, const char * key, const char * val) { G::set_val_str(ctx, key, val); }
// n counts elements, not bytes: three u32 values are n = 3 and 12 bytes of data. The type must
// describe what data points to, because the void pointer says nothing about it.
void gguf_v3_set_arr_data(struct gguf_v3_context * ctx, const char * key, enum gguf_v3_type type, const void * data, int n) { G::set_arr_data(ctx, key, (int32_t) type, data, n); }
void gguf_v3_set_arr_str(struct gguf_v3_context * ctx, const char * key, const char ** data, int n) { G::set_arr_str(ctx, key, data, n); }
void gguf_v3_set_kv(struct gguf_v3_context * ctx, const struct gguf_v3_context * src) { G::set_kv(ctx, src); }
void gguf_v3_add_tensor(struct gguf_v3_context * ctx, const struct ggml_v3_tensor * tensor) { G::add_tensor(ctx, tensor); }
void gguf_v3_set_tensor_type(struct gguf_v3_context * ctx, const char * name, enum ggml_v3_type type) { G::set_tensor_type(ctx, name, (int32_t) type); }
void gguf_v3_set_tensor_data(struct gguf_v3_context * ctx, const char * name, const void * data, size_t size) { G::set_tensor_data(ctx, name, data, size); }
// With only_meta set, the tensor data is left out and just the metadata is written, the same
// content gguf_v3_get_meta_data gives in memory.
void gguf_v3_write_to_file(const struct gguf_v3_context * ctx, const char * fname, bool only_meta) { G::write_to_file(ctx, fname, only_meta); }
size_t gguf_v3_get_meta_size(const struct gguf_v3_context * ctx) { return G::get_meta_size(ctx); }
// The buffer's capacity is not passed, so the caller must first allocate at least
// gguf_v3_get_meta_size bytes, with no change to the context in between.
void gguf_v3_get_meta_data(const struct gguf_v3_context * ctx, void * data) { G::get_meta_data(ctx, data); }
