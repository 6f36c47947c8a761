// createUpscaler and the upscaler object: upscale, dispose.
#include <napi.h>

#include <cstring>
#include <string>

#include "callbacks.h"
#include "context_data.h"
#include "failure_message.h"
#include "image_objects.h"
#include "objects.h"
#include "options.h"
#include "validation.h"

namespace {

// Valid only in functions made by makeFrozenObject, whose data pointer is a heap-allocated shared
// pointer. The reference points into that holder, so it must not be kept beyond the call.
std::shared_ptr<CPPContextData>& boundData(const Napi::CallbackInfo& info) {
    return *static_cast<std::shared_ptr<CPPContextData>*>(info.Data());
}

Napi::Value Upscale(const Napi::CallbackInfo& info) {
    Napi::Env env                              = info.Env();
    // This copy travels into the work item and keeps the native upscaler alive even if Dispose
    // resets the record's pointer before the item runs.
    std::shared_ptr<upscaler_ctx_t> upscaler   = boundData(info)->upscaler;
    if (!upscaler) {
        throwError(env, "Context disposed");
    }
    DnImagePtr input = objectToImage(info[0].ToObject());
    uint32_t factor  = info[1].IsUndefined() ? 0 : info[1].ToNumber().Uint32Value();
    // The network takes RGB images of even width and height; its result is 4x each side.
    if (input->channel != 3 || input->width % 2 != 0 || input->height % 2 != 0) {
        throwError(env, "Invalid size");
    }
    // The arithmetic is 64-bit, as 32 bits could wrap and pass. The size is 48 * width * height
    // bytes: 6688x6688 gives 2147008512 and passes, 6690x6690 gives 2148292800 and is refused.
    if ((uint64_t)input->width * 4 * input->height * 4 * 3 >= validation::kMaxResultBytes) {
        throwError(env, "Invalid size: the result would exceed 2 GiB");
    }
    // The work lambda captures by copy, so the image sits behind a shared pointer and copies of
    // the lambda share one image.
    auto in = std::make_shared<DnImagePtr>(std::move(input));
    return queueDenoroWorker(
        env, boundData(info),
        [=](CPPContextData&) {
            // Cleared first, so that a message read after a failure belongs to this run and not to
            // an earlier one.
            dn_clear_last_error();
            // Zeroed memory leaves data null until upscale has returned its result.
            DnImagePtr result((dn_image_t*)calloc(1, sizeof(dn_image_t)));
            if (!result) {
                throw std::runtime_error("Out of memory");
            }
            *result = upscale(upscaler.get(), **in, factor);
            if (result->data == nullptr) {
                std::string message = dn_last_error();
                throw std::runtime_error(message.empty() ? "Upscale failed" : message);
            }
            return result;
        },
        [](Napi::Env env, DnImagePtr&& result) -> Napi::Value { return imageToObject(env, *result); });
}

Napi::Value Dispose(const Napi::CallbackInfo& info) {
    std::shared_ptr<CPPContextData>& data = boundData(info);
    if (!data->upscaler) {
        throwError(info.Env(), "Context disposed");
    }
    // Reset at once and not in the queued item, so that a later upscale or a second dispose fails
    // immediately with "Context disposed". Upscales already queued own their copies and still
    // finish.
    data->upscaler.reset();
    return disposeObject(info.Env(), data);
}

}  // namespace

Napi::Value CreateUpscaler(const Napi::CallbackInfo& info) {
    Napi::Env env        = info.Env();
    std::string path     = info[0].ToString().Utf8Value();
    int32_t numThreads   = info[1].IsUndefined() ? 4 : info[1].ToNumber().Int32Value();
    uint32_t weightType  = info[2].IsUndefined() ? 0 : info[2].ToNumber().Uint32Value();
    if (weightType > 33) {
        throwError(env, "Invalid weightType");
    }
    validation::range(env, "numThreads", numThreads, 1, validation::kMaxThreads);

    std::shared_ptr<CPPContextData> data = makeContextData(env);
    setObjectFunctions(env, *data, info[3], info[4]);
    return queueDenoroWorker(
        env, data,
        [=](CPPContextData& d) {
            dn_clear_last_error();
            upscaler_ctx_t* handle = new_upscaler_ctx(path.c_str(), numThreads, (int)weightType);
            if (handle == nullptr) {
                throw std::runtime_error(creationFailedMessage());
            }
            // The deleter ties the handle to free_upscaler_ctx, which runs when the last owner
            // lets go: the record or an upscale still in progress.
            d.upscaler = std::shared_ptr<upscaler_ctx_t>(handle, [](upscaler_ctx_t* h) {
                if (h != nullptr) {
                    free_upscaler_ctx(h);
                }
            });
            // The worker only has a reference to the record; locking its pointer to itself yields
            // the shared pointer that the object's functions will hold.
            return d.self.lock();
        },
        [](Napi::Env env, std::shared_ptr<CPPContextData>&& d) -> Napi::Value {
            return makeFrozenObject(env, d, {{"dispose", Dispose}, {"upscale", Upscale}});
        });
}
