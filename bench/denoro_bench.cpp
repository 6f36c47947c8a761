// The benchmark suite: speed and memory of the networks and of a whole
// generation on this machine, for SD 1.x at 512x512 and SDXL at 1024x1024 with
// F16, Q8_0 and Q4_0 weights.
//
//   denoro_bench [options]          run the suite, print a table, write a JSON file
//
// Options:
//   --models DIR      cache folder of the random-weight model files
//                     (default $XDG_CACHE_HOME/denoro/bench-models or ~/.cache/denoro/bench-models)
//   --out-dir DIR     folder of the JSON result (default bench/results)
//   --kinds LIST      sd1,sdxl (default both)
//   --types LIST      f16,q8_0,q4_0 (default all three)
//   --only LIST       measurements to run: matmul,load,clip,unet,controlnet,vae,vae_tiled,taesd,txt2img,scaling,
//                     side (default all; controlnet: SD 1.x only; taesd is the tiny autoencoder's decode, whole
//                     and tiled, next to the VAE's), mmdit (one SD3 2B MMDiT evaluation at 1024x1024 for the
//                     F16 and Q8_0 weight types among --types, with random weights made in memory)
//   --threads N       threads (default: the physical core count)
//   --steps N         txt2img steps (default 20)
//   --side-steps N    steps of each generation of the side-by-side row (default 4)
//   --side-reps N     rounds of the side-by-side row (default 3)
//   --side-size N     image side of the side-by-side row (default 512)
//   --xl-steps N      SDXL txt2img steps (default: --steps)
//   --rewrite         write the model files again even when they are current
//   --append FILE     add this run's measurements to an earlier result file of this machine
//
// Every measurement runs in a child process of its own (this program started
// again with --child), so that its peak resident memory is its own: the child
// reports VmHWM and the parent reads the child's ru_maxrss. Children run one
// at a time, each with an address-space limit a little below the memory the
// machine has available, so a measurement that does not fit fails with an
// allocation error instead of waking the OOM killer.
#include "clip/clip_conditioner.h"
#include "process_memory.h"
#include "control/control_net.h"
#include "denoro.h"
#include "graph/fast_conv.h"
#include "graph/ggml_extend.h"
#include "graph/weight_repack.h"
#include "image/tiling.h"
#include "mmdit/mmdit.h"
#include "model/model_loader.h"
#include "tae/tae.h"
#include "unet/unet.h"
#include "vae/autoencoder.h"

#include "attention_time.h"
#include "graph_work.h"

#include "gguf.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

using json = nlohmann::json;

namespace {

// ---------------------------------------------------------------------------
// Process and machine facts

double now_s() {
    // Seconds from an arbitrary start. The steady clock does not jump when the system time is set,
    // so differences between two calls are valid durations, but a single value means nothing as a
    // date.
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double meminfo_mib(const char* key) {
    return proc_field_mib("/proc/meminfo", key);
}

// Takes the first "model name" line of /proc/cpuinfo. Kernels for some architectures print no such
// line, and then the result is "unknown". The parent also compares this string when it continues
// an earlier result file, so it has to come out the same from run to run on one machine.
std::string cpu_model() {
    std::ifstream f("/proc/cpuinfo");
    std::string line;
    while (std::getline(f, line)) {
        if (line.compare(0, 10, "model name") == 0) {
            size_t p = line.find(':');
            if (p != std::string::npos) {
                std::string s = line.substr(p + 1);
                // Drops the blanks after the colon. For a value made of blanks alone the search
                // gives npos and the erase empties the string.
                s.erase(0, s.find_first_not_of(" \t"));
                return s;
            }
        }
    }
    return "unknown";
}

// The first three fields of /proc/loadavg are the averages over 1, 5 and 15 minutes; they are kept
// as text for the report. An unreadable file leaves the fields empty.
std::string load_average() {
    std::ifstream f("/proc/loadavg");
    std::string a, b, c;
    f >> a >> b >> c;
    return a + " " + b + " " + c;
}

double load_average_1min() {
    std::ifstream f("/proc/loadavg");
    double a = 0;
    f >> a;
    return a;
}

// The name becomes part of the result file's name, so characters other than letters, digits, '-'
// and '_' turn into '_': "lab.node/1" gives "lab_node_1". The buffer starts zeroed and its last
// byte is withheld from gethostname, which keeps a truncated name terminated.
std::string host_name() {
    char buf[256] = {0};
    if (gethostname(buf, sizeof(buf) - 1) != 0 || buf[0] == 0) {
        return "host";
    }
    std::string s = buf;
    for (char& c : s) {
        if (!std::isalnum((unsigned char)c) && c != '-' && c != '_') {
            c = '_';
        }
    }
    return s;
}

// Formats the current time in UTC, whatever the local time zone. The result must fit in 64 bytes
// with its terminator; the formats used here give about 20 characters.
std::string utc_stamp(const char* format) {
    std::time_t t = std::time(nullptr);
    std::tm tm;
    gmtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof(buf), format, &tm);
    return buf;
}

// Gives 0 for a missing file as well as for an empty one. Callers use that both ways: a model file
// of size 0 has to be written, and a log that does not exist yet starts at offset 0.
uint64_t file_size(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (uint64_t)st.st_size : 0;
}

// Creates a folder with all its parents, like mkdir -p. A part that exists already is accepted,
// and any other mkdir error stops the walk with false. An empty path creates nothing and counts as
// success.
bool make_dirs(const std::string& path) {
    std::string cur;
    std::stringstream ss(path);
    std::string part;
    if (!path.empty() && path[0] == '/') {
        cur = "/";
    }
    while (std::getline(ss, part, '/')) {
        if (part.empty()) {
            continue;
        }
        // The path grows one part at a time, so a parent exists before its child is made: "/a//b"
        // tries "/a/" and then "/a/b/", the empty part between the two slashes being skipped.
        cur += part + "/";
        if (mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST) {
            return false;
        }
    }
    return true;
}

// Reads the whole file once so that the next reader finds it in the page cache.
double warm_page_cache(const std::string& path) {
    // Returns the read speed in GB/s (10^9 bytes), or -1 when the file cannot be opened. The bytes
    // themselves are thrown away: what counts is that the kernel keeps the pages, so the load
    // measured next is not limited by the disk.
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) {
        return -1;
    }
    std::vector<char> buf(8 << 20);
    double t0 = now_s();
    uint64_t total = 0;
    ssize_t n;
    while ((n = read(fd, buf.data(), buf.size())) > 0) {
        total += (uint64_t)n;
    }
    double s = now_s() - t0;
    close(fd);
    return s > 0 ? total / s / 1e9 : 0;
}

// Library log lines: warnings and errors to stderr, the rest dropped.
void quiet_log(dn_log_level_t level, const char* text, void*) {
    // Relies on the numeric order of the levels, in which errors stand above warnings. In a child,
    // stderr is normally the shared log file, from which the parent later quotes the last lines of
    // a failure.
    if (level >= DN_LEVEL_WARN) {
        std::fputs(text, stderr);
    }
}

// ---------------------------------------------------------------------------
// Kinds and weight types

struct Kind {
    // The short name selects the kind on the command line, forms the model file name and labels
    // the rows, so changing it orphans cached files and earlier results.
    const char* name;
    DNVersion version;
    // Image size in pixels. The children divide both sides by 8 to get the latent, so they must be
    // multiples of 8: 512 gives 64 and 1024 gives 128.
    int width;
    int height;
    int context_width;
    int adm_channels;  // 0: no vector condition
};

// The order matters: run(), run_scaling() and run_side() take entry 0 to be the SD 1.x kind.
const Kind kKinds[] = {
    {"sd1", MODEL_SD1X, 512, 512, 768, 0},
    {"sdxl", MODEL_SDXL, 1024, 1024, 2048, 2816},
};

// Returns a pointer into kKinds itself, not a copy, so callers may compare it with the address of
// an entry, as run() does to recognize the first kind. An unknown name gives nullptr.
const Kind* find_kind(const std::string& name) {
    for (const Kind& k : kKinds) {
        if (name == k.name) {
            return &k;
        }
    }
    return nullptr;
}

// Leaves *out untouched when the name is unknown, so the result has to be tested before the type
// is used. "f32" is understood here although --types refuses it, because F32 rows are made by
// converting the F16 file and not from a file of their own.
bool parse_type(const std::string& s, ggml_type* out) {
    if (s == "f16") {
        *out = GGML_TYPE_F16;
    } else if (s == "q8_0") {
        *out = GGML_TYPE_Q8_0;
    } else if (s == "q4_0") {
        *out = GGML_TYPE_Q4_0;
    } else if (s == "f32") {
        *out = GGML_TYPE_F32;
    } else {
        return false;
    }
    return true;
}

// Empty items are dropped: "f16,,q4_0," gives two entries, and an empty string gives an empty
// list.
std::vector<std::string> split_list(const std::string& s) {
    std::vector<std::string> out;
    std::stringstream ss(s);
    std::string item;
    while (std::getline(ss, item, ',')) {
        if (!item.empty()) {
            out.push_back(item);
        }
    }
    return out;
}

// ---------------------------------------------------------------------------
// Random weights

// Stored bytes of random values in one type, copied (at block boundaries)
// into tensors of any size.
class RandomPool {
public:
    // Builds the pool once per type, because drawing and quantizing four million values is slow
    // while copying out of the result is cheap. The generator starts from a constant mixed with
    // the type number, so a type gets the same bytes in each run and model files can be
    // reproduced.
    explicit RandomPool(ggml_type type) : type_(type) {
        // The row length must be a multiple of the type's block length; the quantized types used
        // here have blocks of 32 values, and 4096 / 32 = 128 blocks per row.
        const int64_t per_row = 4096;
        const int64_t rows    = 1024;  // 4 Mi values
        std::vector<float> values((size_t)(per_row * rows));
        uint64_t s = 0x9E3779B97F4A7C15ull ^ (uint64_t)type;
        for (float& v : values) {
            // One xorshift step. A state of zero would stay zero for good; the start value is not
            // zero, and the step maps a nonzero state to a nonzero one.
            s ^= s << 13;
            s ^= s >> 7;
            s ^= s << 17;
            // uniform in [-0.035, 0.035]: a standard deviation of about 0.02
            v = ((float)((s >> 40) & 0xFFFFFF) / 16777216.0f - 0.5f) * 0.07f;
        }
        // For a quantized type ggml_type_size is the size of a block, not of a value: 34 bytes for
        // 32 values of Q8_0, 18 bytes for Q4_0, and 2 bytes for one F16 value.
        block_bytes_ = ggml_type_size(type);
        // For Q8_0 a row takes 128 x 34 = 4352 bytes, so the pool holds 1024 x 4352 = 4456448
        // bytes.
        bytes_.resize((size_t)(rows * ggml_row_size(type, per_row)));
        if (type == GGML_TYPE_F32) {
            std::memcpy(bytes_.data(), values.data(), bytes_.size());
        } else if (type == GGML_TYPE_F16) {
            ggml_fp32_to_fp16_row(values.data(), (ggml_fp16_t*)bytes_.data(), (int64_t)values.size());
        } else {
            // The last argument would be an importance matrix; the quantization runs without one.
            ggml_quantize_chunk(type, values.data(), bytes_.data(), 0, rows, per_row, nullptr);
        }
    }

    // Fills `n` bytes starting from a block chosen by `seed`.
    void fill(uint8_t* dst, size_t n, uint64_t seed) const {
        // The start is a whole number of blocks. With Q8_0 the pool has 131072 blocks, so seed
        // 131073 starts at block 1, byte 34. Starting inside a block would read scale bytes as
        // values and produce arbitrary magnitudes.
        const size_t blocks = bytes_.size() / block_bytes_;
        size_t pos          = (size_t)(seed % blocks) * block_bytes_;
        // A tensor larger than the rest of the pool wraps to its beginning. The pool ends on a
        // block boundary and restarts on one, so the copied blocks stay aligned; n itself has to
        // be a whole number of blocks for the last one to be complete.
        while (n > 0) {
            size_t take = std::min(n, bytes_.size() - pos);
            std::memcpy(dst, bytes_.data() + pos, take);
            dst += take;
            n -= take;
            pos = 0;
        }
    }

private:
    ggml_type type_;
    size_t block_bytes_ = 1;
    std::vector<uint8_t> bytes_;
};

// Mixes in one byte at a time, xor before multiply, so the order of the characters counts. It
// depends on nothing but the name: a parameter gets the same start block in each run, while
// differently named ones mostly start at different places of the pool.
uint64_t name_hash(const std::string& s) {
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : s) {
        h = (h ^ c) * 1099511628211ull;
    }
    return h;
}

