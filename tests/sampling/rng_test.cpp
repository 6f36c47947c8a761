/*
 * Pins the random streams of the two generators, so that a seed keeps producing the same noise.
 * PhiloxRNG is checked from its integer rounds up to the normal values built from them; its output
 * depends on the seed, the number of the call and the position in that call. STDDefaultRNG instead
 * carries an engine state from draw to draw and is compared with the standard library. The last
 * test checks which generator a kind number selects.
 */
#include "denoro.h"
#include "sampling/rng_factory.h"
#include "sampling/rng_philox.h"
#include "sampling/rng_std.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <sstream>
#include <string>

namespace {

// Copies the bytes, since reading a float through an integer pointer is undefined. Comparing bits
// is stricter than comparing floats, which treats 0.0 and -0.0 as equal.
uint32_t float_bits(float f) {
    uint32_t b;
    std::memcpy(&b, &f, sizeof b);
    return b;
}

void expect_values(const std::vector<float>& got, const std::vector<float>& want, float tol) {
    // Stops this helper before the loop could read past the end of a short result; the calling
    // test itself goes on.
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); i++) {
        EXPECT_NEAR(got[i], want[i], tol) << "element " << i;
    }
}

}  // namespace

TEST(PhiloxRNG, RoundsMatchPublishedAnswers) {
    struct Case {
        std::array<uint32_t, 4> counter;
        std::array<uint32_t, 2> key;
        std::array<uint32_t, 4> out;
    };
    const Case cases[] = {
        {{0, 0, 0, 0}, {0, 0}, {0x6627E8D5u, 0xE169C58Du, 0xBC57AC4Cu, 0x9B00DBD8u}},
        {{0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu},
         {0xFFFFFFFFu, 0xFFFFFFFFu},
         {0x408F276Du, 0x41C83B0Eu, 0xA20BC7C6u, 0x6D5451FDu}},
        {{0x243F6A88u, 0x85A308D3u, 0x13198A2Eu, 0x03707344u},
         {0xA4093822u, 0x299F31D0u},
         {0xD16CFE09u, 0x94FDCCEBu, 0x5001E420u, 0x24126EA1u}},
    };
    for (const Case& c : cases) {
        // Tests the integer rounds alone, so a failure here points to them and not to the
        // conversion into normal values.
        EXPECT_EQ(PhiloxRNG::philox4x32_10(c.counter, c.key), c.out);
    }
}

TEST(PhiloxRNG, SeedFortyTwoStream) {
    PhiloxRNG rng;
    rng.manual_seed(42);
    expect_values(rng.randn(4), {0.1940189f, 2.1613739f, -0.1720506f, 0.8490601f}, 2e-7f);
    // The offset counts calls, not values: four values drawn, offset 1.
    EXPECT_EQ(rng.offset(), 1u);
    // The second call starts again at element 0, with the next call number.
    expect_values(rng.randn(2), {0.1391376f, -0.1082158f}, 2e-7f);
    EXPECT_EQ(rng.offset(), 2u);
}

TEST(PhiloxRNG, ValuesDependOnCallNumberNotOnEarlierCounts) {
    PhiloxRNG a, b;
    a.manual_seed(7);
    const std::vector<float> full = a.randn(300);
    // Covers an empty draw, a single value, an odd count and all but the last value; each must be
    // an exact prefix of the 300.
    for (uint32_t k : {0u, 1u, 5u, 299u}) {
        // Seeding again sets the call number back to 0. Without it each round would draw from a
        // later call and not match.
        b.manual_seed(7);
        const std::vector<float> part = b.randn(k);
        ASSERT_EQ(part.size(), k);
        for (uint32_t i = 0; i < k; i++) {
            EXPECT_EQ(float_bits(part[i]), float_bits(full[i])) << "k=" << k << " i=" << i;
        }
    }
    // However many values the first call drew, the second call is the same.
    std::vector<float> second_after_small, second_after_large;
    a.manual_seed(7);
    a.randn(0);
    second_after_small = a.randn(8);
    a.manual_seed(7);
    a.randn(1000);
    second_after_large = a.randn(8);
    EXPECT_EQ(second_after_small, second_after_large);
}

TEST(PhiloxRNG, EmptyDrawAdvancesAndAllSeedBitsCount) {
    PhiloxRNG rng;
    rng.manual_seed(42);
    EXPECT_TRUE(rng.randn(0).empty());
    EXPECT_EQ(rng.offset(), 1u);
    // These are the values SeedFortyTwoStream gets from its second call: the empty draw has used
    // up call number 0.
    expect_values(rng.randn(2), {0.1391376f, -0.1082158f}, 2e-7f);

    PhiloxRNG high;
    // Has the same low 32 bits as 42, so the streams would be equal if the upper half of the seed
    // were dropped.
    high.manual_seed(42ULL + (1ULL << 32));
    rng.manual_seed(42);
    EXPECT_NE(high.randn(4), rng.randn(4));
}

