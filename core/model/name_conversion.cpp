/*
 * Rewrites stored tensor names from several layouts into one naming scheme, working on strings
 * only. convert_tensor_name is the entry point for a whole name: it looks at prefixes and
 * substrings in a fixed order and hands the name to the CLIP, VAE, ControlNet, LoRA or diffusers
 * conversion. The diffusers and LoRA paths go through a table of regular expressions paired with
 * builder functions, in which the first matching pattern wins. The lookup tables and compiled
 * patterns are function-local statics, built on first use and then only read. Names that fit no
 * conversion pass through, apart from small spelling repairs made on the way.
 */
#include "model/name_conversion.h"

#include <cstdint>
#include <functional>
#include <memory>

namespace {

bool has_prefix(const std::string& s, const char* p) {
    // compare clips the range to the string's length, so a string shorter than the prefix simply
    // compares unequal.
    return s.compare(0, std::char_traits<char>::length(p), p) == 0;
}

bool has_prefix(const std::string& s, const std::string& p) {
    return s.compare(0, p.size(), p) == 0;
}

bool has_suffix(const std::string& s, const std::string& p) {
    return s.size() >= p.size() && s.compare(s.size() - p.size(), p.size(), p) == 0;
}

bool has_substr(const std::string& s, const char* p) {
    return s.find(p) != std::string::npos;
}

void replace_all(std::string& s, const std::string& from, const std::string& to) {
    // An empty search text is found at every position, so the loop below would never end.
    if (from.empty()) {
        return;
    }
    size_t pos = 0;
    while ((pos = s.find(from, pos)) != std::string::npos) {
        s.replace(pos, from.size(), to);
        // Continues after the inserted text, so a replacement that contains the search text is not
        // replaced again.
        pos += to.size();
    }
}

// Names longer than this skip the pattern rules: the regular-expression
// matcher recurses once per character, and a hostile file could name a
// tensor with enough characters to exhaust a worker thread's stack. Real
// names are well under 200 bytes.
constexpr size_t k_max_pattern_name = 1024;

// A decimal digit run that fits a 32-bit signed integer.
bool parse_index(const std::string& digits, int64_t& out) {
    // Ten digits are enough for INT32_MAX (2147483647), and any ten-digit number fits int64_t, so
    // the loop cannot overflow. The range test after it then rejects values such as 2147483648.
    if (digits.empty() || digits.size() > 10) {
        return false;
    }
    int64_t v = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') {
            return false;
        }
        v = v * 10 + (c - '0');
    }
    if (v > INT32_MAX) {
        return false;
    }
    out = v;
    return true;
}

// One diffusers -> checkpoint rule: a pattern whose "%c" stand for the
// separator, and the builder of the result from the capture groups. A
// builder returns false when a captured number is out of range; the name
// then stays as it is.
struct DiffusersRule {
    // The capture groups in the pattern and the indices used in build belong together: g[0] is the
    // first capture, not the whole match. Adding or removing a group shifts the later indices.
    const char* pattern;
    std::function<bool(const std::vector<std::string>& g, char sep, const SuffixTable& suffixes, std::string& out)> build;
};

// Puts the separator between parts only, so an empty part still leaves two separators side by
// side.
std::string join(char sep, std::initializer_list<std::string> parts) {
    std::string out;
    bool first = true;
    for (const auto& p : parts) {
        if (!first) {
            out += sep;
        }
        out += p;
        first = false;
    }
    return out;
}

// Compares the whole remainder, so the trailing ".weight" or ".bias" must already be cut off, as
// convert_tensor_name does for diffusers paths.
std::string resnet_remainder(const std::string& r) {
    return r == "conv_shortcut" ? std::string("nin_shortcut") : r;
}

