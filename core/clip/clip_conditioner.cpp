#include "clip/clip_conditioner.h"
#include "clip/token_weighting.h"

#include "graph/graph_helpers.h"
#include "model/model_loader.h"
#include "util/prompt_attention.h"
#include "util/strings.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <exception>
#include <new>
#include <sstream>

namespace {

// Chunk length passed when the trigger word is cut from a prompt; the conditioning paths take the
// length from the text model instead.
constexpr int kTokensPerChunk   = 77;
constexpr size_t kMaxNameLength = 255;  // longest file name a directory can hold
constexpr int kSizeEmbedWidth   = 256;  // per value of the SDXL size embeddings

// A tensor with data in `ctx`, or NULL (with an ERROR line) when the context
// holds no memory or has no room left for it.
ggml_tensor* new_host_tensor(ggml_context* ctx, ggml_type type, int64_t ne0, int64_t ne1 = 1) {
    // A no_alloc context would hand out tensors whose data is NULL, and the callers write through
    // data right away.
    if (ctx == NULL || ggml_get_no_alloc(ctx)) {
        LOG_ERROR("the work context must hold tensor memory");
        return NULL;
    }
    size_t bytes = ggml_row_size(type, ne0) * (size_t)ne1;
    // Besides the header and the padded data, one more alignment unit is kept as slack, so the
    // check errs towards refusing. Running out inside ggml would not come back as a NULL that the
    // callers could handle.
    size_t need  = ggml_tensor_overhead() + GGML_PAD(bytes, GGML_MEM_ALIGN) + GGML_MEM_ALIGN;
    size_t used  = ggml_used_mem(ctx);
    size_t size  = ggml_get_mem_size(ctx);
    // The first test guards the second: both sizes are unsigned, so size - used would wrap to a
    // huge number if used were larger.
    if (used > size || size - used < need) {
        LOG_ERROR("the work context has no room for a %lld x %lld tensor", (long long)ne0, (long long)ne1);
        return NULL;
    }
    return ne1 == 1 ? ggml_new_tensor_1d(ctx, type, ne0) : ggml_new_tensor_2d(ctx, type, ne0, ne1);
}

// Memory for `n_tensors` tensors of `bytes` in all.
size_t scratch_bytes(size_t bytes, size_t n_tensors) {
    return bytes + n_tensors * (ggml_tensor_overhead() + GGML_MEM_ALIGN);
}

// Copies a tensor's values out, so they survive the context that holds it. The tensor must be
// contiguous F32 with its data in host memory: the bytes are taken as they lie, without
// conversion.
std::vector<float> host_values(const ggml_tensor* t) {
    std::vector<float> v((size_t)ggml_nelements(t));
    memcpy(v.data(), t->data, v.size() * sizeof(float));
    return v;
}

// Keeps a name taken from the prompt to a plain entry of the embedding directory. Separators and
// ".." could lead elsewhere, and a NUL would cut the path short once it is used as a C string. The
// ".." test matches anywhere, so "a..b" is refused too.
bool valid_embedding_name(const std::string& name) {
    if (name.empty() || name.size() > kMaxNameLength) {
        return false;
    }
    return name.find('/') == std::string::npos && name.find('\\') == std::string::npos &&
           name.find("..") == std::string::npos && name.find('\0') == std::string::npos;
}

// Maps A-Z only, whatever the locale; bytes of UTF-8 sequences pass unchanged. Directory entries
// and looked-up names both go through it, so they compare equal regardless of ASCII case.
std::string ascii_lower(std::string s) {
    for (char& c : s) {
        if (c >= 'A' && c <= 'Z') {
            c = (char)(c - 'A' + 'a');
        }
    }
    return s;
}

// Entry names of a directory by their ASCII-lower-case spelling; of names
// that differ only in case, the first one listed.
std::map<std::string, std::string> list_dir(const std::string& dir) {
    std::map<std::string, std::string> names;
    DIR* d = opendir(dir.c_str());
    if (d == NULL) {
        // A directory that cannot be opened gives an empty map, so later lookups simply find
        // nothing.
        return names;
    }
    while (struct dirent* e = readdir(d)) {
        names.emplace(ascii_lower(e->d_name), e->d_name);
    }
    closedir(d);
    return names;
}

}  // namespace

// ---------------------------------------------------------------------------
// Construction and parameters

