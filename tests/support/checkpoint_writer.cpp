#include "checkpoint_writer.h"

#include "model/model_loader.h"
#include "checkpoint_weights.h"

#include "gguf.h"

#include <algorithm>
#include <cstdio>
#include <vector>

namespace dn_test {

CheckpointLayout::CheckpointLayout(DNVersion version, ggml_type wtype) {
    backend = ggml_backend_cpu_init();
    unet.reset(new UNetModel(backend, wtype, version));
    clip.reset(new FrozenCLIPEmbedderWithCustomWords(backend, wtype, "", version));
    vae.reset(new AutoEncoderKL(backend, wtype, false, false, version));
    unet->get_param_tensors(params);
    clip->get_param_tensors(params);
    vae->get_param_tensors(params, "first_stage_model");
    for (const auto& kv : params) {
        TensorStorage rec(kv.first, GGML_TYPE_F16, kv.second->ne, GGML_MAX_DIMS, 0);
        file_types[kv.first] = wtype == GGML_TYPE_F16 ? GGML_TYPE_F16 : dn_target_type(rec, wtype);
    }
}

CheckpointLayout::~CheckpointLayout() {
    unet.reset();
    clip.reset();
    vae.reset();
    ggml_backend_free(backend);
}

bool gguf_matches(const std::string& path, const CheckpointLayout& layout) {
    gguf_init_params gp = {true, nullptr};
    gguf_context* g     = gguf_init_from_file(path.c_str(), gp);
    if (g == nullptr) {
        return false;
    }
    bool ok = gguf_get_n_tensors(g) == (int64_t)layout.params.size();
    for (int64_t i = 0; ok && i < gguf_get_n_tensors(g); i++) {
        auto it = layout.params.find(gguf_get_tensor_name(g, i));
        if (it == layout.params.end() || gguf_get_tensor_type(g, i) != layout.file_types.at(it->first)) {
            ok = false;
            break;
        }
        const int64_t* ne = gguf_get_tensor_ne(g, i);
        for (int d = 0; d < GGML_MAX_DIMS; d++) {
            ok = ok && ne[d] == it->second->ne[d];
        }
    }
    gguf_free(g);
    return ok;
}

bool write_checkpoint(const std::string& path, const CheckpointLayout& layout) {
    ggml_init_params ip = {(layout.params.size() + 16) * ggml_tensor_overhead(), nullptr, true};
    ggml_context* meta  = ggml_init(ip);
    gguf_context* g     = gguf_init_empty();
    std::vector<std::pair<std::string, ggml_tensor*>> order;
    for (const auto& kv : layout.params) {
        if (kv.first.size() >= GGML_MAX_NAME) {
            std::fprintf(stderr, "tensor name too long for GGUF: %s\n", kv.first.c_str());
            gguf_free(g);
            ggml_free(meta);
            return false;
        }
        ggml_tensor* t = ggml_new_tensor(meta, layout.file_types.at(kv.first), GGML_MAX_DIMS, kv.second->ne);
        ggml_set_name(t, kv.first.c_str());
        gguf_add_tensor(g, t);
        order.emplace_back(kv.first, t);
    }
    std::vector<uint8_t> head(gguf_get_meta_size(g));
    gguf_get_meta_data(g, head.data());
    const size_t align      = gguf_get_alignment(g);
    const size_t data_start = (head.size() + align - 1) / align * align;

    const std::string part = path + ".part";
    FILE* f                = std::fopen(part.c_str(), "wb");
    bool ok                = f != nullptr;
    RandomPools pools;
    std::vector<uint8_t> buf;
    uint64_t pos = 0;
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
    write_zeros(data_start);
    for (int64_t i = 0; ok && i < (int64_t)order.size(); i++) {
        const size_t offset = gguf_get_tensor_offset(g, i);
        const size_t nbytes = gguf_get_tensor_size(g, i);
        write_zeros(data_start + offset);
        buf.resize(nbytes);
        fill_param(order[i].first, order[i].second->type, buf.data(), nbytes, pools);
        ok = ok && std::fwrite(buf.data(), 1, nbytes, f) == nbytes;
        pos += nbytes;
    }
    if (f != nullptr && std::fclose(f) != 0) {
        ok = false;
    }
    gguf_free(g);
    ggml_free(meta);
    if (ok) {
        ok = std::rename(part.c_str(), path.c_str()) == 0;
    }
    if (!ok) {
        std::remove(part.c_str());
    }
    return ok;
}

}  // namespace dn_test
