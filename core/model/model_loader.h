// Model files in, parameter tensors out. A ModelLoader is given one or more
// files (safetensors, GGUF, PyTorch zip checkpoints, diffusers folders), each
// with a name prefix; its readers list the tensors as TensorStorage records
// without reading data, and load_tensors later reads, widens and converts
// every record into the tensor its user allocated.
#pragma once

#include "ggml-backend.h"
#include "ggml.h"
#include "model/model_version.h"
#include "model/tensor_storage.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

struct zip;

// Asked once per record to be loaded: store the destination tensor in *dst (it
// is null on entry; leave it null to skip the record) and return true, or
// return false to abort loading. The record carries the system's name and its
// presented type and shape.
using tensor_load_cb_t = std::function<bool(const TensorStorage& record, ggml_tensor** dst)>;

// Name prefixes of tensors no network uses; never listed by the safetensors
// reader, never loaded.
extern const char* const unused_tensors[];
extern const size_t unused_tensors_count;
bool is_unused_tensor(const std::string& name);

// Format tests of ModelLoader::init_from_file.
bool is_gguf_file(const std::string& path);
// Checks the header, key-value pairs and tensor directory of a GGUF file
// against its size and the valid types; false with a reason in `error`.
bool dn_gguf_check_structure(const std::string& path, std::string& error);
bool is_safetensors_file(const std::string& path);  // may throw the JSON parser's exception
bool is_zip_file(const std::string& path);

// Safetensors dtype string -> presented type; DN_TYPE_COUNT_VALUE (34) for a
// dtype the system does not read.
ggml_type str_to_ggml_type(const std::string& dtype);

// Each name once, at the place of its first occurrence, with the record of
// its last occurrence.
std::vector<TensorStorage> remove_duplicates(const std::vector<TensorStorage>& records);

// Converts nrows * n_per_row elements from src_type to dst_type (copy, F16
// conversion, quantization or dequantization). Throws std::runtime_error when
// the source has no to-float routine or a type is not one ggml can handle.
void convert_tensor(void* src, ggml_type src_type, void* dst, ggml_type dst_type, int nrows, int n_per_row);

// Widening of the two narrow stored formats. The vector forms may work in
// place (dst == src reinterpreted): they walk from the last element down.
float bf16_to_f32(uint16_t value);
void bf16_to_f32_vec(const uint16_t* src, float* dst, int64_t count);
uint16_t f8_e4m3_to_f16(uint8_t value);
void f8_e4m3_to_f16_vec(const uint8_t* src, uint16_t* dst, int64_t count);

// The type a record takes when weight type `type` is requested (the type
// count, 34, keeps every record's own type).
ggml_type dn_target_type(const TensorStorage& record, ggml_type type);

// The record name of tensor `name` of a file added with `prefix`: the prefix
// followed by the name, except that a name which already carries a
// checkpoint prefix ("model.diffusion_model.", "first_stage_model.", "vae.",
// "text_encoders.", "cond_stage_model.", "conditioner.") keeps it as it is, so
// that a file of the published checkpoint layout loads in any slot.
std::string dn_record_name(const std::string& prefix, const std::string& name);

class ModelLoader {
public:
    std::vector<std::string> file_list;
    std::vector<TensorStorage> tensor_list;

    // Adds one model file; false when it cannot be read. A folder is read as
    // a diffusers model folder when `diffusers_folder` (where one is meant),
    // else refused.
    bool init_from_file(const std::string& path, const std::string& prefix = "", bool diffusers_folder = false);
    bool init_from_diffusers_file(const std::string& dir, const std::string& prefix = "");
    bool init_from_safetensors_file(const std::string& path, const std::string& prefix = "");
    bool init_from_gguf_file(const std::string& path, const std::string& prefix = "");
    bool init_from_ckpt_file(const std::string& path, const std::string& prefix = "");
    // Scans one pickle of a checkpoint, appending records; `size` bytes of
    // `buffer` are read, never more.
    bool parse_data_pkl(uint8_t* buffer, size_t size, struct zip* archive, std::string dir, size_t file_number,
                        const std::string& prefix);

    // Model family and weight types (defined with the version detection).
    DNVersion get_dn_version();
    ggml_type get_dn_wtype();
    ggml_type get_conditioner_wtype();
    ggml_type get_diffusion_model_wtype();
    ggml_type get_vae_wtype();
    bool tensor_should_be_converted(const TensorStorage& record, ggml_type type);

    // Callback form: the backend is not used (the destination's buffer tells
    // where the data goes).
    bool load_tensors(tensor_load_cb_t on_tensor, ggml_backend_t backend);
    // Map form: fills every tensor of `tensors` (system names) from the files;
    // file tensors starting with one of `ignore_prefixes` are passed over.
    bool load_tensors(std::map<std::string, ggml_tensor*>& tensors, ggml_backend_t backend,
                      std::set<std::string> ignore_prefixes = {});

    // Bytes the parameters take once loaded with weight type `type`, one
    // alignment per tensor (128 without a backend).
    int64_t get_params_mem_size(ggml_backend_t backend, ggml_type type = (ggml_type)DN_TYPE_COUNT_VALUE);

    // Writes every tensor, converted to `type` where the weight-type rule
    // allows, into one GGUF file; false (and no file) when loading failed.
    bool save_to_gguf_file(const std::string& file_path, ggml_type type);

    // Tokenizer texts carried in the module.
    static std::string load_merges();
    static std::string load_t5_tokenizer_json();

private:
    // Records after name conversion, reshaping and splitting, unused ones
    // left out (duplicates kept).
    std::vector<TensorStorage> processed_tensor_list();
};