FrozenCLIPEmbedderWithCustomWords::FrozenCLIPEmbedderWithCustomWords(ggml_backend_t backend,
                                                                     ggml_type wtype,
                                                                     const std::string& embd_dir,
                                                                     DNVersion version,
                                                                     int clip_skip)
    : version(version), tokenizer(version == MODEL_SD2X ? 0 : 49407), wtype(wtype), embd_dir(embd_dir) {
    // The NULL parameters make build() take the defaults of each CLIP version.
    build(backend, clip_skip, NULL, NULL);
}

// Same set-up with the encoder parameters supplied by the caller. text2_params matters for SDXL
// alone, since the other versions create no second model.
FrozenCLIPEmbedderWithCustomWords::FrozenCLIPEmbedderWithCustomWords(ggml_backend_t backend,
                                                                     ggml_type wtype,
                                                                     const std::string& embd_dir,
                                                                     DNVersion version,
                                                                     int clip_skip,
                                                                     const CLIPTextParams& text_params,
                                                                     const CLIPTextParams& text2_params)
    : version(version), tokenizer(version == MODEL_SD2X ? 0 : 49407), wtype(wtype), embd_dir(embd_dir) {
    build(backend, clip_skip, &text_params, &text2_params);
}

// Creates the encoders that the version needs. A version outside the three handled leaves both
// pointers empty, which is why the other methods test them before use.
void FrozenCLIPEmbedderWithCustomWords::build(ggml_backend_t backend,
                                              int clip_skip,
                                              const CLIPTextParams* p1,
                                              const CLIPTextParams* p2) {
    if (clip_skip < 1) {
        // A value below 1 asks for the default: 2 for SD2X and SDXL, 1 otherwise.
        clip_skip = (version == MODEL_SD2X || version == MODEL_SDXL) ? 2 : 1;
    }
    auto make = [&](CLIPVersion v, bool final_ln, const CLIPTextParams* p) {
        CLIPTextParams params = p != NULL ? *p : CLIPTextParams::for_version(v);
        // Set on caller-supplied parameters as well, because get_learned_condition_common() reads
        // the pooled output of this model for the SDXL vector.
        if (v == CLIP_VERSION_VIT_BIGG_14) {
            params.with_text_projection = true;  // the SDXL pooled output
        }
        return std::make_shared<CLIPTextModelRunner>(backend, wtype, params, v, clip_skip, final_ln);
    };
    if (version == MODEL_SD1X) {
        text_model = make(CLIP_VERSION_VIT_L_14, true, p1);
    } else if (version == MODEL_SD2X) {
        text_model = make(CLIP_VERSION_VIT_H_14, true, p1);
    } else if (version == MODEL_SDXL) {
        // Both SDXL encoders are built without the final layer norm, unlike the single encoder of
        // the other versions.
        text_model  = make(CLIP_VERSION_VIT_L_14, false, p1);
        text_model2 = make(CLIP_VERSION_VIT_BIGG_14, false, p2);
    }
}

bool FrozenCLIPEmbedderWithCustomWords::alloc_params_buffer() {
    bool ok = true;
    if (text_model) {
        // The call stands left of && so that the second model is still allocated after the first
        // one failed; the result is true only if no allocation failed.
        ok = text_model->alloc_params_buffer() && ok;
    }
    if (text_model2) {
        ok = text_model2->alloc_params_buffer() && ok;
    }
    return ok;
}

void FrozenCLIPEmbedderWithCustomWords::free_params_buffer() {
    if (text_model) {
        text_model->free_params_buffer();
    }
    if (text_model2) {
        text_model2->free_params_buffer();
    }
}

// Adds the parameters of both encoders to one map. The differing prefixes keep equally named
// tensors of the two models from overwriting each other.
void FrozenCLIPEmbedderWithCustomWords::get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) {
    if (text_model) {
        text_model->get_param_tensors(tensors, "cond_stage_model.transformer.text_model");
    }
    if (text_model2) {
        text_model2->get_param_tensors(tensors, "cond_stage_model.1.transformer.text_model");
    }
}

// Sums what the encoders report; the bytes of loaded embeddings in token_embed_custom are not
// added.
size_t FrozenCLIPEmbedderWithCustomWords::get_params_buffer_size() {
    size_t size = 0;
    if (text_model) {
        size += text_model->get_params_buffer_size();
    }
    if (text_model2) {
        size += text_model2->get_params_buffer_size();
    }
    return size;
}

// ---------------------------------------------------------------------------
// Textual-inversion embeddings

