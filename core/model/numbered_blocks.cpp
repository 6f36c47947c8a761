#include "model/numbered_blocks.h"

#include "util/log.h"

#include <cstring>
#include <string>

namespace {

// The block index after `marker` in `name`, or -1 when there is none; -2
// when the digits are not a plain decimal index.
long long block_index(const std::string& name, const char* marker) {
    size_t pos = name.find(marker);
    if (pos == std::string::npos) {
        return -1;
    }
    pos += strlen(marker);
    size_t end = pos;
    while (end < name.size() && name[end] >= '0' && name[end] <= '9') {
        end++;
    }
    if (end == pos || end >= name.size() || name[end] != '.' || end - pos > 6 || (name[pos] == '0' && end - pos > 1)) {
        return -2;
    }
    return std::stoll(name.substr(pos, end - pos));
}

}  // namespace

bool dn_count_numbered_blocks(const std::vector<TensorStorage>& records, const char* marker, int64_t* count) {
    long long max_index = -1;
    for (const TensorStorage& r : records) {
        long long i = block_index(r.name, marker);
        if (i == -2) {
            LOG_ERROR("tensor '%s' has no block index", r.name.c_str());
            return false;
        }
        if (i > max_index) {
            max_index = i;
        }
    }
    *count = (int64_t)(max_index + 1);
    return true;
}
