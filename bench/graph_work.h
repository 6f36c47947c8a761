// The arithmetic work of a ggml graph, for the achieved GFLOP/s of a network:
// 2*M*N*K for every matrix product (the im2col-based convolutions are one
// im2col and one product each, so they are counted here), the products of
// direct convolution and fused attention nodes (ggml's or the project's) where a graph has them,
// and the project's own weight products (interleaved Q8_0, F16).
// Element-wise work (norms, activations, softmax) is left out.
#pragma once

#include "ggml.h"
#include "graph/cpu_attention.h"
#include "graph/direct_conv.h"
#include "graph/weight_repack.h"

struct GraphWork {
    double mul_mat_flop = 0;  // 2*M*N*K of every matrix product (the convolutions' im2col products included)
    double conv_flop    = 0;  // direct convolution nodes, if any
    double attn_flop    = 0;  // fused attention nodes, if any
    int nodes           = 0;
    int mul_mats        = 0;
    double total() const { return mul_mat_flop + conv_flop + attn_flop; }
};

// FLOP count of a graph from its matrix products and convolutions.
inline GraphWork graph_work(ggml_cgraph* gf) {
    GraphWork w;
    w.nodes = ggml_graph_n_nodes(gf);
    for (int i = 0; i < w.nodes; i++) {
        const ggml_tensor* t = ggml_graph_node(gf, i);
        switch (t->op) {
            case GGML_OP_MUL_MAT:
                // dst [M, N, B2, B3] = src0 [K, M, ..]^T x src1 [K, N, B2, B3]
                w.mul_mat_flop += 2.0 * (double)t->src[0]->ne[0] * (double)ggml_nelements(t);
                w.mul_mats++;
                break;
            case GGML_OP_CONV_2D:
            case GGML_OP_CONV_2D_DW: {
                // kernel [KW, KH, Cin, Cout]: every output value takes KW*KH*Cin products
                const ggml_tensor* k = t->src[0];
                const double per     = t->op == GGML_OP_CONV_2D ? (double)k->ne[0] * k->ne[1] * k->ne[2]
                                                                : (double)k->ne[0] * k->ne[1];
                w.conv_flop += 2.0 * per * (double)ggml_nelements(t);
                break;
            }
            case GGML_OP_FLASH_ATTN_EXT: {
                const ggml_tensor* q = t->src[0];
                const ggml_tensor* k = t->src[1];
                const ggml_tensor* v = t->src[2];
                w.attn_flop += 2.0 * (double)q->ne[1] * (double)k->ne[1] * (double)(q->ne[0] + v->ne[0]) *
                               (double)q->ne[2] * (double)q->ne[3];
                break;
            }
            default:
                w.conv_flop += dn_direct_conv_flop(t);  // the project's direct convolution
                w.attn_flop += dn_cpu_attention_flop(t);  // the project's CPU attention
                if (dn_weight_product_input(t) != nullptr) {  // the project's weight products
                    w.mul_mat_flop += 2.0 * (double)t->src[0]->ne[0] * (double)ggml_nelements(t);
                    w.mul_mats++;
                }
                break;
        }
    }
    return w;
}