// Order matters, because the first pattern that matches decides. Specific patterns stand before
// the catch-alls, such as "vae%c(.*)" at the end, which would otherwise take every VAE name.
// compile_rules walks this same list, so a rule and its compiled pattern share an index.
const std::vector<DiffusersRule>& diffusers_rules() {
    static const std::vector<DiffusersRule> rules = {
        // UNet
        {"unet%cconv_in(.*)",
         [](const std::vector<std::string>& g, char s, const SuffixTable&, std::string& out) {
             out = join(s, {"model", "diffusion_model", "input_blocks", "0", "0"}) + g[0];
             return true;
         }},
        {"unet%cconv%cout(.*)",
         [](const std::vector<std::string>& g, char s, const SuffixTable&, std::string& out) {
             // The separator inside "conv%cout" serves both layouts: "_" matches literally, and
             // "." as an unescaped pattern dot also matches the underscore in "unet.conv_out".
             // Escaping the separator would lose that name.
             out = join(s, {"model", "diffusion_model", "out", "2"}) + g[0];
             return true;
         }},
        {"unet%cconv_norm_out(.*)",
         [](const std::vector<std::string>& g, char s, const SuffixTable&, std::string& out) {
             out = join(s, {"model", "diffusion_model", "out", "0"}) + g[0];
             return true;
         }},
        {"unet%ctime_embedding%clinear_(\\d+)(.*)",
         [](const std::vector<std::string>& g, char s, const SuffixTable&, std::string& out) {
             int64_t n;
             if (!parse_index(g[0], n)) {
                 return false;
             }
             // The layers are numbered from 1 in the source and sit at even slots in the result:
             // linear_1 becomes time_embed.0 and linear_2 becomes time_embed.2.
             out = join(s, {"model", "diffusion_model", "time_embed", std::to_string(2 * n - 2)}) + g[1];
             return true;
         }},
        {"unet%cdown_blocks%c(\\d+)%c(attentions|resnets)%c(\\d+)%c(.+)",
         [](const std::vector<std::string>& g, char s, const SuffixTable& t, std::string& out) {
             int64_t b, j;
             if (!parse_index(g[0], b) || !parse_index(g[2], j)) {
                 return false;
             }
             // Each down block takes three input slots, after slot 0, which holds conv_in. Block 1
             // with attention 0 gives 3 * 1 + 1 + 0 = 4, so
             // "unet.down_blocks.1.attentions.0.proj_in" becomes
             // "model.diffusion_model.input_blocks.4.1.proj_in". Within a slot, 0 is the resnet
             // and 1 the attention.
             out = join(s, {"model", "diffusion_model", "input_blocks", std::to_string(3 * b + 1 + j),
                            g[1] == "attentions" ? "1" : "0", lookup_suffix_conversion(t, g[1], g[3])});
             return true;
         }},
        {"unet%cmid_block%c(attentions|resnets)%c(\\d+)%c(.+)",
         [](const std::vector<std::string>& g, char s, const SuffixTable& t, std::string& out) {
             int64_t j;
             if (!parse_index(g[1], j)) {
                 return false;
             }
             // The middle block is one flat sequence: resnet 0 goes to 0, the attention to 1 and
             // resnet 1 to 2. The attention index is parsed for validity but does not affect the
             // result.
             out = join(s, {"model", "diffusion_model", "middle_block",
                            g[0] == "attentions" ? std::string("1") : std::to_string(2 * j),
                            lookup_suffix_conversion(t, g[0], g[2])});
             return true;
         }},
        {"unet%cup_blocks%c(\\d+)%c(attentions|resnets)%c(\\d+)%c(.+)",
         [](const std::vector<std::string>& g, char s, const SuffixTable& t, std::string& out) {
             int64_t b, j;
             if (!parse_index(g[0], b) || !parse_index(g[2], j)) {
                 return false;
             }
             // Three slots per block again, but without the offset of 1 used for input_blocks:
             // block 1 with resnet 2 gives output_blocks.5.0.
             out = join(s, {"model", "diffusion_model", "output_blocks", std::to_string(3 * b + j),
                            g[1] == "attentions" ? "1" : "0", lookup_suffix_conversion(t, g[1], g[3])});
             return true;
         }},
        {"unet%cdown_blocks%c(\\d+)%cdownsamplers%c0%cconv",
         [](const std::vector<std::string>& g, char s, const SuffixTable&, std::string& out) {
             int64_t b;
             if (!parse_index(g[0], b)) {
                 return false;
             }
             // The downsampler takes the third slot of its block, after the two layers: block 0
             // has its layers at 1 and 2 and its downsampler at input_blocks.3.0.op.
             out = join(s, {"model", "diffusion_model", "input_blocks", std::to_string(3 * b + 3), "0", "op"});
             return true;
         }},
        {"unet%cup_blocks%c(\\d+)%cupsamplers%c0%cconv",
         [](const std::vector<std::string>& g, char s, const SuffixTable&, std::string& out) {
             int64_t b;
             if (!parse_index(g[0], b)) {
                 return false;
             }
             // The upsampler shares the last slot of its block instead of having its own. Block 0
             // gives output_blocks.2.1.conv and block 1 gives output_blocks.5.2.conv.
             out = join(s, {"model", "diffusion_model", "output_blocks", std::to_string(3 * b + 2),
                            b <= 0 ? "1" : "2", "conv"});
             return true;
         }},
        // CLIP text encoder
        {"te%ctext_model%cencoder%clayers%c(\\d+)%c(.+)",
         [](const std::vector<std::string>& g, char s, const SuffixTable&, std::string& out) {
             // The layer number is copied as text, so it needs no range check.
             out = join(s, {"cond_stage_model", "transformer", "text_model", "encoder", "layers", g[0], g[1]});
             return true;
         }},
        {"te%ctext_model(.*)",
         [](const std::vector<std::string>& g, char s, const SuffixTable&, std::string& out) {
             out = join(s, {"cond_stage_model", "transformer", "text_model"}) + g[0];
             return true;
         }},
        // VAE
        {"vae%c(.*)%cconv_norm_out(.*)",
         [](const std::vector<std::string>& g, char s, const SuffixTable&, std::string& out) {
             // g[0] is whatever stands between "vae" and the matched part, such as "encoder" or
             // "decoder", and is carried over unchanged.
             out = join(s, {"first_stage_model", g[0], "norm_out"}) + g[1];
             return true;
         }},
        {"vae%c(.*)%cmid_block%c(attentions|resnets)%c(\\d+)%c(.+)",
         [](const std::vector<std::string>& g, char s, const SuffixTable& t, std::string& out) {
             int64_t j;
             if (!parse_index(g[2], j)) {
                 return false;
             }
             bool attn        = g[1] == "attentions";
             // Indices start at 1 in the result: attentions.0 becomes mid.attn_1 and resnets.1
             // becomes mid.block_2. Only attention parts go through the suffix table, because its
             // resnet entries, such as conv1 to in_layers.2, are the ones used for the UNet.
             std::string word = (attn ? "attn_" : "block_") + std::to_string(j + 1);
             out = join(s, {"first_stage_model", g[0], "mid", word, attn ? lookup_suffix_conversion(t, g[1], g[3]) : g[3]});
             return true;
         }},
        {"vae%c(.*)%cup_blocks%c(\\d+)%cresnets%c(\\d+)%c(.+)",
         [](const std::vector<std::string>& g, char s, const SuffixTable&, std::string& out) {
             int64_t b;
             if (!parse_index(g[1], b)) {
                 return false;
             }
             // Up blocks are counted from the opposite end, so up_blocks.0 becomes up.3 and
             // up_blocks.3 becomes up.0. The upsampler rule further down must use the same
             // reversal.
             out = join(s, {"first_stage_model", g[0], "up", std::to_string(3 - b), "block", g[2], resnet_remainder(g[3])});
             return true;
         }},
        {"vae%c(.*)%cdown_blocks%c(\\d+)%cdownsamplers%c0%cconv",
         [](const std::vector<std::string>& g, char s, const SuffixTable&, std::string& out) {
             int64_t b;
             if (!parse_index(g[1], b)) {
                 return false;
             }
             out = join(s, {"first_stage_model", g[0], "down", std::to_string(b), "downsample", "conv"});
             return true;
         }},
        {"vae%c(.*)%cdown_blocks%c(\\d+)%cresnets%c(\\d+)%c(.+)",
         [](const std::vector<std::string>& g, char s, const SuffixTable&, std::string& out) {
             int64_t b;
             if (!parse_index(g[1], b)) {
                 return false;
             }
             // Down blocks keep their number, unlike up blocks. The resnet index is copied as text
             // and only conv_shortcut is renamed.
             out = join(s, {"first_stage_model", g[0], "down", std::to_string(b), "block", g[2], resnet_remainder(g[3])});
             return true;
         }},
        {"vae%c(.*)%cup_blocks%c(\\d+)%cupsamplers%c0%cconv",
         [](const std::vector<std::string>& g, char s, const SuffixTable&, std::string& out) {
             int64_t b;
             if (!parse_index(g[1], b)) {
                 return false;
             }
             out = join(s, {"first_stage_model", g[0], "up", std::to_string(3 - b), "upsample", "conv"});
             return true;
         }},
        {"vae%c(.*)",
         [](const std::vector<std::string>& g, char s, const SuffixTable&, std::string& out) {
             // Catch-all for VAE paths that no earlier rule took: only the leading word changes.
             out = "first_stage_model" + std::string(1, s) + g[0];
             return true;
         }},
    };
    return rules;
}

