/*
 * Converts image objects from JavaScript to native image records and back, copying the pixels both
 * ways so that neither side depends on the other's memory. objectToImage checks the sizes against
 * the Buffer before it allocates, and its result frees itself. imageToObject leaves the record
 * with its owner.
 */
#include "image_objects.h"

#include <cstring>

// Converts as JavaScript does: "512" gives 512, while a missing field becomes NaN and then 0,
// which the size check refuses.
static int32_t readInt32(const Napi::Object& obj, const char* key) {
    return obj.Get(key).ToNumber().Int32Value();
}

DnImagePtr objectToImage(const Napi::Object& image) {
    Napi::Env env   = image.Env();
    int32_t width   = readInt32(image, "width");
    int32_t height  = readInt32(image, "height");
    int32_t channel = readInt32(image, "channel");
    Napi::Value data = image.Get("data");
    if (!data.IsBuffer()) {
        throw Napi::TypeError::New(env, "Invalid image: data must be a Buffer");
    }
    auto buffer = data.As<Napi::Buffer<uint8_t>>();
    if (width < 1 || height < 1 || channel < 1) {
        throw Napi::Error::New(env, "Invalid size");
    }
    // Three factors below 2^31 can exceed 64 bits, so the product is taken in 128 and cannot wrap
    // to a matching length. A 640 x 480 image with 3 channels needs exactly 921600 bytes.
    unsigned __int128 bytes = (unsigned __int128)(uint32_t)width * (uint32_t)height * (uint32_t)channel;
    if (bytes != (unsigned __int128)buffer.Length()) {
        throw Napi::Error::New(env, "Invalid size");
    }
    // calloc leaves data null, so the deleter can free the record even if the pixel allocation
    // below fails.
    DnImagePtr record((dn_image_t*)calloc(1, sizeof(dn_image_t)));
    if (!record) {
        throw Napi::Error::New(env, "Out of memory");
    }
    record->width   = (uint32_t)width;
    record->height  = (uint32_t)height;
    record->channel = (uint32_t)channel;
    record->data    = (uint8_t*)malloc(buffer.Length());
    if (record->data == nullptr) {
        throw Napi::Error::New(env, "Out of memory");
    }
    memcpy(record->data, buffer.Data(), buffer.Length());
    return record;
}

Napi::Object imageToObject(napi_env rawEnv, const dn_image_t& image) {
    Napi::Env env    = Napi::Env(rawEnv);
    Napi::Object obj = Napi::Object::New(env);
    uint64_t bytes   = (uint64_t)image.width * image.height * image.channel;
    // A record without data becomes an empty Buffer with all three sizes 0, whatever its fields
    // say.
    if (image.data == nullptr) {
        bytes = 0;
    }
    Napi::Buffer<uint8_t> data = bytes > 0 ? Napi::Buffer<uint8_t>::Copy(env, image.data, (size_t)bytes)
                                           : Napi::Buffer<uint8_t>::New(env, 0);
    obj.DefineProperties({
        Napi::PropertyDescriptor::Value("width", Napi::Number::New(env, image.data ? image.width : 0)),
        Napi::PropertyDescriptor::Value("height", Napi::Number::New(env, image.data ? image.height : 0)),
        Napi::PropertyDescriptor::Value("channel", Napi::Number::New(env, image.data ? image.channel : 0)),
        Napi::PropertyDescriptor::Value("data", data),
    });
    // Fixes the four properties only; the bytes in the Buffer stay writable.
    obj.Freeze();
    return obj;
}