// The length test comes first because s.size() - n would wrap around for a string shorter than the
// suffix.
bool ends_with(const std::string& s, const char* suffix) {
    size_t n = std::strlen(suffix);
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

// Random bytes for one parameter: norm scales 1, biases 0, everything else
// small random values, so that a generation stays finite.
void fill_param(const std::string& name, ggml_type type, uint8_t* dst, size_t nbytes,
                std::map<ggml_type, std::unique_ptr<RandomPool>>& pools) {
    // The bias test wins over the norm test: "norm1.bias" becomes 0 and "norm1.weight" becomes 1.
    // The search for "norm" covers the whole name, so a parameter nested anywhere below a norm
    // layer counts as a scale.
    const bool is_bias  = ends_with(name, ".bias");
    const bool is_scale = !is_bias && name.find("norm") != std::string::npos;
    // The constants are written for F32 and F16. A bias or scale of any other type leaves this
    // block without returning and gets random bytes like the rest.
    if (is_bias || is_scale) {
        const float v = is_bias ? 0.0f : 1.0f;
        if (type == GGML_TYPE_F32) {
            for (size_t i = 0; i < nbytes / 4; i++) {
                // memcpy, because the destination is a plain byte buffer and not an array of
                // float.
                std::memcpy(dst + 4 * i, &v, 4);
            }
            return;
        }
        if (type == GGML_TYPE_F16) {
            ggml_fp16_t h = ggml_fp32_to_fp16(v);
            for (size_t i = 0; i < nbytes / 2; i++) {
                std::memcpy(dst + 2 * i, &h, 2);
            }
            return;
        }
    }
    // The map belongs to the caller and is handed from one parameter to the next, so a pool is
    // built at the first parameter of its type and reused afterwards.
    auto& pool = pools[type];
    if (!pool) {
        pool.reset(new RandomPool(type));
    }
    pool->fill(dst, nbytes, name_hash(name));
}

// The parameters of a whole checkpoint of `kind` (UNet, text encoders, VAE with
// its encoder) under the names the loader gives them, stored as a published
// checkpoint converted to weight type `wtype` stores them: every tensor F16,
// those the weight-type rule converts in `wtype`.
struct CheckpointLayout {
    // Declared and created before the networks, which are given this backend when they are
    // constructed.
    ggml_backend_t backend = nullptr;
    std::unique_ptr<UNetModel> unet;
    std::unique_ptr<FrozenCLIPEmbedderWithCustomWords> clip;
    std::unique_ptr<AutoEncoderKL> vae;
    // Points at tensors owned by the three networks above, so the map is of use only while those
    // objects live. The tensors serve for their names and shapes.
    std::map<std::string, ggml_tensor*> params;
    // The type of each tensor in the file, which can differ from the type the network holds it in.
    std::map<std::string, ggml_type> file_types;

    // Constructs the real networks so that names and shapes cannot drift from what the loader
    // expects. No parameter buffer is allocated here, so the layout of a multi-gigabyte checkpoint
    // costs little memory.
    CheckpointLayout(const Kind& kind, ggml_type wtype) {
        backend = ggml_backend_cpu_init();
        unet.reset(new UNetModel(backend, wtype, kind.version));
        clip.reset(new FrozenCLIPEmbedderWithCustomWords(backend, wtype, "", kind.version));
        vae.reset(new AutoEncoderKL(backend, wtype, false, false, kind.version));
        unet->get_param_tensors(params);
        clip->get_param_tensors(params);
        vae->get_param_tensors(params, "first_stage_model");
        for (const auto& kv : params) {
            // Describes the tensor as an F16 entry of a source file and asks the library's own
            // rule what a conversion to wtype would make of it. For F16 there is nothing to
            // convert and the rule is not consulted.
            TensorStorage rec(kv.first, GGML_TYPE_F16, kv.second->ne, GGML_MAX_DIMS, 0);
            file_types[kv.first] = wtype == GGML_TYPE_F16 ? GGML_TYPE_F16 : dn_target_type(rec, wtype);
        }
    }
    // The networks are released by hand before the backend. Left to the members' own destructors
    // they would go after this body, when the backend they were built on is already freed.
    ~CheckpointLayout() {
        unet.reset();
        clip.reset();
        vae.reset();
        ggml_backend_free(backend);
    }
};

// True when the GGUF file at `path` holds exactly the tensors of `layout`.
bool gguf_matches(const std::string& path, const CheckpointLayout& layout) {
    // Reads the metadata alone, without allocating or loading tensor data, so checking a file of
    // several gigabytes is quick. It follows that the check covers names, types and shapes but not
    // the weight values.
    gguf_init_params gp = {true, nullptr};
    gguf_context* g     = gguf_init_from_file(path.c_str(), gp);
    // A file that is missing, cut off in its header or not GGUF at all counts as no match, which
    // makes the caller write it.
    if (g == nullptr) {
        return false;
    }
    // With equal counts it is enough to look up the file's tensors in the layout: names within a
    // GGUF file are unique, so if all are found, none of the layout can be absent.
    bool ok = gguf_get_n_tensors(g) == (int64_t)layout.params.size();
    for (int64_t i = 0; ok && i < gguf_get_n_tensors(g); i++) {
        auto it = layout.params.find(gguf_get_tensor_name(g, i));
        if (it == layout.params.end() || gguf_get_tensor_type(g, i) != layout.file_types.at(it->first)) {
            ok = false;
            break;
        }
        const int64_t* ne = gguf_get_tensor_ne(g, i);
        // All four dimensions are compared; unused ones are 1 on both sides.
        for (int d = 0; d < GGML_MAX_DIMS; d++) {
            ok = ok && ne[d] == it->second->ne[d];
        }
    }
    gguf_free(g);
    return ok;
}

// Writes the checkpoint as GGUF, tensor by tensor (never the whole model in
// memory), into `path`.part, renamed to `path` once complete.
bool write_checkpoint(const std::string& path, const CheckpointLayout& layout) {
    // Holds tensor headers and no data; the GGUF writer needs just names, types and shapes from
    // them. The 16 extra places are slack.
    ggml_init_params ip = {(layout.params.size() + 16) * ggml_tensor_overhead(), nullptr, true};
    ggml_context* meta  = ggml_init(ip);
    gguf_context* g     = gguf_init_empty();
    std::vector<std::pair<std::string, ggml_tensor*>> order;
    for (const auto& kv : layout.params) {
        // ggml stores names in a fixed array of GGML_MAX_NAME bytes with the terminator, so a name
        // of exactly that length would already be cut and the loader would not find the tensor.
        if (kv.first.size() >= GGML_MAX_NAME) {
            std::fprintf(stderr, "tensor name too long for GGUF: %s\n", kv.first.c_str());
            gguf_free(g);
            ggml_free(meta);
            return false;
        }
        ggml_tensor* t = ggml_new_tensor(meta, layout.file_types.at(kv.first), GGML_MAX_DIMS, kv.second->ne);
        ggml_set_name(t, kv.first.c_str());
        gguf_add_tensor(g, t);
        // Kept in the order of gguf_add_tensor, so that index i below means the same tensor here
        // and in the GGUF context.
        order.emplace_back(kv.first, t);
    }
    // The header lists all tensors and their offsets, so its size is final only once the loop
    // above has added the last one.
    std::vector<uint8_t> head(gguf_get_meta_size(g));
    gguf_get_meta_data(g, head.data());
    const size_t align      = gguf_get_alignment(g);
    // Rounds the header up to the alignment: with an alignment of 32, a header of 1000 bytes puts
    // the data at 1024, and one of 1024 bytes stays there.
    const size_t data_start = (head.size() + align - 1) / align * align;

    const std::string part = path + ".part";
    FILE* f                = std::fopen(part.c_str(), "wb");
    bool ok                = f != nullptr;
    std::map<ggml_type, std::unique_ptr<RandomPool>> pools;
    std::vector<uint8_t> buf;
    uint64_t pos = 0;
    // Pads the file from the current position to `upto`. It does nothing when an earlier write
    // failed or the position is already there, so it may be called without checking `ok`, even
    // when the file could not be opened.
    auto write_zeros = [&](uint64_t upto) {
        static const uint8_t zeros[4096] = {0};
        while (ok && pos < upto) {
            size_t n = (size_t)std::min<uint64_t>(sizeof(zeros), upto - pos);
            ok       = std::fwrite(zeros, 1, n, f) == n;
            pos += n;
        }
    };
    if (ok) {
        ok  = std::fwrite(head.data(), 1, head.size(), f) == head.size();
        pos = head.size();
    }
    // Tensor offsets in GGUF count from the start of the data section, so that start has to be
    // reached first.
    write_zeros(data_start);
    for (int64_t i = 0; ok && i < (int64_t)order.size(); i++) {
        const size_t offset = gguf_get_tensor_offset(g, i);
        const size_t nbytes = gguf_get_tensor_size(g, i);
        // Fills the gap that alignment leaves between tensors: with an alignment of 32, a tensor
        // of 100 bytes is followed by 28 zeros and the next one begins at 128.
        write_zeros(data_start + offset);
        // One buffer serves all tensors, so memory use follows the largest tensor and not the
        // model.
        buf.resize(nbytes);
        fill_param(order[i].first, order[i].second->type, buf.data(), nbytes, pools);
        ok = ok && std::fwrite(buf.data(), 1, nbytes, f) == nbytes;
        pos += nbytes;
    }
    // Buffered data may reach the disk only at fclose, so a full disk can show up here for the
    // first time and has to count as a failure.
    if (f != nullptr && std::fclose(f) != 0) {
        ok = false;
    }
    gguf_free(g);
    ggml_free(meta);
    if (ok) {
        // The rename stays within one folder and replaces the target in one step. Until then a
        // previous file under `path` is untouched, and an interrupted run leaves at most a .part
        // file.
        ok = std::rename(part.c_str(), path.c_str()) == 0;
    }
    if (!ok) {
        // Covers a failed rename as well as a failed write.
        std::remove(part.c_str());
    }
    return ok;
}

// ---------------------------------------------------------------------------
// Host tensors and graph work

struct HostCtx {
    // Owns a ggml context whose tensors carry their data. The byte count given at construction
    // must cover all tensor data plus a header per tensor, because the context does not grow.
    // Tensors made from it are invalid once the object is gone.
    ggml_context* ctx = nullptr;
    explicit HostCtx(size_t bytes) {
        ggml_init_params p = {bytes, nullptr, false};
        ctx                = ggml_init(p);
    }
    ~HostCtx() {
        if (ctx != nullptr) {
            ggml_free(ctx);
        }
    }
    // Makes a tensor of pseudo-random values in [-scale, scale), the same for the same seed. A
    // scale of 0 gives zeros, used for the timestep, which is overwritten right afterwards.
    ggml_tensor* filled(float scale, uint32_t seed, int64_t a, int64_t b = 1, int64_t c = 1, int64_t d = 1) {
        ggml_tensor* t = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, a, b, c, d);
        float* p       = (float*)t->data;
        uint32_t s     = seed * 2654435761u + 1;
        for (int64_t i = 0; i < ggml_nelements(t); i++) {
            // A linear congruential generator. Its low bits repeat after short periods, so the
            // next line drops the lowest 8; the 24 bits left fit a float's mantissa exactly.
            s    = s * 1664525u + 1013904223u;
            p[i] = scale * ((float)(s >> 8) / 16777216.0f - 0.5f) * 2.0f;
        }
        return t;
    }
};

// ---------------------------------------------------------------------------
// Loading one network of a checkpoint

const char* const kUnetPrefix = "model.diffusion_model";
// The prefixes are given to load_part() as names to ignore, so that a child reads its own network
// and neither the time nor the memory of the others enters its figures.
const char* const kClipPrefix = "cond_stage_model";
const char* const kVaePrefix  = "first_stage_model";

ggml_type found_type(ggml_type t) {
    return t == DN_WTYPE_NONE ? GGML_TYPE_F32 : t;
}

struct LoadStats {
    double seconds = 0;
    double params_mib = 0;
};

// Times nothing but the reading of the tensors; creating the runner and allocating its buffer must
// have happened before. The time is stored even when loading failed, so the return value decides
// whether it means anything.
bool load_part(ModelLoader& loader, std::map<std::string, ggml_tensor*>& tensors, ggml_backend_t backend,
               std::set<std::string> ignore, LoadStats* stats) {
    double t0 = now_s();
    bool ok   = loader.load_tensors(tensors, backend, ignore);
    if (stats != nullptr) {
        stats->seconds = now_s() - t0;
    }
    return ok;
}

// ---------------------------------------------------------------------------
// Children: one measurement each, printing "RESULT <json>" on stdout.

[[noreturn]] void child_fail(const std::string& what) {
    // Ends the child with a result line of the same form as a success, so the parent can show the
    // reason. It does not return, which is why callers use it inside an if without a return after
    // it.
    json r = {{"ok", false}, {"error", what}};
    const char* last = dn_last_error();
    // The library's own last error often says more than the caller's text; it is added under its
    // own key when there is one.
    if (last != nullptr && last[0] != 0) {
        r["library_error"] = last;
    }
    std::printf("RESULT %s\n", r.dump().c_str());
    std::fflush(stdout);
    std::exit(2);
}

// Adds the final memory figures and prints the line that spawn() looks for. It comes last, after
// the measurement has returned, and the prefix "RESULT " must match the one spawn() searches.
void child_done(json r) {
    r["ok"]          = true;
    r["vm_hwm_mib"]  = proc_status_mib("VmHWM");
    r["vm_rss_mib"]  = proc_status_mib("VmRSS");
    std::printf("RESULT %s\n", r.dump().c_str());
    std::fflush(stdout);
}

// The smallest possible network: one weight matrix. Deriving from GGMLRunner sends the product
// through the same buffers, graph handling and thread setup as the real networks, so the speeds
// are comparable.
class MatmulRunner : public GGMLRunner {
public:
    ggml_tensor* w = nullptr;
    MatmulRunner(ggml_backend_t b, ggml_type type, int64_t k, int64_t m) : GGMLRunner(b, type) {
        w = ggml_new_tensor_2d(params_ctx, type, k, m);
        repack_candidates = {w};  // the layout the networks' dense layers get
    }
    std::string get_desc() override { return "matmul"; }
};

// A weight [k, m] times an input [k, n] gives [m, n] and costs 2*k*m*n operations, a multiply and
// an add per step. For a convolution k is channels x kernel area, 320 x 9 = 2880, and n the number
// of positions, 64 x 64 = 4096.
struct MatmulShape {
    const char* what;
    int64_t k, m, n;
    bool conv;  // convolution kernels are F16 whatever the weight type
};

// The products that carry most of the UNet's work at 512x512 (64x64 latent,
// 4096 positions) and of SDXL at 1024x1024.
const MatmulShape kMatmulShapes[] = {
    {"conv3x3 320ch 64x64", 2880, 320, 4096, true},
    {"conv3x3 640ch 32x32", 5760, 640, 1024, true},
    {"conv3x3 1280ch 16x16", 11520, 1280, 256, true},
    {"linear 320->320 x4096", 320, 320, 4096, false},
    {"linear 320->2560 x4096 (GEGLU)", 320, 2560, 4096, false},
    {"linear 1280->320 x4096", 1280, 320, 4096, false},
    {"linear 640->5120 x1024 (GEGLU)", 640, 5120, 1024, false},
    {"linear 1280->10240 x256 (GEGLU)", 1280, 10240, 256, false},
    {"linear 1280->1280 x1024", 1280, 1280, 1024, false},
};

// GFLOP/s of src0 [k, m] (type a, a parameter) times src1 [k, n] (type b,
// F32 or F16, the graph's input) on `threads` threads, repeated for at least
// `min_s` seconds; -1 when it cannot run.
double time_matmul(ggml_backend_t be, ggml_type a, ggml_type b, int64_t k, int64_t m, int64_t n, int threads,
                   double min_s, std::map<ggml_type, std::unique_ptr<RandomPool>>& pools) {
    // The input is made from random bytes of type b, and the host buffer below is sized for at
    // most four bytes per value. Other input types are reported as not measurable.
    if (b != GGML_TYPE_F32 && b != GGML_TYPE_F16) {
        return -1;
    }
    MatmulRunner r(be, a, k, m);
    if (!r.alloc_params_buffer()) {
        return -1;
    }
    std::vector<uint8_t> wbytes(ggml_nbytes(r.w));
    // The name "w" has neither a bias suffix nor "norm" in it, so fill_param() takes random values
    // and not the constants 0 or 1.
    fill_param("w", a, wbytes.data(), wbytes.size(), pools);
    ggml_backend_tensor_set(r.w, wbytes.data(), 0, wbytes.size());
    // Room for the input and the result at four bytes per value, which is enough for an F16 input
    // too, plus the two headers with slack.
    HostCtx host((size_t)(k * n + m * n) * sizeof(float) + 4 * ggml_tensor_overhead() + 4096);
    ggml_tensor* x = ggml_new_tensor_2d(host.ctx, b, k, n);
    fill_param("x", b, (uint8_t*)x->data, ggml_nbytes(x), pools);
    ggml_tensor* out = ggml_new_tensor_2d(host.ctx, GGML_TYPE_F32, m, n);
    // Called again for each compute. It goes through dn_weight_mul_mat, the library's function for
    // products with a weight, so the timed kernel fits the layout the weight was given.
    auto build       = [&]() {
        ggml_cgraph* gf = r.new_graph();
        ggml_build_forward_expand(gf, dn_weight_mul_mat(r.compute_ctx, r.w, r.to_backend(x)));
        return gf;
    };
    // An untimed first run, which reserves the compute buffer and shows whether the product works
    // at all.
    if (!r.compute(build, threads, false, &out)) {
        return -1;
    }
    int reps  = 0;
    double t0 = now_s(), t;
    // Runs at least once and then until min_s has passed, so a small product is averaged over many
    // runs; the limit of 1000 bounds very small ones. t is the time since the start of the loop,
    // hence the division by reps.
    do {
        r.compute(build, threads, false, &out);
        reps++;
        t = now_s() - t0;
    } while (t < min_s && reps < 1000);
    // For k 2880, m 320, n 4096 one run is 2 x 2880 x 320 x 4096 = 7.55 GFLOP; at 0.05 s per run
    // that is 151 GFLOP/s.
    return 2.0 * k * m * n / (t / reps) / 1e9;
}

// Measures the list of shapes for one weight type and takes the fastest as the peak. The parent
// keeps that peak per type and holds the networks' speeds against it.
json child_matmul(ggml_type type, int threads) {
    ggml_backend_t be = ggml_backend_cpu_init();
    std::map<ggml_type, std::unique_ptr<RandomPool>> pools;
    json rows   = json::array();
    double best = 0;
    for (const MatmulShape& s : kMatmulShapes) {
        if (s.conv && type != GGML_TYPE_F16) {
            continue;  // the same F16 kernel at every weight type
        }
        const double gflops = time_matmul(be, type, GGML_TYPE_F32, s.k, s.m, s.n, threads, 0.5, pools);
        // One failed shape fails the whole child, since a peak over part of the list would not be
        // comparable with other runs.
        if (gflops < 0) {
            child_fail("matmul could not be computed");
        }
        best = std::max(best, gflops);
        rows.push_back({{"shape", s.what}, {"k", s.k}, {"m", s.m}, {"n", s.n}, {"weight", ggml_type_name(type)},
                        {"gflops", gflops}});
    }
    ggml_backend_free(be);
    return {{"shapes", rows}, {"peak_gflops", best}};
}

// The matrix products of a graph grouped by shape and types, largest share of
// the work first.
struct ProductShape {
    // One entry stands for all graph nodes with the same types and sizes: flop is their summed
    // work and count their number, so timing the shape once covers them all.
    ggml_type a, b;
    int64_t k, m, n;
    double flop = 0;
    int count   = 0;
};

// Collects plain products and the fused quantized ones. The latter keep their original input one
// level deeper, as the source of their second source, so both sorts end up under the type the
// input had in the graph.
std::vector<ProductShape> graph_products(ggml_cgraph* gf) {
    std::map<std::tuple<int, int, int64_t, int64_t, int64_t>, ProductShape> by_key;
    for (int i = 0; i < ggml_graph_n_nodes(gf); i++) {
        const ggml_tensor* t = ggml_graph_node(gf, i);
        const bool q8i = dn_q8i_is_product(t);  // (its second source holds the quantized F32 input)
        if (t->op != GGML_OP_MUL_MAT && !q8i) {
            continue;
        }
        const ggml_tensor* a = t->src[0];
        const ggml_tensor* b = q8i ? t->src[1]->src[0] : t->src[1];
        // Batched products (attention scores) are timed as one product of the same work.
        const int64_t m = a->ne[1] * a->ne[2] * a->ne[3];
        // Example: scores from a [64, 77, 8] and b [64, 4096, 8] have 77 x 4096 x 8 = 2523136
        // elements. m is 77 x 8 = 616, so n becomes 4096, and 2 x 64 x 616 x 4096 equals the work
        // of the eight separate products.
        const int64_t n = ggml_nelements(t) / m;
        // The types belong to the key because the same shape runs at different speeds for
        // different weight and input types.
        auto key        = std::make_tuple((int)a->type, (int)b->type, a->ne[0], m, n);
        ProductShape& p = by_key[key];
        p.a             = a->type;
        p.b             = b->type;
        p.k             = a->ne[0];
        p.m             = m;
        p.n             = n;
        p.flop += 2.0 * a->ne[0] * ggml_nelements(t);
        p.count++;
    }
    std::vector<ProductShape> out;
    for (const auto& kv : by_key) {
        out.push_back(kv.second);
    }
    // product_breakdown() depends on this order: it stops early and must have seen the largest
    // shares by then.
    std::sort(out.begin(), out.end(), [](const ProductShape& x, const ProductShape& y) { return x.flop > y.flop; });
    return out;
}