// The rule patterns with the separator put in verbatim (never escaped: with
// "." every separator position matches any one character).
std::vector<std::regex> compile_rules(char sep) {
    std::vector<std::regex> out;
    for (const auto& rule : diffusers_rules()) {
        std::string p = rule.pattern;
        replace_all(p, "%c", std::string(1, sep));
        // Can throw std::regex_error when the separator is itself a pattern character, such as an
        // opening bracket. The caller handles that for separators other than "." and "_".
        out.emplace_back(p, std::regex::ECMAScript);
    }
    return out;
}

// Compiled once per separator; matching on a const regex is thread-safe.
const std::vector<std::regex>* compiled_rules(char sep) {
    // Initialization of a function-local static is thread-safe, so concurrent first calls still
    // compile the patterns once. A null result tells the caller to compile its own set.
    if (sep == '.') {
        static const std::vector<std::regex> dot = compile_rules('.');
        return &dot;
    }
    if (sep == '_') {
        static const std::vector<std::regex> underline = compile_rules('_');
        return &underline;
    }
    return nullptr;
}

// Builds the renames for the last part of a path. Multi-part entries are written with dots and
// passed through s, so the same table serves both layouts: conv1 maps to "in_layers.2" or to
// "in_layers_2". A new entry containing a dot needs s as well, on either side.
SuffixTable make_suffix_table(char sep) {
    auto s = [sep](const char* text) {
        std::string r = text;
        for (char& c : r) {
            if (c == '.') {
                c = sep;
            }
        }
        return r;
    };
    return {
        {"attentions",
         {
             {"to_k", "k"},
             {"to_q", "q"},
             {"to_v", "v"},
             {s("to_out.0"), "proj_out"},
             {"group_norm", "norm"},
         }},
        {"resnets",
         {
             {"conv1", s("in_layers.2")},
             {"conv2", s("out_layers.3")},
             {"norm1", s("in_layers.0")},
             {"norm2", s("out_layers.0")},
             {"time_emb_proj", s("emb_layers.1")},
             {"conv_shortcut", "skip_connection"},
         }},
    };
}

}  // namespace

