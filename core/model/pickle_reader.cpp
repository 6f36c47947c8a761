#include "model/pickle_reader.h"

#include "model/file_io.h"
#include "model/model_loader.h"
#include "util/log.h"

#include <algorithm>
#include <cstring>

// The longest string used (names longer than this are cut).
static constexpr size_t PICKLE_MAX_STRING = 511;
// A GLOBAL line longer than this is not one PyTorch writes.
static constexpr size_t PICKLE_MAX_LINE = 512;

// The memo, `global_type` and `read_global_type` are left alone: they belong to the whole pickle,
// and later tensors refer back to them.
void PickleTensorReader::reset_tensor() {
    record = TensorStorage();
    phase = EXPECT_NAME;
    entry_size = 0;
    element_count = 0;
    storage_offset_ = 0;
    offset_seen_ = false;
    dims_doubtful_ = false;
    unsupported_storage_ = false;
}

void PickleTensorReader::on_string(const std::string& s) {
    // The word "storage" announces that the next class line names an element type. Until that
    // class arrives, no string can be taken as a tensor name.
    if (s == "storage") {
        read_global_type = true;
        return;
    }
    // This is the key of a wrapping dictionary; taken as a name it would put the reader out of
    // step with the first real tensor.
    if (s == "state_dict") {
        return;
    }
    if (phase == EXPECT_KEY) {
        int index = -1;
        uint64_t size = 0;
        if (lookup_ && lookup_(s, &index, &size)) {
            record.zip_entry_index = index;
            entry_size = size;
            // An entry of zero bytes cannot be matched against a count, so it is treated like a
            // key that was not found.
            phase = size != 0 ? EXPECT_COUNT : EXPECT_NAME;
        } else {
            phase = EXPECT_NAME;
        }
    }
    // Deliberately not an else branch: a string that failed as a storage key has just set the
    // phase back to EXPECT_NAME and is tried here as the name of the next tensor.
    if (!read_global_type && phase == EXPECT_NAME) {
        // A new tensor starts: nothing of a tensor given up is carried over.
        reset_tensor();
        record.name = s;
        // Only a default; the tensor's own storage class, which follows its name, overrides it in
        // on_class().
        record.type = global_type;
        phase = EXPECT_KEY;
    }
}

// Class lines that do not end in "Storage", such as "OrderedDict", change nothing.
void PickleTensorReader::on_class(const std::string& c) {
    if (c == "FloatStorage" || c == "HalfStorage") {
        ggml_type t = c == "FloatStorage" ? GGML_TYPE_F32 : GGML_TYPE_F16;
        if (read_global_type) {
            global_type = t;
            read_global_type = false;
        }
        record.type = t;
        unsupported_storage_ = false;
    } else if (c.size() > 7 && c.compare(c.size() - 7, 7, "Storage") == 0) {
        // BFloat16Storage, IntStorage, LongStorage, ...: this tensor cannot be
        // read as floats, whatever its byte count says.
        unsupported_storage_ = true;
        read_global_type = false;
    }
}

bool PickleTensorReader::on_int(uint64_t v) {
    if (phase == EXPECT_COUNT) {
        const uint64_t ts = ggml_type_size(record.type);
        // The count must explain the entry's size exactly: 4096 elements of F32 need an entry of
        // 16384 bytes. The limit on v comes before the multiplication, so the product cannot wrap
        // and the cast to 32 bits loses nothing.
        if (!unsupported_storage_ && v <= UINT32_MAX && ts * v == entry_size) {
            element_count = (uint32_t)v;
            phase = COLLECT_DIMS;
            return true;
        }
        phase = EXPECT_NAME;
        return false;
    }
    if (phase == COLLECT_DIMS) {
        if (record.dim_count >= DN_MAX_DIMS) {
            phase = EXPECT_NAME;
            record.dim_count = 0;
            return false;
        }
        // Once the storage offset has been read, the integers up to the tuple
        // end are the size tuple itself, and a view may have any size (the
        // product is checked against the storage at the end). Without it only
        // divisors of the element count can be dimensions.
        if (v != 0 && (offset_seen_ || element_count % v == 0)) {
            record.shape[record.dim_count] = (int64_t)v;
            record.dim_count++;
        } else {
            dims_doubtful_ = true;
        }
    }
    return false;
}