// Times the graph's own products one by one (those covering 95% of the
// product work, at most 16 shapes): what the products alone would take at
// the speed ggml gives each in isolation.
json product_breakdown(ggml_backend_t be, ggml_cgraph* gf, int threads, int calls) {
    // `calls` is how many times the graph runs in the evaluation that the result is compared with:
    // 2 for a conditional and an unconditional pass, 1 for a decode.
    std::vector<ProductShape> shapes = graph_products(gf);
    double total = 0;
    for (const auto& p : shapes) {
        total += p.flop;
    }
    std::map<ggml_type, std::unique_ptr<RandomPool>> pools;
    json rows          = json::array();
    double timed_flop  = 0, timed_s = 0, covered = 0;
    for (const auto& p : shapes) {
        // Tested before a shape is timed. With shares of 60, 30, 6 and 4 percent the sums before
        // each shape are 0, 60, 90 and 96, so three are timed and the fourth is left out. The test
        // also keeps the division by total below away from zero.
        if (covered >= 0.95 * total || rows.size() >= 16) {
            break;
        }
        // Counts the shape as covered even if it then fails to run; timed_flop below counts only
        // what was really timed.
        covered += p.flop;
        const double gflops = time_matmul(be, p.a, p.b, p.k, p.m, p.n, threads, 0.3, pools);
        rows.push_back({{"a", ggml_type_name(p.a)}, {"b", ggml_type_name(p.b)}, {"k", p.k}, {"m", p.m}, {"n", p.n},
                        {"count", p.count}, {"share", p.flop / total}, {"gflops", gflops}});
        // A shape that cannot be timed stays in the table with -1 but must not enter the sums,
        // where it would give negative seconds.
        if (gflops > 0) {
            timed_flop += p.flop;
            timed_s += p.flop / (gflops * 1e9);
        }
    }
    json r = {{"products", rows}, {"timed_share", total > 0 ? timed_flop / total : 0}};
    // Example: 95 of 100 GFLOP timed at 0.50 s together give 0.50 x 100 / 95 = 0.526 s per call,
    // and 1.05 s for two calls. When nothing could be timed both keys are missing, so readers have
    // to test for them.
    if (timed_flop > 0) {
        // The untimed remainder at the timed shapes' mean speed.
        r["products_alone_s_per_eval"] = calls * timed_s * total / timed_flop;
        r["products_mean_gflops"]      = timed_flop / timed_s / 1e9;
    }
    return r;
}

// Loads the UNet of a model file, times evaluation pairs and counts the work of its graph. The
// steps are ordered for the memory figures: load, read the peak, reset it, evaluate, read the peak
// again, and only then build the counting graph and time the single products.
json child_unet(const Kind& kind, const std::string& path, int threads, int reps, bool breakdown,
               ggml_type held = GGML_TYPE_COUNT) {
    ggml_backend_t be = ggml_backend_cpu_init();
    ModelLoader loader;
    if (!loader.init_from_file(path)) {
        child_fail("cannot read " + path);
    }
    // `held`: the type the weights are converted to while loading (the file's otherwise).
    const ggml_type wt = held != GGML_TYPE_COUNT ? held : found_type(loader.get_diffusion_model_wtype());
    UNetModel model(be, wt, kind.version);
    if (!model.alloc_params_buffer()) {
        child_fail("UNet weights could not be allocated");
    }
    std::map<std::string, ggml_tensor*> tensors;
    model.get_param_tensors(tensors);
    LoadStats ls;
    // Text encoder and VAE tensors in the file are skipped, as this runner has no place for them.
    if (!load_part(loader, tensors, be, {kClipPrefix, kVaePrefix}, &ls)) {
        child_fail("UNet weights could not be loaded");
    }
    // Read before the reset on the next line, so the peak of loading and the peak of computing are
    // reported apart.
    const double load_hwm = proc_status_mib("VmHWM");
    reset_peak_rss();

    UnetModelBlock& u  = model.runner.unet;
    // The latent is an eighth of the image in each direction: 512 pixels give 64, and 1024 give
    // 128.
    const int64_t side = kind.width / 8, side_h = kind.height / 8;
    HostCtx host(64 << 20);
    ggml_tensor* x      = host.filled(1.0f, 1, side, side_h, 4, 1);
    ggml_tensor* ts     = host.filled(0.0f, 2, 1);
    ((float*)ts->data)[0] = 500.0f;
    // 77 is the token count of one text encoder chunk. The two conditions have different seeds and
    // scales, standing for the prompt and the empty prompt.
    ggml_tensor* c_cond   = host.filled(1.0f, 3, u.context_width, 77, 1);
    ggml_tensor* c_uncond = host.filled(0.5f, 4, u.context_width, 77, 1);
    // Without a label embedding the network takes no vector condition, and nullptr says so.
    ggml_tensor* vec_c    = u.has_label_emb() ? host.filled(1.0f, 5, u.adm_in_channels, 1) : nullptr;
    ggml_tensor* vec_u    = u.has_label_emb() ? host.filled(0.5f, 6, u.adm_in_channels, 1) : nullptr;
    ggml_tensor* out      = ggml_dup_tensor(host.ctx, x);

    // A failure ends the process, so the loops below need no error handling and a failed run can
    // never enter the times.
    auto eval = [&](ggml_tensor* c, ggml_tensor* v) {
        if (!model.compute(threads, x, ts, c, nullptr, v, nullptr, 1, {}, 1.0f, &out, nullptr)) {
            child_fail("UNet compute failed");
        }
    };
    double t0 = now_s();
    eval(c_cond, vec_c);  // reserves the compute buffer
    const double first = now_s() - t0;
    std::vector<double> times;
    // One sample is a conditional and an unconditional pass, the work of one sampling step with
    // guidance. eval_s is therefore the time of a pair, not of a single pass.
    for (int i = 0; i < reps; i++) {
        t0 = now_s();
        eval(c_cond, vec_c);
        eval(c_uncond, vec_u);
        times.push_back(now_s() - t0);
    }
    std::sort(times.begin(), times.end());
    // The middle of the sorted times, for an even count the slower of the two middle ones; reps
    // must be at least 1. Unlike the mean, it is not pulled up by one disturbed run.
    const double median = times[times.size() / 2];
    bool finite         = true;
    for (int64_t i = 0; i < ggml_nelements(out); i++) {
        // Checks the result of the last pass for NaN and infinity. Speeds of a network that
        // overflowed could mislead, so the flag goes into the row.
        finite = finite && std::isfinite(((float*)out->data)[i]);
    }
    // Both figures are taken before the breakdown, which frees the compute buffer and allocates
    // memory of its own.
    const double compute_mib = ggml_gallocr_get_buffer_size(model.runner.compute_allocr, 0) / 1048576.0;
    const double compute_hwm = proc_status_mib("VmHWM");

    // The graph of one call, built again for counting only.
    GraphWork work;
    json products;
    {
        // A context without data: the graph is built to be counted and is never computed, so
        // tensor headers and the graph structure are all it needs.
        ggml_init_params gp = {DN_MAX_PARAMS_TENSOR_NUM * ggml_tensor_overhead() +
                                   ggml_graph_overhead_custom(DN_MAX_GRAPH_SIZE, false),
                               nullptr, true};
        ggml_context* gctx  = ggml_init(gp);
        ggml_cgraph* gf     = ggml_new_graph_custom(gctx, DN_MAX_GRAPH_SIZE, false);
        ggml_build_forward_expand(gf, u.forward(gctx, x, ts, c_cond, nullptr, vec_c, 1, {}, 1.0f));
        work = graph_work(gf);
        if (breakdown) {
            // Gives the memory of the evaluation back before the single products allocate theirs,
            // so the child does not run into its address-space limit.
            model.free_compute_buffer();
            products = product_breakdown(be, gf, threads, 2);
        }
        ggml_free(gctx);
    }
    // Doubled because the time it is divided by also covers two passes. The values named per call
    // below stay those of one pass.
    const double flop = 2 * work.total();  // conditional + unconditional
    json r = {{"weight_type", ggml_type_name(wt)},
              {"latent", {side, side_h}},
              {"threads", threads},
              {"first_call_s", first},
              {"eval_s", median},
              {"eval_s_all", times},
              {"gflop_per_eval", flop / 1e9},
              {"mul_mat_gflop_per_call", work.mul_mat_flop / 1e9},
              {"conv_gflop_per_call", work.conv_flop / 1e9},
              {"attn_gflop_per_call", work.attn_flop / 1e9},
              {"graph_nodes", work.nodes},
              {"mul_mat_nodes", work.mul_mats},
              {"achieved_gflops", flop / median / 1e9},
              {"params_mib", model.get_params_buffer_size() / 1048576.0},
              {"compute_buffer_mib", compute_mib},
              {"load_s", ls.seconds},
              {"load_hwm_mib", load_hwm},
              {"compute_hwm_mib", compute_hwm},
              {"output_finite", finite}};
    // Stays null when no breakdown was asked for, as in the thread-scaling rows, and then the key
    // is left out.
    if (!products.is_null()) {
        r["product_breakdown"] = products;
    }
    return r;
}

// One UNet evaluation with and without the control residuals of a ControlNet of the same
// family and weight type (random weights: the time does not depend on them). The controlled
// evaluation is the ControlNet's (guided hint kept, as within a sampling run) plus the UNet's.
json child_controlnet(const Kind& kind, const std::string& path, int threads, int reps) {
    // Holds both networks in one process and compares a UNet pass alone with a ControlNet pass
    // followed by a UNet pass. These are single passes, unlike the pairs of child_unet(), so the
    // two rows' times are not directly comparable.
    ggml_backend_t be = ggml_backend_cpu_init();
    ModelLoader loader;
    if (!loader.init_from_file(path)) {
        child_fail("cannot read " + path);
    }
    const ggml_type wt = found_type(loader.get_diffusion_model_wtype());
    UNetModel model(be, wt, kind.version);
    if (!model.alloc_params_buffer()) {
        child_fail("UNet weights could not be allocated");
    }
    std::map<std::string, ggml_tensor*> tensors;
    model.get_param_tensors(tensors);
    LoadStats ls;
    if (!load_part(loader, tensors, be, {kClipPrefix, kVaePrefix}, &ls)) {
        child_fail("UNet weights could not be loaded");
    }
    ControlNet cn(be, wt, kind.version);
    if (!cn.alloc_params_buffer()) {
        child_fail("ControlNet weights could not be allocated");
    }
    std::map<std::string, ggml_tensor*> cn_tensors;
    cn.get_param_tensors(cn_tensors);
    // The model file has no ControlNet, so its parameters are filled in memory with values in
    // [-0.02, 0.02). The seed moves on with each tensor, which keeps two tensors of one shape from
    // being equal.
    uint32_t seed = 1;
    for (auto& kv : cn_tensors) {
        ggml_tensor* t = kv.second;
        std::vector<float> v((size_t)ggml_nelements(t));
        uint32_t st = ++seed * 2654435761u;
        for (float& f : v) {
            st = st * 1664525u + 1013904223u;
            f  = 0.04f * ((float)(st >> 8) / 16777216.0f - 0.5f);
        }
        std::vector<uint8_t> bytes(ggml_nbytes(t));
        if (t->type == GGML_TYPE_F32) {
            memcpy(bytes.data(), v.data(), bytes.size());
        } else if (t->type == GGML_TYPE_F16) {
            ggml_fp32_to_fp16_row(v.data(), (ggml_fp16_t*)bytes.data(), (int64_t)v.size());
        } else {
            // Quantizes row by row: ggml_nrows() rows of ne[0] values, as blocks do not cross the
            // end of a row.
            ggml_quantize_chunk(t->type, v.data(), bytes.data(), 0, ggml_nrows(t), t->ne[0], nullptr);
        }
        ggml_backend_tensor_set(t, bytes.data(), 0, bytes.size());
    }
    // Forgets the peak of loading and filling, so that the figure at the end is that of the
    // evaluations.
    reset_peak_rss();

    UnetModelBlock& u  = model.runner.unet;
    const int64_t side = kind.width / 8, side_h = kind.height / 8;
    HostCtx host(64 << 20);
    ggml_tensor* x    = host.filled(1.0f, 1, side, side_h, 4, 1);
    // The hint is a picture in image pixels, 512x512x3 for SD 1.x, while x is the latent at an
    // eighth of that size.
    ggml_tensor* hint = host.filled(0.5f, 7, kind.width, kind.height, 3, 1);
    ggml_tensor* ts   = host.filled(0.0f, 2, 1);
    ((float*)ts->data)[0] = 500.0f;
    ggml_tensor* c    = host.filled(1.0f, 3, u.context_width, 77, 1);
    ggml_tensor* vec  = u.has_label_emb() ? host.filled(1.0f, 5, u.adm_in_channels, 1) : nullptr;
    ggml_tensor* out  = ggml_dup_tensor(host.ctx, x);

    auto plain = [&]() {
        if (!model.compute(threads, x, ts, c, nullptr, vec, nullptr, 1, {}, 1.0f, &out, nullptr)) {
            child_fail("UNet compute failed");
        }
    };
    double cn_s = 0;
    // The order is fixed: cn.compute() leaves its residuals in cn.controls, which the UNet pass
    // then takes as input. They have to remain in place until that pass is over.
    auto controlled = [&]() {
        const double t0 = now_s();
        if (!cn.compute(threads, x, hint, ts, c, vec)) {
            child_fail("ControlNet compute failed");
        }
        // Passed out through a variable of the enclosing function, so that median_of() can collect
        // the ControlNet's share without a second timer around it.
        cn_s = now_s() - t0;
        if (!model.compute(threads, x, ts, c, nullptr, vec, nullptr, 1, cn.controls, 0.9f, &out, nullptr)) {
            child_fail("controlled UNet compute failed");
        }
    };
    // Runs f once untimed and then reps times. The ControlNet shares are sorted on their own, so
    // their median may come from another round than the median of the whole. For the plain run
    // they are unused.
    auto median_of = [&](const std::function<void()>& f, std::vector<double>* aside = nullptr) {
        f();  // reserves the compute buffers
        std::vector<double> times, other;
        for (int i = 0; i < reps; i++) {
            const double t0 = now_s();
            f();
            times.push_back(now_s() - t0);
            other.push_back(cn_s);
        }
        std::sort(times.begin(), times.end());
        std::sort(other.begin(), other.end());
        if (aside != nullptr) {
            *aside = other;
        }
        return times[times.size() / 2];
    };
    // Measured before the ControlNet computes for the first time, so its buffers do not exist yet
    // during the plain runs.
    const double plain_s = median_of(plain);
    // The first evaluation of a run also computes the hint block.
    double t0 = now_s();
    controlled();
    const double first_s = now_s() - t0;
    std::vector<double> cn_times;
    const double controlled_s = median_of(controlled, &cn_times);
    // Example: 2.0 s plain and 2.8 s controlled give extra_s 0.8 and extra_ratio 0.4, printed as
    // +40%.
    json r = {{"weight_type", ggml_type_name(wt)},
              {"latent", {side, side_h}},
              {"threads", threads},
              {"unet_eval_s", plain_s},
              {"controlled_eval_s", controlled_s},
              {"controlnet_eval_s", cn_times[cn_times.size() / 2]},
              {"extra_s", controlled_s - plain_s},
              {"extra_ratio", plain_s > 0 ? (controlled_s - plain_s) / plain_s : 0},
              {"first_controlled_eval_s", first_s},
              {"controlnet_params_mib", cn.get_params_buffer_size() / 1048576.0},
              {"control_buffer_mib", cn.control_buffer_size() / 1048576.0},
              {"controlnet_compute_mib", ggml_gallocr_get_buffer_size(cn.compute_allocr, 0) / 1048576.0},
              {"compute_hwm_mib", proc_status_mib("VmHWM")}};
    // Called once control_buffer_size() has been read above, and before the backend goes.
    cn.release_controls();
    ggml_backend_free(be);
    return r;
}