bool FrozenCLIPEmbedderWithCustomWords::load_embedding(std::string embd_name,
                                                       std::string embd_path,
                                                       std::vector<int>& bpe_tokens) {
    // Works in two phases: the file is read into temporary buffers first, and the members and
    // bpe_tokens change only once a usable tensor is there. A false return therefore leaves the
    // ids and vectors as they were. The text model must exist, since it sets the width, type and
    // first free id of the vectors.
    if (!text_model) {
        return false;
    }
    ModelLoader model_loader;
    bool opened = false;
    try {
        opened = model_loader.init_from_file(embd_path);
    } catch (const std::exception& e) {
        LOG_WARN("embedding file '%s' is not readable: %s", embd_path.c_str(), e.what());
        opened = false;
    }
    if (!opened) {
        LOG_ERROR("embedding '%s' failed", embd_name.c_str());
        return false;
    }

    // Looked up after the file was opened, so a name that is already loaded still fails if its
    // file can no longer be opened.
    auto known = embedding_ids.find(embd_name);
    if (known != embedding_ids.end()) {
        // The same ids again: vectors are only ever appended, so they keep their meaning.
        LOG_DEBUG("embedding already read in: %s", embd_name.c_str());
        for (int32_t i = 0; i < known->second.rows; i++) {
            bpe_tokens.push_back(known->second.first_id + i);
        }
        return true;
    }

    const int64_t hidden  = text_model->model.hidden_size;
    const ggml_type type  = text_model->token_embedding_type();
    const size_t row_size = ggml_row_size(type, hidden);
    // Keeps the new ids within int32. With a vocabulary of 49408 and no custom vectors yet,
    // 2147483647 - 49408 - 0 - 1 leaves 2147434238 rows.
    const int64_t max_rows =
        (int64_t)INT32_MAX - text_model->model.vocab_size - (int64_t)num_custom_embeddings - 1;

    // The destination of each accepted tensor is sized from its own record,
    // and bounded by what the file can hold once converted.
    struct stat st;
    const uint64_t file_size = stat(embd_path.c_str(), &st) == 0 ? (uint64_t)st.st_size : 0;
    // Limits the memory that a shape claimed in the file can request: eight times the file size,
    // to leave room for widening to a larger type, plus 1 MiB. A file of 10000 bytes may fill
    // 1128576 bytes, which is 367 rows of 3072 bytes. If stat fails, the size counts as 0 and 1
    // MiB remains.
    const uint64_t max_bytes = file_size * 8 + ((uint64_t)1 << 20);

    // Owns the target memory of one tensor: the bytes in data and, in ctx, the ggml header that
    // points at them. It is held by unique_ptr so that its address stays put while the list grows
    // and ctx is freed once.
    struct Accepted {
        ggml_context* ctx = NULL;
        std::vector<uint8_t> data;
        int64_t rows = 0;
        ~Accepted() {
            if (ctx != NULL) {
                ggml_free(ctx);
            }
        }
    };
    std::vector<std::unique_ptr<Accepted>> accepted;
    bool stopped = false;

    // Called for each tensor record of the file. It returns true even for records it does not want
    // and leaves *dst unset for them, so one unsuitable tensor does not make the load fail.
    auto on_tensor = [&](const TensorStorage& rec, ggml_tensor** dst) -> bool {
        if (stopped) {
            return true;  // nothing after a tensor of another width is taken
        }
        if (rec.shape[0] != hidden) {
            LOG_DEBUG("embedding wrong hidden size, got %i, expected %i", (int)rec.shape[0], (int)hidden);
            stopped = true;
            return true;
        }
        const int64_t n = rec.nelements();
        if (n <= 0) {
            return true;
        }
        // The first dimension equals hidden here, so the division folds all higher dimensions into
        // rows: a record of 768 x 8 gives 8 vectors.
        const int64_t rows = n / hidden;
        // Dividing the limit instead of multiplying the rows avoids an overflow for absurd shapes,
        // and the test has to come before the resize below.
        if (rows > max_rows || (uint64_t)rows > max_bytes / row_size) {
            LOG_WARN("embedding tensor '%s' is too large (%lld vectors)", rec.name.c_str(), (long long)rows);
            return true;
        }
        auto a = std::make_unique<Accepted>();
        try {
            a->data.resize((size_t)rows * row_size);
        } catch (const std::bad_alloc&) {
            LOG_WARN("no memory for embedding tensor '%s'", rec.name.c_str());
            return true;
        }
        // The context holds just one tensor header (no_alloc is true); the data pointer is set by
        // hand to the vector's buffer. That buffer must not be resized from here on.
        ggml_init_params p = {ggml_tensor_overhead(), NULL, true};
        a->ctx             = ggml_init(p);
        a->rows            = rows;
        // Uses the type of the model's own token embedding, so that the loaded bytes can be
        // appended to token_embed_custom unchanged.
        ggml_tensor* t     = ggml_new_tensor_2d(a->ctx, type, hidden, rows);
        t->data            = a->data.data();
        accepted.push_back(std::move(a));
        *dst = t;
        return true;
    };

    bool loaded = false;
    try {
        loaded = model_loader.load_tensors(on_tensor, NULL);
    } catch (const std::exception& e) {
        LOG_WARN("embedding file '%s' could not be loaded: %s", embd_path.c_str(), e.what());
        loaded = false;
    }
    if (!loaded) {
        LOG_ERROR("embedding '%s' failed", embd_name.c_str());
        return false;
    }
    // The file was read, but no tensor in it had the model's width.
    if (accepted.empty()) {
        return false;
    }
    // With several accepted tensors the last one is used, and the others are dropped on return.
    const Accepted& embd = *accepted.back();

    readed_embeddings.push_back(embd_name);
    // Taken before the loop advances the counter. With a vocabulary of 49408, two vectors present
    // and three rows to add, first_id is 49410, the ids are 49410 to 49412, and the counter ends
    // at 5.
    const int32_t first_id = text_model->model.vocab_size + num_custom_embeddings;
    // Rows must be appended in the order of their ids: an id stands for row id - vocab_size of
    // this buffer. Removing or reordering rows would change the meaning of ids already given out.
    token_embed_custom.insert(token_embed_custom.end(), embd.data.begin(), embd.data.end());
    for (int64_t i = 0; i < embd.rows; i++) {
        bpe_tokens.push_back(text_model->model.vocab_size + num_custom_embeddings);
        num_custom_embeddings++;
    }
    // Remembered so that a later use of the name yields the same ids without appending the vectors
    // again.
    embedding_ids[embd_name] = {first_id, (int32_t)embd.rows};
    LOG_DEBUG("embedding '%s' applied, custom embeddings: %i", embd_name.c_str(), num_custom_embeddings);
    return true;
}

