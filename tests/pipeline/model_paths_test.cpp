// Every path the library reads a model from, given something that is not a
// model file: a FIFO, a device, a socket, a folder, a dangling link, a
// missing path. Each slot must refuse it with an ERROR line that names the
// path and says what it is, and must never wait on a FIFO.
#include "pipeline/lora.h"
#include "pipeline_test_util.h"

#include "support/model_writer.h"

#include "ggml-cpu.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <string>

using namespace pipeline_test;

namespace {

// Runs `call`; when it has not returned after a while it is waiting on the
// FIFO: the FIFO's writer end is opened and closed until the call gives up
// (it then reads an empty file), and false says that it waited.
bool returns_without_waiting_on(const std::string& fifo, const std::function<void()>& call) {
    std::future<void> done = std::async(std::launch::async, call);
    if (done.wait_for(std::chrono::seconds(10)) == std::future_status::ready) {
        return true;
    }
    while (done.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
        int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) {
            close(fd);
        }
    }
    return false;
}

struct Slot {
    const char* name;
    bool diffusers_folder;       // a folder is read as a diffusers model folder here
    const char* regular_error;   // the error a regular file of no known format gives
    std::function<bool(const std::string& path)> load;  // true when the slot took the file
};

bool context_with(int slot, const std::string& path) {
    const char* p[9] = {"", "", "", "", "", "", "", "", ""};
    p[slot] = path.c_str();
    dn_ctx_t* ctx = new_dn_ctx(p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7], "", "", p[8], false, false, false,
                               2, DN_TYPE_COUNT, DN_RNG_STD, SCHEDULE_DEFAULT, false, false, false);
    free_dn_ctx(ctx);
    return ctx != nullptr;
}

}  // namespace

TEST(ModelPaths, EverySlotRefusesWhatIsNoModelFile) {
    dn_test::TempDir dir("dn-paths");
    const std::string regular = dir.file("notes.safetensors");
    std::ofstream(regular) << "not a model file at all";
    const std::string fifo = dir.file("model.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << strerror(errno);
    const std::string socket_path = dir.file("model.sock");
    int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    ASSERT_LT(socket_path.size(), sizeof(addr.sun_path));
    std::strcpy(addr.sun_path, socket_path.c_str());
    ASSERT_EQ(bind(sock, (sockaddr*)&addr, sizeof(addr)), 0) << strerror(errno);
    const std::string folder = dir.file("folder");
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    const std::string dangling = dir.file("dangling.safetensors");
    ASSERT_EQ(symlink(dir.file("gone.safetensors").c_str(), dangling.c_str()), 0);
    const std::string missing = dir.file("absent.safetensors");

    struct Kind {
        const char* what;
        std::string path;
        std::string error;  // after the quoted path; "" for the folder and the regular file
    };
    const Kind kinds[] = {
        {"regular file", regular, ""},
        {"FIFO", fifo, "' is not a regular file but a FIFO"},
        {"device", "/dev/zero", "' is not a regular file but a character device"},
        {"socket", socket_path, "' is not a regular file but a socket"},
        {"folder", folder, ""},
        {"dangling link", dangling, "' is a link to a file that does not exist"},
        {"missing", missing, "' does not exist"},
    };

    ggml_backend_t cpu = ggml_backend_cpu_init();
    ASSERT_NE(cpu, nullptr);
    const char* no_version = "get dn version from file failed";
    const std::string out = dir.file("out.gguf");
    const Slot slots[] = {
        {"model", true, "unknown format ", [](const std::string& p) { return context_with(0, p); }},
        {"clip_l", false, "unknown format ", [](const std::string& p) { return context_with(1, p); }},
        {"clip_g", false, "unknown format ", [](const std::string& p) { return context_with(2, p); }},
        {"t5xxl", false, "unknown format ", [](const std::string& p) { return context_with(3, p); }},
        {"diffusion model", false, "unknown format ", [](const std::string& p) { return context_with(4, p); }},
        {"vae", false, "unknown format ", [](const std::string& p) { return context_with(5, p); }},
        // The add-ons are checked before the (here absent) model set is read.
        {"taesd", false, no_version, [](const std::string& p) { return context_with(6, p); }},
        {"control net", false, no_version, [](const std::string& p) { return context_with(7, p); }},
        {"PhotoMaker ID embeddings", false, no_version, [](const std::string& p) { return context_with(8, p); }},
        {"upscaler", false, "unknown format ",
         [](const std::string& p) {
             upscaler_ctx_t* u = new_upscaler_ctx(p.c_str(), 2, DN_TYPE_COUNT);
             free_upscaler_ctx(u);
             return u != nullptr;
         }},
        {"convert input", true, "unknown format ",
         [&](const std::string& p) { return convert(p.c_str(), "", out.c_str(), GGML_TYPE_Q8_0); }},
        {"LoRA", false, "unknown format ",
         [&](const std::string& p) { return !LoraModel(cpu, GGML_TYPE_F32, p).load_failed; }},
    };

    for (const Slot& slot : slots) {
        for (const Kind& kind : kinds) {
            SCOPED_TRACE(std::string(slot.name) + " given " + kind.what);
            LogCapture log;
            bool took = true;
            EXPECT_TRUE(returns_without_waiting_on(fifo, [&] { took = slot.load(kind.path); }))
                << "the call waited on the FIFO";
            EXPECT_FALSE(took);
            std::string expected = kind.error.empty() ? "" : "'" + kind.path + kind.error;
            if (kind.path == folder) {
                expected = slot.diffusers_folder ? "'" + folder + "' is a folder but not a diffusers model folder"
                                                 : "'" + folder + "' is a folder, not a model file";
            } else if (kind.path == regular) {
                expected = slot.regular_error;
                EXPECT_FALSE(log.has(DN_LEVEL_ERROR, "not a regular file")) << log.errors();
            }
            EXPECT_TRUE(log.has(DN_LEVEL_ERROR, expected)) << "expected '" << expected << "' in " << log.errors();
        }
    }
    ggml_backend_free(cpu);
    close(sock);
}
