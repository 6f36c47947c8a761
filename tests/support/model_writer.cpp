/*
 * Writes small or random model files for tests as safetensors, GGUF or PyTorch checkpoints. Float
 * values first pass through an encoder that yields the stored bytes, and a format writer then lays
 * those bytes out beside the names, shapes and offsets. For PyTorch, PickleWriter produces the
 * opcode stream that describes the tensors, and write_zip packs it with one entry per storage. The
 * random writers build whole files from a map of ggml tensors and can hand back the values they
 * drew. Failures appear either as a false result or as an exception for arguments that cannot be
 * encoded.
 */
#include "support/model_writer.h"

#include "gguf.h"

#include <nlohmann/json.hpp>
#include <zip.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <stdexcept>

namespace dn_test {

// ---------------------------------------------------------------------------
// Encodings

std::vector<uint8_t> encode_f32(const std::vector<float>& values) {
    std::vector<uint8_t> out(values.size() * 4);
    std::memcpy(out.data(), values.data(), out.size());
    return out;
}

std::vector<uint8_t> encode_f16(const std::vector<float>& values) {
    std::vector<uint8_t> out(values.size() * 2);
    for (size_t i = 0; i < values.size(); i++) {
        ggml_fp16_t h = ggml_fp32_to_fp16(values[i]);
        std::memcpy(out.data() + 2 * i, &h, 2);
    }
    return out;
}

// Keeps the upper 16 bits of each float, rounded to nearest with ties to even, and stores them low
// byte first.
std::vector<uint8_t> encode_bf16(const std::vector<float>& values) {
    std::vector<uint8_t> out(values.size() * 2);
    for (size_t i = 0; i < values.size(); i++) {
        uint32_t bits;
        std::memcpy(&bits, &values[i], 4);
        uint16_t h;
        if (std::isnan(values[i])) {
            // A NaN may carry its payload only in the low half: 0x7F800001 cut to 16 bits would be
            // 0x7F80, which is infinity. Setting 0x40 keeps it a NaN.
            h = (uint16_t)((bits >> 16) | 0x40);
        } else {
            // Adds just under half a unit, plus one when the kept part is odd. The tie 0x3F808000
            // becomes 0x3F80FFFF and stays 0x3F80, while the tie 0x3F818000 becomes 0x3F820000 and
            // goes up to the even 0x3F82.
            h = (uint16_t)((bits + 0x7FFF + ((bits >> 16) & 1)) >> 16);
        }
        out[2 * i] = (uint8_t)(h & 0xFF);
        out[2 * i + 1] = (uint8_t)(h >> 8);
    }
    return out;
}

// Value of an E4M3 byte, computed directly from its fields.
static float f8_value(uint8_t b) {
    const int sign = b >> 7;
    const int e = (b >> 3) & 0xF;
    const int m = b & 7;
    // All ones below the sign is the NaN code; the format has no infinity. That leaves 0x7E as the
    // largest value, 1.75 * 2^8 = 448.
    if ((b & 0x7F) == 0x7F) {
        return NAN;
    }
    // The exponent bias is 7, so 0x38 (e = 7, m = 0) is 1.0. With e = 0 there is no implied
    // leading 1, and the value is m * 2^-9.
    float v = e == 0 ? std::ldexp((float)m, -9) : std::ldexp(1.0f + m / 8.0f, e - 7);
    return sign ? -v : v;
}

// Finds the nearest code by trying all 127 non-negative finite ones, then adds the sign. It is
// slow but independent of bit tricks, as it relies only on f8_value. For example, 1000 ends at
// 0x7E, which is 448.
uint8_t f32_to_f8_e4m3(float value) {
    if (std::isnan(value)) {
        return 0x7F;
    }
    uint8_t best = 0;
    float best_err = INFINITY;
    for (int b = 0; b < 0x7F; b++) {  // non-negative finite codes
        float err = std::fabs(f8_value((uint8_t)b) - std::fabs(value));
        // The strict comparison gives a tie to the lower code: 1.0625 lies midway between 0x38
        // (1.0) and 0x39 (1.125) and becomes 0x38.
        if (err < best_err) {
            best_err = err;
            best = (uint8_t)b;
        }
    }
    return (uint8_t)(best | (value < 0 ? 0x80 : 0));
}

std::vector<uint8_t> encode_f8_e4m3(const std::vector<float>& values) {
    std::vector<uint8_t> out(values.size());
    for (size_t i = 0; i < values.size(); i++) {
        out[i] = f32_to_f8_e4m3(values[i]);
    }
    return out;
}

// Encodes values as rows of ne0 elements, the unit ggml quantizes by. F32 and F16 return before
// the row check, so ne0 does not matter for them.
std::vector<uint8_t> encode_ggml(const std::vector<float>& values, ggml_type type, int64_t ne0) {
    if (type == GGML_TYPE_F32) {
        return encode_f32(values);
    }
    if (type == GGML_TYPE_F16) {
        return encode_f16(values);
    }
    if (ne0 <= 0 || values.size() % (size_t)ne0 != 0 || ne0 % ggml_blck_size(type) != 0) {
        throw std::invalid_argument("encode_ggml: values are not whole rows of whole blocks");
    }
    const int64_t rows = (int64_t)values.size() / ne0;
    // For Q8_0, whose blocks store 32 values in 34 bytes, 128 values with ne0 = 64 make 2 rows of
    // 68 bytes.
    std::vector<uint8_t> out(ggml_row_size(type, ne0) * rows);
    // Some types cannot be quantized without an importance matrix. Equal weights, one per column,
    // satisfy them without favouring any column.
    std::vector<float> importance((size_t)ne0, 1.0f);
    ggml_quantize_chunk(type, values.data(), out.data(), 0, rows, ne0,
                        ggml_quantize_requires_imatrix(type) ? importance.data() : nullptr);
    return out;
}

// The same seed repeats the same values within one standard library. The algorithm of
// normal_distribution is not fixed by the C++ standard, so another library may give different
// ones; do not hard-code them.
std::vector<float> random_values(size_t count, uint32_t seed, float stddev) {
    std::mt19937 gen(seed);
    std::normal_distribution<float> dist(0.0f, stddev);
    std::vector<float> v(count);
    for (auto& x : v) {
        x = dist(gen);
    }
    return v;
}

// ---------------------------------------------------------------------------
// Safetensors

SafetensorsTensor st_tensor(const std::string& name, const std::string& dtype, const std::vector<int64_t>& shape,
                            const std::vector<float>& values) {
    SafetensorsTensor t;
    t.name = name;
    t.dtype = dtype;
    t.shape = shape;
    // The shape is stored as given and is not compared with the number of values.
    if (dtype == "F32") {
        t.data = encode_f32(values);
    } else if (dtype == "F16") {
        t.data = encode_f16(values);
    } else if (dtype == "BF16") {
        t.data = encode_bf16(values);
    } else if (dtype == "F8_E4M3") {
        t.data = encode_f8_e4m3(values);
    } else {
        throw std::invalid_argument("st_tensor: dtype " + dtype);
    }
    return t;
}

// Lays the tensors out back to back in vector order, with offsets counted from the start of the
// data section and an exclusive end. Tensors of 16 and 8 bytes get [0, 16] and [16, 24]. The JSON
// object sorts its keys, so the order in the header may differ from the order of the data.
std::string safetensors_header(const std::vector<SafetensorsTensor>& tensors, const std::string& metadata_json) {
    // Starting from an object makes an empty tensor list dump as {} instead of null.
    nlohmann::json header = nlohmann::json::object();
    if (!metadata_json.empty()) {
        header["__metadata__"] = nlohmann::json::parse(metadata_json);
    }
    uint64_t offset = 0;
    for (const auto& t : tensors) {
        header[t.name] = {{"dtype", t.dtype}, {"shape", t.shape}, {"data_offsets", {offset, offset + t.data.size()}}};
        offset += t.data.size();
    }
    return header.dump();
}

bool write_raw_safetensors(const std::string& path, const std::string& header, const std::vector<uint8_t>& data,
                           uint64_t header_len) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) {
        return false;
    }
    // UINT64_MAX asks for the real header size. Another value is written as it is, so a test can
    // produce a file whose length field disagrees with its header.
    uint64_t n = header_len == UINT64_MAX ? header.size() : header_len;
    uint8_t len[8];
    for (int i = 0; i < 8; i++) {
        // Low byte first on any host: 300 is written as 2C 01 followed by six zero bytes.
        len[i] = (uint8_t)(n >> (8 * i));
    }
    bool ok = std::fwrite(len, 1, 8, f) == 8 && std::fwrite(header.data(), 1, header.size(), f) == header.size() &&
              (data.empty() || std::fwrite(data.data(), 1, data.size(), f) == data.size());
    // fclose comes first so that the file is closed even after a failed write. Its result counts
    // because buffered bytes may only reach the disk here.
    return std::fclose(f) == 0 && ok;
}

