#include "unet/unet_encoder.h"

#include "graph/fast_conv.h"
#include "unet/video_blocks.h"

#include <algorithm>

namespace {

bool contains(const std::vector<int>& list, int value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

}  // namespace

UNetConfig UNetConfig::for_version(DNVersion version) {
    UNetConfig c;
    if (version == MODEL_SD2X) {
        c.head_count    = -1;
        c.head_width    = 64;
        c.context_width = 1024;
    } else if (version == MODEL_SDXL) {
        c.attention_factors   = {4, 2};
        c.channel_multipliers = {1, 2, 4};
        c.transformer_depths  = {1, 2, 10};
        c.head_count          = -1;
        c.head_width          = 64;
        c.context_width       = 2048;
        c.label_emb           = true;
    } else if (version == MODEL_SVD) {
        c.in_channels     = 8;
        c.head_count      = -1;
        c.head_width      = 64;
        c.context_width   = 1024;
        c.adm_in_channels = 768;
        c.label_emb       = true;
        c.video           = true;
    }
    return c;
}

std::shared_ptr<GGMLBlock> UNetEncoder::make_resblock(const UNetConfig& c, int64_t in, int64_t out) const {
    if (c.video) {
        return std::shared_ptr<GGMLBlock>(new VideoResBlock(in, c.time_embed_width, out));
    }
    return std::shared_ptr<GGMLBlock>(new ResBlock(in, c.time_embed_width, out, {3, 3}, 2, false, false));
}

std::shared_ptr<GGMLBlock> UNetEncoder::make_attention(const UNetConfig& c, int64_t ch, int64_t depth) const {
    int64_t heads, width;
    if (c.head_width == -1) {
        heads = c.head_count;
        width = ch / c.head_count;
    } else {
        heads = ch / c.head_width;
        width = c.head_width;
    }
    if (c.video) {
        return std::shared_ptr<GGMLBlock>(new SpatialVideoTransformer(ch, heads, width, depth, c.context_width));
    }
    return std::shared_ptr<GGMLBlock>(new SpatialTransformer(ch, heads, width, depth, c.context_width));
}

int UNetEncoder::build_encoder(const UNetConfig& c) {
    const int mc = c.model_channels;
    const int te = c.time_embed_width;
    child_blocks["time_embed.0"] = std::shared_ptr<GGMLBlock>(new Linear(mc, te, true, false));
    child_blocks["time_embed.2"] = std::shared_ptr<GGMLBlock>(new Linear(te, te, true, false));
    if (c.label_emb) {
        child_blocks["label_emb.0.0"] = std::shared_ptr<GGMLBlock>(new Linear(c.adm_in_channels, te, true, false));
        child_blocks["label_emb.0.2"] = std::shared_ptr<GGMLBlock>(new Linear(te, te, true, false));
    }
    child_blocks["input_blocks.0.0"] =
        std::shared_ptr<GGMLBlock>(new Conv2d(c.in_channels, mc, {3, 3}, {1, 1}, {1, 1}, {1, 1}, true));

    skip_entries.clear();
    skip_entries.push_back({mc, 1});
    const int L = c.level_count();
    int ch      = mc;
    int n       = 0;
    int ds      = 1;
    for (int i = 0; i < L; i++) {
        const int width = c.channel_multipliers[i] * mc;
        for (int r = 0; r < c.res_blocks_per_level; r++) {
            n++;
            const std::string name    = "input_blocks." + std::to_string(n);
            child_blocks[name + ".0"] = make_resblock(c, ch, width);
            ch                        = width;
            if (contains(c.attention_factors, ds)) {
                child_blocks[name + ".1"] = make_attention(c, ch, c.transformer_depths[i]);
            }
            skip_entries.push_back({ch, ds});
        }
        if (i != L - 1) {
            n++;
            child_blocks["input_blocks." + std::to_string(n) + ".0"] =
                std::shared_ptr<GGMLBlock>(new DownSampleBlock(ch, ch, false));
            ds *= 2;
            skip_entries.push_back({ch, ds});
        }
    }

    child_blocks["middle_block.0"] = make_resblock(c, ch, ch);
    child_blocks["middle_block.1"] = make_attention(c, ch, c.transformer_depths.back());
    child_blocks["middle_block.2"] = make_resblock(c, ch, ch);
    return ch;
}

ggml_tensor* UNetEncoder::resblock_forward(const UNetConfig& c, const std::string& name, ggml_context* ctx,
                                           ggml_tensor* x, ggml_tensor* emb, int frame_count) {
    if (c.video) {
        return child<VideoResBlock>(name)->forward(ctx, x, emb, frame_count);
    }
    return child<ResBlock>(name)->forward(ctx, x, emb);
}

ggml_tensor* UNetEncoder::attention_layer_forward(const UNetConfig& c, const std::string& name, ggml_context* ctx,
                                                  ggml_tensor* x, ggml_tensor* context, int frame_count) {
    if (c.video) {
        return child<SpatialVideoTransformer>(name)->forward(ctx, x, context, frame_count);
    }
    return child<SpatialTransformer>(name)->forward(ctx, x, context);
}

ggml_tensor* UNetEncoder::embed_time(const UNetConfig& c, ggml_context* ctx, ggml_tensor* timesteps, ggml_tensor* y) {
    ggml_tensor* t   = ggml_timestep_embedding(ctx, timesteps, c.model_channels, 10000);  // [model_channels, N]
    ggml_tensor* emb = child<Linear>("time_embed.0")->forward(ctx, t);
    emb              = ggml_silu_inplace(ctx, emb);
    emb              = child<Linear>("time_embed.2")->forward(ctx, emb);
    if (y != nullptr && c.label_emb) {
        ggml_tensor* l = child<Linear>("label_emb.0.0")->forward(ctx, y);
        l              = ggml_silu_inplace(ctx, l);
        l              = child<Linear>("label_emb.0.2")->forward(ctx, l);
        emb            = ggml_add(ctx, emb, l);
    }
    return emb;
}

ggml_tensor* UNetEncoder::encode(const UNetConfig& c, ggml_context* ctx, ggml_tensor* h, ggml_tensor* emb,
                                 ggml_tensor* context, int frame_count,
                                 const std::function<void(ggml_tensor*)>& on_skip) {
    on_skip(h);
    const int L = c.level_count();
    int ds      = 1;
    int n       = 0;
    for (int i = 0; i < L; i++) {
        for (int r = 0; r < c.res_blocks_per_level; r++) {
            n++;
            const std::string name = "input_blocks." + std::to_string(n);
            h                      = resblock_forward(c, name + ".0", ctx, h, emb, frame_count);
            if (contains(c.attention_factors, ds)) {
                h = attention_layer_forward(c, name + ".1", ctx, h, context, frame_count);
            }
            on_skip(h);
        }
        if (i != L - 1) {
            n++;
            h = child<DownSampleBlock>("input_blocks." + std::to_string(n) + ".0")->forward(ctx, h);
            on_skip(h);
            ds *= 2;
        }
    }
    h = resblock_forward(c, "middle_block.0", ctx, h, emb, frame_count);
    h = attention_layer_forward(c, "middle_block.1", ctx, h, context, frame_count);
    h = resblock_forward(c, "middle_block.2", ctx, h, emb, frame_count);
    return h;
}
