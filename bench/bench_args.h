// Command-line options of the form --key value (or a bare --flag) and weight-type names, for
// the benchmarks that take them.
#pragma once

#include "ggml.h"

#include <cstdlib>
#include <map>
#include <string>

struct Args {
    std::map<std::string, std::string> kv;
    std::string get(const std::string& k, const std::string& def) const {
        auto it = kv.find(k);
        return it == kv.end() ? def : it->second;
    }
    int num(const std::string& k, int def) const { return atoi(get(k, std::to_string(def)).c_str()); }
};

// "f16", "q8_0" or "q4_0"; false for another name.
inline bool parse_type(const std::string& s, ggml_type* t) {
    if (s == "q4_0") *t = GGML_TYPE_Q4_0;
    else if (s == "q8_0") *t = GGML_TYPE_Q8_0;
    else if (s == "f16") *t = GGML_TYPE_F16;
    else return false;
    return true;
}
