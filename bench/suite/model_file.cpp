#include "measurements.h"

#include "support/checkpoint_writer.h"
#include "machine.h"

namespace dn_bench {

namespace {

json child_write(const Kind& kind, ggml_type wtype, const std::string& path, bool rewrite) {
    dn_test::CheckpointLayout layout(kind.version, wtype);
    if (!rewrite && file_size(path) > 0 && dn_test::gguf_matches(path, layout)) {
        return {{"written", false}, {"file_gib", file_size(path) / 1073741824.0}};
    }
    double t0 = now_s();
    if (!dn_test::write_checkpoint(path, layout)) {
        child_fail("cannot write " + path);
    }
    return {{"written", true}, {"write_s", now_s() - t0}, {"tensors", layout.params.size()},
            {"file_gib", file_size(path) / 1073741824.0}};
}

}  // namespace

json child_write_job(const ChildJob& j) {
    ggml_type t;
    parse_type(j.job.at("type"), &t);
    return child_write(*j.kind, t, j.model, j.job.value("rewrite", false));
}

bool Suite::ensure_model(const Kind& kind, const std::string& type) {
    const std::string path = model_path(kind, type);
    ChildResult cr = measure("write", {{"mode", "write"}, {"kind", kind.name}, {"type", type}, {"model", path},
                                       {"rewrite", opt.rewrite}, {"threads", 1}},
                             std::string("model file ") + kind.name + "-" + type);
    if (!cr.ok) {
        return false;
    }
    std::printf("%s %.2f GiB%s\n", cr.result["written"].get<bool>() ? "written" : "current",
                cr.result["file_gib"].get<double>(),
                cr.result["written"].get<bool>() ? (" in " + fmt("%.1f s", cr.result["write_s"])).c_str() : "");
    return true;
}

}  // namespace dn_bench