// Keys are complete names after the encoder prefix has been removed; convert_open_clip_to_hf_clip
// makes that cut before its lookup. Names inside the numbered blocks are handled by the resblock
// table instead.
const NameMap& open_clip_to_hf_clip_model() {
    static const NameMap m = {
        {"model.ln_final.bias", "transformer.text_model.final_layer_norm.bias"},
        {"model.ln_final.weight", "transformer.text_model.final_layer_norm.weight"},
        {"model.positional_embedding", "transformer.text_model.embeddings.position_embedding.weight"},
        {"model.token_embedding.weight", "transformer.text_model.embeddings.token_embedding.weight"},
        {"model.text_projection", "transformer.text_model.text_projection"},
        {"model.visual.class_embedding", "transformer.vision_model.embeddings.class_embedding"},
        {"model.visual.conv1.weight", "transformer.vision_model.embeddings.patch_embedding.weight"},
        {"model.visual.ln_post.bias", "transformer.vision_model.post_layernorm.bias"},
        {"model.visual.ln_post.weight", "transformer.vision_model.post_layernorm.weight"},
        {"model.visual.ln_pre.bias", "transformer.vision_model.pre_layernorm.bias"},
        {"model.visual.ln_pre.weight", "transformer.vision_model.pre_layernorm.weight"},
        {"model.visual.positional_embedding", "transformer.vision_model.embeddings.position_embedding.weight"},
        {"model.visual.proj", "transformer.visual_projection.weight"},
    };
    return m;
}