// Builds the callback that the tokenizer uses to find embedding names. The directory is read at
// most once per hook, at the first plausible name, and copies of the hook share that listing
// through the shared pointers. tokenize() makes a new hook per call, so files added later are seen
// by the next prompt. The hook captures this and must not outlive the conditioner.
custom_word_cb_t FrozenCLIPEmbedderWithCustomWords::make_embedding_hook() {
    auto listing = std::make_shared<std::map<std::string, std::string>>();
    auto listed  = std::make_shared<bool>(false);
    // On true, the ids are appended and the name is removed from the front of str. On false, both
    // arguments are as they were.
    return [this, listing, listed](std::string& str, std::vector<int>& bpe_tokens) -> bool {
        if (embd_dir.empty()) {
            return false;
        }
        // The name runs up to the first comma; longer stretches than a file
        // name can hold are not looked at.
        const size_t scan  = str.size() < kMaxNameLength * 2 ? str.size() : kMaxNameLength * 2;
        const void* found  = memchr(str.data(), ',', scan);
        size_t comma       = found ? (size_t)((const char*)found - str.data()) : std::string::npos;
        // No comma within the first 510 bytes of a longer string: the leading stretch cannot be a
        // file name. A shorter string without a comma is taken whole as the name.
        if (comma == std::string::npos && str.size() > scan) {
            return false;
        }
        std::string name = trim(comma == std::string::npos ? str : str.substr(0, comma));
        if (!valid_embedding_name(name)) {
            return false;
        }
        if (!*listed) {
            *listing = list_dir(embd_dir);
            *listed  = true;
        }
        std::string path;
        // The order of extensions is the order of preference when several files share a name. The
        // path uses the spelling found on disk, since the file system may distinguish case.
        for (const char* ext : {".pt", ".ckpt", ".safetensors"}) {
            auto it = listing->find(ascii_lower(name + ext));
            if (it != listing->end()) {
                path = path_join(embd_dir, it->second);
                break;
            }
        }
        // The listing can be older than the removal of a file, so existence is checked again.
        if (path.empty() || !file_exists(path)) {
            return false;
        }
        if (!load_embedding(name, path, bpe_tokens)) {
            return false;
        }
        // The comma stays in the text: "name, a cat" leaves ", a cat" to be tokenized as usual.
        if (comma != std::string::npos) {
            str = str.substr(comma);
        } else {
            str.clear();
        }
        return true;
    };
}

