#include "child.h"

#include "machine.h"
#include "measurements.h"
#include "process_memory.h"

#include "graph/ggml_extend.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace dn_bench {

const char* const kUnetPrefix = "model.diffusion_model";
const char* const kClipPrefix = "cond_stage_model";
const char* const kVaePrefix  = "first_stage_model";

ggml_type found_type(ggml_type t) {
    return t == DN_WTYPE_NONE ? GGML_TYPE_F32 : t;
}

bool load_part(ModelLoader& loader, std::map<std::string, ggml_tensor*>& tensors, ggml_backend_t backend,
               std::set<std::string> ignore, LoadStats* stats) {
    double t0 = now_s();
    bool ok   = loader.load_tensors(tensors, backend, ignore);
    if (stats != nullptr) {
        stats->seconds = now_s() - t0;
    }
    return ok;
}

bool all_finite(const ggml_tensor* t) {
    bool finite = true;
    for (int64_t i = 0; i < ggml_nelements(t); i++) {
        finite = finite && std::isfinite(((const float*)t->data)[i]);
    }
    return finite;
}

CountingGraph::CountingGraph() {
    ggml_init_params gp = {DN_MAX_PARAMS_TENSOR_NUM * ggml_tensor_overhead() +
                               ggml_graph_overhead_custom(DN_MAX_GRAPH_SIZE, false),
                           nullptr, true};
    ctx = ggml_init(gp);
    gf  = ggml_new_graph_custom(ctx, DN_MAX_GRAPH_SIZE, false);
}

CountingGraph::~CountingGraph() {
    ggml_free(ctx);
}

dn_ctx_t* open_context(const std::string& path, int threads, dn_type_t wtype) {
    return new_dn_ctx(path.c_str(), "", "", "", "", "", "", "", "", "", "", true, false, false, threads,
                      wtype, DN_RNG_STD, SCHEDULE_DEFAULT, false, false, false);
}

[[noreturn]] void child_fail(const std::string& what) {
    json r = {{"ok", false}, {"error", what}};
    const char* last = dn_last_error();
    if (last != nullptr && last[0] != 0) {
        r["library_error"] = last;
    }
    std::printf("RESULT %s\n", r.dump().c_str());
    std::fflush(stdout);
    std::exit(2);
}

void child_done(json r) {
    r["ok"]          = true;
    r["vm_hwm_mib"]  = proc_status_mib("VmHWM");
    r["vm_rss_mib"]  = proc_status_mib("VmRSS");
    std::printf("RESULT %s\n", r.dump().c_str());
    std::fflush(stdout);
}

int run_child(const json& job) {
    dn_set_log_callback(quiet_log, nullptr);
    const std::string mode = job.at("mode");
    const ChildMode* found = nullptr;
    for (const ChildMode& m : kChildModes) {
        if (mode == m.name) {
            found = &m;
        }
    }
    ChildJob cj{job, job.value("threads", 1), nullptr, ""};
    if (found == nullptr || found->needs_kind) {
        cj.kind  = find_kind(job.at("kind"));
        cj.model = job.value("model", "");
        if (cj.kind == nullptr) {
            child_fail("unknown kind");
        }
    }
    if (found == nullptr) {
        child_fail("unknown mode " + mode);
    }
    child_done(found->run(cj));
    return 0;
}

}  // namespace dn_bench