TEST(PhiloxRNG, BoxMullerOfKnownWordsBitForBit) {
    // Reached through the first element of a stream whose words are known:
    // counter (0,0,0,0) with key 0 gives w0 = 0x6627E8D5, w1 = 0xE169C58D.
    PhiloxRNG rng;
    rng.manual_seed(0);
    const float v = rng.randn(1)[0];
    const float k1 = 2.3283064365386963e-10f;
    float two_pi   = 6.2831855f;
    const float k2 = k1 * two_pi;
    EXPECT_EQ(float_bits(k1), 0x2F800000u);
    EXPECT_EQ(float_bits(k2), 0x30C90FDBu);
    // Multiplying by k1, which is 2^-32, maps the word into the unit range, and the added half
    // step keeps u above 0 so the logarithm stays finite. Here u is about 0.399 and the angle a
    // about 5.532.
    const float u  = static_cast<float>(0x6627E8D5u) * k1 + k1 * 0.5f;
    const float a  = static_cast<float>(0xE169C58Du) * k2 + k2 * 0.5f;
    // The root is rounded to float before it is widened again, and the product with the sine is
    // rounded once at the end; another order could change the last bit. The result is about 1.355
    // * -0.682 = -0.925.
    const double s = static_cast<float>(std::sqrt(-2.0 * std::log(static_cast<double>(u))));
    EXPECT_EQ(float_bits(v), float_bits(static_cast<float>(s * std::sin(static_cast<double>(a)))));
}

TEST(STDDefaultRNG, SeedFortyTwoStream) {
    STDDefaultRNG rng;
    rng.manual_seed(42);
    expect_values(rng.randn(4), {-0.901248f, 0.896409f, -1.202714f, -0.490155f}, 1e-6f);
    // The second value of a pair is dropped at the end of a call.
    rng.manual_seed(42);
    expect_values(rng.randn(1), {-0.901248f}, 1e-6f);
    // This is the third value of the long stream, not the second: 0.896409 belonged to the pair
    // begun by the previous call.
    expect_values(rng.randn(1), {-1.202714f}, 1e-6f);
    EXPECT_TRUE(rng.randn(0).empty());
}

TEST(STDDefaultRNG, MatchesStandardLibraryEngineAndPolarMethod) {
    // The minimal-standard engine and libstdc++'s float normal distribution
    // define the same stream: compare bit for bit over one long call.
    for (uint64_t seed : {1ULL, 42ULL, 123456789ULL}) {
        STDDefaultRNG rng;
        rng.manual_seed(seed);
        std::minstd_rand0 engine(static_cast<std::minstd_rand0::result_type>(seed));
        // One distribution object serves all 2000 values, because it keeps the second value of
        // each pair for the next draw, as randn does within a call.
        std::normal_distribution<float> normal;
        const std::vector<float> got = rng.randn(2000);
        for (size_t i = 0; i < got.size(); i++) {
            const float want = normal(engine);
            ASSERT_EQ(float_bits(got[i]), float_bits(want)) << "seed " << seed << " element " << i;
        }
        // The engine prints its state as a decimal number. Equal states show that both used the
        // same number of engine steps, including those for pairs the polar method rejected.
        std::ostringstream engine_state;
        engine_state << engine;
        EXPECT_EQ(std::to_string(rng.state()), engine_state.str());
    }
}

TEST(STDDefaultRNG, EquivalentSeeds) {
    auto stream = [](uint64_t seed) {
        STDDefaultRNG rng;
        rng.manual_seed(seed);
        return rng.randn(16);
    };
    const std::vector<float> one = stream(1);
    // A multiplicative engine would stay at state 0 for good, so seed 0 becomes 1. The next seed,
    // 2^31 - 1, is the modulus itself and reduces to 0, hence also to 1.
    EXPECT_EQ(stream(0), one);
    EXPECT_EQ(stream(2147483647ULL), one);
    // Only the low 32 bits of the seed count here, unlike in PhiloxRNG.
    EXPECT_EQ(stream(42), stream(42ULL + (1ULL << 32)));
    EXPECT_EQ(stream(42), stream(42ULL + (7ULL << 32)));
    EXPECT_NE(stream(42), stream(43));
    // A fresh generator behaves as seeded with 1.
    STDDefaultRNG fresh;
    EXPECT_EQ(fresh.randn(16), one);
}

TEST(RNGKinds, ContextGeneratorByKind) {
    EXPECT_NE(dynamic_cast<STDDefaultRNG*>(make_rng(DN_RNG_STD).get()), nullptr);
    EXPECT_NE(dynamic_cast<PhiloxRNG*>(make_rng(DN_RNG_PHILOX).get()), nullptr);
    // Unknown kinds fall back to the standard generator and do not yield null.
    for (int other : {-1, 2, 99}) {
        EXPECT_NE(dynamic_cast<STDDefaultRNG*>(make_rng(other).get()), nullptr) << other;
    }
}