// ---------------------------------------------------------------------------
// Tokenization

void FrozenCLIPEmbedderWithCustomWords::log_parsed(const std::string& text,
                                                   const std::vector<std::pair<std::string, float>>& parsed) {
    LOG_DEBUG("parse '%s' to %s", text.c_str(), render_prompt_attention(parsed).c_str());
}

// Encodes each weighted segment separately and gives all its ids the segment's weight, so a
// segment of 3 ids at 1.2 adds three weights of 1.2. The two lists must keep equal length, which
// is why padding receives both. Embedding names are matched within one segment and cannot span
// two.
std::pair<std::vector<int>, std::vector<float>> FrozenCLIPEmbedderWithCustomWords::tokenize(std::string text,
                                                                                             size_t max_length,
                                                                                             bool padding) {
    auto parsed_attention = parse_prompt_attention(text);
    log_parsed(text, parsed_attention);

    custom_word_cb_t hook = make_embedding_hook();
    std::vector<int> tokens;
    std::vector<float> weights;
    for (const auto& item : parsed_attention) {
        std::vector<int> curr_tokens = tokenizer.encode(item.first, hook);
        tokens.insert(tokens.end(), curr_tokens.begin(), curr_tokens.end());
        weights.insert(weights.end(), curr_tokens.size(), item.second);
    }
    tokenizer.pad_tokens(tokens, weights, max_length, padding);
    return {tokens, weights};
}

// Plain ids of a text, without weights, start id or padding. The trigger word goes through here to
// learn its single id.
std::vector<int> FrozenCLIPEmbedderWithCustomWords::convert_token_to_id(std::string text) {
    return tokenizer.encode(text, make_embedding_hook());
}

std::tuple<std::vector<int>, std::vector<float>, std::vector<bool>>
FrozenCLIPEmbedderWithCustomWords::tokenize_with_trigger_token(std::string text,
                                                               int num_input_imgs,
                                                               int32_t image_token,
                                                               size_t max_length,
                                                               bool padding,
                                                               bool* ok) {
    // Tokenizes like tokenize(), but drops the trigger id and repeats the id before it, the class
    // word, once per input image. The returned mask marks those repeats in the final list. The
    // prompt is valid only with exactly one trigger in all segments together; otherwise *ok is
    // false and the mask is all false, though ids and weights are still returned.
    auto parsed_attention = parse_prompt_attention(text);
    log_parsed(text, parsed_attention);

    custom_word_cb_t hook = make_embedding_hook();
    std::vector<int> tokens;
    std::vector<float> weights;
    int64_t class_idx   = -1;  // in the unframed list
    int trigger_count   = 0;
    bool class_word_ok  = true;
    const int n_repeats = num_input_imgs;
    for (const auto& item : parsed_attention) {
        std::vector<int> curr_tokens = tokenizer.encode(item.first, hook);
        std::vector<int> kept;
        std::vector<int64_t> marks;
        for (int id : curr_tokens) {
            if (id == image_token) {
                // Index in kept of the id just before the trigger, or -1 when the trigger opens
                // its segment.
                marks.push_back((int64_t)kept.size() - 1);
            } else {
                kept.push_back(id);
            }
        }
        trigger_count += (int)marks.size();
        if (marks.size() == 1 && n_repeats >= 1) {
            int64_t g = marks[0];
            if (g < 0) {
                class_word_ok = false;  // no class word before the trigger in its segment
            } else {
                class_idx = (int64_t)tokens.size() + g;
                // The class id is already there once, so n_repeats - 1 copies follow it. With ids
                // [a, man, b], g = 1 and 3 images, kept becomes [a, man, man, man, b].
                kept.insert(kept.begin() + g + 1, (size_t)(n_repeats - 1), kept[(size_t)g]);
            }
        }
        tokens.insert(tokens.end(), kept.begin(), kept.end());
        // Added after the repeats were inserted, so the copies get the segment's weight too.
        weights.insert(weights.end(), kept.size(), item.second);
    }

    // Each framed chunk gives two places to the start and end ids, and the position formula below
    // divides by max_length - 2, so it needs at least 3.
    const bool framed = padding && max_length >= 3;
    if (framed) {
        tokenizer.pad_tokens(tokens, weights, max_length, true);
    } else {
        // Without framing, only a start id is put in front, which shifts the positions by one.
        tokens.insert(tokens.begin(), tokenizer.start_token_id);
        weights.insert(weights.begin(), 1.0f);
    }

    const bool valid = trigger_count == 1 && class_word_ok && class_idx >= 0 && n_repeats >= 1;
    std::vector<bool> class_token_mask(tokens.size(), false);
    if (valid) {
        for (int k = 0; k < n_repeats; k++) {
            int64_t u   = class_idx + k;
            // Maps an index of the unframed list to its place among chunks that hold a start id,
            // max_length - 2 ids and an end id. With 77 per chunk, index 74 lands at 75, while
            // index 75 lands at 77 + 1 + 0 = 78, past the end id at 76 and the start id at 77.
            int64_t pos = framed ? (u / (int64_t)(max_length - 2)) * (int64_t)max_length + 1 + u % (int64_t)(max_length - 2)
                                 : u + 1;
            if (pos >= 0 && pos < (int64_t)class_token_mask.size()) {
                class_token_mask[(size_t)pos] = true;
            }
        }
    }
    if (ok != NULL) {
        *ok = valid;
    }
    return std::make_tuple(tokens, weights, class_token_mask);
}