// One SD3 2B MMDiT evaluation at 1024x1024 (128x128 latent, 4096 image
// tokens and 154 context tokens), weights random in memory.
json child_mmdit(ggml_type wt, int threads, int reps) {
    ggml_backend_t be = ggml_backend_cpu_init();
    MMDiTModel model(be, wt, MODEL_SD3_2B);
    if (!model.alloc_params_buffer()) {
        child_fail("MMDiT weights could not be allocated");
    }
    std::map<std::string, ggml_tensor*> tensors;
    model.get_param_tensors(tensors);
    std::map<ggml_type, std::unique_ptr<RandomPool>> pools;
    const double t_fill = now_s();
    for (auto& kv : tensors) {
        std::vector<uint8_t> bytes(ggml_nbytes(kv.second));
        fill_param(kv.first, kv.second->type, bytes.data(), bytes.size(), pools);
        ggml_backend_tensor_set(kv.second, bytes.data(), 0, bytes.size());
    }
    const double fill_s   = now_s() - t_fill;
    const double load_hwm = proc_status_mib("VmHWM");
    reset_peak_rss();

    const int64_t side = 128;
    HostCtx host(256 << 20);
    ggml_tensor* x       = host.filled(1.0f, 1, side, side, 16, 1);
    ggml_tensor* ts      = host.filled(0.0f, 2, 1);
    ((float*)ts->data)[0] = 500.0f;
    ggml_tensor* ctx_t   = host.filled(1.0f, 3, 4096, 154, 1);
    ggml_tensor* y       = host.filled(1.0f, 4, 2048, 1);
    ggml_tensor* out     = ggml_dup_tensor(host.ctx, x);
    auto eval = [&]() {
        if (!model.compute(threads, x, ts, ctx_t, nullptr, y, nullptr, -1, {}, 0.0f, &out, nullptr)) {
            child_fail("MMDiT compute failed");
        }
    };
    double t0 = now_s();
    eval();  // reserves the compute buffer
    const double first = now_s() - t0;
    std::vector<double> times;
    for (int i = 0; i < reps; i++) {
        t0 = now_s();
        eval();
        times.push_back(now_s() - t0);
    }
    std::sort(times.begin(), times.end());
    const double median = times.empty() ? first : times[times.size() / 2];
    bool finite         = true;
    for (int64_t i = 0; i < ggml_nelements(out); i++) {
        finite = finite && std::isfinite(((float*)out->data)[i]);
    }
    const double compute_mib = ggml_gallocr_get_buffer_size(model.runner.compute_allocr, 0) / 1048576.0;
    const double compute_hwm = proc_status_mib("VmHWM");
    GraphWork work;
    {
        ggml_init_params gp = {DN_MAX_PARAMS_TENSOR_NUM * ggml_tensor_overhead() +
                                   ggml_graph_overhead_custom(DN_MAX_GRAPH_SIZE, false),
                               nullptr, true};
        ggml_context* gctx  = ggml_init(gp);
        ggml_cgraph* gf     = ggml_new_graph_custom(gctx, DN_MAX_GRAPH_SIZE, false);
        ggml_build_forward_expand(gf, model.runner.mmdit.forward(gctx, x, ts, y, ctx_t));
        work = graph_work(gf);
        ggml_free(gctx);
    }
    const double flop = work.total();
    // One joint attention of the 154 text and 4096 image tokens per block.
    const MMDiTConfig& cfg = model.runner.mmdit.cfg;
    const double attn_s = attention_seconds(cfg.num_heads, cfg.hidden_size / cfg.num_heads, 4096 + 154, 4096 + 154, 1,
                                            threads) * (double)cfg.depth;
    return {{"weight_type", ggml_type_name(wt)},
            {"latent", {side, side}},
            {"attention_gflop", work.attn_flop / 1e9},
            {"attention_s", attn_s},
            {"attention_share", attn_s / median},
            {"threads", threads},
            {"first_call_s", first},
            {"eval_s", median},
            {"eval_s_all", times},
            {"gflop_per_eval", flop / 1e9},
            {"mul_mat_gflop_per_call", work.mul_mat_flop / 1e9},
            {"graph_nodes", work.nodes},
            {"achieved_gflops", flop / median / 1e9},
            {"params_mib", model.get_params_buffer_size() / 1048576.0},
            {"compute_buffer_mib", compute_mib},
            {"fill_s", fill_s},
            {"load_hwm_mib", load_hwm},
            {"compute_hwm_mib", compute_hwm},
            {"output_finite", finite}};
}

// The matrix products of the VAE's whole decode of z, each shape timed alone (the F32 route's
// convolutions: their im2col is not counted), and the decode's time over them.
json vae_products(AutoEncoderKL& vae, ggml_backend_t be, ggml_tensor* z, int threads, double decode_s) {
    ggml_init_params gp = {DN_MAX_PARAMS_TENSOR_NUM * ggml_tensor_overhead() +
                               ggml_graph_overhead_custom(DN_MAX_GRAPH_SIZE, false),
                           nullptr, true};
    ggml_context* gctx  = ggml_init(gp);
    ggml_cgraph* gf     = ggml_new_graph_custom(gctx, DN_MAX_GRAPH_SIZE, false);
    ggml_build_forward_expand(gf, vae.ae.decode(gctx, z));
    vae.free_compute_buffer();
    json b = product_breakdown(be, gf, threads, 1);
    ggml_free(gctx);
    if (b.contains("products_alone_s_per_eval")) {
        b["decode_over_products"] = decode_s / b["products_alone_s_per_eval"].get<double>();
    }
    return b;
}

// Decodes z into img `reps` times, whole or in tiles of `tile` latent pixels,
// and returns the seconds of each decode. `Decoder` is a first-stage runner
// (the VAE or the tiny autoencoder).
template <class Decoder>
std::vector<double> time_decodes(Decoder& decoder, ggml_tensor* z, ggml_tensor* img, int threads, bool tiled, int tile,
                                 int reps, const std::string& what) {
    // Works for both autoencoders because it uses just compute() and free_compute_buffer(), which
    // they have in common. The times come back in the order measured, so callers can take the best
    // and still report all.
    std::vector<double> times;
    for (int i = 0; i < reps; i++) {
        double t0 = now_s();
        bool ok;
        if (tiled) {
            // Clears the picture of the previous round, so each round starts from the same state.
            ggml_set_f32(img, 0.0f);
            bool tile_ok = true;
            // The tiling code calls back with init set once for preparation, where there is
            // nothing to compute. After a failed tile the rest are skipped, as the picture is lost
            // anyway.
            auto on_tile = [&](ggml_tensor* in, ggml_tensor* o, bool init) {
                if (!init && tile_ok) {
                    tile_ok = decoder.compute(threads, in, true, &o, nullptr);
                }
            };
            // process_tiled() has to stand on the left: tile_ok gets its final value during that
            // call.
            ok = process_tiled(z, img, tile, on_tile) && tile_ok;
        } else {
            ggml_tensor* o = img;
            ok             = decoder.compute(threads, z, true, &o, nullptr);
        }
        // Inside the timed span and in each round, so all rounds include reserving the compute
        // buffer and none has an advantage. It also comes before the check, so the memory is
        // released after a failure too.
        decoder.free_compute_buffer();
        if (!ok) {
            child_fail((tiled ? "tiled " : "") + what + " decode failed");
        }
        times.push_back(now_s() - t0);
    }
    return times;
}

// Measures decoding alone. The best time is used, not the median, because it is set against
// product speeds measured without disturbance.
json child_vae(const Kind& kind, const std::string& path, int threads, bool tiled, int reps) {
    ggml_backend_t be = ggml_backend_cpu_init();
    ModelLoader loader;
    if (!loader.init_from_file(path)) {
        child_fail("cannot read " + path);
    }
    // As the generation context does: SDXL's VAE computes in F32.
    const ggml_type wt = kind.version == MODEL_SDXL ? GGML_TYPE_F32 : found_type(loader.get_vae_wtype());
    AutoEncoderKL vae(be, wt, true, false, kind.version);
    if (!vae.alloc_params_buffer()) {
        child_fail("VAE weights could not be allocated");
    }
    std::map<std::string, ggml_tensor*> tensors;
    vae.get_param_tensors(tensors, kVaePrefix);
    LoadStats ls;
    // The tensors of the encoder and of its quantization step are skipped along with the other
    // networks, since no encode takes place.
    if (!load_part(loader, tensors, be, {kClipPrefix, kUnetPrefix, "first_stage_model.encoder",
                                         "first_stage_model.quant"},
                   &ls)) {
        child_fail("VAE weights could not be loaded");
    }
    const double load_hwm = proc_status_mib("VmHWM");
    reset_peak_rss();

    const int64_t lw = kind.width / 8, lh = kind.height / 8;
    // For 1024x1024 these are 65536 + 3145728 floats, about 12.3 MiB; the extra 1 MiB holds the
    // tensor headers.
    HostCtx host((size_t)(lw * lh * 4 + kind.width * kind.height * 3) * sizeof(float) + (1 << 20));
    ggml_tensor* z   = host.filled(1.0f, 11, lw, lh, 4, 1);
    ggml_tensor* img = ggml_new_tensor_4d(host.ctx, GGML_TYPE_F32, kind.width, kind.height, 3, 1);
    // Tiles of 32 latent pixels are 256 image pixels wide.
    const std::vector<double> times = time_decodes(vae, z, img, threads, tiled, 32, reps, "VAE");
    const double best = *std::min_element(times.begin(), times.end());
    // Read before the products are timed, so that their buffers cannot raise the decode's figure.
    const double hwm  = proc_status_mib("VmHWM");
    // A tiled decode runs a graph of another size, so the products of the whole decode say nothing
    // about it and the field stays null.
    json products     = tiled ? json() : vae_products(vae, be, z, threads, best);
    return {{"weight_type", ggml_type_name(wt)},
            {"image", {kind.width, kind.height}},
            {"product_breakdown", products},
            {"tiled", tiled},
            {"threads", threads},
            {"decode_s", best},
            {"decode_s_all", times},
            {"params_mib", vae.get_params_buffer_size() / 1048576.0},
            {"load_s", ls.seconds},
            {"load_hwm_mib", load_hwm},
            {"compute_hwm_mib", hwm}};
}

// The tiny autoencoder's decode of the kind's image size, whole or in tiles of
// 64 latent pixels as generation runs it. Its weights do not change its
// speed: they are made here (F16 convolutions, as every TAESD file loads).
json child_taesd(const Kind& kind, int threads, bool tiled, int reps) {
    // Uses constant weights and reads no file, so its job needs the kind just for the image size.
    // The reset after filling keeps the preparation out of the reported peak.
    ggml_backend_t be = ggml_backend_cpu_init();
    TinyAutoEncoder tae(be, GGML_TYPE_F16, true);
    if (!tae.alloc_params_buffer()) {
        child_fail("TAESD weights could not be allocated");
    }
    for (ggml_tensor* t = ggml_get_first_tensor(tae.params_ctx); t != nullptr;
         t = ggml_get_next_tensor(tae.params_ctx, t)) {
        std::vector<float> v((size_t)ggml_nelements(t), 0.01f);
        if (t->type == GGML_TYPE_F16) {
            std::vector<ggml_fp16_t> h(v.size());
            ggml_fp32_to_fp16_row(v.data(), h.data(), (int64_t)v.size());
            ggml_backend_tensor_set(t, h.data(), 0, ggml_nbytes(t));
        } else {
            ggml_backend_tensor_set(t, v.data(), 0, ggml_nbytes(t));
        }
    }
    reset_peak_rss();
    const int64_t lw = kind.width / 8, lh = kind.height / 8;
    HostCtx host((size_t)(lw * lh * 4 + kind.width * kind.height * 3) * sizeof(float) + (1 << 20));
    ggml_tensor* z   = host.filled(1.0f, 11, lw, lh, 4, 1);
    ggml_tensor* img = ggml_new_tensor_4d(host.ctx, GGML_TYPE_F32, kind.width, kind.height, 3, 1);
    const std::vector<double> times = time_decodes(tae, z, img, threads, tiled, 64, reps, "TAESD");
    const double best = *std::min_element(times.begin(), times.end());
    return {{"image", {kind.width, kind.height}},
            {"tiled", tiled},
            {"threads", threads},
            {"decode_s", best},
            {"decode_s_all", times},
            {"params_mib", tae.get_params_buffer_size() / 1048576.0},
            {"compute_hwm_mib", proc_status_mib("VmHWM")}};
}

// Loads the text encoder part of the file and times the path from prompt text to finished
// condition, tokenizing included.
json child_clip(const Kind& kind, const std::string& path, int threads, int reps) {
    ggml_backend_t be = ggml_backend_cpu_init();
    ModelLoader loader;
    if (!loader.init_from_file(path)) {
        child_fail("cannot read " + path);
    }
    const ggml_type wt = found_type(loader.get_conditioner_wtype());
    FrozenCLIPEmbedderWithCustomWords clip(be, wt, "", kind.version);
    if (!clip.alloc_params_buffer()) {
        child_fail("text encoder weights could not be allocated");
    }
    std::map<std::string, ggml_tensor*> tensors;
    clip.get_param_tensors(tensors);
    LoadStats ls;
    if (!load_part(loader, tensors, be, {kUnetPrefix, kVaePrefix}, &ls)) {
        child_fail("text encoder weights could not be loaded");
    }
    const double load_hwm = proc_status_mib("VmHWM");
    reset_peak_rss();
    // The weighted part in brackets makes the prompt go through the handling of emphasis as well.
    const std::string prompt =
        "a lovely cat sitting on a wooden table by the window, (golden hour:1.2), highly detailed, 35mm photo";
    std::vector<double> times;
    // One round more than asked for, because round 0 is not counted.
    for (int i = 0; i < reps + 1; i++) {
        // A new context per round: the condition tensors are dropped at the end of the round, so
        // the 16 MiB need to hold one result at a time.
        HostCtx work(16 << 20);
        double t0       = now_s();
        // -1 stands for no vector condition, for kinds whose adm_channels is 0.
        DNCondition c   = clip.get_learned_condition(work.ctx, threads, prompt, -1, kind.width, kind.height,
                                                     kind.adm_channels > 0 ? kind.adm_channels : -1);
        double s        = now_s() - t0;
        if (c.cross_attention_context == nullptr) {
            child_fail("text encoding failed");
        }
        if (i > 0) {
            times.push_back(s);  // the first call reserves the compute buffers
        }
    }
    std::sort(times.begin(), times.end());
    return {{"weight_type", ggml_type_name(wt)},
            {"threads", threads},
            {"encode_s", times[times.size() / 2]},
            {"encode_s_all", times},
            {"params_mib", clip.get_params_buffer_size() / 1048576.0},
            {"load_s", ls.seconds},
            {"load_hwm_mib", load_hwm},
            {"compute_hwm_mib", proc_status_mib("VmHWM")}};
}

// Phases of a generation, told by the library's log lines, with the peak
// resident memory of each (sampled every 5 ms by a thread).
enum Phase { PHASE_LOAD, PHASE_CONDITION, PHASE_SAMPLE, PHASE_DECODE, PHASE_END, PHASE_COUNT };
// In the order of the enum, which indexes this array. The texts become JSON keys, and the parent
// reads "sampling" and "decoding" by name.
const char* const kPhaseNames[PHASE_COUNT] = {"load", "conditioning", "sampling", "decoding", "after"};
// Written by the generating thread and read by the sampling thread, hence atomic.
std::atomic<int> g_phase{PHASE_LOAD};
std::atomic<int64_t> g_phase_peak_kib[PHASE_COUNT];
std::map<std::string, double> g_phase_seconds;  // written by the log callback (the generating thread)

// Reads the duration out of a log line: "taking 350ms" gives 0.35 and "taking 2.5s" gives 2.5. The
// 7 skips the word and its blank. A line without the word gives -1, which then appears in the row
// as it is.
double taking_seconds(const char* text) {
    const char* p = std::strstr(text, "taking ");
    if (p == nullptr) {
        return -1;
    }
    double v = std::atof(p + 7);
    return std::strstr(p, "ms") != nullptr ? v / 1000 : v;
}

// A line that reports the end of one phase starts the next, so the phases follow the wording of
// the library's messages. If such a text changes, its time is missing from the row and later
// memory samples stay booked under the earlier phase.
void phase_log(dn_log_level_t level, const char* text, void* data) {
    quiet_log(level, text, data);
    if (std::strstr(text, "get_learned_condition completed") != nullptr) {
        g_phase_seconds["conditioning_s"] = taking_seconds(text);
        g_phase = PHASE_SAMPLE;
    } else if (std::strstr(text, "sampling completed") != nullptr) {
        g_phase_seconds["sampling_s"] = taking_seconds(text);
        g_phase = PHASE_DECODE;
    } else if (std::strstr(text, "decode_first_stage completed") != nullptr) {
        g_phase_seconds["decoding_s"] = taking_seconds(text);
        g_phase = PHASE_END;
    }
}

