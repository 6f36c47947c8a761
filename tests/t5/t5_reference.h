// Plain-loop reference of the T5 encoder for the tests: double-precision
// sums over the weights as floats, written apart from the graph code.
#pragma once

#include "ggml.h"

#include <cmath>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace t5ref {

using Params = std::map<std::string, std::vector<float>>;

// Rows of `dim` floats, one per token.
struct Mat {
    // Row-major storage: element (r, c) sits at r * dim + c, so two matrices of one shape can be
    // added by walking d straight through, as encode does for its residual sums.
    int64_t rows = 0, dim = 0;
    std::vector<float> d;
    Mat() = default;
    Mat(int64_t rows, int64_t dim) : rows(rows), dim(dim), d((size_t)(rows * dim), 0.0f) {}
    float& at(int64_t r, int64_t c) { return d[(size_t)(r * dim + c)]; }
    float at(int64_t r, int64_t c) const { return d[(size_t)(r * dim + c)]; }
};

// The bucket of key j for query i, from the distance table: distances 0-7
// exact; 8-11 -> 8, 12-15 -> 9, 16-22 -> 10, 23-31 -> 11, 32-45 -> 12,
// 46-63 -> 13, 64-90 -> 14, from 91 on 15; keys after the query add 16.
inline int bucket(int64_t i, int64_t j) {
    // A query at 5 and a key at 2 give rel -3 and bucket 3; swapped, rel is 3 and the bucket 19.
    // For query 0 and key 20 the first limit not below 20 is 22, the third, so the result is 10 +
    // 16 = 26.
    const int64_t rel = j - i;
    const int64_t n   = rel < 0 ? -rel : rel;
    static const int64_t upper[] = {11, 15, 22, 31, 45, 63, 90};
    int b                        = 15;
    if (n <= 7) {
        b = (int)n;
    } else {
        for (int k = 0; k < 7; k++) {
            if (n <= upper[k]) {
                b = 8 + k;
                break;
            }
        }
    }
    // A token paired with itself has rel 0 and takes bucket 0 without the offset, so 16 is never
    // returned. The largest result is 31, which stays inside the table's 32 buckets.
    return b + (rel > 0 ? 16 : 0);
}

// W [in, out] in ggml order (out rows of `in` floats).
inline Mat linear(const Mat& x, const std::vector<float>& w, int64_t out) {
    Mat y(x.rows, out);
    for (int64_t r = 0; r < x.rows; r++) {
        for (int64_t o = 0; o < out; o++) {
            double acc = 0;
            for (int64_t i = 0; i < x.dim; i++) {
                // Output o reads the x.dim weights that start at o * x.dim: with 4 inputs, output
                // 2 and input 1 use w[9]. There is no bias term.
                acc += (double)w[(size_t)(o * x.dim + i)] * x.at(r, i);
            }
            y.at(r, o) = (float)acc;
        }
    }
    return y;
}

inline Mat rms_norm(const Mat& x, const std::vector<float>& w, double eps = 1e-6) {
    Mat y(x.rows, x.dim);
    for (int64_t r = 0; r < x.rows; r++) {
        double ss = 0;
        for (int64_t c = 0; c < x.dim; c++) {
            ss += (double)x.at(r, c) * x.at(r, c);
        }
        // No mean is subtracted. eps sits inside the root so that a row of zeros stays zero
        // instead of dividing by zero; a row (3, 4) has mean square 12.5 and becomes about (0.85,
        // 1.13) before the weights.
        const double s = 1.0 / std::sqrt(ss / (double)x.dim + eps);
        for (int64_t c = 0; c < x.dim; c++) {
            y.at(r, c) = (float)(x.at(r, c) * s * w[(size_t)c]);
        }
    }
    return y;
}

// The tanh GELU as the CPU backend evaluates it: looked up in half precision.
inline float gelu(float x) {
    if (x <= -10.0f) {
        return 0.0f;
    }
    if (x >= 10.0f) {
        return x;
    }
    // Rounding x before the formula and g after it gives what a table with half-precision keys and
    // entries holds; without either step small differences from the backend would remain.
    const float h = ggml_fp16_to_fp32(ggml_fp32_to_fp16(x));
    const float g = 0.5f * h * (1.0f + std::tanh(0.79788456080286535587989211986876f * h * (1.0f + 0.044715f * h * h)));
    return ggml_fp16_to_fp32(ggml_fp32_to_fp16(g));
}

