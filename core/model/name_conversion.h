// Tensor-name conversion: maps the names found in model files (checkpoint,
// diffusers, OpenCLIP, SD3 text-encoder and LoRA layouts) to the names under
// which the networks look their parameters up.
//
// Conversion is pure text work: a name no rule recognises passes through
// unchanged, and nothing here fails or throws. Every function is safe to call
// from several threads at once; the tables are built once, on first use.
#pragma once

#include <regex>
#include <string>
#include <unordered_map>
#include <vector>

using NameMap     = std::unordered_map<std::string, std::string>;
using SuffixTable = std::unordered_map<std::string, NameMap>;

// Top-level names of an OpenCLIP text or image encoder (prefix removed) -> system names.
const NameMap& open_clip_to_hf_clip_model();
// Layer part of an OpenCLIP residual-block name behind its index -> system layer part.
const NameMap& open_clip_to_hk_clip_resblock();
// Diffusers-style names of the VAE decoder's middle attention -> system names.
const NameMap& vae_decoder_name_map();
// Diffusers block kind ("attentions", "resnets") -> remainder -> system remainder,
// with "." respectively "_" between the components.
const SuffixTable& suffix_conversion_dot();
const SuffixTable& suffix_conversion_underline();
// The names of the three parts of a split fused attention projection, q, k, v
// for the weight, then q, k, v for the bias.
const std::vector<std::string>& self_attn_names();

// The single entry point: stored tensor name -> system name.
std::string convert_tensor_name(std::string name);

std::string convert_open_clip_to_hf_clip(const std::string& name);
// True for a CLIP text projection stored as a linear layer's weight
// ("...transformer.text_projection.weight", [out, in]), which the text model
// holds in the OpenCLIP layout ([in, out]) and so takes transposed.
bool is_linear_text_projection(const std::string& stored_name);
// Rewrites an OpenCLIP residual-block name in place when it starts with
// `open_clip_prefix` and its layer part is known.
void convert_open_clip_resblock_name(std::string& name,
                                     const std::string& open_clip_prefix,
                                     const std::string& system_prefix);
std::string convert_vae_decoder_name(const std::string& name);
// Diffusers path joined by `sep` ("." or "_") -> checkpoint-layout path joined by `sep`.
std::string convert_diffusers_name_to_compvis(std::string name, char sep);
std::string convert_sdxl_lora_name(std::string name);

// table[kind][remainder] when both keys exist, otherwise `remainder`.
std::string lookup_suffix_conversion(const SuffixTable& table, const std::string& kind, const std::string& remainder);
// True when `re` matches the whole of `name`; `groups` then holds the texts of
// capture groups 1..n (empty for a group that took no part). Untouched on no match.
bool match_name_regex(const std::regex& re, const std::string& name, std::vector<std::string>& groups);
