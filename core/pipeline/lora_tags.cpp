// LoRA prompt tags: "<lora:NAME:MULTIPLIER>" found and taken out of a prompt,
// and the names a LoRA file may have.
#include "pipeline/lora.h"

#include "util/log.h"

#include <string>
#include <unordered_map>

namespace {

const char k_tag_open[]   = "<lora:";
const size_t k_tag_open_n = sizeof(k_tag_open) - 1;

// The leftmost tag at or after `from`, as a search for
// "<lora:([^:]+):([^>]+)>" finds it: the name runs to the first ':' after the
// opening and must not be empty, the multiplier to the first '>' after that
// and must not be empty. [start, end) is the whole tag.
bool find_lora_tag(const std::string& s, size_t from, size_t& start, size_t& end, std::string& name,
                   std::string& mult) {
    size_t p = s.find(k_tag_open, from);
    while (p != std::string::npos) {
        const size_t name_begin = p + k_tag_open_n;
        const size_t colon      = s.find(':', name_begin);
        if (colon != std::string::npos && colon > name_begin) {
            const size_t gt = s.find('>', colon + 1);
            if (gt != std::string::npos && gt > colon + 1) {
                start = p;
                end   = gt + 1;
                name  = s.substr(name_begin, colon - name_begin);
                mult  = s.substr(colon + 1, gt - colon - 1);
                return true;
            }
            if (gt == std::string::npos) {
                return false;  // no '>' anywhere further on: no later opening can match either
            }
        } else if (colon == std::string::npos) {
            return false;
        }
        p = s.find(k_tag_open, p + 1);
    }
    return false;
}

}  // namespace

std::pair<std::unordered_map<std::string, float>, std::string> extract_and_remove_lora(std::string prompt) {
    std::unordered_map<std::string, float> loras;
    size_t from = 0;
    size_t start = 0, end = 0;
    std::string name, mult;
    while (find_lora_tag(prompt, from, start, end, name, mult)) {
        float value = 0.0f;
        try {
            value = std::stof(mult);
        } catch (const std::exception&) {
            LOG_ERROR("lora '%s': the multiplier \"%s\" is not a number", name.c_str(), mult.c_str());
            throw;
        }
        prompt.erase(start, end - start);
        // Removing a tag joins the text on both sides, which can complete an
        // opening that starts at most five bytes before the cut. An opening
        // further back can only match now when its name ran into this tag,
        // which needs the tag's own name to begin with '>' (otherwise that
        // earlier opening would have matched first): search from the start then.
        const bool name_starts_with_gt = !name.empty() && name[0] == '>';
        from = name_starts_with_gt ? 0 : (start >= k_tag_open_n - 1 ? start - (k_tag_open_n - 1) : 0);
        if (value != 0.0f) {  // NaN is not 0
            auto it = loras.find(name);
            if (it == loras.end()) {
                loras[name] = value;
            } else {
                it->second += value;
            }
        }
    }
    return std::make_pair(loras, prompt);
}

bool is_safe_lora_name(const std::string& name) {
    if (name.empty()) {
        return false;
    }
    if (name.find('/') != std::string::npos || name.find('\\') != std::string::npos) {
        return false;
    }
    return name.find("..") == std::string::npos;
}

std::string lora_prefixed_name(const std::string& s) {
    return "lora." + s;
}