std::string FrozenCLIPEmbedderWithCustomWords::remove_trigger_from_prompt(ggml_context* work_ctx,
                                                                          const std::string& prompt,
                                                                          bool* ok) {
    // Cleared first, so that each early return and the catch below report failure without further
    // code.
    if (ok != NULL) {
        *ok = false;
    }
    try {
        std::vector<int> image_tokens = convert_token_to_id(trigger_word);
        if (image_tokens.size() != 1) {
            LOG_ERROR("the trigger word '%s' must be a single token, it gives %zu", trigger_word.c_str(),
                      image_tokens.size());
            return "";
        }
        // Unpadded, and the weights are ignored: the returned text is decoded from ids, so it
        // carries no attention weights and can differ in spelling from the prompt.
        auto tokens_and_weights = tokenize(prompt, (size_t)kTokensPerChunk, false);
        std::vector<int>& tokens = tokens_and_weights.first;
        auto it                  = std::find(tokens.begin(), tokens.end(), image_tokens[0]);
        if (it == tokens.end()) {
            LOG_ERROR("the prompt holds no trigger word '%s'", trigger_word.c_str());
            return "";
        }
        // Removes the first occurrence only.
        tokens.erase(it);
        if (ok != NULL) {
            *ok = true;
        }
        return tokenizer.decode(tokens);
    } catch (const std::exception& e) {
        LOG_ERROR("%s", e.what());
        return "";
    }
}

// ---------------------------------------------------------------------------
// Conditioning

DNCondition FrozenCLIPEmbedderWithCustomWords::get_learned_condition(ggml_context* work_ctx,
                                                                     int n_threads,
                                                                     const std::string& text,
                                                                     int clip_skip,
                                                                     int width,
                                                                     int height,
                                                                     int adm_in_channels,
                                                                     bool force_zero_embeddings) {
    if (!text_model) {
        LOG_ERROR("the CLIP conditioner has no text model for this model version");
        return DNCondition();
    }
    std::pair<std::vector<int>, std::vector<float>> tokens_and_weights;
    try {
        // Padding is on because get_learned_condition_common() accepts only whole chunks of
        // n_token ids.
        tokens_and_weights = tokenize(text, (size_t)text_model->model.n_token, true);
    } catch (const std::exception& e) {
        LOG_ERROR("%s", e.what());
        return DNCondition();
    }
    return get_learned_condition_common(work_ctx, n_threads, tokens_and_weights.first, tokens_and_weights.second,
                                        clip_skip, width, height, adm_in_channels, force_zero_embeddings);
}

