// The tensor-graph framework in one include: ggml itself, blocks, runners,
// the noise source, graph and host tensor helpers and the basic layers.
#pragma once

#include "ggml.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"

#include "graph/backend.h"
#include "graph/block.h"
#include "graph/graph_helpers.h"
#include "graph/layers.h"
#include "graph/rng.h"
#include "graph/runner.h"