// Keys are what follows the block number, so one table serves the text and the vision blocks. The
// fused attention projections are absent because convert_open_clip_resblock_name treats them
// before this lookup.
const NameMap& open_clip_to_hk_clip_resblock() {
    static const NameMap m = {
        {"attn.out_proj.bias", "self_attn.out_proj.bias"},
        {"attn.out_proj.weight", "self_attn.out_proj.weight"},
        {"ln_1.bias", "layer_norm1.bias"},
        {"ln_1.weight", "layer_norm1.weight"},
        {"ln_2.bias", "layer_norm2.bias"},
        {"ln_2.weight", "layer_norm2.weight"},
        {"mlp.c_fc.bias", "mlp.fc1.bias"},
        {"mlp.c_fc.weight", "mlp.fc1.weight"},
        {"mlp.c_proj.bias", "mlp.fc2.bias"},
        {"mlp.c_proj.weight", "mlp.fc2.weight"},
    };
    return m;
}

// Maps complete names, prefix and ending included, for the decoder's middle attention. A name that
// already uses the short form is not a key and so stays as it is.
const NameMap& vae_decoder_name_map() {
    static const NameMap m = {
        {"first_stage_model.decoder.mid.attn_1.to_k.bias", "first_stage_model.decoder.mid.attn_1.k.bias"},
        {"first_stage_model.decoder.mid.attn_1.to_k.weight", "first_stage_model.decoder.mid.attn_1.k.weight"},
        {"first_stage_model.decoder.mid.attn_1.to_out.0.bias", "first_stage_model.decoder.mid.attn_1.proj_out.bias"},
        {"first_stage_model.decoder.mid.attn_1.to_out.0.weight", "first_stage_model.decoder.mid.attn_1.proj_out.weight"},
        {"first_stage_model.decoder.mid.attn_1.to_q.bias", "first_stage_model.decoder.mid.attn_1.q.bias"},
        {"first_stage_model.decoder.mid.attn_1.to_q.weight", "first_stage_model.decoder.mid.attn_1.q.weight"},
        {"first_stage_model.decoder.mid.attn_1.to_v.bias", "first_stage_model.decoder.mid.attn_1.v.bias"},
        {"first_stage_model.decoder.mid.attn_1.to_v.weight", "first_stage_model.decoder.mid.attn_1.v.weight"},
    };
    return m;
}

const SuffixTable& suffix_conversion_dot() {
    static const SuffixTable t = make_suffix_table('.');
    return t;
}

const SuffixTable& suffix_conversion_underline() {
    static const SuffixTable t = make_suffix_table('_');
    return t;
}

// The order is q, k, v for the weights and then the same for the biases, so entries i and i + 3
// belong to one projection. Code that picks names by position depends on it.
const std::vector<std::string>& self_attn_names() {
    static const std::vector<std::string> names = {
        "self_attn.q_proj.weight", "self_attn.k_proj.weight", "self_attn.v_proj.weight",
        "self_attn.q_proj.bias",   "self_attn.k_proj.bias",   "self_attn.v_proj.bias",
    };
    return names;
}

// Both lookups need an exact match, and a miss returns the remainder unchanged. "to_q" under
// "attentions" becomes "q", but "transformer_blocks.0.attn1.to_q" is a different key and keeps its
// spelling.
std::string lookup_suffix_conversion(const SuffixTable& table, const std::string& kind, const std::string& remainder) {
    auto outer = table.find(kind);
    if (outer == table.end()) {
        return remainder;
    }
    auto inner = outer->second.find(remainder);
    if (inner == outer->second.end()) {
        return remainder;
    }
    return inner->second;
}

// The whole name must match, not just a part of it. The vector is cleared only on a match, so
// after a false result it still holds its earlier content.
bool match_name_regex(const std::regex& re, const std::string& name, std::vector<std::string>& groups) {
    std::smatch m;
    if (!std::regex_match(name, m, re)) {
        return false;
    }
    groups.clear();
    for (size_t i = 1; i < m.size(); i++) {
        // A group that took no part in the match becomes an empty string rather than being
        // skipped, which keeps the later indices in place.
        groups.push_back(m[i].matched ? m[i].str() : std::string());
    }
    return true;
}

