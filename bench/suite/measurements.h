// The benchmark's measurements. Each file of this folder named after a
// measurement holds its child (the measurement itself, run in a process of its
// own) and its parent rows (the jobs it asks for and the lines it prints).
// A measurement is added with its file, one entry in kChildModes and one in
// the list of rows it belongs to (measurements.cpp), and its name in the
// options' help.
#pragma once

#include "child.h"
#include "model_kinds.h"
#include "suite.h"

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace dn_bench {

// ---------------------------------------------------------------------------
// Children, by the "mode" of their job.

struct ChildMode {
    const char* name;
    bool needs_kind;  // the job names a model kind (and its model file)
    json (*run)(const ChildJob& job);
};

extern const std::vector<ChildMode> kChildModes;

json child_matmul_job(const ChildJob& job);
json child_write_job(const ChildJob& job);
json child_load_job(const ChildJob& job);
json child_clip_job(const ChildJob& job);
json child_unet_job(const ChildJob& job);
json child_controlnet_job(const ChildJob& job);
json child_vae_job(const ChildJob& job);
json child_taesd_job(const ChildJob& job);
json child_txt2img_job(const ChildJob& job);
json child_side_job(const ChildJob& job);
json child_mmdit_job(const ChildJob& job);
json child_sd3_txt2img_job(const ChildJob& job);

// One txt2img on the context `open` makes (seed 42, the suite's prompt): its
// time, its split into conditioning, sampling and decoding, the median step
// and the peak resident memory of each phase.
json timed_txt2img(const std::function<dn_ctx_t*()>& open, int width, int height, sample_method_t method,
                   int steps, double file_gib);

// ---------------------------------------------------------------------------
// Parent rows.

// One model file of a kind and weight type, for the rows measured on it.
struct ModelFile {
    const Kind& kind;
    std::string type;
    std::string path;
    std::string tag;  // "<kind> <type> ", the start of each row's label
    json job(const char* mode) const {
        return {{"kind", kind.name}, {"type", type}, {"model", path}, {"mode", mode}};
    }
    bool xl() const { return kind.version == MODEL_SDXL; }
};

// Rows measured on each model file, run in this order when --only asks for
// their name.
struct ModelFileRow {
    const char* name;
    void (*run)(Suite& suite, const ModelFile& file);
};

extern const std::vector<ModelFileRow> kModelFileRows;

void load_row(Suite& suite, const ModelFile& file);
void clip_row(Suite& suite, const ModelFile& file);
void unet_row(Suite& suite, const ModelFile& file);
void controlnet_row(Suite& suite, const ModelFile& file);
void vae_row(Suite& suite, const ModelFile& file);
void vae_tiled_row(Suite& suite, const ModelFile& file);
void txt2img_row(Suite& suite, const ModelFile& file);

// Rows measured once per kind after its model files, in this order when
// --only asks for their name.
struct KindRow {
    const char* name;
    void (*run)(Suite& suite, const Kind& kind);
};

extern const std::vector<KindRow> kKindRows;

// The UNet evaluation and a whole txt2img with the weights held in F32 (the
// F16 file converted while loading): rows of type "f32".
void unet_f32_row(Suite& suite, const Kind& kind);
inline bool wants_f32_rows(const Suite& suite) {
    return std::find(suite.opt.types.begin(), suite.opt.types.end(), "f16") != suite.opt.types.end();
}
inline json f32_job(const Suite& suite, const Kind& kind, const char* mode) {
    return {{"kind", kind.name}, {"type", "f32"}, {"held_as", "f32"}, {"model", suite.model_path(kind, "f16")},
            {"mode", mode}};
}
inline std::string f32_tag(const Kind& kind) {
    return std::string(kind.name) + " f32 (from the f16 file) ";
}
void txt2img_f32_row(Suite& suite, const Kind& kind);
void taesd_rows(Suite& suite, const Kind& kind);

// Rows of the whole machine.
void matmul_rows(Suite& suite);
void scaling_rows(Suite& suite);
void mmdit_rows(Suite& suite);
void side_rows(Suite& suite);
void memory_growth_rows(Suite& suite);
void dit_rows(Suite& suite);
void sd3_txt2img_rows(Suite& suite);

}  // namespace dn_bench
