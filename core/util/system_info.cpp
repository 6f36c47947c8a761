#include "util/system_info.h"

#include <cstring>
#include <malloc.h>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "denoro.h"
#include "ggml-cpu.h"

// No BLAS backend is built into this project; a build that adds one defines
// DN_USE_BLAS.
#ifdef DN_USE_BLAS
static const int dn_has_blas = 1;
#else
static const int dn_has_blas = 0;
#endif

std::string dn_system_info_text() {
    std::string s = "System Info: \n";
    // Any nonzero value prints as 1.
    auto line     = [&s](const char* name, int value) {
        s += "    ";
        s += name;
        s += " = ";
        s += value ? "1" : "0";
        s += "\n";
    };
    line("BLAS", dn_has_blas);
    line("SSE3", ggml_cpu_has_sse3());
    line("AVX", ggml_cpu_has_avx());
    line("AVX2", ggml_cpu_has_avx2());
    line("AVX512", ggml_cpu_has_avx512());
    line("AVX512_VBMI", ggml_cpu_has_avx512_vbmi());
    line("AVX512_VNNI", ggml_cpu_has_avx512_vnni());
    line("FMA", ggml_cpu_has_fma());
    line("NEON", ggml_cpu_has_neon());
    line("ARM_FMA", ggml_cpu_has_arm_fma());
    line("F16C", ggml_cpu_has_f16c());
    line("FP16_VA", ggml_cpu_has_fp16_va());
    line("WASM_SIMD", ggml_cpu_has_wasm_simd());
    line("VSX", ggml_cpu_has_vsx());
    return s;
}

extern "C" const char* dn_get_system_info(void) {
    // Static, so the pointer stays valid after the return; each call rewrites the same buffer.
    static char buffer[1024];
    std::string s = dn_system_info_text();
    // Cuts the text to 1023 bytes at most, which leaves room for the NUL.
    size_t n      = s.size() < sizeof(buffer) - 1 ? s.size() : sizeof(buffer) - 1;
    memcpy(buffer, s.data(), n);
    buffer[n] = '\0';
    return buffer;
}

int32_t count_physical_cores(const std::string& cpu_dir, unsigned hardware_threads) {
    // Threads of one core carry the same sibling mask, so duplicates collapse: eight CPUs with
    // four masks, each seen twice, count as 4.
    std::set<std::string> siblings;
    for (unsigned cpu = 0;; cpu++) {
        std::ifstream f(cpu_dir + "/cpu" + std::to_string(cpu) + "/topology/thread_siblings");
        if (!f.is_open()) {
            break;
        }
        std::string line;
        if (std::getline(f, line)) {
            siblings.insert(line);
        }
    }
    if (!siblings.empty()) {
        return (int32_t)siblings.size();
    }
    if (hardware_threads == 0) {
        return 4;
    }
    // Above 4 this assumes two threads per core: 12 gives 6.
    return (int32_t)(hardware_threads <= 4 ? hardware_threads : hardware_threads / 2);
}

extern "C" int32_t get_num_physical_cores(void) {
    return count_physical_cores("/sys/devices/system/cpu", std::thread::hardware_concurrency());
}

void dn_keep_large_blocks_mapped() {
#ifdef __GLIBC__
    static std::once_flag once;
    std::call_once(once, [] { mallopt(M_MMAP_THRESHOLD, (int)kDnMmapThreshold); });
#endif
}

void dn_release_free_heap() {
#ifdef __GLIBC__
    dn_keep_large_blocks_mapped();
    malloc_trim(0);
#endif
}