// Expects a path without its final ".weight" or ".bias", since many patterns and table keys must
// match up to the end. The first matching rule settles the outcome, even when its builder refuses
// the name.
std::string convert_diffusers_name_to_compvis(std::string name, char sep) {
    const SuffixTable& suffixes = sep == '_' ? suffix_conversion_underline() : suffix_conversion_dot();

    // Some names leave out the index of the output projection. Adding it lets "to_out" reach the
    // table's "to_out.0" entry, which gives "proj_out". The addition stays in the name even if no
    // rule matches afterwards.
    if (has_suffix(name, "to_out")) {
        name += sep;
        name += '0';
    }
    if (name.size() > k_max_pattern_name) {
        return name;
    }

    const std::vector<std::regex>* compiled = compiled_rules(sep);
    std::vector<std::regex> own;
    if (compiled == nullptr) {
        // An unusual separator: compile for this call. A separator that makes
        // a pattern invalid leaves the name as it is.
        try {
            own = compile_rules(sep);
        } catch (const std::regex_error&) {
            return name;
        }
        // Points into a local vector, so it is valid only during this call.
        compiled = &own;
    }

    const auto& rules = diffusers_rules();
    std::vector<std::string> groups;
    for (size_t i = 0; i < rules.size(); i++) {
        // Index i addresses both lists, which holds because compile_rules adds exactly one regex
        // per rule, in rule order.
        if (!match_name_regex((*compiled)[i], name, groups)) {
            continue;
        }
        std::string out;
        // A refused number ends the search instead of trying later rules, so a catch-all cannot
        // half-convert the name.
        if (!rules[i].build(groups, sep, suffixes, out)) {
            return name;
        }
        return out;
    }
    return name;
}

// Runs on the result of convert_diffusers_name_to_compvis. A UNet path that a rule has already
// rewritten starts with "model" by then and passes through, so these rows catch the paths that no
// rule took, such as "te1_text_model_..." from a set with two text encoders.
std::string convert_sdxl_lora_name(std::string name) {
    // The first matching row wins, so "text_encoder_2" must stand before "text_encoder", which is
    // also a prefix of it.
    static const std::pair<const char*, const char*> rows[] = {
        {"unet", "model_diffusion_model"},
        {"te2", "cond_stage_model_1_transformer"},
        {"te1", "cond_stage_model_transformer"},
        {"text_encoder_2", "cond_stage_model_1_transformer"},
        {"text_encoder", "cond_stage_model_transformer"},
    };
    for (const auto& row : rows) {
        if (has_prefix(name, row.first)) {
            // The keys hold no pattern characters, so a plain replacement of
            // every occurrence is the regular-expression replacement.
            replace_all(name, row.first, row.second);
            return name;
        }
    }
    return name;
}

// Rewrites the name in place, or leaves it alone if the prefix or the part after the block number
// is unknown. For example, "model.transformer.resblocks.3.mlp.c_fc.weight" becomes
// "transformer.text_model.encoder.layers.3.mlp.fc1.weight".
void convert_open_clip_resblock_name(std::string& name,
                                     const std::string& open_clip_prefix,
                                     const std::string& system_prefix) {
    if (!has_prefix(name, open_clip_prefix)) {
        return;
    }
    std::string rest = name.substr(open_clip_prefix.size());
    size_t dot       = rest.find('.');
    std::string index, remainder;
    if (dot == std::string::npos) {
        // Without a dot there is no part name to convert. Every key compared below contains a dot,
        // so such a name falls through unchanged.
        index     = rest;
        remainder = rest;
    } else {
        index     = rest.substr(0, dot);
        remainder = rest.substr(dot + 1);
    }
    if (remainder == "attn.in_proj_weight" || remainder == "attn.in_proj_bias") {
        // Fused q/k/v projections keep their name; they are split on load.
        name = system_prefix + index + "." + remainder;
        return;
    }
    const NameMap& parts = open_clip_to_hk_clip_resblock();
    auto it              = parts.find(remainder);
    if (it != parts.end()) {
        name = system_prefix + index + "." + it->second;
    }
}

