// The generator a context uses, by its noise-generator kind.
#pragma once

#include "graph/rng.h"

#include <memory>

// DN_RNG_PHILOX gives a PhiloxRNG; DN_RNG_STD and any other value an STDDefaultRNG.
std::shared_ptr<RNG> make_rng(int kind);
