// Frozen JavaScript objects whose functions are bound to one object record.
#pragma once

#include <napi.h>

#include <initializer_list>
#include <memory>
#include <utility>

#include "context_data.h"

using BoundMethod = Napi::Value (*)(const Napi::CallbackInfo&);

Napi::Object makeFrozenObject(Napi::Env env, const std::shared_ptr<CPPContextData>& data,
                              std::initializer_list<std::pair<const char*, BoundMethod>> methods);

// Queues the dispose work item: after the items queued before it, it releases
// the object's functions and resolves with undefined.
Napi::Value disposeObject(Napi::Env env, const std::shared_ptr<CPPContextData>& data);

Napi::Value makeContextObject(Napi::Env env, const std::shared_ptr<CPPContextData>& data);
Napi::Value CreateContext(const Napi::CallbackInfo& info);
Napi::Value CreateUpscaler(const Napi::CallbackInfo& info);