// Like get_learned_condition(), but expands the class word per ID image and also returns its mask.
// Mask entry i belongs to row i of the hidden states, as both follow the padded id list. On
// failure the condition and the mask are both empty.
std::pair<DNCondition, std::vector<bool>> FrozenCLIPEmbedderWithCustomWords::get_learned_condition_with_trigger(
    ggml_context* work_ctx,
    int n_threads,
    const std::string& text,
    int clip_skip,
    int width,
    int height,
    int num_input_imgs,
    int adm_in_channels,
    bool force_zero_embeddings) {
    if (!text_model) {
        LOG_ERROR("the CLIP conditioner has no text model for this model version");
        return {DNCondition(), {}};
    }
    std::vector<int> tokens;
    std::vector<float> weights;
    std::vector<bool> class_token_mask;
    try {
        std::vector<int> image_tokens = convert_token_to_id(trigger_word);
        // The trigger is found by comparing single ids, so a word that splits into several could
        // not be matched.
        if (image_tokens.size() != 1) {
            LOG_ERROR("the trigger word '%s' must be a single token, it gives %zu", trigger_word.c_str(),
                      image_tokens.size());
            return {DNCondition(), {}};
        }
        if (num_input_imgs < 1) {
            LOG_ERROR("PhotoMaker needs at least one input ID image");
            return {DNCondition(), {}};
        }
        bool ok = false;
        std::tie(tokens, weights, class_token_mask) =
            tokenize_with_trigger_token(text, num_input_imgs, image_tokens[0], (size_t)text_model->model.n_token, true, &ok);
        if (!ok) {
            LOG_ERROR("the prompt must hold the trigger word '%s' exactly once, right after a class word",
                      trigger_word.c_str());
            return {DNCondition(), {}};
        }
    } catch (const std::exception& e) {
        LOG_ERROR("%s", e.what());
        return {DNCondition(), {}};
    }
    DNCondition cond = get_learned_condition_common(work_ctx, n_threads, tokens, weights, clip_skip, width, height,
                                                    adm_in_channels, force_zero_embeddings);
    if (cond.empty()) {
        return {cond, {}};
    }
    return {cond, class_token_mask};
}

