// createContext and the context object: txt2img, img2img, img2vid, dispose.
#include <napi.h>

#include <cmath>
#include <string>

#include "callbacks.h"
#include "context_data.h"
#include "failure_message.h"
#include "image_objects.h"
#include "objects.h"
#include "options.h"
#include "validation.h"

namespace {

// The callback data of each method points to the object's shared_ptr. It is returned by reference,
// so a caller that needs the state beyond the call has to copy it, as queueDenoroWorker does.
std::shared_ptr<CPPContextData>& boundData(const Napi::CallbackInfo& info) {
    return *static_cast<std::shared_ptr<CPPContextData>*>(info.Data());
}

// Returns a second owner of the native context, not a borrowed pointer. The generation methods
// capture it in their work item, so a dispose in the meantime cannot free the context under a
// running generation.
std::shared_ptr<dn_ctx_t> liveContext(const Napi::CallbackInfo& info) {
    std::shared_ptr<dn_ctx_t> ctx = boundData(info)->context;
    if (!ctx) {
        throwError(info.Env(), "Context disposed");
    }
    return ctx;
}

// Accepts 0 to 9. The number is later cast to sample_method_t without another check, so this has
// to run before the work is queued.
void checkSampleMethod(Napi::Env env, uint32_t method) {
    if (method > 9) {
        throwError(env, "Invalid sampleMethod");
    }
}

// The images a generation reads as width x height RGB pixels.
void checkRgbImage(Napi::Env env, const dn_image_t* image, int32_t width, int32_t height) {
    // A null image passes, as both the initial and the control image can be absent. Otherwise it
    // must match exactly: a 640 x 480 image is refused for a 512 x 512 generation. The casts
    // expect sides that were already checked.
    if (image != nullptr &&
        (image->channel != 3 || image->width != (uint32_t)width || image->height != (uint32_t)height)) {
        throwError(env, "Invalid size");
    }
}

// Runs on the JavaScript thread and copies each image into a Buffer. The list stays with the
// caller, which frees the native pixels.
Napi::Value imagesToArray(Napi::Env env, DnImageListPtr& images) {
    if (!images) {
        std::string message = dn_last_error();
        throw Napi::Error::New(env, message.empty() ? "Generation failed" : message);
    }
    // The length of the array is kept only in the list's deleter, so it is read from there.
    uint64_t count    = images.get_deleter().count;
    Napi::Array array = Napi::Array::New(env, count);
    for (uint64_t i = 0; i < count; i++) {
        // imageToObject would turn a record without data into an empty 0 x 0 image; failing here
        // keeps such a result from looking like a success.
        if (images[i].data == nullptr) {
            throw Napi::Error::New(env, "Generation failed: an image was not produced");
        }
        array.Set((uint32_t)i, imageToObject(env, images[i]));
    }
    return array;
}

// The C functions return NULL on failure; the message is the worker thread's last error.
DnImageListPtr takeImages(dn_image_t* images, int32_t count) {
    // The exceptions thrown here are caught by the worker's Execute, which keeps their text for
    // the rejection of the promise.
    if (images == nullptr) {
        std::string message = dn_last_error();
        throw std::runtime_error(message.empty() ? "Generation failed" : message);
    }
    // The list takes ownership before the images are checked, so a throw in the loop frees all of
    // them. count must be the number of records the library returned, because the deleter walks
    // that many.
    DnImageListPtr list(images, freeDnImageList{(uint64_t)count});
    for (int32_t i = 0; i < count; i++) {
        const dn_image_t& im = images[i];
        // One bad image fails the whole batch: with 4 images and no data in the third, the other
        // three are freed too and the promise rejects.
        if (im.data == nullptr || im.channel != 3) {
            throw std::runtime_error("Generation failed: an image was not produced");
        }
    }
    return list;
}

// The completion step of all three generation methods. The images are only read through the
// reference, so they stay in the worker's result and are freed when the worker is deleted.
Napi::Value completeImages(Napi::Env env, DnImageListPtr&& images) {
    return imagesToArray(env, images);
}

// The options txt2img and img2img share, read in the documented order;
// img2img's strength sits between sampleSteps and seed.
struct GenerationOptions {
    std::string prompt, negativePrompt, inputIdImagesPath;
    int32_t clipSkip = -1, width = 512, height = 512, sampleSteps = 20, batchCount = 1;
    uint32_t sampleMethod = 0;
    int64_t seed          = 42;
    float cfgScale = 7.0f, strength = 0.75f, controlStrength = 0.0f, styleRatio = 20.0f, guidance = 0.0f;
    bool normalizeInput = false;
    // The options are copied into the work item, which a unique_ptr member would not allow. The
    // copies share one control image, freed with the last of them.
    std::shared_ptr<DnImagePtr> controlCond;

