// wz_grad.h - libwz internals: the recorded evaluation graph and its
// backward pass (never installed).
//
// A tensor handle whose value depends on a trainable parameter carries a
// graph node (wz_tensor::gnode).  The parameters of a list marked for the
// graph (wz_param_list_set_graph) carry leaf nodes; every operation with
// an operand that has a node records what its backward rule needs and
// gives its result a node.  Operations without such operands record
// nothing (the null test below is their whole cost).  Nodes are shared by
// the handles that carry them (wz_dup_tensor) and go with the last one.
#pragma once

#include "wz_impl.h"

struct wz_gnode;

inline bool wz_graph_on(const wz_tensor *t) { return t != nullptr && t->gnode != nullptr; }
// Operations without a backward rule call these on their operands: an
// operand that carries a graph stops the program with a message naming the
// operation, instead of losing its gradient without a word.  A destination
// of a copy may be a parameter (its value is replaced, as an optimiser step
// does) but no recorded result, whose value backward rules may have kept.
void wz_refuse_graph(const wz_tensor *t, const char *what);
void wz_refuse_recorded(const wz_tensor *t, const char *what);
// Handle bookkeeping (called by wz_dup_tensor and wz_free_tensor).
void wz_gnode_ref(wz_gnode *n);
void wz_gnode_unref(wz_gnode *n);
// Leaf nodes of parameters (wz_param.cpp).
void wz_graph_attach_param(wz_param *p);
void wz_graph_detach_param(wz_param *p);

// Recording forms of the operations: each takes the operands of the
// operation (consumed as by the operation), runs it on detached handles
// and returns its result with a node.
wz_tensor *wz_grad_reshape(wz_tensor *t, int n_dims, const int64_t *dims);
wz_tensor *wz_grad_slice_alias(wz_tensor *t, int axis, int64_t start, int64_t end);
wz_tensor *wz_grad_broadcast(wz_tensor *t, const int64_t *sizes);
wz_tensor *wz_grad_get_col(wz_tensor *table, wz_tensor *idx);
wz_tensor *wz_grad_add_col(wz_tensor *y, wz_tensor *idx, wz_tensor *acc);
wz_tensor *wz_grad_make_contiguous(wz_tensor *t);
wz_tensor *wz_grad_convert(wz_tensor *t, int type);
wz_tensor *wz_grad_concat(wz_tensor **items, int n_items, int axis);
wz_tensor *wz_grad_binary(int op, wz_tensor *a, wz_tensor *b);
wz_tensor *wz_grad_unary(int op, wz_tensor *t, float beta);
wz_tensor *wz_grad_gated(int op, wz_tensor *value, wz_tensor *gate, float beta);
wz_tensor *wz_grad_matmul(wz_tensor *a, wz_tensor *x, wz_tensor *b, int ta, int tb, float alpha,
                          int flags);
wz_tensor *wz_grad_layer_norm(wz_tensor *x, wz_tensor *g, wz_tensor *b, float eps, int center);
wz_tensor *wz_grad_cmul(wz_tensor *x, wz_tensor *coef, int conj, int layout);
wz_tensor *wz_grad_soft_max(wz_tensor *t);
wz_tensor *wz_grad_sum(wz_tensor *t);
wz_tensor *wz_grad_indexed_log(wz_tensor *probs, wz_tensor *targets);
wz_tensor *wz_grad_indexed_log_soft_max(wz_tensor *logits, wz_tensor *targets, wz_tensor *weights);
wz_tensor *wz_grad_attention(wz_tensor **items, int n_items, float scale, int flags);

enum {
    WZ_GOP_ADD = 1, WZ_GOP_SUB, WZ_GOP_MUL,
    WZ_GOP_GELU, WZ_GOP_RELU, WZ_GOP_SIGMOID, WZ_GOP_SWISH, WZ_GOP_EXP, WZ_GOP_LOG, WZ_GOP_NEG,
    WZ_GOP_GEGLU, WZ_GOP_GATED_SWISH,
};