// Works in two stages: the encoder prefix is swapped, then the rest is converted without regard to
// the prefix. For example, "conditioner.embedders.1.model.ln_final.weight" is cut to
// "model.ln_final.weight", looked up, and returned as
// "cond_stage_model.1.transformer.text_model.final_layer_norm.weight".
std::string convert_open_clip_to_hf_clip(const std::string& name) {
    // Longer prefixes come first: the plain embedders.0 entry would also match the open_clip names
    // and leave "open_clip." in the rest. The last row maps a prefix to itself so that names
    // already under it still get the second stage.
    static const std::pair<const char*, const char*> prefixes[] = {
        {"conditioner.embedders.0.open_clip.", "cond_stage_model."},
        {"conditioner.embedders.0.", "cond_stage_model."},
        {"conditioner.embedders.1.", "cond_stage_model.1."},
        {"cond_stage_model.", "cond_stage_model."},
    };
    const char* out_prefix = nullptr;
    std::string rest;
    for (const auto& p : prefixes) {
        if (has_prefix(name, p.first)) {
            out_prefix = p.second;
            rest       = name.substr(std::char_traits<char>::length(p.first));
            break;
        }
    }
    // Without a known prefix, as with "text_encoders." names, only the two projection endings are
    // rewritten. The part before them is kept: "a.vision_model.visual_projection.weight" becomes
    // "a.visual_projection.weight".
    if (out_prefix == nullptr) {
        static const std::string vision_end = "vision_model.visual_projection.weight";
        static const std::string text_end   = "transformer.text_projection.weight";
        if (has_suffix(name, vision_end)) {
            return name.substr(0, name.size() - vision_end.size()) + "visual_projection.weight";
        }
        if (has_suffix(name, text_end)) {
            return name.substr(0, name.size() - text_end.size()) + "transformer.text_model.text_projection";
        }
        return name;
    }

    const NameMap& top = open_clip_to_hf_clip_model();
    auto it            = top.find(rest);
    if (it != top.end()) {
        rest = it->second;
    }
    // Split text-encoder files renamed to a checkpoint's names ("1.transformer.text_projection.weight").
    static const std::string linear_projection = "transformer.text_projection.weight";
    // Tested as an ending because a second encoder under "cond_stage_model." still has its "1." in
    // front at this point.
    if (has_suffix(rest, linear_projection)) {
        rest = rest.substr(0, rest.size() - linear_projection.size()) + "transformer.text_model.text_projection";
    }
    // At most one of the two calls changes the name, as their prefixes differ and neither output
    // starts with the other's prefix.
    convert_open_clip_resblock_name(rest, "model.transformer.resblocks.", "transformer.text_model.encoder.layers.");
    convert_open_clip_resblock_name(rest, "model.visual.transformer.resblocks.", "transformer.vision_model.encoder.layers.");
    return out_prefix + rest;
}

// Must be asked about the stored name. Conversion gives this tensor and open_clip's
// "model.text_projection" the same final name, so the difference is gone afterwards.
bool is_linear_text_projection(const std::string& stored_name) {
    return has_suffix(stored_name, "transformer.text_projection.weight");
}

std::string convert_vae_decoder_name(const std::string& name) {
    const NameMap& m = vae_decoder_name_map();
    auto it          = m.find(name);
    return it == m.end() ? name : it->second;
}

