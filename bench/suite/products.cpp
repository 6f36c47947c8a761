#include "products.h"

#include "conv_timing.h"
#include "graph/direct_conv.h"
#include "graph/ggml_extend.h"
#include "graph/runner.h"
#include "graph/weight_repack.h"
#include "machine.h"
#include "child.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <tuple>
#include <vector>

namespace dn_bench {

namespace {

class MatmulRunner : public GGMLRunner {
public:
    ggml_tensor* w = nullptr;
    MatmulRunner(ggml_backend_t b, ggml_type type, int64_t k, int64_t m) : GGMLRunner(b, type) {
        w = ggml_new_tensor_2d(params_ctx, type, k, m);
        repack_candidates = {w};  // the layout the networks' dense layers get
    }
    std::string get_desc() override { return "matmul"; }
};

// The matrix products of a graph grouped by shape and types, largest share of
// the work first.
struct ProductShape {
    ggml_type a, b;
    int64_t k, m, n;
    double flop = 0;
    int count   = 0;
};

std::vector<ProductShape> graph_products(ggml_cgraph* gf) {
    std::map<std::tuple<int, int, int64_t, int64_t, int64_t>, ProductShape> by_key;
    for (int i = 0; i < ggml_graph_n_nodes(gf); i++) {
        const ggml_tensor* t = ggml_graph_node(gf, i);
        const ggml_tensor* own = dn_weight_product_input(t);  // the project's kernels
        if (t->op != GGML_OP_MUL_MAT && own == nullptr) {
            continue;
        }
        const ggml_tensor* a = t->src[0];
        const ggml_tensor* b = own != nullptr ? own : t->src[1];
        // Batched products (attention scores) are timed as one product of the same work.
        const int64_t m = a->ne[1] * a->ne[2] * a->ne[3];
        const int64_t n = ggml_nelements(t) / m;
        auto key        = std::make_tuple((int)a->type, (int)b->type, a->ne[0], m, n);
        ProductShape& p = by_key[key];
        p.a             = a->type;
        p.b             = b->type;
        p.k             = a->ne[0];
        p.m             = m;
        p.n             = n;
        p.flop += 2.0 * a->ne[0] * ggml_nelements(t);
        p.count++;
    }
    std::vector<ProductShape> out;
    for (const auto& kv : by_key) {
        out.push_back(kv.second);
    }
    std::sort(out.begin(), out.end(), [](const ProductShape& x, const ProductShape& y) { return x.flop > y.flop; });
    return out;
}

}  // namespace

double time_matmul(ggml_backend_t be, ggml_type a, ggml_type b, int64_t k, int64_t m, int64_t n, int threads,
                   double min_s, RandomPools& pools) {
    if (b != GGML_TYPE_F32 && b != GGML_TYPE_F16) {
        return -1;
    }
    MatmulRunner r(be, a, k, m);
    if (!r.alloc_params_buffer()) {
        return -1;
    }
    std::vector<uint8_t> wbytes(ggml_nbytes(r.w));
    fill_param("w", a, wbytes.data(), wbytes.size(), pools);
    ggml_backend_tensor_set(r.w, wbytes.data(), 0, wbytes.size());
    HostCtx host((size_t)(k * n + m * n) * sizeof(float) + 4 * ggml_tensor_overhead() + 4096);
    ggml_tensor* x = ggml_new_tensor_2d(host.ctx, b, k, n);
    fill_param("x", b, (uint8_t*)x->data, ggml_nbytes(x), pools);
    ggml_tensor* out = ggml_new_tensor_2d(host.ctx, GGML_TYPE_F32, m, n);
    auto build       = [&]() {
        ggml_cgraph* gf = r.new_graph();
        ggml_build_forward_expand(gf, dn_weight_mul_mat(r.compute_ctx, r.w, r.to_backend(x)));
        return gf;
    };
    if (!r.compute(build, threads, false, &out)) {
        return -1;
    }
    int reps  = 0;
    double t0 = now_s(), t;
    do {
        r.compute(build, threads, false, &out);
        reps++;
        t = now_s() - t0;
    } while (t < min_s && reps < 1000);
    return 2.0 * k * m * n / (t / reps) / 1e9;
}

namespace {

// The direct convolutions of a graph (graph/direct_conv.h) grouped by shape.
struct ConvNodes {
    ConvShape shape;
    double flop = 0;
    int count   = 0;
};

std::vector<ConvNodes> graph_direct_convs(ggml_cgraph* gf) {
    std::map<std::tuple<int64_t, int64_t, int64_t, int64_t, int, int, int, int, int>, ConvNodes> by_key;
    for (int i = 0; i < ggml_graph_n_nodes(gf); i++) {
        const ggml_tensor* t = ggml_graph_node(gf, i);
        const double flop    = dn_direct_conv_flop(t);
        if (flop <= 0) {
            continue;
        }
        const ggml_tensor* x = t->src[0];
        const ggml_tensor* w = t->src[1]->src[0];  // the weights before packing
        const int kw = (int)w->ne[0], kh = (int)w->ne[1];
        const int p0 = (int)((t->ne[0] - x->ne[0] + kw - 1) / 2), p1 = (int)((t->ne[1] - x->ne[1] + kh - 1) / 2);
        ConvNodes& c = by_key[std::make_tuple(x->ne[0], x->ne[1], x->ne[2], w->ne[3], kw, kh, p0, p1, (int)w->type)];
        c.shape      = {x->ne[0], x->ne[1], x->ne[2], w->ne[3], kw, kh, p0, p1, w->type};
        c.flop += flop;
        c.count++;
    }
    std::vector<ConvNodes> out;
    for (const auto& kv : by_key) {
        out.push_back(kv.second);
    }
    std::sort(out.begin(), out.end(), [](const ConvNodes& x, const ConvNodes& y) { return x.flop > y.flop; });
    return out;
}

// GFLOP/s of one convolution alone through the direct kernel, repeated for at least `min_s` seconds.
// Images beyond 256 MiB of input and output are timed on fewer rows (at least 64): the kernel's
// work is per output row.
double time_direct_conv(ConvShape s, int threads, double min_s) {
    const int64_t row_bytes = s.w * (s.in + s.out) * (int64_t)sizeof(float);
    s.h                     = std::min(s.h, std::max<int64_t>(64, ((int64_t)256 << 20) / row_bytes));
    ConvTiming timing(s, false);
    ggml_tensor* out = nullptr;
    ggml_cgraph* gf  = timing.build(dn_direct_conv_level(), &out);
    timing.seconds(gf, threads);  // warm-up
    int reps = 0;
    double t = 0;
    do {
        t += timing.seconds(gf, threads);
        reps++;
    } while (t < min_s && reps < 1000);
    const double flop = 2.0 * (double)(s.w + 2 * s.p0 - s.kw + 1) * (double)(s.h + 2 * s.p1 - s.kh + 1) *
                        (double)s.in * (double)s.out * s.kw * s.kh;
    return flop / (t / reps) / 1e9;
}

}  // namespace

json product_breakdown(ggml_backend_t be, ggml_cgraph* gf, int threads, int calls) {
    std::vector<ProductShape> shapes = graph_products(gf);
    std::vector<ConvNodes> convs     = graph_direct_convs(gf);
    double total = 0, product_total = 0;
    for (const auto& p : shapes) {
        product_total += p.flop;
    }
    total = product_total;
    for (const auto& c : convs) {
        total += c.flop;
    }
    RandomPools pools;
    json rows          = json::array();
    double timed_flop  = 0, timed_s = 0, covered = 0;
    for (const auto& p : shapes) {
        if (covered >= 0.95 * product_total || rows.size() >= 16) {
            break;
        }
        covered += p.flop;
        const double gflops = time_matmul(be, p.a, p.b, p.k, p.m, p.n, threads, 0.3, pools);
        rows.push_back({{"a", ggml_type_name(p.a)}, {"b", ggml_type_name(p.b)}, {"k", p.k}, {"m", p.m}, {"n", p.n},
                        {"count", p.count}, {"share", p.flop / total}, {"gflops", gflops}});
        if (gflops > 0) {
            timed_flop += p.flop;
            timed_s += p.flop / (gflops * 1e9);
        }
    }
    covered = 0;
    for (const auto& c : convs) {
        if (covered >= 0.95 * (total - product_total) || rows.size() >= 32) {
            break;
        }
        covered += c.flop;
        const ConvShape& s  = c.shape;
        const double gflops = time_direct_conv(s, threads, 0.3);
        char what[96];
        std::snprintf(what, sizeof(what), "%lldx%lld %lld->%lld %dx%d", (long long)s.w, (long long)s.h,
                      (long long)s.in, (long long)s.out, s.kw, s.kh);
        rows.push_back({{"conv", what},
                        {"a", ggml_type_name(s.wtype)}, {"b", "f32"}, {"count", c.count}, {"share", c.flop / total},
                        {"gflops", gflops}});
        timed_flop += c.flop;
        timed_s += c.flop / (gflops * 1e9);
    }
    json r = {{"products", rows}, {"timed_share", total > 0 ? timed_flop / total : 0}};
    if (timed_flop > 0) {
        // The untimed remainder at the timed shapes' mean speed.
        r["products_alone_s_per_eval"] = calls * timed_s * total / timed_flop;
        r["products_mean_gflops"]      = timed_flop / timed_s / 1e9;
    }
    return r;
}

}  // namespace dn_bench