bool write_safetensors(const std::string& path, const std::vector<SafetensorsTensor>& tensors,
                       const std::string& metadata_json) {
    // Must join the data in the same order in which safetensors_header assigns the offsets.
    std::vector<uint8_t> data;
    for (const auto& t : tensors) {
        data.insert(data.end(), t.data.begin(), t.data.end());
    }
    return write_raw_safetensors(path, safetensors_header(tensors, metadata_json), data);
}

// ---------------------------------------------------------------------------
// GGUF

bool write_gguf(const std::string& path, const std::vector<GgufTensor>& tensors) {
    // The context has a fixed size and also holds the tensor data, so the sum has to cover each
    // tensor's bookkeeping, its bytes and some slack for alignment.
    size_t mem = 1 << 20;
    for (const auto& t : tensors) {
        mem += ggml_tensor_overhead() + (t.raw.empty() ? t.values.size() * 4 : t.raw.size()) + 256;
    }
    ggml_init_params params = {mem, nullptr, false};
    ggml_context* ctx = ggml_init(params);
    gguf_context* gguf = gguf_init_empty();
    bool ok = true;
    for (const auto& t : tensors) {
        if (t.ne.empty() || t.ne.size() > 4) {
            ok = false;
            break;
        }
        ggml_tensor* tensor = ggml_new_tensor(ctx, t.type, (int)t.ne.size(), t.ne.data());
        ggml_set_name(tensor, t.name.c_str());
        // Raw bytes, when given, take precedence over values and skip the encoder.
        std::vector<uint8_t> bytes = t.raw.empty() ? encode_ggml(t.values, t.type, t.ne[0]) : t.raw;
        // Guards the copy below: a byte count that does not fit the type and shape makes the write
        // fail instead of overrunning the tensor.
        if (bytes.size() != ggml_nbytes(tensor)) {
            ok = false;
            break;
        }
        std::memcpy(tensor->data, bytes.data(), bytes.size());
        gguf_add_tensor(gguf, tensor);
    }
    if (ok) {
        ok = gguf_write_to_file(gguf, path.c_str(), false);
    }
    // The tensor bytes live in ctx, so both contexts are released only after the file is written;
    // the early breaks come through here too.
    gguf_free(gguf);
    ggml_free(ctx);
    return ok;
}