DNCondition FrozenCLIPEmbedderWithCustomWords::get_learned_condition_common(ggml_context* work_ctx,
                                                                            int n_threads,
                                                                            std::vector<int>& tokens,
                                                                            std::vector<float>& weights,
                                                                            int clip_skip,
                                                                            int width,
                                                                            int height,
                                                                            int adm_in_channels,
                                                                            bool force_zero_embeddings) {
    if (!text_model) {
        LOG_ERROR("the CLIP conditioner has no text model for this model version");
        return DNCondition();
    }
    const int64_t n_token = text_model->model.n_token;
    if (tokens.empty() || tokens.size() % (size_t)n_token != 0 || weights.size() != tokens.size()) {
        LOG_ERROR("conditioning needs whole chunks of %d ids with one weight each", (int)n_token);
        return DNCondition();
    }
    const bool sdxl      = version == MODEL_SDXL && text_model2 != nullptr;
    const int64_t w1     = text_model->model.hidden_size;
    const int64_t w2     = sdxl ? text_model2->model.hidden_size : 0;
    const int64_t hidden = w1 + w2;
    const int64_t pooled_width = sdxl ? text_model2->model.projection_dim : 0;
    int64_t vec_width    = 0;
    if (sdxl) {
        vec_width = pooled_width + 6 * kSizeEmbedWidth;
        if (adm_in_channels > 0 && adm_in_channels != vec_width) {
            LOG_ERROR("the vector condition is %lld wide, the diffusion model takes %d", (long long)vec_width,
                      adm_in_channels);
            return DNCondition();
        }
    }

    if (clip_skip > 0) {
        text_model->model.clip_skip = clip_skip;
        if (sdxl) {
            text_model2->model.clip_skip = clip_skip;
        }
    }

    const int64_t t0       = ggml_time_ms();
    const size_t n_chunks  = tokens.size() / (size_t)n_token;
    std::vector<float> hidden_states_vec;
    hidden_states_vec.reserve(n_chunks * (size_t)(hidden * n_token));
    std::vector<float> pooled;

    for (size_t chunk_idx = 0; chunk_idx < n_chunks; chunk_idx++) {
        std::vector<int> chunk_tokens(tokens.begin() + chunk_idx * n_token, tokens.begin() + (chunk_idx + 1) * n_token);
        std::vector<float> chunk_weights(weights.begin() + chunk_idx * n_token,
                                         weights.begin() + (chunk_idx + 1) * n_token);

        ScratchContext scratch(scratch_bytes((size_t)(2 * n_token * 4 + (hidden * n_token + pooled_width) * 4), 6));
        ggml_tensor* input_ids = ggml_new_tensor_1d(scratch.ctx, GGML_TYPE_I32, n_token);
        memcpy(input_ids->data, chunk_tokens.data(), (size_t)n_token * sizeof(int));

        ggml_tensor* input_ids2 = NULL;
        size_t max_token_idx    = 0;
        if (sdxl) {
            std::vector<int> ids2 = chunk_tokens;
            auto it               = std::find(ids2.begin(), ids2.end(), tokenizer.end_token_id);
            if (it != ids2.end()) {
                std::fill(std::next(it), ids2.end(), 0);
            }
            max_token_idx = std::min<size_t>((size_t)std::distance(ids2.begin(), it), (size_t)n_token - 1);
            // The second model has no rows for textual-inversion ids: those
            // positions read the filler id the padding after the end uses.
            for (int& id : ids2) {
                if (id < 0 || id >= text_model2->model.vocab_size) {
                    id = 0;
                }
            }
            input_ids2 = ggml_new_tensor_1d(scratch.ctx, GGML_TYPE_I32, n_token);
            memcpy(input_ids2->data, ids2.data(), (size_t)n_token * sizeof(int));
        }

        ggml_tensor* chunk_hidden1 = NULL;
        if (!text_model->compute(n_threads, input_ids, num_custom_embeddings,
                                 token_embed_custom.empty() ? NULL : token_embed_custom.data(), max_token_idx, false,
                                 &chunk_hidden1, scratch.ctx)) {
            LOG_ERROR("the text encoder failed on chunk %zu", chunk_idx);
            return DNCondition();
        }
        std::vector<float> chunk_hidden = host_values(chunk_hidden1);  // [w1, 77]
        if (sdxl) {
            // The first chunk also gives the pooled output, from the same pass.
            ggml_tensor* chunk_hidden2 = NULL;
            ggml_tensor* pooled_t      = NULL;
            bool ok2 = chunk_idx == 0 ? text_model2->compute_with_pooled(n_threads, input_ids2, 0, NULL, max_token_idx,
                                                                         &chunk_hidden2, &pooled_t, scratch.ctx)
                                      : text_model2->compute(n_threads, input_ids2, 0, NULL, max_token_idx, false,
                                                             &chunk_hidden2, scratch.ctx);
            if (!ok2) {
                LOG_ERROR("the second text encoder failed on chunk %zu", chunk_idx);
                return DNCondition();
            }
            if (chunk_idx == 0) {
                pooled = host_values(pooled_t);
            }
            std::vector<float> h2 = host_values(chunk_hidden2);  // [w2, 77]
            std::vector<float> joined((size_t)(hidden * n_token));
            for (int64_t t = 0; t < n_token; t++) {
                memcpy(&joined[(size_t)(t * hidden)], &chunk_hidden[(size_t)(t * w1)], (size_t)w1 * sizeof(float));
                memcpy(&joined[(size_t)(t * hidden + w1)], &h2[(size_t)(t * w2)], (size_t)w2 * sizeof(float));
            }
            chunk_hidden.swap(joined);
        }
        LOG_DEBUG("computing condition graph completed, taking %ld ms", (long)(ggml_time_ms() - t0));

        // Weighting, then the mean of the unweighted states is restored.
        weight_tokens_keep_mean(chunk_hidden.data(), hidden, n_token, chunk_weights.data());
        if (force_zero_embeddings) {
            std::fill(chunk_hidden.begin(), chunk_hidden.end(), 0.0f);
        }
        hidden_states_vec.insert(hidden_states_vec.end(), chunk_hidden.begin(), chunk_hidden.end());
    }

    ggml_tensor* hidden_states = new_host_tensor(work_ctx, GGML_TYPE_F32, hidden, (int64_t)n_chunks * n_token);
    if (hidden_states == NULL) {
        return DNCondition();
    }
    memcpy(hidden_states->data, hidden_states_vec.data(), hidden_states_vec.size() * sizeof(float));

    ggml_tensor* vec = NULL;
    if (sdxl) {
        vec = new_host_tensor(work_ctx, GGML_TYPE_F32, vec_width);
        if (vec == NULL) {
            return DNCondition();
        }
        float* out = (float*)vec->data;
        memcpy(out, pooled.data(), (size_t)pooled_width * sizeof(float));
        size_t offset = (size_t)pooled_width;
        const std::vector<std::vector<float>> sizes = {
            {(float)height, (float)width},  // original size
            {0.0f, 0.0f},                   // crop coordinates
            {(float)height, (float)width},  // target size
        };
        ScratchContext scratch(scratch_bytes((size_t)(2 * kSizeEmbedWidth * 4), 1));
        ggml_tensor* emb = ggml_new_tensor_1d(scratch.ctx, GGML_TYPE_F32, 2 * kSizeEmbedWidth);
        for (const auto& pair : sizes) {
            if (!sinusoidal_timestep_embedding(pair, emb)) {
                LOG_ERROR("the size embedding of the vector condition failed");
                return DNCondition();
            }
            memcpy(out + offset, emb->data, ggml_nbytes(emb));
            offset += 2 * kSizeEmbedWidth;
        }
        GGML_ASSERT(offset == (size_t)vec_width);
    }
    return DNCondition(hidden_states, vec, NULL);
}
