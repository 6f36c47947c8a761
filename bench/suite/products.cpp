#include "products.h"

#include "graph/ggml_extend.h"
#include "graph/runner.h"
#include "graph/q8_matmul.h"
#include "graph/weight_repack.h"
#include "machine.h"
#include "child.h"

#include <algorithm>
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
        const bool q8i = dn_q8i_is_product(t);  // (its second source holds the quantized F32 input)
        if (t->op != GGML_OP_MUL_MAT && !q8i) {
            continue;
        }
        const ggml_tensor* a = t->src[0];
        const ggml_tensor* b = q8i ? t->src[1]->src[0] : t->src[1];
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

json product_breakdown(ggml_backend_t be, ggml_cgraph* gf, int threads, int calls) {
    std::vector<ProductShape> shapes = graph_products(gf);
    double total = 0;
    for (const auto& p : shapes) {
        total += p.flop;
    }
    RandomPools pools;
    json rows          = json::array();
    double timed_flop  = 0, timed_s = 0, covered = 0;
    for (const auto& p : shapes) {
        if (covered >= 0.95 * total || rows.size() >= 16) {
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
    json r = {{"products", rows}, {"timed_share", total > 0 ? timed_flop / total : 0}};
    if (timed_flop > 0) {
        // The untimed remainder at the timed shapes' mean speed.
        r["products_alone_s_per_eval"] = calls * timed_s * total / timed_flop;
        r["products_mean_gflops"]      = timed_flop / timed_s / 1e9;
    }
    return r;
}

}  // namespace dn_bench