// ---------------------------------------------------------------------------
// PyTorch checkpoints: a pickle writer of the opcodes torch.save uses.

namespace {

// Appends pickle opcodes to `out` and tracks memo numbers the way an unpickler will see them. An
// object is written once and followed by put; with memoizing on, later uses of the same string or
// global become a short reference to its number.
class PickleWriter {
public:
    explicit PickleWriter(bool memoize) : memoize_(memoize) {}
    std::vector<uint8_t> out;

    void op(uint8_t b) { out.push_back(b); }
    void u32(uint32_t v) {
        for (int i = 0; i < 4; i++) {
            out.push_back((uint8_t)(v >> (8 * i)));
        }
    }
    // The counter moves on for each object stored, including tuples that are never looked up,
    // since the numbers in the stream must stay unique.
    void put() {
        // BINPUT / LONG_BINPUT of the object just written.
        if (next_memo_ < 256) {
            op('q');
            op((uint8_t)next_memo_);
        } else {
            op('r');
            u32(next_memo_);
        }
        next_memo_++;
    }
    // Returns true after writing a reference to a remembered object, and then the caller must
    // write nothing more. False means nothing was written and the object has to follow in full.
    bool get(const std::string& key) {
        if (!memoize_) {
            return false;
        }
        auto it = memo_.find(key);
        if (it == memo_.end()) {
            return false;
        }
        if (it->second < 256) {
            op('h');
            op((uint8_t)it->second);
        } else {
            op('j');
            u32(it->second);
        }
        return true;
    }
    // Must be called before put, which uses next_memo_ for the object and then advances it.
    void remember(const std::string& key) { memo_[key] = next_memo_; }