// The second field of statm is the resident size in pages; with pages of 4 KiB, 25600 pages are
// 102400 KiB or 100 MiB. An unreadable file gives 0, which cannot raise a peak.
int64_t rss_kib() {
    FILE* f = std::fopen("/proc/self/statm", "r");
    long size = 0, resident = 0;
    if (f != nullptr) {
        if (std::fscanf(f, "%ld %ld", &size, &resident) != 2) {
            resident = 0;
        }
        std::fclose(f);
    }
    return (int64_t)resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Samples the process's memory on its own thread while the object lives and books each sample
// under the phase of that moment. The peaks are globals, so one sampler at a time may exist. A
// spike shorter than the 5 ms pause can be missed.
class RssSampler {
public:
    RssSampler() {
        // Done before the thread starts, so no early sample is wiped.
        for (auto& p : g_phase_peak_kib) {
            p = 0;
        }
        thread_ = std::thread([this] {
            while (!stop_) {
                const int64_t r = rss_kib();
                std::atomic<int64_t>& peak = g_phase_peak_kib[g_phase.load()];
                int64_t cur = peak.load();
                // Raises the peak to r if r is larger. When the exchange fails it puts the current
                // value into cur, and the loop condition decides again whether r still exceeds it.
                while (r > cur && !peak.compare_exchange_weak(cur, r)) {
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
    }
    // The thread uses members of this object, so it must have ended before they go; the wait is
    // about one pause long.
    ~RssSampler() {
        stop_ = true;
        thread_.join();
    }
    // May be called while sampling goes on, since the values are atomic. A phase that was never
    // reached shows 0.
    json peaks() const {
        json j;
        for (int i = 0; i < PHASE_COUNT; i++) {
            j[kPhaseNames[i]] = g_phase_peak_kib[i].load() / 1024.0;
        }
        return j;
    }

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The one place that fixes the context settings for the load and txt2img measurements, so both
// load under the same conditions. DN_TYPE_COUNT is no real type and means that no particular
// weight type is requested.
dn_ctx_t* open_context(const std::string& path, int threads, dn_type_t wtype = DN_TYPE_COUNT) {
    return new_dn_ctx(path.c_str(), "", "", "", "", "", "", "", "", "", "", true, false, false, threads,
                      wtype, DN_RNG_STD, SCHEDULE_DEFAULT, false, false, false);
}

// Measures the creation of a complete context through the public interface, not the loading of a
// single network.
json child_load(const std::string& path, int threads) {
    const double rss0 = proc_status_mib("VmRSS");
    reset_peak_rss();
    double t0    = now_s();
    dn_ctx_t* dn = open_context(path, threads);
    double s     = now_s() - t0;
    if (dn == nullptr) {
        child_fail("the generation context could not be created");
    }
    // Both values are read while the context is still alive. Their difference is the memory that
    // loading used for a time and gave back, for example 2300 MiB at the peak and 2100 MiB kept
    // give 200 MiB.
    const double hwm = proc_status_mib("VmHWM");
    const double rss = proc_status_mib("VmRSS");
    free_dn_ctx(dn);
    // The speed is the file size over the whole loading time, so it includes setting up the
    // context and not just the reading: 2.0 GB in 1.25 s are 1.6 GB/s.
    const uint64_t bytes = file_size(path);
    return {{"load_s", s},
            {"file_gib", bytes / 1073741824.0},
            {"gb_per_s", bytes / s / 1e9},
            {"rss_before_mib", rss0},
            {"rss_loaded_mib", rss},
            {"load_hwm_mib", hwm},
            // what loading needed beyond what the loaded context keeps
            {"load_overhead_mib", hwm - rss}};
}

json child_txt2img(const Kind& kind, const std::string& path, int threads, int steps,
                   dn_type_t wtype = DN_TYPE_COUNT) {
    // The callback gets the address of this local object, so no generation may run in this process
    // after the function has returned. The child does nothing but print its result then.
    struct Progress {
        double last = 0;
        std::vector<double> step_s;
    } progress;
    progress.last = now_s();
    dn_set_progress_callback(
        [](int step, int, float, void* data) {
            Progress* p = (Progress*)data;
            double t    = now_s();
            // A call with step 0 sets the start time without adding an entry; each later call adds
            // the time since the one before it.
            if (step > 0) {
                p->step_s.push_back(t - p->last);
            }
            p->last = t;
        },
        &progress);
    // Replaces the quiet logger set in run_child(), because the phases are recognized from lines
    // that one would drop.
    dn_set_log_callback(phase_log, nullptr);
    // Started before the context is created, so that the load phase has samples too.
    RssSampler sampler;
    double t0    = now_s();
    dn_ctx_t* dn = open_context(path, threads, wtype);
    const double load_s = now_s() - t0;
    if (dn == nullptr) {
        child_fail("the generation context could not be created");
    }
    const double load_hwm = proc_status_mib("VmHWM");
    const double loaded_rss = proc_status_mib("VmRSS");
    // Loading can report progress through the same callback; its entries are thrown away so the
    // median covers sampling steps alone.
    progress.step_s.clear();
    progress.last = now_s();
    // No log line is matched for the end of loading, so this change of phase is made by hand. The
    // ones after it come from phase_log().
    g_phase       = PHASE_CONDITION;
    t0            = now_s();
    // The seed and the prompt are fixed, so runs on different days do the same work.
    dn_image_t* img = txt2img(dn, "a lovely cat sitting on a wooden table, highly detailed", "", -1, 7.0f, 3.5f,
                              kind.width, kind.height, SAMPLE_EULER_A, steps, 42, 1, nullptr, 0.9f, 20.0f, false, "");
    const double gen_s = now_s() - t0;
    if (img == nullptr) {
        child_fail("txt2img failed");
    }
    double mean = 0;
    // The product is formed in size_t so that a large picture does not overflow an int.
    const size_t n = (size_t)img->width * img->height * img->channel;
    for (size_t i = 0; i < n; i++) {
        mean += img->data[i];
    }
    // The mean is a cheap sign of whether the picture holds anything. The lower bound of 1 avoids
    // a division by zero for an empty one.
    mean /= std::max<size_t>(n, 1);
    json r = {{"load_s", load_s},
              {"txt2img_s", gen_s},
              {"steps", steps},
              {"image", {img->width, img->height}},
              {"mean_pixel", mean},
              {"load_hwm_mib", load_hwm},
              {"loaded_rss_mib", loaded_rss},
              {"file_gib", file_size(path) / 1073741824.0},
              {"phase_peak_rss_mib", sampler.peaks()}};
    // Copies the phase times to the top level of the result. A phase whose log line did not appear
    // has no key, and the parent tests for that.
    for (const auto& kv : g_phase_seconds) {
        r[kv.first] = kv.second;
    }
    if (!progress.step_s.empty()) {
        std::vector<double> s = progress.step_s;
        std::sort(s.begin(), s.end());
        r["step_s_median"] = s[s.size() / 2];
    }
    // The pixel data and the image structure are separate allocations, so the data goes first
    // while its pointer can still be read.
    std::free(img->data);
    std::free(img);
    free_dn_ctx(dn);
    return r;
}

// Two contexts of one model file, each with `threads` threads: `reps` rounds
// of the two generations one after another and then at once, on two threads.
// The contexts decode in tiles so that two decodes at once stay small.
json child_side(const Kind& kind, const std::string& path, int threads, int steps, int reps, int size) {
    // Each context gets the full thread count, so during the shared runs twice that many threads
    // compete for the cores. That competition is what the row measures.
    dn_ctx_t* ctx[2];
    for (dn_ctx_t*& c : ctx) {
        c = new_dn_ctx(path.c_str(), "", "", "", "", "", "", "", "", "", "", true, true, false, threads,
                       DN_TYPE_COUNT, DN_RNG_STD, SCHEDULE_DEFAULT, false, false, false);
        if (c == nullptr) {
            child_fail("the generation context could not be created");
        }
    }
    // Atomic because both threads may set it at the same moment. A worker thread notes the failure
    // here instead of ending the process while the other one is still computing.
    std::atomic<bool> failed{false};
    // The seeds differ, 42 and 43, so the two generations are not copies of each other. The
    // picture is thrown away at once.
    auto generate = [&](int which) {
        dn_image_t* img = txt2img(ctx[which], "a lovely cat sitting on a wooden table, highly detailed", "", -1, 7.0f,
                                  3.5f, size, size, SAMPLE_EULER_A, steps, 42 + which, 1, nullptr, 0.9f,
                                  20.0f, false, "");
        if (img == nullptr) {
            failed = true;
            return;
        }
        std::free(img->data);
        std::free(img);
    };
    generate(0);  // the first generation of a context reserves its buffers
    generate(1);
    json sequential = json::array(), together = json::array();
    // Both ways are measured in turn within a round, so a slow change of the machine's speed or
    // load affects them alike. A failure ends the rounds early.
    for (int r = 0; r < reps && !failed; r++) {
        double t0 = now_s();
        generate(0);
        generate(1);
        sequential.push_back(now_s() - t0);
        t0 = now_s();
        // The clock runs until both threads are joined, so the time is that of the slower
        // generation, with starting the threads included.
        std::thread a(generate, 0), b(generate, 1);
        a.join();
        b.join();
        together.push_back(now_s() - t0);
    }
    // No thread uses the contexts any more at this point, as the threads are joined within each
    // round.
    for (dn_ctx_t* c : ctx) {
        free_dn_ctx(c);
    }
    if (failed) {
        child_fail("txt2img failed");
    }
    // Takes its argument by value, since sorting must not change the arrays that go into the
    // report. It needs at least one entry; the command line holds the number of rounds at 1 or
    // more.
    auto median = [](json v) {
        std::vector<double> x = v.get<std::vector<double>>();
        std::sort(x.begin(), x.end());
        return x[x.size() / 2];
    };
    const double seq = median(sequential), par = median(together);
    (void)kind;
    // Example: 10 s one after another and 12 s at once give 1.2. A value of 1 means that sharing
    // the machine costs nothing.
    return {{"steps", steps},           {"reps", reps},         {"size", size}, {"sequential_s", sequential},
            {"together_s", together},   {"sequential_median_s", seq}, {"together_median_s", par},
            {"together_over_sequential", par / seq}};
}

// Runs as a child like the measurements, so the memory for pools and buffers is returned to the
// system before anything is timed.
json child_write(const Kind& kind, ggml_type wtype, const std::string& path, bool rewrite) {
    CheckpointLayout layout(kind, wtype);
    // An existing file is reused when its names, types and shapes fit the current networks. A
    // change in a network's layout therefore leads to a new file without --rewrite, while a change
    // in the random values does not.
    if (!rewrite && file_size(path) > 0 && gguf_matches(path, layout)) {
        return {{"written", false}, {"file_gib", file_size(path) / 1073741824.0}};
    }
    double t0 = now_s();
    if (!write_checkpoint(path, layout)) {
        child_fail("cannot write " + path);
    }
    return {{"written", true}, {"write_s", now_s() - t0}, {"tensors", layout.params.size()},
            {"file_gib", file_size(path) / 1073741824.0}};
}

// Chooses the measurement by the job's "mode". The job comes from the parent's measure(), so a key
// renamed there has to be renamed here too. Optional keys have defaults; a missing required one
// throws, and main() turns that into a failure result.
int run_child(const json& job) {
    dn_set_log_callback(quiet_log, nullptr);
    const std::string mode = job.at("mode");
    const int threads      = job.value("threads", 1);
    json r;
    // These two modes use no model file, so they are handled before the kind is looked up.
    if (mode == "matmul") {
        ggml_type t;
        parse_type(job.at("type"), &t);
        r = child_matmul(t, threads);
    } else if (mode == "mmdit") {
        ggml_type t;
        parse_type(job.at("type"), &t);
        r = child_mmdit(t, threads, job.value("reps", 1));
    } else {
        const Kind* kind = find_kind(job.at("kind"));
        const std::string path = job.value("model", "");
        if (kind == nullptr) {
            child_fail("unknown kind");
        }
        if (mode == "write") {
            ggml_type t;
            parse_type(job.at("type"), &t);
            r = child_write(*kind, t, path, job.value("rewrite", false));
        } else if (mode == "unet") {
            // "held_as" separates the type in memory from the file's type: the job still names the
            // F16 file, and the weights become F32 while loading.
            const bool f32 = job.value("held_as", "") == "f32";
            r = child_unet(*kind, path, threads, job.value("reps", 3), job.value("breakdown", false),
                           f32 ? GGML_TYPE_F32 : GGML_TYPE_COUNT);
        } else if (mode == "controlnet") {
            r = child_controlnet(*kind, path, threads, job.value("reps", 3));
        } else if (mode == "vae") {
            r = child_vae(*kind, path, threads, job.value("tiled", false), job.value("reps", 1));
        } else if (mode == "clip") {
            r = child_clip(*kind, path, threads, job.value("reps", 5));
        } else if (mode == "taesd") {
            r = child_taesd(*kind, threads, job.value("tiled", false), job.value("reps", 2));
        } else if (mode == "load") {
            r = child_load(path, threads);
        } else if (mode == "txt2img") {
            r = child_txt2img(*kind, path, threads, job.value("steps", 20),
                              job.value("held_as", "") == "f32" ? DN_TYPE_F32 : DN_TYPE_COUNT);
        } else if (mode == "side") {
            r = child_side(*kind, path, threads, job.value("steps", 4), job.value("reps", 3), job.value("size", 512));
        } else {
            child_fail("unknown mode " + mode);
        }
    }
    // Reached only on success, because child_fail() ends the process.
    child_done(r);
    return 0;
}

// ---------------------------------------------------------------------------
// The parent: runs the children one by one and collects their results.

struct ChildResult {
    // True only when the child ended without a signal and its result says ok. Otherwise `failure`
    // holds the reason and `result` may be null.
    bool ok = false;
    json result;
    double wall_s     = 0;
    double cpu_s      = 0;  // user + system time of the child
    double maxrss_mib = 0;
    std::string failure;
};

// The last `lines` lines of `path` from byte `from` on.
std::string log_tail(const std::string& path, uint64_t from, int lines) {
    // All children append to one log, so the reading starts at the size the file had before this
    // child began and shows no older lines.
    std::ifstream f(path);
    f.seekg((std::streamoff)from);
    std::vector<std::string> all;
    std::string line;
    while (std::getline(f, line)) {
        all.push_back(line);
    }
    std::string out;
    // With 10 lines and a limit of 3 the loop starts at index 7. The comparison comes first
    // because the unsigned subtraction would wrap for a shorter log.
    for (size_t i = all.size() > (size_t)lines ? all.size() - lines : 0; i < all.size(); i++) {
        out += "      | " + all[i] + "\n";
    }
    return out;
}

// Runs one child; its standard error (the library's warnings and errors)
// is appended to `log_path`.
ChildResult spawn(const std::string& self, const json& job, const std::string& log_path) {
    // Starts this program again with the job as an argument, collects its stdout through a pipe
    // and waits for it. A problem at any stage is told in `failure`; the function does not throw
    // for a result it cannot read.
    ChildResult cr;
    int pipefd[2];
    if (pipe(pipefd) != 0) {
        cr.failure = "pipe failed";
        return cr;
    }
    // Leave room for the rest of the machine: the child may take what is
    // available now less 1.5 GiB.
    const double avail_mib = meminfo_mib("MemAvailable");
    // Prepared before the fork, so that the new process has little to do before it becomes the
    // fresh program.
    const std::string arg  = job.dump();
    double t0              = now_s();
    pid_t pid              = fork();
    if (pid < 0) {
        cr.failure = "fork failed";
        close(pipefd[0]);
        close(pipefd[1]);
        return cr;
    }
    if (pid == 0) {
        // Opened for appending, as the log collects the messages of all children. If it cannot be
        // opened, the child keeps the parent's stderr.
        int log_fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (log_fd >= 0) {
            dup2(log_fd, STDERR_FILENO);
            close(log_fd);
        }
        // After the copy to stdout both original ends are closed, so stdout is the one write end
        // left in the child and closes when it exits.
        dup2(pipefd[1], STDOUT_FILENO);
        close(pipefd[0]);
        close(pipefd[1]);
        if (avail_mib > 0) {
            rlimit lim;
            // With 16384 MiB available the limit is 16384 - 1536 = 14848 MiB. The floor of 2048
            // MiB lets small measurements run on a nearly full machine. The limit stays in force
            // across execl.
            lim.rlim_cur = lim.rlim_max = (rlim_t)std::max(2048.0, avail_mib - 1536.0) * 1048576;
            setrlimit(RLIMIT_AS, &lim);
        }
        // 1000 is the highest score: should memory run out all the same, the kernel picks this
        // child before other processes. The setting survives execl as well.
        if (FILE* f = std::fopen("/proc/self/oom_score_adj", "w")) {
            std::fputs("1000", f);
            std::fclose(f);
        }
        // execl returns only on failure. _exit is used then because exit would flush copies of the
        // parent's unwritten output a second time. 127 is the code shells use for a command that
        // could not be run.
        execl(self.c_str(), self.c_str(), "--child", arg.c_str(), (char*)nullptr);
        _exit(127);
    }
    // As long as the parent held a write end of its own, the read loop below would never see the
    // end of the output.
    close(pipefd[1]);
    std::string out;
    char buf[4096];
    ssize_t n;
    // The pipe is emptied before the wait. The other way round, a child with more output than the
    // pipe holds would block while writing and the parent would wait forever.
    while ((n = read(pipefd[0], buf, sizeof(buf))) > 0) {
        out.append(buf, (size_t)n);
    }
    close(pipefd[0]);
    int status = 0;
    rusage ru;
    std::memset(&ru, 0, sizeof(ru));
    // wait4 gives the resource use of this one child. RUSAGE_CHILDREN would give the largest peak
    // among all children so far and hide the smaller ones.
    wait4(pid, &status, 0, &ru);
    cr.wall_s     = now_s() - t0;
    cr.maxrss_mib = ru.ru_maxrss / 1024.0;
    cr.cpu_s      = ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
    // Looks for the last marker, so that text the library printed to stdout earlier is passed
    // over. The 7 is the length of the marker with its blank.
    size_t p      = out.rfind("RESULT ");
    if (p != std::string::npos) {
        try {
            cr.result = json::parse(out.substr(p + 7));
        } catch (const std::exception& e) {
            cr.failure = std::string("unreadable result: ") + e.what();
        }
    }
    // Checked first: a child killed by a signal has failed, even if it had already printed a good
    // result. SIGKILL is the signal the kernel's out-of-memory handling sends, hence the hint.
    if (WIFSIGNALED(status)) {
        cr.failure = std::string("killed by signal ") + std::to_string(WTERMSIG(status)) +
                     (WTERMSIG(status) == SIGKILL ? " (out of memory?)" : "");
    } else if (cr.result.is_object() && cr.result.value("ok", false)) {
        cr.ok = true;
    } else if (cr.failure.empty()) {
        // Falls back from the child's own message to "failed", and to "no result" when nothing
        // readable arrived, for instance when the program could not be started.
        cr.failure = cr.result.is_object() ? cr.result.value("error", std::string("failed")) : "no result";
        if (cr.result.is_object() && cr.result.contains("library_error")) {
            cr.failure += ": " + cr.result["library_error"].get<std::string>();
        }
    }
    return cr;
}

// The format must contain exactly one conversion for a double. Results longer than 63 characters
// are cut.
std::string fmt(const char* f, double v) {
    char buf[64];
    std::snprintf(buf, sizeof(buf), f, v);
    return buf;
}

// The values set here are the documented defaults; main() overwrites what the command line names.
// 0 means "not given" for threads and xl_steps, and run() and the txt2img rows put the real number
// in later.
struct Options {
    std::string models_dir;
    std::string out_dir = "bench/results";
    std::vector<std::string> kinds = {"sd1", "sdxl"};
    std::vector<std::string> types = {"f16", "q8_0", "q4_0"};
    std::set<std::string> only;
    int threads = 0;
    int steps   = 20;
    int xl_steps = 0;  // SDXL txt2img steps; 0: the same as steps
    int side_steps = 4;
    int side_reps  = 3;
    int side_size  = 512;
    std::string append;  // an earlier result file to continue
    bool rewrite = false;
    // An empty set stands for no --only option and so for all measurements.
    bool wants(const std::string& m) const { return only.empty() || only.count(m) > 0; }
};

// An XDG_CACHE_HOME that is set but empty counts as unset. Without HOME the files go below /tmp,
// so the program also runs in a bare environment.
std::string default_models_dir() {
    const char* xdg  = std::getenv("XDG_CACHE_HOME");
    const char* home = std::getenv("HOME");
    std::string base = xdg != nullptr && xdg[0] != 0 ? xdg : std::string(home != nullptr ? home : "/tmp") + "/.cache";
    return base + "/denoro/bench-models";
}

// Returns 1, so that an argument error can be answered with `return usage()`. The text goes to
// stderr, while help() prints to stdout and returns 0.
int usage() {
    std::fprintf(stderr,
                 "usage: denoro_bench [--models DIR] [--out-dir DIR] [--kinds sd1,sdxl] [--types f16,q8_0,q4_0]\n"
                 "                    [--only matmul,load,clip,unet,controlnet,vae,vae_tiled,taesd,txt2img,scaling,mmdit,side]\n"
                 "                    [--threads N]\n"
                 "                    [--steps N] [--xl-steps N] [--side-steps N] [--side-reps N] [--side-size N]\n"
                 "                    [--rewrite] [--append FILE]\n"
                 "       denoro_bench --help\n");
    return 1;
}

int help() {
    std::printf(
        "usage: denoro_bench [options]\n"
        "Measures speed and peak memory of the networks and of whole generations on this machine (SD 1.x at\n"
        "512x512, SDXL at 1024x1024), each measurement in a process of its own. Prints a table and writes\n"
        "everything to <out-dir>/<date>-<host>.json. Random-weight model files of the real layouts are written\n"
        "once into the models folder (about 13 GB for both kinds and all three types).\n"
        "\n"
        "  --models DIR      folder of the random-weight model files\n"
        "                    (default $XDG_CACHE_HOME/denoro/bench-models, else ~/.cache/denoro/bench-models)\n"
        "  --out-dir DIR     folder of the JSON result (default bench/results)\n"
        "  --kinds LIST      model kinds, comma-separated: sd1,sdxl (default both)\n"
        "  --types LIST      weight types: f16,q8_0,q4_0 (default all three)\n"
        "  --only LIST       measurements to run (default all):\n"
        "                      matmul     ggml's matrix-product throughput for the UNet's shapes (the peak)\n"
        "                      load       loading each model file from the page cache\n"
        "                      clip       one text encoding\n"
        "                      unet       one UNet evaluation, its FLOP count and ratio to the peak\n"
        "                      controlnet one controlled UNet evaluation against an uncontrolled one (SD 1.x)\n"
        "                      vae        one VAE decode of the whole latent\n"
        "                      vae_tiled  one tiled VAE decode\n"
        "                      taesd      the tiny autoencoder's decode, whole and tiled, next to the VAE's\n"
        "                      txt2img    one full generation\n"
        "                      scaling    the UNet evaluation on 1, 2, 4, 8 and all cores\n"
        "                      mmdit      one SD3 2B MMDiT evaluation at 1024x1024 (random weights in memory)\n"
        "                      side       two generations side by side against one after another (SD 1.x)\n"
        "  --threads N       threads (default: the physical core count)\n"
        "  --steps N         txt2img sampling steps (default 20)\n"
        "  --xl-steps N      SDXL txt2img steps (default: --steps)\n"
        "  --side-steps N    steps of each generation of the side-by-side row (default 4)\n"
        "  --side-reps N     rounds of the side-by-side row (default 3)\n"
        "  --side-size N     image side of the side-by-side row (default 512)\n"
        "  --rewrite         write the model files again even when they are current\n"
        "  --append FILE     add this run's measurements to an earlier result file of this machine\n"
        "  --help, -h        this text\n"
        "\n"
        "Numbers taken while other work runs are noisy: each row records the load average around it.\n");
    return 0;
}

// The fastest F16 product among a UNet's own products, timed in the same child
// right after the evaluation (so under the same machine load); 0 when absent.
double same_child_f16_peak(const json& unet_result) {
    // Goes through the products that were timed with F16 weights, whatever the type of their
    // input. Networks with quantized weights usually still have some, as their convolution kernels
    // stay F16.
    double best = 0;
    if (unet_result.contains("product_breakdown")) {
        for (const auto& p : unet_result["product_breakdown"].value("products", json::array())) {
            if (p.value("a", "") == "f16") {
                best = std::max(best, p.value("gflops", 0.0));
            }
        }
    }
    return best;
}

// Achieved GFLOP/s of a UNet row over the F16 peak timed with it, else over
// the run's matrix-multiplication section; 0 when neither is known.
double unet_peak_ratio(const json& row) {
    // The peak from the same child is preferred, because it was measured under nearly the same
    // load as the evaluation. Callers test the result for more than 0 before they show or judge
    // it.
    const double own = same_child_f16_peak(row["result"]);
    if (own > 0) {
        return row["result"]["achieved_gflops"].get<double>() / own;
    }
    return row.value("ratio_to_f16_matmul_peak", 0.0);
}

class Suite {
public:
    // Keeps a reference to the options, so they must live as long as the suite; in main() both are
    // locals and the options are declared first.
    Suite(const Options& o, const std::string& self) : opt(o), self(self) {}

    int run() {
        const int phys = get_num_physical_cores();
        // The lower bound of 1 covers a machine whose core count cannot be found out.
        threads        = opt.threads > 0 ? opt.threads : std::max(1, phys);
        report         = {{"date_utc", utc_stamp("%Y-%m-%dT%H:%M:%SZ")},
                  {"host", host_name()},
                  {"cpu_model", cpu_model()},
                  {"physical_cores", phys},
                  {"logical_cpus", (int)std::thread::hardware_concurrency()},
                  {"memory_gib", meminfo_mib("MemTotal") / 1024.0},
                  {"threads", threads},
                  {"system_info", dn_get_system_info()},
                  {"load_average_start", load_average()},
                  {"steps", opt.steps}};
        std::printf("denoro benchmark: %s, %d physical cores, %.1f GiB, %d threads, load average %s\n",
                    report["cpu_model"].get<std::string>().c_str(), phys, meminfo_mib("MemTotal") / 1024.0,
                    threads, load_average().c_str());
        if (!make_dirs(opt.models_dir) || !make_dirs(opt.out_dir)) {
            std::fprintf(stderr, "cannot create %s or %s\n", opt.models_dir.c_str(), opt.out_dir.c_str());
            return 1;
        }
        // Remembers whether the scaling rows were taken inside the loop over the kinds, so they
        // are not taken a second time after it.
        bool scaled = false;
        // This stamp has no colons in the time, unlike date_utc, since some file systems do not
        // allow them in names.
        report_path = opt.out_dir + "/" + utc_stamp("%Y-%m-%dT%H%M%SZ") + "-" + report["host"].get<std::string>() +
                      ".json";
        if (!opt.append.empty()) {
            // Continue an earlier run of this machine: its rows first, the new ones after.
            try {
                std::ifstream f(opt.append);
                json old = json::parse(f);
                // Results of different machines in one file would make the ratios and the targets
                // meaningless. Host name and CPU model both have to agree.
                if (old.value("host", "") != report["host"] || old.value("cpu_model", "") != report["cpu_model"]) {
                    std::fprintf(stderr, "%s is a run of another machine\n", opt.append.c_str());
                    return 1;
                }
                rows = old.value("results", json::array());
                for (const auto& row : rows) {
                    if (row["measurement"] == "matmul" && row["ok"].get<bool>()) {
                        // Brings back the matmul peaks of the earlier run, so new rows can be
                        // compared with them even when matmul is not measured again. With several
                        // such rows the last one counts.
                        matmul_peak[row["job"]["type"].get<std::string>()] = row["result"]["peak_gflops"];
                    }
                }
                // The report keeps the date and the starting load of the first run; the time of
                // each continuation is added to a list of its own.
                report["date_utc"]           = old.value("date_utc", report["date_utc"].get<std::string>());
                report["load_average_start"] = old.value("load_average_start", std::string());
                json continued = old.value("continued_utc", json::array());
                continued.push_back(utc_stamp("%Y-%m-%dT%H:%M:%SZ"));
                report["continued_utc"] = continued;
                // From here on the earlier file itself is updated, and no new file is created.
                report_path = opt.append;
            } catch (const std::exception& e) {
                std::fprintf(stderr, "cannot continue %s: %s\n", opt.append.c_str(), e.what());
                return 1;
            }
        }
        // Takes off the five characters of ".json" and puts ".log" in their place: "r/a.json"
        // gives "r/a.log". A file given with --append is expected to have the same ending.
        log_path = report_path.substr(0, report_path.size() - 5) + ".log";
        // Comes before the networks because their rows are set against these peaks.
        if (opt.wants("matmul")) {
            run_matmul();
        }
        for (const std::string& k : opt.kinds) {
            const Kind* kind = find_kind(k);
            if (kind == nullptr) {
                std::fprintf(stderr, "unknown kind %s\n", k.c_str());
                return 1;
            }
            // run_kind() has to be first: it writes the model files that the F32 rows use, and
            // measures the VAE rows that the TAESD rows are compared with.
            run_kind(*kind);
            run_f32_rows(*kind);
            run_taesd(*kind);
            // Scaling uses the SD 1.x file, so it runs as soon as that kind is done. When the kind
            // was not chosen, the call after the loop does it.
            if (kind == &kKinds[0] && opt.wants("scaling")) {
                run_scaling();
                scaled = true;
            }
        }
        if (!scaled && opt.wants("scaling")) {
            run_scaling();
        }
        if (opt.wants("mmdit")) {
            run_mmdit();
        }
        if (opt.wants("side")) {
            run_side();
        }
        report["load_average_end"] = load_average();
        // Set just here, so a report without this key comes from a run that was cut short.
        report["complete"]         = true;
        print_table();
        summarize();
        if (!write_report()) {
            return 1;
        }
        std::printf("\nresults: %s (children's log: %s)\n", report_path.c_str(), log_path.c_str());
        return 0;
    }

private:
    const Options& opt;
    std::string self;
    int threads = 1;
    json report;
    std::string report_path;
    std::string log_path;  // the children's warnings and errors
    // measure() adds at the end, so right after it rows.back() is the row just taken. The run_
    // functions use this to attach derived values and must do so before they measure anything
    // else.
    json rows = json::array();
    std::map<std::string, double> matmul_peak;  // weight type -> best GFLOP/s
    std::map<std::string, std::string> model_paths;

    // ensure_model() and the functions that use the file have to agree on the name, so it is
    // formed here alone.
    std::string model_path(const Kind& kind, const std::string& type) const {
        return opt.models_dir + "/" + kind.name + "-" + type + ".gguf";
    }

    // Runs one child and records its row; returns the child's result.
    ChildResult measure(const std::string& what, json job, const std::string& label) {
        // A job may bring its own count, as the scaling rows and the file writing do. The count
        // becomes part of the stored job, by which summarize() tells the scaling rows apart.
        if (!job.contains("threads")) {
            job["threads"] = threads;
        }
        const double load_before = load_average_1min();
        std::printf("  %-44s ", label.c_str());
        std::fflush(stdout);
        // Noted before the child starts, so log_tail() can show the messages of this child alone.
        const uint64_t log_from = file_size(log_path);
        ChildResult cr          = spawn(self, job, log_path);
        json row = {{"measurement", what}, {"job", job},         {"ok", cr.ok},
                    {"wall_s", cr.wall_s}, {"cpu_s", cr.cpu_s},   {"peak_rss_mib", cr.maxrss_mib},
                    {"load_average_before", load_before}, {"load_average_after", load_average_1min()}};
        if (cr.ok) {
            row["result"] = cr.result;
        } else {
            row["failure"] = cr.failure;
            // The label was printed without a line end; on success the caller completes the line
            // with its figures, and on failure it is completed here.
            std::printf("FAILED: %s\n%s", cr.failure.c_str(), log_tail(log_path, log_from, 3).c_str());
        }
        rows.push_back(row);
        // Values that a caller adds to the row afterwards reach the file with the next write;
        // run() writes once more at the end.
        write_report();  // a run cut short keeps what it measured
        return cr;
    }

    // SD3 2B: one MMDiT evaluation at 1024x1024, its share of the matmul peak of
    // its weight type, and a 28-step generation estimate (guidance on: two
    // evaluations per step; text encoding and decoding not included).
    void run_mmdit() {
        std::printf("\nSD3 2B MMDiT at 1024x1024\n");
        for (const std::string& type : opt.types) {
            if (type != "f16" && type != "q8_0" && type != "q4_0") {
                continue;
            }
            ChildResult cr = measure("mmdit", {{"mode", "mmdit"}, {"type", type}, {"reps", 1}},
                                     "sd3 " + type + " MMDiT eval (one pass)");
            if (!cr.ok) {
                continue;
            }
            const json& r       = cr.result;
            const double eval_s = r["eval_s"];
            const double gflops = r["achieved_gflops"];
            std::printf("%7.2f s %8.0f GFLOP %7.1f GFLOP/s", eval_s, r["gflop_per_eval"].get<double>(), gflops);
            auto peak = matmul_peak.find(type);
            if (peak != matmul_peak.end() && peak->second > 0) {
                rows.back()["peak_ratio"] = gflops / peak->second;
                std::printf("  %.0f%% of the %s matmul peak", 100.0 * gflops / peak->second, type.c_str());
            }
            const double estimate = 28 * 2 * eval_s;
            rows.back()["txt2img_28_steps_estimate_s"] = estimate;
            std::printf("  attention %.0f%%, compute buffer %.0f MiB, peak %6.0f MiB; 28 steps (cond+uncond) ~%.0f s\n",
                        100.0 * r.value("attention_share", 0.0), r.value("compute_buffer_mib", 0.0), cr.maxrss_mib,
                        estimate);
        }
    }

    void run_matmul() {
        std::printf("\nMatrix multiplication (ggml, %d threads)\n", threads);
        for (const std::string& t : opt.types) {
            ChildResult cr = measure("matmul", {{"mode", "matmul"}, {"type", t}}, "matmul " + t);
            if (!cr.ok) {
                continue;
            }
            // Stored per weight type. The entry for "f16" is also the common yardstick for the
            // quantized networks.
            matmul_peak[t] = cr.result["peak_gflops"];
            std::printf("peak %7.1f GFLOP/s\n", matmul_peak[t]);
            for (const auto& s : cr.result["shapes"]) {
                std::printf("      %-38s %-5s %8.1f GFLOP/s\n", s["shape"].get<std::string>().c_str(),
                            s["weight"].get<std::string>().c_str(), s["gflops"].get<double>());
            }
        }
    }

    // Has the file checked and, if needed, written by a child. The outcome is recorded as a
    // "write" row, which the table leaves out. A false result makes callers skip whatever needs
    // the file.
    bool ensure_model(const Kind& kind, const std::string& type) {
        const std::string path = model_path(kind, type);
        ChildResult cr = measure("write", {{"mode", "write"}, {"kind", kind.name}, {"type", type}, {"model", path},
                                           {"rewrite", opt.rewrite}, {"threads", 1}},
                                 std::string("model file ") + kind.name + "-" + type);
        if (!cr.ok) {
            return false;
        }
        // write_s exists only when the file was really written, so it is read in that case alone.
        // The temporary string lives until printf has returned, so its c_str() is valid.
        std::printf("%s %.2f GiB%s\n", cr.result["written"].get<bool>() ? "written" : "current",
                    cr.result["file_gib"].get<double>(),
                    cr.result["written"].get<bool>() ? (" in " + fmt("%.1f s", cr.result["write_s"])).c_str() : "");
        return true;
    }

    // Takes the weight types one after another and runs all chosen measurements of one model file
    // before it goes on to the next. A type whose file cannot be made is skipped and the others
    // still run.
    void run_kind(const Kind& kind) {
        std::printf("\n%s at %dx%d\n", kind.name, kind.width, kind.height);
        const bool xl = kind.version == MODEL_SDXL;
        for (const std::string& type : opt.types) {
            if (!ensure_model(kind, type)) {
                continue;
            }
            const std::string path = model_path(kind, type);
            const std::string tag  = std::string(kind.name) + " " + type + " ";
            // "type" is the label by which the table and the targets group the rows; the children
            // that load weights find their type from the model file.
            json base              = {{"kind", kind.name}, {"type", type}, {"model", path}};
            auto job = [&](const char* mode) {
                json j    = base;
                j["mode"] = mode;
                return j;
            };
            if (opt.wants("load")) {
                // Read in the parent just before the child starts, so the file is as likely as
                // possible to be still in the page cache. Its speed is kept as a measure of how
                // fast the bytes alone can be delivered.
                const double cache_gbs = warm_page_cache(path);
                ChildResult cr = measure("load", job("load"), tag + "load (page cache)");
                if (cr.ok) {
                    const json& r = cr.result;
                    std::printf("%6.2f s %6.2f GB/s  peak %6.0f MiB, kept %6.0f MiB (file %.2f GiB; "
                                "plain read %.2f GB/s)\n",
                                r["load_s"].get<double>(), r["gb_per_s"].get<double>(),
                                r["load_hwm_mib"].get<double>(), r["rss_loaded_mib"].get<double>(),
                                r["file_gib"].get<double>(), cache_gbs);
                    rows.back()["plain_read_gb_per_s"] = cache_gbs;
                }
            }
            if (opt.wants("clip")) {
                json j = job("clip");
                ChildResult cr = measure("clip", j, tag + "text encoding");
                if (cr.ok) {
                    std::printf("%8.3f s  peak %6.0f MiB\n", cr.result["encode_s"].get<double>(), cr.maxrss_mib);
                }
            }
            if (opt.wants("unet")) {
                json j    = job("unet");
                // SDXL evaluations are long, so one repeat has to do; for SD 1.x the median of
                // three is taken.
                j["reps"]      = xl ? 1 : 3;
                j["breakdown"] = true;
                ChildResult cr = measure("unet", j, tag + "UNet eval (cond+uncond)");
                if (cr.ok) {
                    const json& r     = cr.result;
                    const double ach  = r["achieved_gflops"];
                    // Looks before reading, because operator[] on the map would add an empty entry
                    // for a missing type.
                    const double peak = matmul_peak.count("f16") ? matmul_peak["f16"] : 0;
                    const double own  = same_child_f16_peak(r);
                    std::printf("%8.3f s  %6.0f GFLOP, %6.1f GFLOP/s%s  peak %6.0f MiB\n",
                                r["eval_s"].get<double>(), r["gflop_per_eval"].get<double>(), ach,
                                own > 0 ? (" = " + fmt("%.0f%%", 100 * ach / own) + " of its F16 product peak (" +
                                           fmt("%.0f", own) + " GFLOP/s)")
                                              .c_str()
                                        : "",
                                cr.maxrss_mib);
                    // Up to three ratios are stored, against the F16 peak of the same child, the
                    // F16 peak of the matmul section and the peak of the row's own type. One whose
                    // peak is unknown is left out.
                    if (own > 0) {
                        rows.back()["ratio_to_same_child_f16_peak"] = ach / own;
                    }
                    if (peak > 0) {
                        rows.back()["ratio_to_f16_matmul_peak"] = ach / peak;
                    }
                    if (matmul_peak.count(type)) {
                        rows.back()["ratio_to_own_type_matmul_peak"] = ach / matmul_peak[type];
                    }
                    if (r.contains("product_breakdown") && r["product_breakdown"].contains("products_alone_s_per_eval")) {
                        const json& b = r["product_breakdown"];
                        std::printf("      its matrix products alone, each timed in isolation: %.3f s (%.1f GFLOP/s)\n",
                                    b["products_alone_s_per_eval"].get<double>(),
                                    b["products_mean_gflops"].get<double>());
                        int shown = 0;
                        for (const auto& p : b["products"]) {
                            // Prints the first six of the list, which are the largest shares
                            // because the child sorted them; the JSON keeps them all.
                            if (shown++ == 6) {
                                break;
                            }
                            std::printf("      %-5s x %-5s k %6lld m %6lld n %6lld  x%-3d %5.1f%% of products %8.1f GFLOP/s\n",
                                        p["a"].get<std::string>().c_str(), p["b"].get<std::string>().c_str(),
                                        (long long)p["k"].get<int64_t>(), (long long)p["m"].get<int64_t>(),
                                        (long long)p["n"].get<int64_t>(), p["count"].get<int>(),
                                        100 * p["share"].get<double>(), p["gflops"].get<double>());
                        }
                    }
                }
            }
            // This row is taken for SD 1.x alone.
            if (opt.wants("controlnet") && !xl) {
                json j         = job("controlnet");
                j["reps"]      = 3;
                ChildResult cr = measure("controlnet", j, tag + "UNet eval with ControlNet");
                if (cr.ok) {
                    const json& r = cr.result;
                    std::printf("%8.3f s extra (UNet %.3f s, controlled %.3f s: +%.0f%%; ControlNet %.3f s)  "
                                "peak %6.0f MiB\n",
                                r["extra_s"].get<double>(), r["unet_eval_s"].get<double>(),
                                r["controlled_eval_s"].get<double>(), 100 * r["extra_ratio"].get<double>(),
                                r["controlnet_eval_s"].get<double>(), cr.maxrss_mib);
                }
            }
            // Two passes, the whole decode first and then the tiled one, each a measurement of its
            // own that can be chosen separately.
            for (int tiled = 0; tiled < 2; tiled++) {
                if (!opt.wants(tiled ? "vae_tiled" : "vae")) {
                    continue;
                }
                json j     = job("vae");
                j["tiled"] = tiled == 1;
                j["reps"]  = xl ? 1 : 2;
                ChildResult cr = measure(tiled ? "vae_tiled" : "vae", j,
                                         tag + (tiled ? "VAE decode (tiled)" : "VAE decode (whole)"));
                if (cr.ok) {
                    std::printf("%8.3f s  peak %6.0f MiB\n", cr.result["decode_s"].get<double>(), cr.maxrss_mib);
                    print_vae_products(cr.result);
                }
            }
            if (opt.wants("txt2img")) {
                // --xl-steps shortens the SDXL generation only; without it both kinds use --steps.
                const int steps = xl && opt.xl_steps > 0 ? opt.xl_steps : opt.steps;
                json j          = job("txt2img");
                j["steps"]      = steps;
                ChildResult cr  = measure("txt2img", j, tag + "txt2img " + std::to_string(steps) + " steps");
                if (cr.ok) {
                    // The weights: what the loaded context holds (the process's own few
                    // MiB included, so the figure over it errs on the high side).
                    const json& r             = cr.result;
                    const double weights_mib  = r["loaded_rss_mib"];
                    std::printf("%8.2f s (load %.2f s)  peak %6.0f MiB = loaded %.0f MiB + %.0f MiB\n",
                                r["txt2img_s"].get<double>(), r["load_s"].get<double>(), cr.maxrss_mib,
                                weights_mib, cr.maxrss_mib - weights_mib);
                    rows.back()["peak_over_weights_mib"] = cr.maxrss_mib - weights_mib;
                    // Fills in the steps that were not run: 100 s measured with 4 steps at a
                    // median of 20 s, asked for 20 steps, gives 100 + 16 x 20 = 420 s. When the
                    // run had the full count there is nothing to estimate.
                    if (steps < opt.steps && r.contains("step_s_median")) {
                        // the measured run with its steps at the median step time
                        const double est = r["txt2img_s"].get<double>() +
                                           (opt.steps - steps) * r["step_s_median"].get<double>();
                        rows.back()["txt2img_estimate_s_at_steps"] = {{"steps", opt.steps}, {"seconds", est}};
                        std::printf("      %d steps would take about %.0f s (measured %d at %.2f s a step)\n",
                                    opt.steps, est, steps, r["step_s_median"].get<double>());
                    }
                    // The phase times come from log lines, so they are tested for before they are
                    // printed.
                    if (r.contains("sampling_s")) {
                        std::printf("      conditioning %.2f s, sampling %.2f s (%.2f s a step), decoding %.2f s; "
                                    "peak while sampling %.0f MiB, decoding %.0f MiB\n",
                                    r.value("conditioning_s", 0.0), r.value("sampling_s", 0.0),
                                    r.value("step_s_median", 0.0), r.value("decoding_s", 0.0),
                                    r["phase_peak_rss_mib"].value("sampling", 0.0),
                                    r["phase_peak_rss_mib"].value("decoding", 0.0));
                    }
                }
            }
        }
    }

    // The UNet evaluation and a whole txt2img with the weights held in F32, the type a context
    // gets when none is asked for: the F16 file converted while loading. Rows of type "f32".
    void run_f32_rows(const Kind& kind) {
        // The rows are made from the F16 file, which run_kind() writes only when that type was
        // chosen.
        if (std::find(opt.types.begin(), opt.types.end(), "f16") == opt.types.end()) {
            return;
        }
        const std::string tag = std::string(kind.name) + " f32 (from the f16 file) ";
        // "type" is f32 so the rows get their own line in the table, while "model" points at the
        // F16 file and "held_as" asks the child to convert.
        json base = {{"kind", kind.name}, {"type", "f32"}, {"held_as", "f32"}, {"model", model_path(kind, "f16")}};
        if (opt.wants("unet")) {
            json j         = base;
            j["mode"]      = "unet";
            j["reps"]      = kind.version == MODEL_SDXL ? 1 : 3;
            ChildResult cr = measure("unet", j, tag + "UNet eval (cond+uncond)");
            if (cr.ok) {
                std::printf("%8.3f s  peak %6.0f MiB\n", cr.result["eval_s"].get<double>(), cr.maxrss_mib);
            }
        }
        if (opt.wants("txt2img")) {
            const int steps = kind.version == MODEL_SDXL && opt.xl_steps > 0 ? opt.xl_steps : opt.steps;
            json j          = base;
            j["mode"]       = "txt2img";
            j["steps"]      = steps;
            ChildResult cr  = measure("txt2img", j, tag + "txt2img " + std::to_string(steps) + " steps");
            if (cr.ok) {
                const json& r = cr.result;
                std::printf("%8.2f s (load %.2f s)  peak %6.0f MiB; conditioning %.2f s, sampling %.2f s, "
                            "decoding %.2f s\n",
                            r["txt2img_s"].get<double>(), r["load_s"].get<double>(), cr.maxrss_mib,
                            r.value("conditioning_s", 0.0), r.value("sampling_s", 0.0), r.value("decoding_s", 0.0));
                // Attached here too, because the summary reads it for SD 1.x txt2img rows of
                // whatever type.
                rows.back()["peak_over_weights_mib"] = cr.maxrss_mib - r["loaded_rss_mib"].get<double>();
            }
        }
    }

    // The whole decode against its convolutions' matrix products timed alone.
    static void print_vae_products(const json& r) {
        // For a tiled decode the stored value is null, and when no product could be timed the
        // ratio is missing; the two tests below cover both.
        const json b = r.value("product_breakdown", json());
        if (b.is_object() && b.contains("decode_over_products")) {
            std::printf("      its convolution products alone: %.3f s (%.1f GFLOP/s): the decode takes %.2fx that\n",
                        b["products_alone_s_per_eval"].get<double>(), b["products_mean_gflops"].get<double>(),
                        b["decode_over_products"].get<double>());
        }
    }

    // The UNet speed targets: each quantized type no slower than F16 (SD 1.x and SDXL), F16 at
    // 60% (SD 1.x) and 75% (SDXL) of the F16 product peak, and the F32 weights' time for
    // reference. `unet_rows` holds the latest UNet row of each "kind type".
    // The SD3 2B MMDiT targets at 1024x1024: F16 at 65% of the F16 product peak, the quantized
    // types no slower, the attention at most a quarter of the evaluation, the compute buffer at
    // most 0.8 GiB.
    static void mmdit_targets(const std::vector<json>& current, json& targets) {
        std::map<std::string, json> by_type;
        for (const auto& row : current) {
            if (row["ok"].get<bool>() && row["measurement"] == "mmdit") {
                by_type[row["job"].value("type", "")] = row;
            }
        }
        for (const auto& [type, row] : by_type) {
            const json& r = row["result"];
            if (type == "f16" && row.contains("peak_ratio")) {
                const double v = row["peak_ratio"];
                targets.push_back({{"target", "sd3 MMDiT F16 >= 65% of F16 matmul peak"}, {"value", v},
                                   {"met", v >= 0.65}});
            }
            if (by_type.count("f16") && type != "f16") {
                const double v = r["eval_s"].get<double>() / by_type["f16"]["result"]["eval_s"].get<double>();
                targets.push_back({{"target", "sd3 MMDiT " + type + " no slower than F16"},
                                   {"value_ratio_time_to_f16", v}, {"met", v <= 1.02}});
            }
            if (r.contains("attention_share")) {
                const double v = r["attention_share"];
                targets.push_back({{"target", "sd3 MMDiT " + type + " attention <= 25% of the evaluation"},
                                   {"value", v}, {"met", v <= 0.25}});
            }
            const double mib = r.value("compute_buffer_mib", 0.0);
            targets.push_back({{"target", "sd3 MMDiT " + type + " compute buffer <= 0.8 GiB"}, {"value_mib", mib},
                               {"met", mib <= 0.8 * 1024}});
        }
    }

    // The UNet speed targets: each quantized type no slower than F16 (SD 1.x and SDXL), F16 at
    // 60% (SD 1.x) and 75% (SDXL) of the F16 product peak, and the F32 weights' time for
    // reference. `unet_rows` holds the latest UNet row of each "kind type".
    static void unet_targets(const std::map<std::string, json>& unet_rows, json& targets) {
        // The F16 row is the reference for the time ratios, so a kind without one gets no entries.
        for (const char* kind : {"sd1", "sdxl"}) {
            auto f16 = unet_rows.find(std::string(kind) + " f16");
            if (f16 == unet_rows.end()) {
                continue;
            }
            const double f16_s = f16->second["result"]["eval_s"];
            if (std::string(kind) == "sdxl" && unet_peak_ratio(f16->second) > 0) {
                const double r = unet_peak_ratio(f16->second);
                targets.push_back({{"target", "sdxl UNet F16 >= 75% of F16 matmul peak"}, {"value", r},
                                   {"met", r >= 0.75}});
            }
            for (const char* q : {"q8_0", "q4_0", "f32"}) {
                auto it = unet_rows.find(std::string(kind) + " " + q);
                // The F32 row of SD 1.x does pass this test: it is reported for both kinds.
                if (it == unet_rows.end() || (std::string(kind) == "sd1" && std::string(q) != "f32")) {
                    continue;  // SD 1.x's quantized rows are judged by the summary itself
                }
                // Example: 4.1 s against 4.0 s for F16 is 1.025 and misses the limit of 1.02,
                // which allows 2% for noise. The F32 ratio is information and not a goal, so it is
                // marked as reported and always counts as met.
                const double ratio = it->second["result"]["eval_s"].get<double>() / f16_s;
                if (std::string(q) == "f32") {
                    targets.push_back({{"target", std::string(kind) + " UNet F32 weights (reported)"},
                                       {"value_ratio_time_to_f16", ratio}, {"met", true}, {"reported", true}});
                } else {
                    targets.push_back({{"target", std::string(kind) + " UNet " + q + " no slower than F16"},
                                       {"value_ratio_time_to_f16", ratio}, {"met", ratio <= 1.02}});
                }
            }
        }
    }

    // The tiny autoencoder's decode next to the VAE's of the same kind (time
    // and the child's peak memory); once per kind, as TAESD's weights are F16
    // whatever the model's type.
    void run_taesd(const Kind& kind) {
        if (!opt.wants("taesd")) {
            return;
        }
        for (int tiled = 0; tiled < 2; tiled++) {
            // The name of the VAE measurement that does the same kind of decode, whole or tiled,
            // for the comparison below.
            const char* what = tiled ? "vae_tiled" : "vae";
            json j           = {{"mode", "taesd"}, {"kind", kind.name}, {"tiled", tiled == 1},
                                {"reps", kind.version == MODEL_SDXL ? 1 : 2}};
            ChildResult cr   = measure(tiled ? "taesd_tiled" : "taesd", j,
                                       std::string(kind.name) + (tiled ? " TAESD decode (tiled)" : " TAESD decode (whole)"));
            if (!cr.ok) {
                continue;
            }
            const double s = cr.result["decode_s"];
            std::printf("%8.3f s  peak %6.0f MiB", s, cr.maxrss_mib);
            // The VAE row of this kind measured in this run (F16 first).
            const json* vae = nullptr;
            // Takes the first fitting VAE row and lets an F16 row replace it. The pointer leads
            // into `rows`, so nothing may be appended until it has been used for the last time.
            // Without a VAE row the comparison is left out.
            for (const auto& row : rows) {
                if (row["measurement"] == what && row["ok"].get<bool>() && row["job"].value("kind", "") == kind.name &&
                    (vae == nullptr || row["job"].value("type", "") == "f16")) {
                    vae = &row;
                }
            }
            if (vae != nullptr) {
                const double vs = (*vae)["result"]["decode_s"];
                std::printf("  (VAE %s %.3f s, peak %.0f MiB: %.1fx the time, %.2fx the memory)",
                            (*vae)["job"].value("type", "").c_str(), vs, (*vae)["peak_rss_mib"].get<double>(), vs / s,
                            cr.maxrss_mib / (*vae)["peak_rss_mib"].get<double>());
                rows.back()["vae_over_taesd_time"] = vs / s;
            }
            std::printf("\n");
        }
    }

    // Repeats the UNet child with rising thread counts. No breakdown is asked for, which keeps the
    // rows short, and one repeat is taken since a single-threaded evaluation is slow.
    void run_scaling() {
        const Kind& kind = kKinds[0];
        const std::string type = "f16";
        const std::string path = model_path(kind, type);
        // The file may be missing when SD 1.x or F16 was not among the chosen kinds and types; it
        // is made then. An existing file is used without another check.
        if (file_size(path) == 0 && !ensure_model(kind, type)) {
            return;
        }
        std::printf("\nThread scaling: sd1 f16 UNet evaluation (cond+uncond)\n");
        std::vector<int> counts = {1, 2, 4, 8};
        const int phys          = get_num_physical_cores();
        // The core count may repeat a number in the list or lie between two, so the list is sorted
        // and freed of duplicates. With 6 cores the runs use 1, 2, 4 and 6 threads, and 8 is
        // skipped in the loop.
        counts.push_back(phys);
        std::sort(counts.begin(), counts.end());
        counts.erase(std::unique(counts.begin(), counts.end()), counts.end());
        double t1 = 0;
        for (int n : counts) {
            if (n > phys) {
                continue;
            }
            json j = {{"mode", "unet"}, {"kind", kind.name}, {"type", type}, {"model", path}, {"threads", n},
                      {"reps", 1}};
            ChildResult cr = measure("scaling", j, "threads " + std::to_string(n));
            if (cr.ok) {
                const double s = cr.result["eval_s"];
                // The run on one thread comes first because the list is sorted, and it is the base
                // for the speed-ups. If it failed, the times are printed without a speed-up.
                if (n == 1) {
                    t1 = s;
                }
                std::printf("%8.3f s  %6.1f GFLOP/s%s\n", s, cr.result["achieved_gflops"].get<double>(),
                            t1 > 0 ? ("  speed-up " + fmt("%.2f", t1 / s)).c_str() : "");
            }
        }
    }

    // Two SD 1.x F16 contexts with all cores each: their generations at once
    // against the same two one after another (target: at most 1.3 times).
    void run_side() {
        // Like the scaling rows this always uses the F16 file of SD 1.x and makes it when it is
        // missing. The picture size is passed on its own, as it can differ from the kind's
        // 512x512.
        const Kind& kind       = kKinds[0];
        const std::string type = "f16";
        const std::string path = model_path(kind, type);
        if (file_size(path) == 0 && !ensure_model(kind, type)) {
            return;
        }
        std::printf("\nSide by side: two sd1 f16 contexts, %d threads each, %dx%d, %d steps\n", threads,
                    opt.side_size, opt.side_size, opt.side_steps);
        json j = {{"mode", "side"},           {"kind", kind.name},        {"type", type},
                  {"model", path},            {"steps", opt.side_steps},  {"reps", opt.side_reps},
                  {"size", opt.side_size}};
        ChildResult cr = measure("side", j, "two at once vs one after another");
        if (cr.ok) {
            const json& r = cr.result;
            std::printf("%7.2f s vs %7.2f s = %.2fx\n", r["together_median_s"].get<double>(),
                        r["sequential_median_s"].get<double>(), r["together_over_sequential"].get<double>());
        }
    }

    // One line per model kind and weight type: the main figure of each measurement.
    void print_table() {
        // The nine cells are the columns from left to right: load speed, text encoding, UNet time,
        // UNet speed, share of the peak, whole VAE, tiled VAE, txt2img time and txt2img memory.
        struct Line {
            std::string cells[9];
        };
        std::map<std::string, Line> lines;
        // The map would sort the lines by name; this list keeps them in the order in which they
        // were measured.
        std::vector<std::string> order;
        for (const auto& row : rows) {
            const std::string m = row["measurement"];
            if (m == "matmul" || m == "write" || m == "scaling" || m == "taesd" || m == "taesd_tiled" ||
                m == "controlnet" || m == "mmdit" || m == "side") {  // printed as measured
                continue;
            }
            const std::string key = row["job"].value("kind", "") + " " + row["job"].value("type", "");
            if (!lines.count(key)) {
                order.push_back(key);
            }
            Line& l = lines[key];
            if (!row["ok"].get<bool>()) {
                // Puts the word in the first column belonging to the measurement; what is not
                // named here is txt2img, column 7.
                const int col = m == "load" ? 0 : m == "clip" ? 1 : m == "unet" ? 2 : m == "vae" ? 5 : m == "vae_tiled" ? 6 : 7;
                l.cells[col] = "failed";
                continue;
            }
            // A row measured again in a continued run overwrites the cells of the earlier one, as
            // the later row comes last.
            const json& r = row["result"];
            if (m == "load") {
                l.cells[0] = fmt("%.2f", r["gb_per_s"].get<double>());
            } else if (m == "clip") {
                l.cells[1] = fmt("%.3f", r["encode_s"].get<double>());
            } else if (m == "unet") {
                l.cells[2] = fmt("%.2f", r["eval_s"].get<double>());
                l.cells[3] = fmt("%.0f", r["achieved_gflops"].get<double>());
                if (unet_peak_ratio(row) > 0) {
                    l.cells[4] = fmt("%.0f%%", 100 * unet_peak_ratio(row));
                }
            } else if (m == "vae") {
                l.cells[5] = fmt("%.2f", r["decode_s"].get<double>());
            } else if (m == "vae_tiled") {
                l.cells[6] = fmt("%.2f", r["decode_s"].get<double>());
            } else if (m == "txt2img") {
                l.cells[7] = fmt("%.1f", r["txt2img_s"].get<double>()) + " (" + std::to_string(r["steps"].get<int>()) + ")";
                l.cells[8] = fmt("%.0f", row["peak_rss_mib"].get<double>());
            }
        }
        // A run of nothing but matmul or scaling, for instance, has no lines, and the heading is
        // left out with them.
        if (order.empty()) {
            return;
        }
        std::printf("\n%-10s %8s %8s %8s %8s %7s %8s %8s %14s %9s\n", "", "load", "text", "UNet", "UNet", "of F16",
                    "VAE", "VAE", "txt2img", "txt2img");
        std::printf("%-10s %8s %8s %8s %8s %7s %8s %8s %14s %9s\n", "model", "GB/s", "enc s", "eval s", "GFLOP/s",
                    "peak*", "whole s", "tiled s", "s (steps)", "peak MiB");
        for (const std::string& key : order) {
            const Line& l = lines[key];
            std::printf("%-10s %8s %8s %8s %8s %7s %8s %8s %14s %9s\n", key.c_str(), l.cells[0].c_str(),
                        l.cells[1].c_str(), l.cells[2].c_str(), l.cells[3].c_str(), l.cells[4].c_str(),
                        l.cells[5].c_str(), l.cells[6].c_str(), l.cells[7].c_str(), l.cells[8].c_str());
        }
        std::printf("* achieved over the fastest F16 matrix product of the same network, timed right after it\n");
    }

    void summarize() {
        // Targets: UNet at 512x512 F16 >= 60% of the matmul peak, quantized no slower
        // than F16; txt2img peak <= weights + 1.5 GiB; loading >= 1 GB/s.
        json targets = json::array();
        std::map<std::string, double> unet_s;
        std::map<std::string, json> unet_rows;
        // A measurement taken again (a continued run) counts with its latest row.
        std::map<std::string, size_t> latest;
        for (size_t i = 0; i < rows.size(); i++) {
            const json& job = rows[i]["job"];
            latest[rows[i]["measurement"].get<std::string>() + " " + job.value("kind", "") + " " +
                   job.value("type", "") + " " + std::to_string(job.value("threads", 0))] = i;
        }
        std::vector<json> current;
        for (size_t i = 0; i < rows.size(); i++) {
            const json& job = rows[i]["job"];
            if (latest[rows[i]["measurement"].get<std::string>() + " " + job.value("kind", "") + " " +
                       job.value("type", "") + " " + std::to_string(job.value("threads", 0))] == i) {
                current.push_back(rows[i]);
            }
        }
        for (const auto& row : current) {
            if (!row["ok"].get<bool>()) {
                continue;
            }
            const std::string m    = row["measurement"];
            const std::string kind = row["job"].value("kind", "");
            const std::string type = row["job"].value("type", "");
            if (m == "unet") {
                unet_rows[kind + " " + type] = row;
            }
            if (m == "unet" && kind == "sd1") {
                unet_s[type] = row["result"]["eval_s"];
                if (type == "f16" && unet_peak_ratio(row) > 0) {
                    const double r = unet_peak_ratio(row);
                    targets.push_back({{"target", "sd1 UNet F16 >= 60% of F16 matmul peak"},
                                       {"value", r}, {"met", r >= 0.6}});
                }
            } else if (m == "vae" && kind == "sd1" && row["result"].value("product_breakdown", json()).is_object() &&
                       row["result"]["product_breakdown"].contains("decode_over_products")) {
                const double r = row["result"]["product_breakdown"]["decode_over_products"];
                targets.push_back({{"target", "sd1 " + type + " VAE decode <= 1.5x its conv products alone"},
                                   {"value", r}, {"met", r <= 1.5}});
            } else if (m == "vae" && kind == "sdxl" && row["result"].value("product_breakdown", json()).is_object() &&
                       row["result"]["product_breakdown"].contains("decode_over_products")) {
                // The same network at 1024x1024: its ratio and peak memory, for reference.
                const double r = row["result"]["product_breakdown"]["decode_over_products"];
                targets.push_back({{"target", "sdxl " + type + " VAE decode 1024x1024 / conv products (reported)"},
                                   {"value", r}, {"value_peak_mib", row["peak_rss_mib"].get<double>()},
                                   {"met", true}, {"reported", true}});
            } else if (m == "txt2img" && kind == "sd1") {
                const double over = row["peak_over_weights_mib"];
                targets.push_back({{"target", "sd1 txt2img " + type + " peak RSS <= weights + 1.5 GiB"},
                                   {"value_mib_over_weights", over}, {"met", over <= 1536}});
            } else if (m == "side") {
                const double r = row["result"]["together_over_sequential"];
                targets.push_back({{"target", "two sd1 f16 contexts at once <= 1.3x one after another"},
                                   {"value_ratio", r}, {"met", r <= 1.3}});
            } else if (m == "load") {
                const double g = row["result"]["gb_per_s"];
                targets.push_back({{"target", kind + " " + type + " loading >= 1 GB/s"}, {"value", g},
                                   {"met", g >= 1.0}});
                const double extra = row["result"]["load_overhead_mib"];
                targets.push_back({{"target", kind + " " + type + " no full weight copy while loading"},
                                   {"value_mib_peak_over_kept", extra},
                                   {"met", extra < 0.5 * row["result"]["file_gib"].get<double>() * 1024}});
            }
        }
        if (unet_s.count("f16")) {
            for (const char* q : {"q8_0", "q4_0"}) {
                if (unet_s.count(q)) {
                    targets.push_back({{"target", std::string("sd1 UNet ") + q + " no slower than F16"},
                                       {"value_ratio_time_to_f16", unet_s[q] / unet_s["f16"]},
                                       {"met", unet_s[q] <= unet_s["f16"] * 1.02}});
                }
            }
        }
        unet_targets(unet_rows, targets);
        mmdit_targets(current, targets);
        report["targets"] = targets;
        if (!targets.empty()) {
            std::printf("\nTargets\n");
            for (const auto& t : targets) {
                std::string value;
                for (const auto& kv : t.items()) {
                    if (kv.key().compare(0, 5, "value") == 0) {
                        value += (value.empty() ? "" : ", ") + kv.key() + " " + fmt("%.3f", kv.value().get<double>());
                    }
                }
                std::printf("  %-52s %-36s %s\n", t["target"].get<std::string>().c_str(), value.c_str(),
                            t.value("reported", false) ? "" : t["met"].get<bool>() ? "met" : "MISSED");
            }
        }
    }

    // Writes the complete report each time into a .part file and renames it over the old one, so a
    // reader or a sudden end never meets half a file. measure() ignores a failure and goes on; the
    // last write in run() decides the exit code.
    bool write_report() {
        report["results"] = rows;
        const std::string part = report_path + ".part";
        {
            // The block closes the stream before the rename, so all buffered text has been handed
            // to the file by then.
            std::ofstream f(part);
            f << report.dump(2) << "\n";
            if (!f) {
                std::fprintf(stderr, "cannot write %s\n", part.c_str());
                return false;
            }
        }
        return std::rename(part.c_str(), report_path.c_str()) == 0;
    }
};

}  // namespace

int main(int argc, char** argv) {
    // The form used by spawn(): the job arrives as one JSON argument. It is tested before the
    // options, which do not know --child.
    if (argc == 3 && std::strcmp(argv[1], "--child") == 0) {
        try {
            return run_child(json::parse(argv[2]));
        } catch (const std::exception& e) {
            // Bad JSON, a missing key or any other standard exception in a measurement ends up
            // here, so the parent gets a result line with the reason and not just an abort.
            child_fail(std::string("bad child job: ") + e.what());
        }
    }
    Options opt;
    opt.models_dir = default_models_dir();
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        // Fetches the value of an option and moves i past it. When the value is missing the
        // program ends with the usage text.
        auto next           = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::exit(usage());
            }
            return argv[++i];
        };
        if (a == "--help" || a == "-h") {
            return help();
        }
        if (a == "--models") {
            opt.models_dir = next();
        } else if (a == "--out-dir") {
            opt.out_dir = next();
        } else if (a == "--kinds") {
            opt.kinds = split_list(next());
        } else if (a == "--types") {
            opt.types = split_list(next());
            for (const std::string& t : opt.types) {
                ggml_type tt;
                // F32 has no model file of its own; its rows come along with the F16 type.
                if (!parse_type(t, &tt) || tt == GGML_TYPE_F32) {
                    std::fprintf(stderr, "unknown weight type %s\n", t.c_str());
                    return usage();
                }
            }
        } else if (a == "--only") {
            // Adds to the set, so --only may be given more than once.
            for (const std::string& m : split_list(next())) {
                opt.only.insert(m);
            }
        } else if (a == "--threads") {
            // Text that is not a number gives 0, which selects the physical core count.
            opt.threads = std::atoi(next().c_str());
        } else if (a == "--steps") {
            opt.steps = std::max(1, std::atoi(next().c_str()));
        } else if (a == "--append") {
            opt.append = next();
        } else if (a == "--side-steps") {
            opt.side_steps = std::max(1, std::atoi(next().c_str()));
        } else if (a == "--side-size") {
            // Rounded down to a multiple of 64 and then held between 64 and 2048: 700 becomes 640,
            // 30 becomes 0 and then 64, and 5000 becomes 4992 and then 2048.
            opt.side_size = std::min(2048, std::max(64, std::atoi(next().c_str()) / 64 * 64));
        } else if (a == "--side-reps") {
            opt.side_reps = std::max(1, std::atoi(next().c_str()));
        } else if (a == "--xl-steps") {
            opt.xl_steps = std::max(1, std::atoi(next().c_str()));
        } else if (a == "--rewrite") {
            opt.rewrite = true;
        } else {
            return usage();
        }
    }
    char self[4096];
    // The children are started from this path, which works from any folder and also when the
    // program was found through PATH. readlink adds no terminator, so one byte is held back and
    // set below.
    ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (n <= 0) {
        std::fprintf(stderr, "cannot find this program's path\n");
        return 1;
    }
    self[n] = 0;
    Suite suite(opt, self);
    return suite.run();
}