struct Shape {
    // inner_dim must be a multiple of heads, since encode gives each head inner_dim / heads
    // columns by integer division. It may differ from model_dim: q, k and v map into it and o maps
    // back.
    int64_t model_dim, inner_dim, heads, ff_dim, layers;
};

// One sequence of ids through the whole encoder; P holds the weights by
// their names below the runner's root ("shared.weight", "encoder.block.0....").
inline Mat encode(const Params& P, const Shape& s, const std::vector<int>& ids) {
    const int64_t L = (int64_t)ids.size();
    const int64_t D = s.model_dim;
    const int64_t d = s.inner_dim / s.heads;
    Mat x(L, D);
    const std::vector<float>& table = P.at("shared.weight");
    for (int64_t t = 0; t < L; t++) {
        for (int64_t c = 0; c < D; c++) {
            // The id is used as a row number without a check, so each id must lie below the number
            // of rows in the table.
            x.at(t, c) = table[(size_t)(ids[(size_t)t] * D + c)];
        }
    }
    // bias[h][i][j] from block 0's table [heads, 32]
    const std::vector<float>& rel = P.at("encoder.block.0.layer.0.SelfAttention.relative_attention_bias.weight");
    for (int64_t l = 0; l < s.layers; l++) {
        const std::string b = "encoder.block." + std::to_string(l) + ".";
        Mat h = rms_norm(x, P.at(b + "layer.0.layer_norm.weight"));
        Mat q = linear(h, P.at(b + "layer.0.SelfAttention.q.weight"), s.inner_dim);
        Mat k = linear(h, P.at(b + "layer.0.SelfAttention.k.weight"), s.inner_dim);
        Mat v = linear(h, P.at(b + "layer.0.SelfAttention.v.weight"), s.inner_dim);
        Mat att(L, s.inner_dim);
        std::vector<double> sc((size_t)L);
        for (int64_t hd = 0; hd < s.heads; hd++) {
            for (int64_t i = 0; i < L; i++) {
                double mx = -1e300;
                for (int64_t j = 0; j < L; j++) {
                    double acc = 0;
                    for (int64_t e = 0; e < d; e++) {
                        acc += (double)q.at(i, hd * d + e) * k.at(j, hd * d + e);
                    }
                    // Each block adds the same bias from block 0's table: the bucket picks a row
                    // of s.heads floats, hd the entry in it. The dot product is not divided by the
                    // root of d, and no token is masked out.
                    acc += rel[(size_t)(bucket(i, j) * s.heads + hd)];
                    sc[(size_t)j] = acc;
                    mx            = std::max(mx, acc);
                }
                double sum = 0;
                for (int64_t j = 0; j < L; j++) {
                    // Subtracting the maximum makes the largest exponent 0, so exp cannot overflow
                    // and sum is at least 1. Scores 1000 and 999 become 1 and 0.368, which weigh
                    // 0.731 and 0.269.
                    sc[(size_t)j] = std::exp(sc[(size_t)j] - mx);
                    sum += sc[(size_t)j];
                }
                for (int64_t e = 0; e < d; e++) {
                    double acc = 0;
                    for (int64_t j = 0; j < L; j++) {
                        acc += sc[(size_t)j] / sum * v.at(j, hd * d + e);
                    }
                    att.at(i, hd * d + e) = (float)acc;
                }
            }
        }
        Mat o = linear(att, P.at(b + "layer.0.SelfAttention.o.weight"), D);
        for (size_t i = 0; i < x.d.size(); i++) {
            x.d[i] += o.d[i];
        }
        // The norm must be taken again here, because x now includes the attention output. Both
        // sublayers read a normalized copy and add their result to the unnormalized x.
        h       = rms_norm(x, P.at(b + "layer.1.layer_norm.weight"));
        Mat g   = linear(h, P.at(b + "layer.1.DenseReluDense.wi_0.weight"), s.ff_dim);
        Mat lin = linear(h, P.at(b + "layer.1.DenseReluDense.wi_1.weight"), s.ff_dim);
        for (size_t i = 0; i < g.d.size(); i++) {
            g.d[i] = gelu(g.d[i]) * lin.d[i];
        }
        Mat f = linear(g, P.at(b + "layer.1.DenseReluDense.wo.weight"), D);
        for (size_t i = 0; i < x.d.size(); i++) {
            x.d[i] += f.d[i];
        }
    }
    return rms_norm(x, P.at("encoder.final_layer_norm.weight"));
}

}  // namespace t5ref
