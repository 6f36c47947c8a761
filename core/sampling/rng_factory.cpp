/*
 * Picks the generator class by kind and returns a new object in its default state.
 */
#include "sampling/rng_factory.h"

#include "denoro.h"
#include "sampling/rng_philox.h"
#include "sampling/rng_std.h"

std::shared_ptr<RNG> make_rng(int kind) {
    if (kind == DN_RNG_PHILOX) {
        return std::make_shared<PhiloxRNG>();
    }
    return std::make_shared<STDDefaultRNG>();
}
