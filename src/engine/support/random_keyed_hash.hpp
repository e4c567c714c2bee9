#pragma once
// Hash maps whose iteration order varies between runs and between maps: every
// map draws a fresh hash key (from the operating system's entropy source) when
// it is created.

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/entropy.hpp"

namespace mirask {

struct RandomKeyedHash {
    uint64_t key = platform::fresh_hash_key();

    size_t operator()(uint64_t value) const {
        uint64_t x = value ^ key;
        x ^= x >> 33;
        x *= 0xff51afd7ed558ccdULL;
        x ^= x >> 33;
        x *= 0xc4ceb9fe1a85ec53ULL;
        x ^= x >> 33;
        return static_cast<size_t>(x);
    }
    size_t operator()(std::string_view text) const {
        uint64_t h = 0xcbf29ce484222325ULL ^ key;
        for (unsigned char c : text) {
            h ^= c;
            h *= 0x100000001b3ULL;
        }
        return (*this)(h);
    }
    size_t operator()(const std::string& text) const { return (*this)(std::string_view(text)); }
};

template <class Key, class Value>
using RandomOrderMap = std::unordered_map<Key, Value, RandomKeyedHash>;

}  // namespace mirask
