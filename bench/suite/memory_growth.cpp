#include "measurements.h"

#include "suite.h"

#include <cstdio>
#include <string>

namespace dn_bench {

// bench_memory_growth beside this program: RSS after request 30 minus after request 2 per family
// and add-on, on the test suites' model sets. Its last output line is a JSON array of rows.
void memory_growth_rows(Suite& suite) {
    FILE* p = popen((suite.self.substr(0, suite.self.rfind('/') + 1) + "bench_memory_growth").c_str(), "r");
    std::string line, last;
    for (char buf[4096]; p != nullptr && std::fgets(buf, sizeof(buf), p) != nullptr;) {
        line += buf;
        if (line.back() == '\n') {
            std::fputs(line.c_str(), stdout);
            last = line, line.clear();
        }
    }
    if (p != nullptr && pclose(p) == 0) {
        suite.report["memory_growth"] = json::parse(last, nullptr, false);
    }
}

}  // namespace dn_bench