// The order of the branches is part of the logic, since a name can satisfy several tests and the
// first one returns. For instance, "text_encoders." also starts with "te", and a "lora_" name
// usually contains "lora_up" as well.
std::string convert_tensor_name(std::string name) {
    // Adds the missing outer prefix, so bare UNet names match those stored with it. The work
    // continues below with the changed name.
    if (has_prefix(name, "diffusion_model")) {
        name = "model." + name;
    }
    // Hugging Face CLIP vision towers (PhotoMaker files among them) spell the
    // first norm "pre_layrnorm".
    {
        static const std::string hf_pre = "vision_model.pre_layrnorm.";
        size_t at = name.find(hf_pre);
        // The spelling is repaired only where a path component begins, so a component that merely
        // ends in "vision_model" is left alone. This comes before the encoder branch, which
        // returns.
        if (at != std::string::npos && (at == 0 || name[at - 1] == '.')) {
            name.replace(at, hf_pre.size(), "vision_model.pre_layernorm.");
        }
    }

    // text and image encoders
    if (has_prefix(name, "cond_stage_model.") || has_prefix(name, "conditioner.embedders.") ||
        has_prefix(name, "text_encoders.") || has_suffix(name, ".vision_model.visual_projection.weight")) {
        return convert_open_clip_to_hf_clip(name);
    }

    if (has_prefix(name, "first_stage_model.decoder")) {
        return convert_vae_decoder_name(name);
    }

    // ControlNet checkpoints
    if (has_prefix(name, "control_model.")) {
        size_t dot = name.find('.');
        // The tested prefix ends in a dot, so the first dot is its end and the rest is the bare
        // network name.
        return name.substr(dot + 1);
    }

    // LoRA, underscore-joined: lora_<network path>.<lora part>
    if (has_prefix(name, "lora_")) {
        size_t dot = name.find('.');
        if (dot == std::string::npos) {
            return name;
        }
        // 5 is the length of "lora_". The first dot ends the network path, which is joined by
        // underscores: "lora_unet_down_blocks_0_attentions_0_proj_in.lora_up.weight" becomes
        // "lora.model_diffusion_model_input_blocks_1_1_proj_in.lora_up.weight".
        std::string network = name.substr(5, dot - 5);
        std::string tail    = name.substr(dot + 1);
        std::string conv    = convert_sdxl_lora_name(convert_diffusers_name_to_compvis(network, '_'));
        // An empty network path, as in "lora_.x", has nothing to convert, so the name is returned
        // instead of one with an empty component.
        if (conv.empty()) {
            return name;
        }
        return "lora." + conv + "." + tail;
    }

    // LoRA, diffusers layout
    if (has_substr(name, "lora_up") || has_substr(name, "lora_down") || has_substr(name, "lora.up") ||
        has_substr(name, "lora.down") || has_substr(name, "lora_linear")) {
        size_t processor = name.find(".processor");
        if (processor != std::string::npos) {
            // Removed before the split so that the path reads like an ordinary layer:
            // "attn1.processor.to_q_lora.up.weight" becomes "attn1.to_q_lora.up.weight".
            name.erase(processor, std::char_traits<char>::length(".processor"));
        }
        size_t lora = name.rfind("lora");
        if (lora == std::string::npos) {
            return name;
        }
        // Also drops the one character before "lora", which may be a dot or an underscore:
        // "attn1.to_q_lora.up.weight" splits into "attn1.to_q" and "lora.up.weight". The zero case
        // is separate because lora - 1 would wrap round.
        std::string network = lora == 0 ? std::string() : name.substr(0, lora - 1);
        std::string suffix  = name.substr(lora);
        std::string conv    = convert_sdxl_lora_name(convert_diffusers_name_to_compvis(network, '.'));
        // The conversion needs the dots to recognise the parts of the path, so they are flattened
        // only afterwards. The result then has the same shape as in the underscore-joined branch.
        for (char& c : conv) {
            if (c == '.') {
                c = '_';
            }
        }
        // Must happen before the "lora." test: "lora_linear_layer.up.weight" first becomes
        // "lora.up.weight" and only then "lora_up.weight".
        size_t linear = suffix.rfind("_linear_layer");
        if (linear != std::string::npos) {
            suffix.erase(linear, std::char_traits<char>::length("_linear_layer"));
        }
        if (has_prefix(suffix, "lora.")) {
            suffix.replace(0, 5, "lora_");
        }
        if (conv.empty()) {
            return name;
        }
        return "lora." + conv + "." + suffix;
    }

    // diffusers directories: unet., vae., te.
    if (has_prefix(name, "unet") || has_prefix(name, "vae") || has_prefix(name, "te")) {
        // The last component is cut off because the rules and suffix table match the path to its
        // end. "unet.down_blocks.0.resnets.0.conv1.weight" is converted without ".weight" and
        // becomes "model.diffusion_model.input_blocks.1.0.in_layers.2.weight".
        size_t dot = name.rfind('.');
        if (dot == std::string::npos) {
            return name;
        }
        std::string path  = name.substr(0, dot);
        std::string last  = name.substr(dot + 1);
        std::string conv  = convert_diffusers_name_to_compvis(path, '.');
        if (conv.empty()) {
            return name;
        }
        return conv + "." + last;
    }

    return name;
}