    // Reads all options first and checks the values afterwards. A null initImage means txt2img;
    // the pointer is used only during construction and not kept.
    GenerationOptions(Napi::Env env, const Options& o, const dn_image_t* initImage) {
        prompt         = o.textAlways("prompt");
        negativePrompt = o.text("negativePrompt", "");
        clipSkip       = o.int32("clipSkip", -1);
        // Left out: NaN, the library takes the model family's value (1 for Flux, 7 otherwise).
        cfgScale       = o.real("cfgScale", NAN);
        // The sides default to those of the initial image, so a 768 x 512 image with neither
        // option given yields 768 x 512. A given side must still equal the image's, as
        // checkRgbImage compares them below.
        width          = o.int32("width", initImage ? (int32_t)initImage->width : 512);
        height         = o.int32("height", initImage ? (int32_t)initImage->height : 512);
        sampleMethod   = o.uint32("sampleMethod", 0);
        sampleSteps    = o.int32("sampleSteps", 20);
        // Without an initial image strength is neither read nor checked, and txt2img does not pass
        // it on.
        if (initImage != nullptr) {
            strength = o.real("strength", 0.75f);
        }
        seed       = o.int64("seed", 42);
        batchCount = o.int32("batchCount", 1);
        DnImagePtr control;
        if (!o.get("controlCond").IsUndefined()) {
            control = objectToImage(o.get("controlCond").ToObject());
        }
        // The outer pointer is set even without a control image; only the inner one is null then.
        // That lets the work item call controlCond->get() without a test and hand the library a
        // null image.
        controlCond       = std::make_shared<DnImagePtr>(std::move(control));
        controlStrength   = o.real("controlStrength", 0.0f);
        styleRatio        = o.real("styleRatio", 20.0f);
        normalizeInput    = o.boolean("normalizeInput", false);
        inputIdImagesPath = o.text("inputIdImagesPath", "");
        // Left out: NaN, the library takes the model family's value (3.5 for Flux Dev).
        guidance          = o.real("guidance", NAN);

        checkSampleMethod(env, sampleMethod);
        validation::side(env, "width", width);
        validation::side(env, "height", height);
        validation::range(env, "sampleSteps", sampleSteps, 1, validation::kMaxSteps);
        validation::range(env, "batchCount", batchCount, 1, validation::kMaxBatch);
        // Looks at the sides and the count together, after each has passed its own limit.
        validation::resultBytes(env, width, height, batchCount);
        // Written as a negated range so that NaN is refused too: both comparisons are false for
        // it, which makes the condition true. 0 is refused, 1 is accepted.
        if (initImage != nullptr && !(strength > 0.0f && strength <= 1.0f)) {
            throwError(env, "Invalid strength: must be above 0 and at most 1");
        }
        // The NaN of a left-out value is meant to reach the library, so only a value the caller
        // gave is checked. The same holds for guidance below.
        if (!o.get("cfgScale").IsUndefined()) {
            validation::finite(env, "cfgScale", cfgScale);
        }
        if (!o.get("guidance").IsUndefined()) {
            validation::finite(env, "guidance", guidance);
        }
        validation::finite(env, "controlStrength", controlStrength);
        validation::finite(env, "styleRatio", styleRatio);
        // Has to follow the side checks, since the comparison casts width and height to unsigned.
        checkRgbImage(env, initImage, width, height);
        checkRgbImage(env, controlCond->get(), width, height);
    }
};

// Everything that touches JavaScript values happens here, on the JavaScript thread; the work item
// gets only native copies. An error up to the queueing leaves no item behind, and a disposed
// context is reported before any option is read.
Napi::Value Txt2Img(const Napi::CallbackInfo& info) {
    Napi::Env env                 = info.Env();
    std::shared_ptr<dn_ctx_t> ctx = liveContext(info);
    const GenerationOptions g(env, Options(info[0]), nullptr);
    return queueDenoroWorker(
        env, boundData(info),
        [ctx, g](CPPContextData&) {
            // Pool threads are reused, so the error is cleared first; otherwise takeImages could
            // report the text of an earlier call on this thread.
            dn_clear_last_error();
            // The c_str pointers stay valid for the call because the closure owns its copy of g.
            dn_image_t* images = txt2img(ctx.get(), g.prompt.c_str(), g.negativePrompt.c_str(), g.clipSkip,
                                         g.cfgScale, g.guidance, g.width, g.height, (sample_method_t)g.sampleMethod,
                                         g.sampleSteps, g.seed, g.batchCount, g.controlCond->get(),
                                         g.controlStrength, g.styleRatio, g.normalizeInput,
                                         g.inputIdImagesPath.c_str());
            return takeImages(images, g.batchCount);
        },
        completeImages);
}

// The method name goes in front of the message, as in "img2img: initImage is required". The
// returned record is a native copy of the pixels, owned by the caller.
DnImagePtr requiredImage(Napi::Env env, const Options& o, const char* method) {
    Napi::Value v = o.get("initImage");
    if (v.IsUndefined()) {
        throwError(env, std::string(method) + ": initImage is required");
    }
    return objectToImage(v.ToObject());
}

Napi::Value Img2Img(const Napi::CallbackInfo& info) {
    Napi::Env env                 = info.Env();
    std::shared_ptr<dn_ctx_t> ctx = liveContext(info);
    Options o(info[0]);
    // Shared between this call and the work item, so the pixels live until the item is gone.
    // GenerationOptions only borrows the pointer, for the default sides and the checks.
    auto init = std::make_shared<DnImagePtr>(requiredImage(env, o, "img2img"));
    const GenerationOptions g(env, o, init->get());
    return queueDenoroWorker(
        env, boundData(info),
        [ctx, g, init](CPPContextData&) {
            dn_clear_last_error();
            dn_image_t* images =
                img2img(ctx.get(), **init, g.prompt.c_str(), g.negativePrompt.c_str(), g.clipSkip, g.cfgScale,
                        g.guidance, g.width, g.height, (sample_method_t)g.sampleMethod, g.sampleSteps, g.strength,
                        g.seed, g.batchCount, g.controlCond->get(), g.controlStrength, g.styleRatio,
                        g.normalizeInput, g.inputIdImagesPath.c_str());
            return takeImages(images, g.batchCount);
        },
        completeImages);
}

// Reads its own set of options instead of GenerationOptions. The sides default to the image's but
// may differ from them, unlike in img2img. cfgScale has a plain default of 7 here, not NaN, so it
// can be checked whether given or not.
Napi::Value Img2Vid(const Napi::CallbackInfo& info) {
    Napi::Env env                 = info.Env();
    std::shared_ptr<dn_ctx_t> ctx = liveContext(info);
    Options o(info[0]);
    DnImagePtr initImage     = requiredImage(env, o, "img2vid");
    int32_t width            = o.int32("width", (int32_t)initImage->width);
    int32_t height           = o.int32("height", (int32_t)initImage->height);
    int32_t videoFrames      = o.int32("videoFrames", 6);
    int32_t motionBucketId   = o.int32("motionBucketId", 127);
    int32_t fps              = o.int32("fps", 6);
    float augmentationLevel  = o.real("augmentationLevel", 0.0f);
    float minCfg             = o.real("minCfg", 1.0f);
    float cfgScale           = o.real("cfgScale", 7.0f);
    uint32_t sampleMethod    = o.uint32("sampleMethod", 0);
    int32_t sampleSteps      = o.int32("sampleSteps", 20);
    float strength           = o.real("strength", 0.75f);
    int64_t seed             = o.int64("seed", 42);

    checkSampleMethod(env, sampleMethod);
    validation::side(env, "width", width);
    validation::side(env, "height", height);
    validation::range(env, "videoFrames", videoFrames, 1, validation::kMaxFrames);
    validation::range(env, "sampleSteps", sampleSteps, 1, validation::kMaxSteps);
    validation::range(env, "fps", fps, 1, 1000);
    // The frame count takes the place of the batch count, as each frame comes back as one image of
    // the list.
    validation::resultBytes(env, width, height, videoFrames);
    validation::finite(env, "augmentationLevel", augmentationLevel);
    validation::finite(env, "minCfg", minCfg);
    validation::finite(env, "cfgScale", cfgScale);
    if (initImage->channel != 3) {
        throwError(env, "Invalid size");
    }

    // Moved only after the last check that reads initImage, which is empty from here on. The
    // closure below copies what it uses, and a shared_ptr can be copied where the unique_ptr
    // cannot.
    auto init = std::make_shared<DnImagePtr>(std::move(initImage));
    return queueDenoroWorker(
        env, boundData(info),
        [=](CPPContextData&) {
            dn_clear_last_error();
            dn_image_t* images = img2vid(ctx.get(), **init, width, height, videoFrames, motionBucketId, fps,
                                         augmentationLevel, minCfg, cfgScale, (sample_method_t)sampleMethod,
                                         sampleSteps, strength, seed);
            return takeImages(images, videoFrames);
        },
        completeImages);
}

// An empty context marks a disposed object, so a second call fails. The reset drops only the
// object's own reference: a generation that holds the context keeps it alive until its work item
// is deleted.
Napi::Value Dispose(const Napi::CallbackInfo& info) {
    std::shared_ptr<CPPContextData>& data = boundData(info);
    if (!data->context) {
        throwError(info.Env(), "Context disposed");
    }
    data->context.reset();
    return disposeObject(info.Env(), data);
}

}  // namespace

