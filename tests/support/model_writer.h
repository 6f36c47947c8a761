// Writers of small model files for tests: safetensors, GGUF and PyTorch zip
// checkpoints, with the real tensor names and shapes and chosen or random
// weights. No real weights can be downloaded, so every suite that loads a
// network writes its own files with these.
//
// Shapes: safetensors and PyTorch tensors are given as those files store
// them, OUTERMOST dimension first (a conv weight [out, in, kh, kw]); GGUF
// tensors in ggml's order, INNERMOST first (ne[0] first), as ggml_tensor::ne.
#pragma once

#include "ggml.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace dn_test {

// ---- element encodings (little-endian bytes) ------------------------------
std::vector<uint8_t> encode_f32(const std::vector<float>& values);
std::vector<uint8_t> encode_f16(const std::vector<float>& values);
// Round to nearest even on the upper 16 bits.
std::vector<uint8_t> encode_bf16(const std::vector<float>& values);
// Nearest E4M3 value (saturating at +-448; NaN to 0x7F).
std::vector<uint8_t> encode_f8_e4m3(const std::vector<float>& values);
uint8_t f32_to_f8_e4m3(float value);
// Values as ggml stores them in `type` (F32, F16, BF16 or any quantized type
// through ggml_quantize_chunk); the element count must be a whole number of
// rows of ne0 elements.
std::vector<uint8_t> encode_ggml(const std::vector<float>& values, ggml_type type, int64_t ne0);

// Deterministic normal(0, stddev) values.
std::vector<float> random_values(size_t count, uint32_t seed, float stddev = 1.0f);

// ---- safetensors ---------------------------------------------------------
struct SafetensorsTensor {
    std::string name;
    std::string dtype;           // "F32", "F16", "BF16", "F8_E4M3" (or anything, for malformed files)
    std::vector<int64_t> shape;  // outermost first, as the file stores it
    std::vector<uint8_t> data;   // the stored bytes
};

// A tensor whose bytes are `values` encoded in `dtype` (F32, F16, BF16, F8_E4M3).
SafetensorsTensor st_tensor(const std::string& name, const std::string& dtype, const std::vector<int64_t>& shape,
                            const std::vector<float>& values);

// Header JSON text of a file holding `tensors` in this order in the data area.
std::string safetensors_header(const std::vector<SafetensorsTensor>& tensors, const std::string& metadata_json = "");
// Writes a well-formed file. `metadata_json`, when given, is the value of "__metadata__".
bool write_safetensors(const std::string& path, const std::vector<SafetensorsTensor>& tensors,
                       const std::string& metadata_json = "");
// Writes 8 bytes of `header_len` (the true header length when UINT64_MAX),
// the header text and the data bytes as given: for malformed fixtures.
bool write_raw_safetensors(const std::string& path, const std::string& header, const std::vector<uint8_t>& data,
                           uint64_t header_len = UINT64_MAX);

// ---- GGUF ----------------------------------------------------------------
struct GgufTensor {
    std::string name;
    ggml_type type = GGML_TYPE_F32;
    std::vector<int64_t> ne;    // innermost first, 1 to 4 entries
    std::vector<float> values;  // encoded to `type` when `raw` is empty
    std::vector<uint8_t> raw;   // stored bytes, used as they are when not empty
};
// Writes tensors (and no key-value metadata) through ggml's GGUF writer.
bool write_gguf(const std::string& path, const std::vector<GgufTensor>& tensors);

// ---- PyTorch zip checkpoints ---------------------------------------------
struct TorchStorage {
    std::string key;                        // entry name below "<dir>data/"
    std::string storage_class;              // "FloatStorage", "HalfStorage", "BFloat16Storage", "LongStorage", ...
    uint64_t element_count = 0;             // as pickled (the bytes' count ÷ element size for real files)
    std::vector<uint8_t> data;              // the entry's bytes
};
struct TorchTensor {
    std::string name;
    std::string storage_key;
    uint64_t storage_offset = 0;     // in elements
    std::vector<int64_t> size;       // outermost first, as torch gives it
    std::vector<int64_t> stride;     // empty: contiguous
};
struct TorchCheckpoint {
    std::vector<TorchStorage> storages;
    std::vector<TorchTensor> tensors;
    std::string dir = "archive/";  // entry-name prefix of data.pkl and data/
    bool memoize = true;           // reuse strings and classes through BINPUT/BINGET as torch does
    int protocol = 2;

    // Adds a tensor with a storage of its own holding `values` (F32 for
    // FloatStorage, F16 for HalfStorage, BF16 for BFloat16Storage).
    void add(const std::string& name, const std::vector<int64_t>& size, const std::vector<float>& values,
             const std::string& storage_class = "FloatStorage");
};
// The data.pkl bytes torch.save would write for the state dictionary.
std::vector<uint8_t> torch_pickle(const TorchCheckpoint& ckpt);
// Writes the archive: "<dir>data.pkl", "<dir>version" and one entry per storage.
bool write_torch_checkpoint(const std::string& path, const TorchCheckpoint& ckpt);
// Writes a zip of the given entries (name -> bytes, stored uncompressed unless `compress`).
bool write_zip(const std::string& path, const std::vector<std::pair<std::string, std::vector<uint8_t>>>& entries,
               bool compress = false);

// ---- random model files of a network's real names and shapes --------------
// For each (name, tensor) of `params` (as get_param_tensors gives them) writes
// normal(0, stddev) values under that name and shape. Safetensors: F16
// tensors as F16, everything else as F32. GGUF: each tensor in its own type.
// `values`, when given, receives the float values written per name (before
// any rounding to F16 or quantization).
bool write_random_safetensors(const std::string& path, const std::map<std::string, ggml_tensor*>& params,
                              uint32_t seed, float stddev = 0.1f,
                              std::map<std::string, std::vector<float>>* values = nullptr);
bool write_random_gguf(const std::string& path, const std::map<std::string, ggml_tensor*>& params, uint32_t seed,
                       float stddev = 0.1f, std::map<std::string, std::vector<float>>* values = nullptr);

// A fresh empty directory below the system's temporary folder, removed by
// the destructor.
class TempDir {
public:
    explicit TempDir(const std::string& tag = "dn");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

}  // namespace dn_test