    void string(const std::string& s, bool memo = true) {
        // The prefixes "s:" and "g:" keep a string and a global with the same text from sharing a
        // memo entry.
        if (memo && get("s:" + s)) {
            return;
        }
        op('X');
        u32((uint32_t)s.size());
        out.insert(out.end(), s.begin(), s.end());
        if (memo) {
            remember("s:" + s);
        }
        put();
    }
    void global(const std::string& module, const std::string& name) {
        if (get("g:" + module + "." + name)) {
            return;
        }
        op('c');
        out.insert(out.end(), module.begin(), module.end());
        op('\n');
        out.insert(out.end(), name.begin(), name.end());
        op('\n');
        remember("g:" + module + "." + name);
        put();
    }
    // Picks the shortest opcode that fits, with the bytes low first: 300 becomes 'M' 2C 01. 'J' is
    // read as a signed 32-bit number, hence the limit of 0x80000000.
    void integer(uint64_t v) {
        if (v < 256) {
            op('K');
            op((uint8_t)v);
        } else if (v < 65536) {
            op('M');
            op((uint8_t)(v & 0xFF));
            op((uint8_t)(v >> 8));
        } else if (v < 0x80000000ull) {
            op('J');
            u32((uint32_t)v);
        } else {
            op(0x8A);  // LONG1
            // LONG1 takes a byte count and a signed number, so a negative int64_t cast by tuple
            // comes back negative: -1 is written as eight FF bytes.
            op(8);
            for (int i = 0; i < 8; i++) {
                op((uint8_t)(v >> (8 * i)));
            }
        }
    }
    void tuple(const std::vector<int64_t>& items) {
        if (items.empty()) {
            op(')');
        } else if (items.size() <= 3) {
            for (auto v : items) {
                integer((uint64_t)v);
            }
            // Up to three items are taken straight from the stack, so no MARK is needed: two items
            // end with 0x86. Longer tuples need the MARK to show where they begin.
            op((uint8_t)(0x84 + items.size()));  // TUPLE1..3
        } else {
            op('(');
            for (auto v : items) {
                integer((uint64_t)v);
            }
            op('t');
        }
        put();
    }

private:
    bool memoize_;
    uint32_t next_memo_ = 0;
    std::map<std::string, uint32_t> memo_;
};

}  // namespace