// The methods cast their callback data to a shared_ptr of CPPContextData in boundData, so data has
// to be bound in exactly that form.
Napi::Value makeContextObject(Napi::Env env, const std::shared_ptr<CPPContextData>& data) {
    return makeFrozenObject(env, data,
                            {{"dispose", Dispose}, {"txt2img", Txt2Img}, {"img2img", Img2Img}, {"img2vid", Img2Vid}});
}

// Reads and checks the options on the JavaScript thread, then loads the model in a work item. The
// returned promise resolves to the context object or rejects with the creation error.
Napi::Value CreateContext(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    Options o(info[0]);
    std::string model               = o.text("model", "");
    std::string clipL               = o.text("clipL", "");
    std::string clipG               = o.text("clipG", "");
    std::string t5xxl               = o.text("t5xxl", "");
    std::string diffusionModel      = o.text("diffusionModel", "");
    std::string vae                 = o.text("vae", "");
    std::string taesd               = o.text("taesd", "");
    std::string controlNet          = o.text("controlNet", "");
    std::string loraDir             = o.text("loraDir", "");
    std::string embedDir            = o.text("embedDir", "");
    std::string stackedIdEmbedDir   = o.text("stackedIdEmbedDir", "");
    bool vaeDecodeOnly              = o.boolean("vaeDecodeOnly", false);
    bool vaeTiling                  = o.boolean("vaeTiling", false);
    bool freeParamsImmediately      = o.boolean("freeParamsImmediately", false);
    int32_t numThreads              = o.int32("numThreads", 4);
    uint32_t weightType             = o.uint32("weightType", 0);
    bool cudaRng                    = o.boolean("cudaRng", false);
    uint32_t schedule               = o.uint32("schedule", 0);
    bool keepClipOnCpu              = o.boolean("keepClipOnCpu", false);
    bool keepControlNetOnCpu        = o.boolean("keepControlNetOnCpu", false);
    bool keepVaeOnCpu               = o.boolean("keepVaeOnCpu", false);

    // Comes before the type lookups below, so that they are asked only about numbers from 0 to 33.
    if (weightType > 33) {
        throwError(env, "Invalid weightType");
    }
    if (schedule > 5) {
        throwError(env, "Invalid schedule");
    }
    // A number can be in range and still name a type that weights cannot have; this message
    // therefore adds the type's name.
    if (!dn_type_is_weight_type((int)weightType)) {
        throwError(env, std::string("Invalid weightType: ") + dn_type_name((int)weightType) +
                            " cannot be used for weights");
    }
    validation::range(env, "numThreads", numThreads, 1, validation::kMaxThreads);

    // Created after the checks, so refused options leave no state and no thread-safe functions to
    // clean up.
    std::shared_ptr<CPPContextData> data = makeContextData(env);
    // Must come before the queueing: the work may start at once, and log lines written during
    // loading need the function in place. Left-out arguments read as undefined, meaning none. If
    // this throws, the destructor of data releases a function already created.
    setObjectFunctions(env, *data, info[1], info[2]);
    return queueDenoroWorker(
        env, data,
        [=](CPPContextData& d) {
            dn_clear_last_error();
            dn_ctx_t* handle = new_dn_ctx(
                model.c_str(), clipL.c_str(), clipG.c_str(), t5xxl.c_str(), diffusionModel.c_str(), vae.c_str(),
                taesd.c_str(), controlNet.c_str(), loraDir.c_str(), embedDir.c_str(), stackedIdEmbedDir.c_str(),
                vaeDecodeOnly, vaeTiling, freeParamsImmediately, numThreads, (int)weightType,
                cudaRng ? DN_RNG_PHILOX : DN_RNG_STD, (schedule_t)schedule, keepClipOnCpu, keepControlNetOnCpu,
                keepVaeOnCpu);
            if (handle == nullptr) {
                // Built on the thread that made the failing call, before another call there can
                // replace the error texts.
                throw std::runtime_error(creationFailedMessage());
            }
            // The deleter runs when the last holder lets go, be it the object or a work item that
            // captured the context.
            d.context = std::shared_ptr<dn_ctx_t>(handle, [](dn_ctx_t* h) {
                if (h != nullptr) {
                    free_dn_ctx(h);
                }
            });
            // The state refers to itself only weakly, as a strong reference would keep it alive
            // for good. The lock succeeds here because the running worker owns the state too.
            return d.self.lock();
        },
        [](Napi::Env env, std::shared_ptr<CPPContextData>&& d) { return makeContextObject(env, d); });
}