// Tuples outside COLLECT_DIMS, such as the strides that follow the sizes, are ignored.
void PickleTensorReader::on_tuple(std::vector<TensorStorage>& out) {
    if (phase != COLLECT_DIMS) {
        return;
    }
    // PyTorch writes the slowest axis first, while ggml wants the row length in shape[0]: sizes
    // (320, 768) become 768, 320.
    record.reverse_shape();
    uint64_t elements = 1;
    for (int i = 0; i < DN_MAX_DIMS; i++) {
        // Both factors stay below 2^32 here, so the product cannot wrap.
        elements *= (uint64_t)record.shape[i];
        if (elements > element_count) {
            break;
        }
    }
    // The offset is compared first so that the subtraction cannot wrap. In a storage of 1000
    // elements, a 20 x 20 view at offset 600 just fits; at offset 601 it is left out.
    if (dims_doubtful_ || storage_offset_ > element_count || elements > element_count - storage_offset_) {
        LOG_WARN("tensor '%s' does not fit its storage (%u elements), left out", record.name.c_str(),
                 element_count);
    } else {
        record.file_number = 0;
        record.data_offset = storage_offset_ * ggml_type_size(record.type);
        out.push_back(record);
    }
    // Leaving COLLECT_DIMS here keeps the tuples that enclose the sizes from appending the same
    // tensor again.
    reset_tensor();
}

void PickleTensorReader::remember(uint32_t index) {
    if (last_valid_) {
        memo_[index] = last_;
    } else {
        // The index now stands for an object that is neither text nor class, so older text under
        // it must not be replayed.
        memo_.erase(index);
    }
}

void PickleTensorReader::replay(uint32_t index) {
    auto it = memo_.find(index);
    if (it == memo_.end()) {
        last_valid_ = false;
        return;
    }
    MemoItem item = it->second;
    if (item.is_class) {
        on_class(item.text);
    } else {
        // Goes through the same handler as literal text, so a repeated storage key triggers a new
        // lookup for the current tensor.
        on_string(item.text);
    }
    last_ = item;
    last_valid_ = true;
}

// Reads a pickle integer opcode at p (BININT1, BININT2, BININT, LONG1) when
// it lies inside the buffer; returns its byte length, 0 when it is none.
static size_t read_int_opcode(const uint8_t* p, size_t avail, uint64_t* value) {
    if (avail < 2) {
        return 0;
    }
    switch (p[0]) {
        case 'K':
            *value = p[1];
            return 2;
        case 'M':
            if (avail < 3) {
                return 0;
            }
            *value = read_short(p + 1);
            return 3;
        case 'J': {
            if (avail < 5) {
                return 0;
            }
            // BININT is signed; a negative value cannot be a storage offset and counts as no
            // integer.
            int32_t v = (int32_t)read_int(p + 1);
            if (v < 0) {
                return 0;
            }
            *value = (uint64_t)v;
            return 5;
        }
        case 0x8A: {  // LONG1: n bytes, little-endian two's complement
            size_t n = p[1];
            if (n > 8 || avail < 2 + n) {
                return 0;
            }
            uint64_t v = 0;
            for (size_t i = 0; i < n; i++) {
                v |= (uint64_t)p[2 + i] << (8 * i);
            }
            // The top bit of the last byte is the sign. The bytes 8A 02 FF 00 give 255 with length
            // 4, the extra zero byte keeping the value positive. With n = 0 the value is 0.
            if (n > 0 && (p[1 + n] & 0x80)) {
                return 0;  // negative
            }
            *value = v;
            return 2 + n;
        }
        default:
            return 0;
    }
}

