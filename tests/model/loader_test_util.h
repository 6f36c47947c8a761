// Shared bits of the loader suites: log capture and small fixture makers.
#pragma once

#include "denoro.h"
#include "model/model_loader.h"
#include "support/model_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

// Collects the log lines (level, message without the file:line prefix and
// the line feed) while it lives.
class LogCapture {
public:
    // Clearing the last error first keeps a failure left by an earlier test out of this one's
    // checks. The callback gets a raw pointer to this object, so the object must stay at its
    // address while it is registered.
    LogCapture() {
        dn_clear_last_error();
        dn_set_log_callback(&LogCapture::hook, this);
    }
    // Sets no callback instead of restoring an earlier one, so captures must not be nested: once
    // the inner one ends, the outer one records nothing more.
    ~LogCapture() { dn_set_log_callback(nullptr, nullptr); }

    std::vector<std::pair<dn_log_level_t, std::string>> lines;

    bool has(dn_log_level_t level, const std::string& text) const {
        for (const auto& l : lines) {
            if (l.first == level && l.second == text) {
                return true;
            }
        }
        return false;
    }
    bool has_containing(dn_log_level_t level, const std::string& part) const {
        for (const auto& l : lines) {
            if (l.first == level && l.second.find(part) != std::string::npos) {
                return true;
            }
        }
        return false;
    }
    int count(dn_log_level_t level) const {
        int n = 0;
        for (const auto& l : lines) {
            n += l.first == level;
        }
        return n;
    }
    std::string dump() const {
        std::string s;
        for (const auto& l : lines) {
            s += std::to_string((int)l.first) + ": " + l.second + "\n";
        }
        return s;
    }

private:
    static void hook(dn_log_level_t level, const char* text, void* data) {
        std::string t(text);
        size_t p = t.find(" - ");
        // Cuts at the first separator only, so "a.cpp:7 - x - y" is kept as "x - y"; text without
        // a separator is kept whole.
        if (p != std::string::npos) {
            t = t.substr(p + 3);
        }
        while (!t.empty() && t.back() == '\n') {
            t.pop_back();
        }
        static_cast<LogCapture*>(data)->lines.emplace_back(level, t);
    }
};

// Host tensors in one ggml context, freed with the object.
class HostTensors {
public:
    explicit HostTensors(size_t mem = 64 << 20) {
        // With no_alloc false the tensor data lies in the context's own memory, so mem (64 MiB by
        // default) must cover the data and ggml's headers together.
        ggml_init_params p = {mem, nullptr, false};
        ctx_ = ggml_init(p);
    }
    ~HostTensors() { ggml_free(ctx_); }
    HostTensors(const HostTensors&) = delete;
    HostTensors& operator=(const HostTensors&) = delete;

    ggml_tensor* add(const std::string& name, ggml_type type, std::vector<int64_t> ne) {
        ggml_tensor* t = ggml_new_tensor(ctx_, type, (int)ne.size(), ne.data());
        ggml_set_name(t, name.c_str());
        std::memset(t->data, 0xAB, ggml_nbytes(t));  // garbage until loaded
        // A second tensor of the same name replaces the map entry; the first stays allocated until
        // the context is freed.
        map[name] = t;
        return t;
    }
    ggml_tensor* add_like(const TensorStorage& rec, ggml_type type) {
        // Clamps the dimension count to 1..4, the range ggml supports: a record with count 0
        // becomes a one-dimensional tensor of shape[0] elements, and a fifth dimension is dropped.
        return add(rec.name, type, std::vector<int64_t>(rec.shape, rec.shape + std::max(1, std::min(4, rec.dim_count))));
    }
    ggml_context* ctx() const { return ctx_; }
    std::map<std::string, ggml_tensor*> map;

private:
    ggml_context* ctx_;
};

// The values of a host tensor of any type, as floats.
inline std::vector<float> to_floats(const ggml_tensor* t) {
    std::vector<float> out((size_t)ggml_nelements(t));
    if (t->type == GGML_TYPE_F32) {
        std::memcpy(out.data(), t->data, out.size() * 4);
    } else {
        ggml_get_type_traits(t->type)->to_float(t->data, out.data(), (int64_t)out.size());
    }
    return out;
}

inline void write_bytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream f(path, std::ios::binary);
    f.write((const char*)bytes.data(), (std::streamsize)bytes.size());
}

inline void write_text(const std::string& path, const std::string& text) {
    std::ofstream f(path, std::ios::binary);
    f << text;
}

// Computes each value from its index instead of summing, so rounding errors do not build up:
// iota_values(3, 1, 0.5) gives 1, 1.5, 2.
inline std::vector<float> iota_values(size_t n, float start = 0.0f, float step = 1.0f) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; i++) {
        v[i] = start + step * (float)i;
    }
    return v;
}

// Copies DN_MAX_DIMS entries whatever dim_count is, so an expected list must spell out the
// trailing entries too.
inline std::vector<int64_t> dims(const TensorStorage& t) {
    return std::vector<int64_t>(t.shape, t.shape + DN_MAX_DIMS);
}
