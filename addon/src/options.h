// Reading JavaScript options with the conversions of the module's API:
// a key is absent only when its value is undefined; null converts like any value.
#pragma once

#include <napi.h>

#include <cmath>
#include <string>

class Options {
public:
    explicit Options(Napi::Value value) : obj_(value.ToObject()) {}

    Napi::Value get(const char* key) const { return obj_.Get(key); }

    std::string text(const char* key, const std::string& def) const {
        Napi::Value v = get(key);
        return v.IsUndefined() ? def : std::string(v.ToString().Utf8Value());
    }
    // Converted even when absent: undefined reads as the text "undefined".
    std::string textAlways(const char* key) const { return get(key).ToString().Utf8Value(); }
    int32_t int32(const char* key, int32_t def) const {
        Napi::Value v = get(key);
        return v.IsUndefined() ? def : v.ToNumber().Int32Value();
    }
    uint32_t uint32(const char* key, uint32_t def) const {
        Napi::Value v = get(key);
        return v.IsUndefined() ? def : v.ToNumber().Uint32Value();
    }
    int64_t int64(const char* key, int64_t def) const {
        Napi::Value v = get(key);
        return v.IsUndefined() ? def : v.ToNumber().Int64Value();
    }
    float real(const char* key, float def) const {
        Napi::Value v = get(key);
        return v.IsUndefined() ? def : (float)v.ToNumber().DoubleValue();
    }
    bool boolean(const char* key, bool def) const {
        Napi::Value v = get(key);
        return v.IsUndefined() ? def : v.ToBoolean().Value();
    }

private:
    Napi::Object obj_;
};

[[noreturn]] inline void throwError(Napi::Env env, const std::string& message) {
    throw Napi::Error::New(env, message);
}
