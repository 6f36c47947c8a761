#include "util/system_info.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "denoro.h"

namespace {

// A fake /sys/devices/system/cpu tree holding the given thread_siblings lines
// (nullptr: a cpu directory whose topology file is missing).
class FakeCpuDir {
public:
    // Entry i becomes cpu<i>/topology/thread_siblings. If the directory cannot be made, path_
    // stays empty and the destructor removes nothing.
    explicit FakeCpuDir(const std::vector<const char*>& siblings) {
        char tmpl[] = "/tmp/dn_cpu_XXXXXX";
        char* p     = mkdtemp(tmpl);
        if (p == nullptr) {
            return;
        }
        path_ = p;
        for (size_t i = 0; i < siblings.size(); i++) {
            std::string cpu = path_ + "/cpu" + std::to_string(i);
            mkdir(cpu.c_str(), 0700);
            mkdir((cpu + "/topology").c_str(), 0700);
            if (siblings[i] != nullptr) {
                std::ofstream(cpu + "/topology/thread_siblings") << siblings[i];
            }
        }
    }
    ~FakeCpuDir() {
        if (!path_.empty()) {
            std::string cmd = "rm -rf '" + path_ + "'";
            (void)!system(cmd.c_str());
        }
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

}  // namespace

TEST(SystemInfo, PhysicalCoresFromTopology) {
    // 8 hardware threads on 4 cores, two threads per core.
    FakeCpuDir smt({"11\n", "22\n", "44\n", "88\n", "11\n", "22\n", "44\n", "88\n"});
    ASSERT_FALSE(smt.path().empty());
    // Each line is a hexadecimal mask of the threads sharing a core: 11 means cpus 0 and 4. Eight
    // files hold four distinct masks, hence four cores.
    EXPECT_EQ(count_physical_cores(smt.path(), 8), 4);

    // Counting stops at the first cpu whose file is missing.
    FakeCpuDir gap({"1\n", "2\n", nullptr, "4\n"});
    // The masks 1 and 2 are counted; the 4 behind the gap is not.
    EXPECT_EQ(count_physical_cores(gap.path(), 8), 2);

    // Empty files give no line: the thread count decides.
    FakeCpuDir empty({"", ""});
    EXPECT_EQ(count_physical_cores(empty.path(), 6), 3);
}

TEST(SystemInfo, PhysicalCoresFallBackOnThreadCount) {
    const std::string none = "/nonexistent/dn/cpu";
    const struct {
        unsigned threads;
        int32_t cores;
    } cases[] = {{0, 4}, {1, 1}, {3, 3}, {4, 4}, {5, 2}, {8, 4}, {15, 7}};
    for (const auto& c : cases) {
        EXPECT_EQ(count_physical_cores(none, c.threads), c.cores) << c.threads << " threads";
    }
    EXPECT_GE(get_num_physical_cores(), 1);
}

TEST(SystemInfo, FeatureText) {
    const char* text = dn_get_system_info();
    ASSERT_NE(text, nullptr);
    std::string s(text);
    ASSERT_EQ(s.rfind("System Info: \n", 0), 0u);
    const std::vector<std::string> names = {"BLAS", "SSE3",   "AVX",     "AVX2",    "AVX512",    "AVX512_VBMI", "AVX512_VNNI",
                                            "FMA",  "NEON",   "ARM_FMA", "F16C",    "FP16_VA",   "WASM_SIMD",   "VSX"};
    std::istringstream in(s);
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "System Info: ");
    for (const auto& name : names) {
        ASSERT_TRUE(std::getline(in, line)) << name;
        ASSERT_EQ(line.size(), 4 + name.size() + 3 + 1) << line;
        EXPECT_EQ(line.substr(0, 4 + name.size() + 3), "    " + name + " = ");
        EXPECT_TRUE(line.back() == '0' || line.back() == '1') << line;
    }
    EXPECT_FALSE(std::getline(in, line));
    EXPECT_EQ(s.back(), '\n');
    EXPECT_NE(s.find("    BLAS = 0\n"), std::string::npos);
    // Every call gives the same text in the same buffer.
    EXPECT_EQ(dn_get_system_info(), text);
    EXPECT_EQ(std::string(dn_get_system_info()), s);
}

// The sanitizers' allocator replaces glibc's: its block counts say nothing there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define DN_GLIBC_MALLOC 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define DN_GLIBC_MALLOC 0
#endif
#endif
#if !defined(DN_GLIBC_MALLOC) && defined(__GLIBC__)
#define DN_GLIBC_MALLOC 1
#endif

#if DN_GLIBC_MALLOC
#include <malloc.h>

// After a large mapped block is freed, a block above the threshold is still
// mapped on its own (and so unmapped when freed): glibc's own rule would have
// raised the threshold past it and put it in the shared heap.
TEST(SystemInfo, LargeBlocksStayMappedAfterARelease) {
    dn_release_free_heap();
    for (size_t freed : {(size_t)16 << 20, (size_t)30 << 20}) {
        void* big = malloc(freed);
        ASSERT_NE(big, nullptr);
        static_cast<volatile char*>(big)[0] = 1;
        free(big);
        for (size_t size : {kDnMmapThreshold * 2, (size_t)1 << 20, (size_t)8 << 20}) {
            const size_t before = mallinfo2().hblkhd;
            void* p             = malloc(size);
            ASSERT_NE(p, nullptr);
            const size_t during = mallinfo2().hblkhd;
            free(p);
            EXPECT_GE(during - before, size) << size << " bytes after freeing " << freed;
            EXPECT_EQ(mallinfo2().hblkhd, before) << size << " bytes after freeing " << freed;
        }
    }
}
#endif