// Gives each tensor a storage of its own, keyed by its index in the list: the first gets "0", the
// next "1". A class name other than the two half-width ones is encoded as 32-bit floats.
void TorchCheckpoint::add(const std::string& name, const std::vector<int64_t>& size, const std::vector<float>& values,
                          const std::string& storage_class) {
    TorchStorage s;
    s.key = std::to_string(storages.size());
    s.storage_class = storage_class;
    s.element_count = values.size();
    if (storage_class == "HalfStorage") {
        s.data = encode_f16(values);
    } else if (storage_class == "BFloat16Storage") {
        s.data = encode_bf16(values);
    } else {
        s.data = encode_f32(values);
    }
    storages.push_back(s);
    TorchTensor t;
    t.name = name;
    t.storage_key = s.key;
    t.size = size;
    tensors.push_back(t);
}

// Writes an OrderedDict, then a name and a rebuilt tensor for each entry, and fills the dict with
// one SETITEMS at the end. Each tensor is a call to _rebuild_tensor_v2 with the storage, offset,
// size, stride, requires_grad flag and an empty dict of hooks. The order of the pushes is the
// order of those arguments.
std::vector<uint8_t> torch_pickle(const TorchCheckpoint& ckpt) {
    PickleWriter w(ckpt.memoize);
    w.op(0x80);
    w.op((uint8_t)ckpt.protocol);
    w.global("collections", "OrderedDict");
    w.op(')');
    w.op('R');
    w.put();
    w.op('(');  // MARK for SETITEMS
    for (const auto& t : ckpt.tensors) {
        const TorchStorage* storage = nullptr;
        for (const auto& s : ckpt.storages) {
            if (s.key == t.storage_key) {
                storage = &s;
            }
        }
        w.string(t.name, false);
        w.global("torch._utils", "_rebuild_tensor_v2");
        w.op('(');  // MARK: arguments
        w.op('(');  // MARK: persistent id
        w.string("storage");
        // A key without a matching storage is still written, as a FloatStorage of 0 elements, so a
        // checkpoint can refer to a storage it lacks.
        w.global("torch", storage ? storage->storage_class : "FloatStorage");
        w.string(t.storage_key);
        w.string("cpu");
        w.integer(storage ? storage->element_count : 0);
        w.op('t');
        w.put();
        // Replaces the tuple on the stack with the storage it names, which becomes the first call
        // argument.
        w.op('Q');  // BINPERSID
        w.integer(t.storage_offset);
        w.tuple(t.size);
        std::vector<int64_t> stride = t.stride;
        if (stride.empty()) {
            stride.assign(t.size.size(), 1);
            // Builds row-major strides from the last dimension back: size {2, 3, 4} gives {12, 4,
            // 1}. The cast to int lets i start below zero for scalars and vectors, where an
            // unsigned size would wrap.
            for (int i = (int)t.size.size() - 2; i >= 0; i--) {
                stride[i] = stride[i + 1] * t.size[i + 1];
            }
        }
        w.tuple(stride);
        w.op(0x89);  // NEWFALSE: requires_grad
        w.global("collections", "OrderedDict");
        w.op(')');
        w.op('R');
        w.put();
        w.op('t');  // end of arguments
        w.put();
        w.op('R');
        w.put();
    }
    w.op('u');  // SETITEMS
    w.op('.');
    return w.out;
}

