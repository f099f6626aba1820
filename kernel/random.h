// Seeded random numbers for link impairments: xoshiro256** seeded through splitmix64, and the
// few distributions the kernel needs, written out so that every compiler and platform draws the
// same numbers from the same seed.
//
// Streams: each link direction has its own generator, seeded from the run's seed and the
// direction's number (2 * link index for a -> b, 2 * link index + 1 for b -> a), so adding a link
// or changing one link's parameters does not change what the other directions draw.
#pragma once

#include <cstdint>

namespace kv {

// The seed a run uses when neither the scenario nor the command line gives one.
inline constexpr std::uint64_t kDefaultSeed = 1;

// splitmix64: a 64-bit counter passed through a strong mixing function. Used to spread one
// 64-bit seed over the 256 bits of xoshiro's state.
class SplitMix64 {
public:
    explicit SplitMix64(std::uint64_t seed) : state_(seed) {}
    std::uint64_t next() {
        state_ += 0x9e3779b97f4a7c15ULL;
        return mix(state_);
    }
    static std::uint64_t mix(std::uint64_t z) {
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }

private:
    std::uint64_t state_;
};

// xoshiro256** 1.0 (Blackman and Vigna): 256 bits of state, period 2^256 - 1.
class Xoshiro256 {
public:
    explicit Xoshiro256(std::uint64_t seed = kDefaultSeed) {
        SplitMix64 sm(seed);
        for (std::uint64_t& word : s_) word = sm.next();
    }

    // A generator in the given state (not all zero), for checking against published outputs.
    static Xoshiro256 from_state(std::uint64_t s0, std::uint64_t s1, std::uint64_t s2,
                                 std::uint64_t s3) {
        Xoshiro256 g;
        g.s_[0] = s0;
        g.s_[1] = s1;
        g.s_[2] = s2;
        g.s_[3] = s3;
        return g;
    }

    // The generator of stream `stream` (a link direction) of a run seeded with `seed`.
    static Xoshiro256 for_stream(std::uint64_t seed, std::uint64_t stream) {
        // The seed is mixed before the stream is added, so that (seed, stream) pairs do not
        // collide the way seed + stream or mix(seed) ^ mix(stream) would.
        return Xoshiro256(
            SplitMix64::mix(SplitMix64::mix(seed) + 0x9e3779b97f4a7c15ULL * (stream + 1)));
    }

    std::uint64_t next() {
        const std::uint64_t result = rotl(s_[1] * 5, 7) * 9;
        const std::uint64_t t = s_[1] << 17;
        s_[2] ^= s_[0];
        s_[3] ^= s_[1];
        s_[1] ^= s_[2];
        s_[0] ^= s_[3];
        s_[2] ^= t;
        s_[3] = rotl(s_[3], 45);
        return result;
    }

    // Uniform on [0, 1): the top 53 bits as the fraction of a double.
    double uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }

    // True with probability p (p <= 0: never, p >= 1: always); one draw.
    bool bernoulli(double p) { return uniform() < p; }

    // Uniform on [0, bound); one draw.
    double uniform(double bound) { return uniform() * bound; }

private:
    static std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
    std::uint64_t s_[4];
};

}  // namespace kv
