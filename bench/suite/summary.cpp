#include "suite.h"

#include "spawn.h"

#include <algorithm>
#include <cstdio>
#include <vector>

namespace dn_bench {

namespace {

// The VAE decode's convolution products, each timed alone, at 60% of the F16 product peak.
void vae_products_target(const std::map<std::string, double>& matmul_peak, const std::string& kind,
                         const std::string& type, const json& row, json& targets) {
    const json& b   = row["result"]["product_breakdown"];
    const auto peak = matmul_peak.find("f16");
    if (peak == matmul_peak.end() || peak->second <= 0 || !b.contains("products_mean_gflops")) {
        return;
    }
    const double r = b["products_mean_gflops"].get<double>() / peak->second;
    targets.push_back({{"target", kind + " " + type + " VAE decode conv products >= 60% of F16 matmul peak"},
                       {"value", r}, {"met", r >= 0.6}});
}

// The SD3 2B MMDiT targets at 1024x1024: F16 at 65% of the F16 product peak, the quantized
// types no slower, the attention at most a quarter of the evaluation, the compute buffer at
// most 0.8 GiB.
void mmdit_targets(const std::vector<json>& current, json& targets) {
    std::map<std::string, json> by_type;
    for (const auto& row : current) {
        if (row["ok"].get<bool>() && row["measurement"] == "mmdit") {
            by_type[row["job"].value("type", "")] = row;
        }
    }
    for (const auto& [type, row] : by_type) {
        const json& r = row["result"];
        if (type == "f16" && row.contains("peak_ratio")) {
            const double v = row["peak_ratio"];
            targets.push_back({{"target", "sd3 MMDiT F16 >= 65% of F16 matmul peak"}, {"value", v},
                               {"met", v >= 0.65}});
        }
        if (by_type.count("f16") && type != "f16") {
            const double v = r["eval_s"].get<double>() / by_type["f16"]["result"]["eval_s"].get<double>();
            targets.push_back({{"target", "sd3 MMDiT " + type + " no slower than F16"},
                               {"value_ratio_time_to_f16", v}, {"met", v <= 1.02}});
        }
        if (r.contains("attention_share")) {
            const double v = r["attention_share"];
            targets.push_back({{"target", "sd3 MMDiT " + type + " attention <= 25% of the evaluation"},
                               {"value", v}, {"met", v <= 0.25}});
        }
        const double mib = r.value("compute_buffer_mib", 0.0);
        targets.push_back({{"target", "sd3 MMDiT " + type + " compute buffer <= 0.8 GiB"}, {"value_mib", mib},
                           {"met", mib <= 0.8 * 1024}});
    }
}

// bench_dit's rows: Flux Dev 1024x1024 per block F16 >= 60% of the F16
// product peak, Q8_0 and Q4_0 no slower than F16 (per block), attention <=
// 25% of the evaluation and a compute buffer <= 1 GiB on each type; T5-XXL on
// 256 tokens reported. The values are bench_dit's own, of the project's routes.
void dit_targets(const std::vector<json>& current, json& targets) {
    std::map<std::string, json> flux;
    for (const auto& row : current) {
        if (!row["ok"].get<bool>() || row["measurement"] != "dit") {
            continue;
        }
        const json& r  = row["result"];
        const json& pr = r["project"];
        if (row["job"].value("kind", "") == "t5") {
            targets.push_back({{"target", "T5-XXL 256 tokens " + row["job"].value("type", "") + " (reported)"},
                               {"value_peak_ratio", pr["peak_ratio"].get<double>()},
                               {"value_compute_buffer_mib", pr["compute_buffer_mib"].get<double>()},
                               {"value_peak_rss_mib", pr["peak_rss_mib"].get<double>()},
                               {"met", true}, {"reported", true}});
        } else {
            flux[row["job"].value("type", "")] = r;
        }
    }
    auto per_block = [](const json& r) { return r["project"]["eval_s"].get<double>() / r["blocks"].get<double>(); };
    for (const auto& [type, r] : flux) {
        const json& pr = r["project"];
        if (type == "f16") {
            const double v = pr["peak_ratio"];
            targets.push_back({{"target", "flux dev per block F16 >= 60% of F16 product peak"}, {"value", v},
                               {"met", v >= 0.6}});
        } else if (flux.count("f16")) {
            const double v = per_block(r) / per_block(flux["f16"]);
            targets.push_back({{"target", "flux dev " + type + " no slower than F16"},
                               {"value_ratio_time_to_f16", v}, {"met", v <= 1.02}});
        }
        const double a = pr["attention_share"];
        targets.push_back({{"target", "flux dev " + type + " attention <= 25% of the evaluation"}, {"value", a},
                           {"met", a <= 0.25}});
        const double mib = pr["compute_buffer_mib"];
        targets.push_back({{"target", "flux dev " + type + " 1024x1024 compute buffer <= 1 GiB"},
                           {"value_mib", mib}, {"met", mib <= 1024}});
    }
}

// The UNet speed targets: each quantized type no slower than F16 (SD 1.x and SDXL), F16 at
// 62% (SD 1.x) and 76% (SDXL) of the fastest F16 product of the same network (timed alone in the
// same child), and the F32 weights' time for
// reference. `unet_rows` holds the latest UNet row of each "kind type".
void unet_targets(const std::map<std::string, json>& unet_rows, json& targets) {
    for (const char* kind : {"sd1", "sdxl"}) {
        auto f16 = unet_rows.find(std::string(kind) + " f16");
        if (f16 == unet_rows.end()) {
            continue;
        }
        const double f16_s = f16->second["result"]["eval_s"];
        if (std::string(kind) == "sdxl" && unet_peak_ratio(f16->second) > 0) {
            const double r = unet_peak_ratio(f16->second);
            targets.push_back({{"target", "sdxl UNet F16 >= 76% of its fastest F16 product"}, {"value", r},
                               {"met", r >= 0.76}});
        }
        for (const char* q : {"q8_0", "q4_0", "f32"}) {
            auto it = unet_rows.find(std::string(kind) + " " + q);
            if (it == unet_rows.end() || (std::string(kind) == "sd1" && std::string(q) != "f32")) {
                continue;  // SD 1.x's quantized rows are judged by the summary itself
            }
            const double ratio = it->second["result"]["eval_s"].get<double>() / f16_s;
            if (std::string(q) == "f32") {
                targets.push_back({{"target", std::string(kind) + " UNet F32 weights (reported)"},
                                   {"value_ratio_time_to_f16", ratio}, {"met", true}, {"reported", true}});
            } else {
                targets.push_back({{"target", std::string(kind) + " UNet " + q + " no slower than F16"},
                                   {"value_ratio_time_to_f16", ratio}, {"met", ratio <= 1.02}});
            }
        }
    }
}

}  // namespace

double same_child_f16_peak(const json& unet_result) {
    double best = 0;
    if (unet_result.contains("product_breakdown")) {
        for (const auto& p : unet_result["product_breakdown"].value("products", json::array())) {
            if (p.value("a", "") == "f16") {
                best = std::max(best, p.value("gflops", 0.0));
            }
        }
    }
    return best;
}

double unet_peak_ratio(const json& row) {
    const double own = same_child_f16_peak(row["result"]);
    if (own > 0) {
        return row["result"]["achieved_gflops"].get<double>() / own;
    }
    return row.value("ratio_to_f16_matmul_peak", 0.0);
}

void Suite::print_table() {
    struct Line {
        std::string cells[9];
    };
    std::map<std::string, Line> lines;
    std::vector<std::string> order;
    for (const auto& row : rows) {
        const std::string m = row["measurement"];
        if (m == "matmul" || m == "write" || m == "scaling" || m == "taesd" || m == "taesd_tiled" ||
            m == "controlnet" || m == "mmdit" || m == "side" || m == "dit" || m == "sd3_txt2img") {  // printed as measured
            continue;
        }
        const std::string key = row["job"].value("kind", "") + " " + row["job"].value("type", "");
        if (!lines.count(key)) {
            order.push_back(key);
        }
        Line& l = lines[key];
        if (!row["ok"].get<bool>()) {
            const int col = m == "load" ? 0 : m == "clip" ? 1 : m == "unet" ? 2 : m == "vae" ? 5 : m == "vae_tiled" ? 6 : 7;
            l.cells[col] = "failed";
            continue;
        }
        const json& r = row["result"];
        if (m == "load") {
            l.cells[0] = fmt("%.2f", r["gb_per_s"].get<double>());
        } else if (m == "clip") {
            l.cells[1] = fmt("%.3f", r["encode_s"].get<double>());
        } else if (m == "unet") {
            l.cells[2] = fmt("%.2f", r["eval_s"].get<double>());
            l.cells[3] = fmt("%.0f", r["achieved_gflops"].get<double>());
            if (unet_peak_ratio(row) > 0) {
                l.cells[4] = fmt("%.0f%%", 100 * unet_peak_ratio(row));
            }
        } else if (m == "vae") {
            l.cells[5] = fmt("%.2f", r["decode_s"].get<double>());
        } else if (m == "vae_tiled") {
            l.cells[6] = fmt("%.2f", r["decode_s"].get<double>());
        } else if (m == "txt2img") {
            l.cells[7] = fmt("%.1f", r["txt2img_s"].get<double>()) + " (" + std::to_string(r["steps"].get<int>()) + ")";
            l.cells[8] = fmt("%.0f", row["peak_rss_mib"].get<double>());
        }
    }
    if (order.empty()) {
        return;
    }
    std::printf("\n%-10s %8s %8s %8s %8s %7s %8s %8s %14s %9s\n", "", "load", "text", "UNet", "UNet", "of F16",
                "VAE", "VAE", "txt2img", "txt2img");
    std::printf("%-10s %8s %8s %8s %8s %7s %8s %8s %14s %9s\n", "model", "GB/s", "enc s", "eval s", "GFLOP/s",
                "peak*", "whole s", "tiled s", "s (steps)", "peak MiB");
    for (const std::string& key : order) {
        const Line& l = lines[key];
        std::printf("%-10s %8s %8s %8s %8s %7s %8s %8s %14s %9s\n", key.c_str(), l.cells[0].c_str(),
                    l.cells[1].c_str(), l.cells[2].c_str(), l.cells[3].c_str(), l.cells[4].c_str(),
                    l.cells[5].c_str(), l.cells[6].c_str(), l.cells[7].c_str(), l.cells[8].c_str());
    }
    std::printf("* achieved over the fastest F16 matrix product of the same network, timed right after it\n");
}

void Suite::summarize() {
    // Targets: UNet at 512x512 F16 >= 62% of its fastest F16 product, quantized no slower
    // than F16; txt2img peak <= weights + 1.5 GiB; loading >= 1 GB/s.
    json targets = json::array();
    std::map<std::string, double> unet_s;
    std::map<std::string, json> unet_rows;
    // A measurement taken again (a continued run) counts with its latest row.
    std::map<std::string, size_t> latest;
    for (size_t i = 0; i < rows.size(); i++) {
        const json& job = rows[i]["job"];
        latest[rows[i]["measurement"].get<std::string>() + " " + job.value("kind", "") + " " +
               job.value("type", "") + " " + std::to_string(job.value("threads", 0))] = i;
    }
    std::vector<json> current;
    for (size_t i = 0; i < rows.size(); i++) {
        const json& job = rows[i]["job"];
        if (latest[rows[i]["measurement"].get<std::string>() + " " + job.value("kind", "") + " " +
                   job.value("type", "") + " " + std::to_string(job.value("threads", 0))] == i) {
            current.push_back(rows[i]);
        }
    }
    for (const auto& row : current) {
        if (!row["ok"].get<bool>()) {
            continue;
        }
        const std::string m    = row["measurement"];
        const std::string kind = row["job"].value("kind", "");
        const std::string type = row["job"].value("type", "");
        if (m == "unet") {
            unet_rows[kind + " " + type] = row;
        }
        if (m == "unet" && kind == "sd1") {
            unet_s[type] = row["result"]["eval_s"];
            if (type == "f16" && unet_peak_ratio(row) > 0) {
                const double r = unet_peak_ratio(row);
                targets.push_back({{"target", "sd1 UNet F16 >= 62% of its fastest F16 product"},
                                   {"value", r}, {"met", r >= 0.62}});
            }
        } else if (m == "vae" && kind == "sd1" && row["result"].value("product_breakdown", json()).is_object() &&
                   row["result"]["product_breakdown"].contains("decode_over_products")) {
            const double r = row["result"]["product_breakdown"]["decode_over_products"];
            targets.push_back({{"target", "sd1 " + type + " VAE decode <= 1.5x its conv products alone"},
                               {"value", r}, {"met", r <= 1.5}});
            vae_products_target(matmul_peak, kind, type, row, targets);
        } else if (m == "vae" && kind == "sdxl" && row["result"].value("product_breakdown", json()).is_object() &&
                   row["result"]["product_breakdown"].contains("decode_over_products")) {
            // The same network at 1024x1024: its ratio and peak memory, for reference.
            const double r = row["result"]["product_breakdown"]["decode_over_products"];
            targets.push_back({{"target", "sdxl " + type + " VAE decode 1024x1024 / conv products (reported)"},
                               {"value", r}, {"value_peak_mib", row["peak_rss_mib"].get<double>()},
                               {"met", true}, {"reported", true}});
            vae_products_target(matmul_peak, kind, type, row, targets);
        } else if (m == "txt2img" && kind == "sd1") {
            const double over = row["peak_over_weights_mib"];
            targets.push_back({{"target", "sd1 txt2img " + type + " peak RSS <= weights + 1.5 GiB"},
                               {"value_mib_over_weights", over}, {"met", over <= 1536}});
        } else if (m == "side") {
            const double r = row["result"]["together_over_sequential"];
            targets.push_back({{"target", "two sd1 f16 contexts at once <= 1.3x one after another"},
                               {"value_ratio", r}, {"met", r <= 1.3}});
        } else if (m == "load") {
            const double g = row["result"]["gb_per_s"];
            targets.push_back({{"target", kind + " " + type + " loading >= 1 GB/s"}, {"value", g},
                               {"met", g >= 1.0}});
            const double extra = row["result"]["load_overhead_mib"];
            targets.push_back({{"target", kind + " " + type + " no full weight copy while loading"},
                               {"value_mib_peak_over_kept", extra},
                               {"met", extra < 0.5 * row["result"]["file_gib"].get<double>() * 1024}});
        }
    }
    if (unet_s.count("f16")) {
        for (const char* q : {"q8_0", "q4_0"}) {
            if (unet_s.count(q)) {
                targets.push_back({{"target", std::string("sd1 UNet ") + q + " no slower than F16"},
                                   {"value_ratio_time_to_f16", unet_s[q] / unet_s["f16"]},
                                   {"met", unet_s[q] <= unet_s["f16"] * 1.02}});
            }
        }
    }
    unet_targets(unet_rows, targets);
    mmdit_targets(current, targets);
    dit_targets(current, targets);
    report["targets"] = targets;
    if (!targets.empty()) {
        std::printf("\nTargets\n");
        for (const auto& t : targets) {
            std::string value;
            for (const auto& kv : t.items()) {
                if (kv.key().compare(0, 5, "value") == 0) {
                    value += (value.empty() ? "" : ", ") + kv.key() + " " + fmt("%.3f", kv.value().get<double>());
                }
            }
            std::printf("  %-52s %-36s %s\n", t["target"].get<std::string>().c_str(), value.c_str(),
                        t.value("reported", false) ? "" : t["met"].get<bool>() ? "met" : "MISSED");
        }
    }
}

}  // namespace dn_bench