bool write_zip(const std::string& path, const std::vector<std::pair<std::string, std::vector<uint8_t>>>& entries,
               bool compress) {
    std::remove(path.c_str());
    int err = 0;
    zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    if (!archive) {
        return false;
    }
    // libzip reads the buffers when the archive is closed; keep them alive.
    std::vector<std::vector<uint8_t>> keep;
    keep.reserve(entries.size());
    for (const auto& e : entries) {
        keep.push_back(e.second);
        // The final 0 leaves the buffer's ownership with `keep`, so libzip does not free it.
        zip_source_t* src = zip_source_buffer(archive, keep.back().empty() ? nullptr : keep.back().data(),
                                              keep.back().size(), 0);
        if (!src) {
            zip_discard(archive);
            return false;
        }
        zip_int64_t index = zip_file_add(archive, e.first.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
        if (index < 0) {
            // A source belongs to the archive only once it has been added, so after a failure it
            // must be freed here.
            zip_source_free(src);
            zip_discard(archive);
            return false;
        }
        zip_set_file_compression(archive, (zip_uint64_t)index, compress ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0);
    }
    // The archive is written at this point, so errors in writing it show up in this result.
    return zip_close(archive) == 0;
}

// The storage key ties the two parts together: the pickle names it, and the bytes sit in the entry
// data/<key>. The names are joined without a separator, so a non-empty dir has to end in a slash.
bool write_torch_checkpoint(const std::string& path, const TorchCheckpoint& ckpt) {
    std::vector<std::pair<std::string, std::vector<uint8_t>>> entries;
    entries.emplace_back(ckpt.dir + "data.pkl", torch_pickle(ckpt));
    for (const auto& s : ckpt.storages) {
        entries.emplace_back(ckpt.dir + "data/" + s.key, s.data);
    }
    entries.emplace_back(ckpt.dir + "version", std::vector<uint8_t>{'3', '\n'});
    return write_zip(path, entries);
}

// ---------------------------------------------------------------------------
// Random model files

bool write_random_safetensors(const std::string& path, const std::map<std::string, ggml_tensor*>& params,
                              uint32_t seed, float stddev, std::map<std::string, std::vector<float>>* values) {
    std::vector<SafetensorsTensor> tensors;
    uint32_t i = 0;
    for (const auto& kv : params) {
        const ggml_tensor* t = kv.second;
        const int n_dims = ggml_n_dims(t);
        std::vector<int64_t> shape;
        // ggml lists the fastest-varying dimension first and safetensors lists it last, so ne {4,
        // 3} becomes shape {3, 4}. ggml_n_dims leaves out trailing dimensions of 1.
        for (int d = n_dims - 1; d >= 0; d--) {
            shape.push_back(t->ne[d]);
        }
        // Each tensor gets a different seed from its position in the name-sorted map, so adding a
        // parameter changes the values of those after it.
        std::vector<float> v = random_values((size_t)ggml_nelements(t), seed + 7919u * i++, stddev);
        // Types other than F16 are stored as F32. The values handed back are the floats before any
        // F16 rounding.
        tensors.push_back(st_tensor(kv.first, t->type == GGML_TYPE_F16 ? "F16" : "F32", shape, v));
        if (values) {
            (*values)[kv.first] = std::move(v);
        }
    }
    return write_safetensors(path, tensors);
}

// Draws the same floats as write_random_safetensors for the same params and seed, but keeps each
// tensor's own type and ggml's dimension order. For a quantized type the rows must be whole
// blocks, or encode_ggml throws.
bool write_random_gguf(const std::string& path, const std::map<std::string, ggml_tensor*>& params, uint32_t seed,
                       float stddev, std::map<std::string, std::vector<float>>* values) {
    std::vector<GgufTensor> tensors;
    uint32_t i = 0;
    for (const auto& kv : params) {
        const ggml_tensor* t = kv.second;
        GgufTensor g;
        g.name = kv.first;
        g.type = t->type;
        g.ne.assign(t->ne, t->ne + ggml_n_dims(t));
        g.values = random_values((size_t)ggml_nelements(t), seed + 7919u * i++, stddev);
        if (values) {
            (*values)[kv.first] = g.values;
        }
        tensors.push_back(std::move(g));
    }
    return write_gguf(path, tensors);
}

// ---------------------------------------------------------------------------

TempDir::TempDir(const std::string& tag) {
    std::string base = std::filesystem::temp_directory_path().string() + "/" + tag + "-XXXXXX";
    // mkdtemp fills in the trailing X characters in place, so it needs a writable copy that ends
    // in a null byte.
    std::vector<char> buf(base.begin(), base.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) {
        throw std::runtime_error("mkdtemp failed");
    }
    path_ = buf.data();
}

TempDir::~TempDir() {
    // The error_code overload reports a failed removal without throwing, which must not happen in
    // a destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

}  // namespace dn_test