bool PickleTensorReader::scan(const uint8_t* buffer, size_t size, std::vector<TensorStorage>& out) {
    // Data that does not begin with the PROTO opcode yields no records, but is not an error.
    if (size == 0 || buffer[0] != 0x80) {
        return true;
    }
    if (size < 2 || buffer[1] != 2) {
        LOG_ERROR("Unsupported protocol\n");
        return false;
    }
    size_t pos = 2;
    while (pos < size) {
        const uint8_t op = buffer[pos];
        const size_t avail = size - pos;  // bytes from the opcode to the end
        switch (op) {
            case '.':  // STOP
                return true;
            case 'J':
            case 'K':
            case 'M': {
                const size_t len = op == 'J' ? 4 : op == 'K' ? 1 : 2;
                // Input that ends inside an operand stops the scan with success, here and in the
                // branches below, so tensors already completed are kept.
                if (avail < 1 + len) {
                    return true;
                }
                const uint8_t* p = buffer + pos + 1;
                uint64_t v = op == 'J' ? read_int(p) : op == 'K' ? p[0] : read_short(p);
                bool took_count = on_int(v);
                // The byte after an accepted count is the TUPLE opcode closing the persistent id.
                // Handled normally, it would reach on_tuple() and end the tensor before any
                // dimension was read.
                pos += 1 + len + (took_count ? 1 : 0);
                break;
            }
            case 'Q': {  // BINPERSID; the storage offset follows
                // The offset is consumed here and never reaches on_int(), which would take it for
                // the first dimension.
                if (phase == COLLECT_DIMS && !offset_seen_) {
                    offset_seen_ = true;
                    uint64_t v = 0;
                    size_t len = read_int_opcode(buffer + pos + 1, avail - 1, &v);
                    if (len > 0) {
                        storage_offset_ = v;
                        pos += 1 + len;
                        break;
                    }
                }
                pos += 2;
                break;
            }
            case 'h':    // BINGET
            case 'q': {  // BINPUT
                if (avail < 2) {
                    return true;
                }
                if (op == 'q') {
                    remember(buffer[pos + 1]);
                } else {
                    replay(buffer[pos + 1]);
                }
                pos += 2;
                continue;  // the memo opcodes keep the last object
            }
            // Same as the short forms above, with a four-byte index for pickles that memoise more
            // than 256 objects.
            case 'j':    // LONG_BINGET
            case 'r': {  // LONG_BINPUT
                if (avail < 5) {
                    return true;
                }
                if (op == 'r') {
                    remember(read_int(buffer + pos + 1));
                } else {
                    replay(read_int(buffer + pos + 1));
                }
                pos += 5;
                continue;
            }
            case 'X': {  // BINUNICODE
                if (avail < 5) {
                    return true;
                }
                const uint64_t len = read_int(buffer + pos + 1);
                if (len > 512) {
                    LOG_WARN("tensor name very large");
                }
                size_t used = (size_t)std::min<uint64_t>(len, PICKLE_MAX_STRING);
                // Limits the copy to the bytes really present; a string that runs past the end is
                // still handed over before the scan stops.
                used = std::min(used, avail - 5);
                std::string str((const char*)buffer + pos + 5, used);
                on_string(str);
                if (len > size - pos - 5) {
                    return true;
                }
                // Advances by the full length even when the text was cut, so the next opcode is
                // found where it really starts.
                pos += 5 + (size_t)len;
                last_ = MemoItem{false, str};
                last_valid_ = true;
                continue;
            }
            case 0x8C: {  // SHORT_BINUNICODE (not used)
                if (avail < 2) {
                    return true;
                }
                // The text is stepped over, because its bytes would otherwise be read as opcodes.
                pos += 2 + buffer[pos + 1];
                break;
            }
            case 'c': {  // GLOBAL: module line, class line
                const size_t start = pos + 1;
                const size_t limit1 = std::min(PICKLE_MAX_LINE, size - start);
                int nl1 = find_char(buffer + start, (int)limit1, '\n');
                if (nl1 < 0) {
                    return true;  // no line end: nothing more can be understood
                }
                // Only the second line matters. For "torch\nFloatStorage\n" nl1 is 5, so the class
                // starts 6 bytes after `start`; nl2 is 12, and the scan resumes 13 bytes after
                // `cls`.
                const size_t cls = start + (size_t)nl1 + 1;
                if (cls >= size) {
                    return true;
                }
                const size_t limit2 = std::min(PICKLE_MAX_LINE, size - cls);
                int nl2 = find_char(buffer + cls, (int)limit2, '\n');
                if (nl2 < 0) {
                    return true;
                }
                std::string line((const char*)buffer + cls, (size_t)nl2);
                on_class(line);
                pos = cls + (size_t)nl2 + 1;
                last_ = MemoItem{true, line};
                last_valid_ = true;
                continue;
            }
            case 't':
            case 0x85:
            case 0x86:
            case 0x87:
                on_tuple(out);
                pos += 1;
                break;
            case 0x95:  // FRAME
                // The opcode and its eight-byte frame length.
                pos += 9;
                break;
            default:
                pos += 1;
                break;
        }
        // Reached by the opcodes that leave no text or class behind; a BINPUT that follows then
        // clears its memo index instead of storing stale text.
        last_valid_ = false;
    }
    return true;
}
