// The child side of the benchmark: every measurement runs in a process of its
// own (this program started again with --child and a JSON job) and prints
// "RESULT <json>" on stdout. Helpers the measurements share.
#pragma once

#include "denoro.h"
#include "model/model_loader.h"
#include "model_kinds.h"

#include "ggml.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>

template <typename Runner>
struct DiffusionNetwork;
class UNetModelRunner;
using UNetModel = DiffusionNetwork<UNetModelRunner>;

namespace dn_bench {

using json = nlohmann::json;

// One child's job: its JSON, its thread count and, for the measurements of a
// model kind, the kind and the model file.
struct ChildJob {
    const json& job;
    int threads;
    const Kind* kind;  // null for the measurements without a kind
    std::string model;
};

// Runs the measurement `job` names and prints its result.
int run_child(const json& job);

[[noreturn]] void child_fail(const std::string& what);
void child_done(json r);

// Host tensors of random values.
struct HostCtx {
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
    ggml_tensor* filled(float scale, uint32_t seed, int64_t a, int64_t b = 1, int64_t c = 1, int64_t d = 1) {
        ggml_tensor* t = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, a, b, c, d);
        float* p       = (float*)t->data;
        uint32_t s     = seed * 2654435761u + 1;
        for (int64_t i = 0; i < ggml_nelements(t); i++) {
            s    = s * 1664525u + 1013904223u;
            p[i] = scale * ((float)(s >> 8) / 16777216.0f - 0.5f) * 2.0f;
        }
        return t;
    }
};

// True when every value of the F32 host tensor `t` is finite.
bool all_finite(const ggml_tensor* t);

// A graph of a whole network built again for counting its work (no data),
// freed with its holder.
struct CountingGraph {
    ggml_context* ctx = nullptr;
    ggml_cgraph* gf   = nullptr;
    CountingGraph();
    ~CountingGraph();
    CountingGraph(const CountingGraph&)            = delete;
    CountingGraph& operator=(const CountingGraph&) = delete;
};

// Loading one network of a checkpoint.
extern const char* const kUnetPrefix;
extern const char* const kClipPrefix;
extern const char* const kVaePrefix;

ggml_type found_type(ggml_type t);

struct LoadStats {
    double seconds = 0;
    double params_mib = 0;
};

bool load_part(ModelLoader& loader, std::map<std::string, ggml_tensor*>& tensors, ggml_backend_t backend,
               std::set<std::string> ignore, LoadStats* stats);

// The UNet of the checkpoint at `path`, its weights loaded (unet.cpp): held in
// `held`, or in the file's type when that is GGML_TYPE_COUNT; `wtype` gets
// the type they are held in. Fails the child when it cannot.
std::unique_ptr<UNetModel> load_unet(const Kind& kind, const std::string& path, ggml_backend_t be, ggml_type held,
                                     ggml_type* wtype, LoadStats* ls);

// A generation context of the model file at `path`.
dn_ctx_t* open_context(const std::string& path, int threads, dn_type_t wtype = DN_TYPE_COUNT);

}  // namespace dn_bench
