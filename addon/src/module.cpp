// Module entry: the frozen enumerations and the module functions.
#include <napi.h>

#include <utility>
#include <vector>

#include "callbacks.h"
#include "objects.h"

namespace {

// Its presence as instance data is what withInstance tests before a module function runs. The
// constructor registers the library's log and progress callbacks with a null user pointer, so
// nothing passed here ties a line to this environment; the callbacks have to find their receiver
// themselves.
class NodeDenoro {
public:
    explicit NodeDenoro(Napi::Env env, Napi::Object exports) {
        dn_set_log_callback(onLibraryLog, nullptr);
        dn_set_progress_callback(onLibraryProgress, nullptr);
        // A strong reference: the exports object cannot be collected while this instance exists.
        exports_ = Napi::Persistent(exports);
    }

private:
    Napi::ObjectReference exports_;
};

Napi::Object frozenEnum(Napi::Env env, std::initializer_list<std::pair<const char*, int>> entries) {
    Napi::Object obj = Napi::Object::New(env);
    std::vector<Napi::PropertyDescriptor> props;
    for (const auto& [key, value] : entries) {
        props.push_back(Napi::PropertyDescriptor::Value(key, Napi::Number::New(env, value)));
    }
    obj.DefineProperties(props);
    obj.Freeze();
    return obj;
}

// Module functions do nothing when the environment has no instance.
template <Napi::Value (*Fn)(const Napi::CallbackInfo&)>
Napi::Value withInstance(const Napi::CallbackInfo& info) {
    // Fn is a template argument, so each wrapped function becomes a plain function pointer that
    // Function::New accepts without extra data.
    if (info.Env().GetInstanceData<NodeDenoro>() == nullptr) {
        return info.Env().Undefined();
    }
    return Fn(info);
}

Napi::Value GetSystemInfo(const Napi::CallbackInfo& info) {
    return Napi::String::New(info.Env(), dn_get_system_info());
}

Napi::Value GetNumPhysicalCores(const Napi::CallbackInfo& info) {
    return Napi::Number::New(info.Env(), get_num_physical_cores());
}

Napi::Value WeightTypeName(const Napi::CallbackInfo& info) {
    // The conversion follows JavaScript: a missing argument becomes NaN and reads as 0, while -1
    // wraps to 4294967295 and fails the check below. 33 is the highest value in the exported Type
    // enumeration.
    uint32_t type = info[0].ToNumber().Uint32Value();
    if (type > 33) {
        throw Napi::Error::New(info.Env(), "Invalid weightType");
    }
    return Napi::String::New(info.Env(), dn_type_name((int)type));
}

// process.exit() joins the host's worker threads without running the event loop
// again: a worker thread blocked on a log or progress line would wait forever.
// Closing the environment's functions when it starts to exit lets it go on.
void closeFunctionsOnExit(Napi::Env env) {
    Napi::Value process = env.Global().Get("process");
    if (!process.IsObject()) {
        return;
    }
    Napi::Value on = process.As<Napi::Object>().Get("on");
    if (!on.IsFunction()) {
        return;
    }
    // The lambda captures nothing and takes the environment from the call, so the listener holds
    // no native state that could outlive it.
    Napi::Function listener = Napi::Function::New(
        env, [](const Napi::CallbackInfo& info) { ThreadSafeCallback::closeAll(info.Env()); }, "denoroExit");
    // process is passed as the receiver because on() registers the listener on its `this`; called
    // bare, it would not reach the process emitter.
    on.As<Napi::Function>().Call(process, {Napi::String::New(env, "exit"), listener});
}

Napi::Object Init(Napi::Env env, Napi::Object exports) {
    auto* instance = new NodeDenoro(env, exports);
    // The environment owns the instance from here on and deletes it when it is torn down. Until
    // this call withInstance would answer undefined.
    env.SetInstanceData<NodeDenoro>(instance);
    closeFunctionsOnExit(env);

    // Values are written out and do not follow from position: LCM is 9 although it stands before
    // IPNDM, 7. Reordering the list is harmless, renumbering is not.
    Napi::Object sampleMethod = frozenEnum(env, {{"EulerA", 0},
                                                 {"Euler", 1},
                                                 {"Heun", 2},
                                                 {"DPM2", 3},
                                                 {"DPMPP2SA", 4},
                                                 {"DPMPP2M", 5},
                                                 {"DPMPP2Mv2", 6},
                                                 {"LCM", 9},
                                                 {"IPNDM", 7},
                                                 {"IPNDM_V", 8}});
    Napi::Object schedule     = frozenEnum(env, {{"Default", 0}, {"Discrete", 1}, {"Karras", 2}, {"AYS", 4}, {"GITS", 5}});
    // The numbers 4 and 5 have no name here, so the sequence jumps from Q4_1, 3, to Q5_0, 6.
    Napi::Object type         = frozenEnum(env, {{"F32", 0},      {"F16", 1},      {"Q4_0", 2},      {"Q4_1", 3},
                                                 {"Q5_0", 6},     {"Q5_1", 7},     {"Q8_0", 8},      {"Q8_1", 9},
                                                 {"Q2_K", 10},    {"Q3_K", 11},    {"Q4_K", 12},     {"Q5_K", 13},
                                                 {"Q6_K", 14},    {"Q8_K", 15},    {"IQ2_XXS", 16},  {"IQ2_XS", 17},
                                                 {"IQ3_XXS", 18}, {"IQ1_S", 19},   {"IQ4_NL", 20},   {"IQ3_S", 21},
                                                 {"IQ2_S", 22},   {"IQ4_XS", 23},  {"I8", 24},       {"I16", 25},
                                                 {"I32", 26},     {"I64", 27},     {"F64", 28},      {"IQ1_M", 29},
                                                 {"BF16", 30},    {"Q4_0_4_4", 31}, {"Q4_0_4_8", 32}, {"Q4_0_8_8", 33}});

    // These properties are read-only too. A new module function belongs inside withInstance like
    // its neighbours, so that it does nothing in an environment without an instance.
    exports.DefineProperties({
        Napi::PropertyDescriptor::Value("SampleMethod", sampleMethod),
        Napi::PropertyDescriptor::Value("Schedule", schedule),
        Napi::PropertyDescriptor::Value("Type", type),
        Napi::PropertyDescriptor::Value("createContext",
                                        Napi::Function::New(env, withInstance<CreateContext>, "createContext")),
        Napi::PropertyDescriptor::Value("createUpscaler",
                                        Napi::Function::New(env, withInstance<CreateUpscaler>, "createUpscaler")),
        Napi::PropertyDescriptor::Value("getSystemInfo",
                                        Napi::Function::New(env, withInstance<GetSystemInfo>, "getSystemInfo")),
        Napi::PropertyDescriptor::Value(
            "getNumPhysicalCores", Napi::Function::New(env, withInstance<GetNumPhysicalCores>, "getNumPhysicalCores")),
        Napi::PropertyDescriptor::Value("weightTypeName",
                                        Napi::Function::New(env, withInstance<WeightTypeName>, "weightTypeName")),
    });
    return exports;
}

}  // namespace

NODE_API_MODULE(denoro, Init)
