#include "spawn.h"

#include "machine.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace dn_bench {

using json = nlohmann::json;

std::string log_tail(const std::string& path, uint64_t from, int lines) {
    std::ifstream f(path);
    f.seekg((std::streamoff)from);
    std::vector<std::string> all;
    std::string line;
    while (std::getline(f, line)) {
        all.push_back(line);
    }
    std::string out;
    for (size_t i = all.size() > (size_t)lines ? all.size() - lines : 0; i < all.size(); i++) {
        out += "      | " + all[i] + "\n";
    }
    return out;
}

ChildResult spawn(const std::string& self, const json& job, const std::string& log_path) {
    ChildResult cr;
    int pipefd[2];
    if (pipe(pipefd) != 0) {
        cr.failure = "pipe failed";
        return cr;
    }
    // Leave room for the rest of the machine: the child may take what is
    // available now less 1.5 GiB.
    const double avail_mib = meminfo_mib("MemAvailable");
    const std::string arg  = job.dump();
    double t0              = now_s();
    pid_t pid              = fork();
    if (pid < 0) {
        cr.failure = "fork failed";
        close(pipefd[0]);
        close(pipefd[1]);
        return cr;
    }
    if (pid == 0) {
        int log_fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (log_fd >= 0) {
            dup2(log_fd, STDERR_FILENO);
            close(log_fd);
        }
        dup2(pipefd[1], STDOUT_FILENO);
        close(pipefd[0]);
        close(pipefd[1]);
        if (avail_mib > 0) {
            rlimit lim;
            lim.rlim_cur = lim.rlim_max = (rlim_t)std::max(2048.0, avail_mib - 1536.0) * 1048576;
            setrlimit(RLIMIT_AS, &lim);
        }
        if (FILE* f = std::fopen("/proc/self/oom_score_adj", "w")) {
            std::fputs("1000", f);
            std::fclose(f);
        }
        execl(self.c_str(), self.c_str(), "--child", arg.c_str(), (char*)nullptr);
        _exit(127);
    }
    close(pipefd[1]);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(pipefd[0], buf, sizeof(buf))) > 0) {
        out.append(buf, (size_t)n);
    }
    close(pipefd[0]);
    int status = 0;
    rusage ru;
    std::memset(&ru, 0, sizeof(ru));
    wait4(pid, &status, 0, &ru);
    cr.wall_s     = now_s() - t0;
    cr.maxrss_mib = ru.ru_maxrss / 1024.0;
    cr.cpu_s      = ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
    size_t p      = out.rfind("RESULT ");
    if (p != std::string::npos) {
        try {
            cr.result = json::parse(out.substr(p + 7));
        } catch (const std::exception& e) {
            cr.failure = std::string("unreadable result: ") + e.what();
        }
    }
    if (WIFSIGNALED(status)) {
        cr.failure = std::string("killed by signal ") + std::to_string(WTERMSIG(status)) +
                     (WTERMSIG(status) == SIGKILL ? " (out of memory?)" : "");
    } else if (cr.result.is_object() && cr.result.value("ok", false)) {
        cr.ok = true;
    } else if (cr.failure.empty()) {
        cr.failure = cr.result.is_object() ? cr.result.value("error", std::string("failed")) : "no result";
        if (cr.result.is_object() && cr.result.contains("library_error")) {
            cr.failure += ": " + cr.result["library_error"].get<std::string>();
        }
    }
    return cr;
}

std::string fmt(const char* f, double v) {
    char buf[64];
    std::snprintf(buf, sizeof(buf), f, v);
    return buf;
}

}  // namespace dn_bench
