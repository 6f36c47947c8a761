/*
 * Builds frozen JavaScript objects whose functions each hold a shared pointer to one native
 * record, and queues the work that empties such a record on dispose. Each holder is deleted by its
 * function's finalizer, so the record stays alive while JavaScript can still reach one of the
 * functions.
 */
#include "objects.h"

#include <vector>

Napi::Object makeFrozenObject(Napi::Env env, const std::shared_ptr<CPPContextData>& data,
                              std::initializer_list<std::pair<const char*, BoundMethod>> methods) {
    Napi::Object obj = Napi::Object::New(env);
    std::vector<Napi::PropertyDescriptor> props;
    for (const auto& [name, method] : methods) {
        auto* holder        = new std::shared_ptr<CPPContextData>(data);
        Napi::Function func = Napi::Function::New(env, method, name, holder);
        func.AddFinalizer([](Napi::Env, std::shared_ptr<CPPContextData>* h) { delete h; }, holder);
        props.push_back(Napi::PropertyDescriptor::Value(name, func));
    }
    obj.DefineProperties(props);
    obj.Freeze();
    return obj;
}

Napi::Value disposeObject(Napi::Env env, const std::shared_ptr<CPPContextData>& data) {
    return queueDenoroWorker(
        env, data, [](CPPContextData& d) { return d.self.lock(); },
        [](Napi::Env env, std::shared_ptr<CPPContextData>&& d) -> Napi::Value {
            // Releasing happens in this second step, which receives the environment, and not in
            // the worker step, which only locks the record's pointer to itself.
            d->context.reset();
            d->upscaler.reset();
            d->releaseFunctions();
            return env.Undefined();
        });
}
