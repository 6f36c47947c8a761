// Fuzz target: a model file read through ModelLoader::init_from_file and
// load_tensors.
#include "fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    dn_fuzz::fuzz_model_file(data, size, ".safetensors");
    return 0;
}
