// A scanner for the pickles PyTorch writes for a state dictionary. It runs
// no pickle interpreter: one pass over the bytes with a small state machine
// that recognises the opcodes around each tensor and collects its name,
// storage entry, element type and dimensions. Every read is bounds-checked;
// malformed bytes only lead to left-out tensors.
#pragma once

#include "model/tensor_storage.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

class PickleTensorReader {
public:
    enum Phase {
        EXPECT_NAME = 0,   // a string naming the next tensor
        EXPECT_KEY = 1,    // the string key of the tensor's storage
        EXPECT_COUNT = 2,  // the storage's element count
        COLLECT_DIMS = 3,  // the storage offset and the dimensions, until a tuple ends
    };

    // Looks a storage key up in the archive: true with the entry's index and
    // byte size when an entry of that key exists.
    using EntryLookup = std::function<bool(const std::string& key, int* index, uint64_t* size)>;

    explicit PickleTensorReader(EntryLookup lookup) : lookup_(std::move(lookup)) {}

    // Scans `size` bytes; appends one record per complete tensor to `out`,
    // named as in the pickle (no prefix), file_number 0, data_offset the
    // view's byte offset inside its storage entry. False (after an ERROR line)
    // for a pickle protocol other than 2.
    bool scan(const uint8_t* buffer, size_t size, std::vector<TensorStorage>& out);

    // State, exposed for tests.
    Phase phase = EXPECT_NAME;
    uint64_t entry_size = 0;
    uint32_t element_count = 0;
    TensorStorage record;
    bool read_global_type = false;
    ggml_type global_type = GGML_TYPE_F32;

private:
    void on_string(const std::string& s);
    void on_class(const std::string& c);
    // Returns true when the value was taken as the element count (the byte
    // after the integer is then passed over).
    bool on_int(uint64_t v);
    void on_tuple(std::vector<TensorStorage>& out);
    void reset_tensor();

    EntryLookup lookup_;
    // The tensor's offset into its storage, in elements, read after BINPERSID.
    uint64_t storage_offset_ = 0;
    bool offset_seen_ = false;
    // A size value that could not be a dimension was met: the tensor is not
    // understood and is left out.
    bool dims_doubtful_ = false;
    // The storage class named is neither FloatStorage nor HalfStorage.
    bool unsupported_storage_ = false;

    // Strings and class lines memoised by BINPUT, replayed on BINGET, so that
    // a tensor whose storage key, "storage" marker or storage class is a
    // reference to an earlier one is read like the first.
    struct MemoItem {
        bool is_class = false;
        std::string text;
    };
    void remember(uint32_t index);
    void replay(uint32_t index);
    std::unordered_map<uint32_t, MemoItem> memo_;
    bool last_valid_ = false;
    MemoItem last_;
};
