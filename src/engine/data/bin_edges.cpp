#include "engine/data/bin_edges.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <unordered_map>
#include <utility>

#include "engine/support/fatal.hpp"

namespace mirask {

namespace {

const uint64_t kPositiveZeroKey = total_order_key(0.0);

// Below this length a comparison sort beats the eight radix passes.
constexpr size_t kRadixSortMinimum = 512;

// LSD radix sort on bytes; a byte position on which all keys agree is skipped,
// which leaves about two passes for small integers stored as doubles.
void radix_sort_keys(KeyBuffer& keys, KeyBuffer& buffer) {
    const size_t n = keys.size();
    std::vector<std::array<uint64_t, 256>> counts(8);
    for (auto& histogram : counts) histogram.fill(0);
    for (uint64_t key : keys) {
        for (int digit = 0; digit < 8; ++digit) ++counts[digit][(key >> (8 * digit)) & 0xff];
    }
    buffer.resize(n);
    uint64_t* source = keys.data();
    uint64_t* target = buffer.data();
    bool in_buffer = false;
    for (int digit = 0; digit < 8; ++digit) {
        auto& histogram = counts[digit];
        const uint64_t first_byte = (source[0] >> (8 * digit)) & 0xff;
        if (histogram[first_byte] == n) continue;
        uint64_t offset = 0;
        for (auto& count : histogram) {
            uint64_t c = count;
            count = offset;
            offset += c;
        }
        const int shift = 8 * digit;
        for (size_t i = 0; i < n; ++i) {
            uint64_t key = source[i];
            target[histogram[(key >> shift) & 0xff]++] = key;
        }
        std::swap(source, target);
        in_buffer = !in_buffer;
    }
    if (in_buffer) keys.swap(buffer);
}

// Recursive multi-selection: the middle listed position is placed first, then
// the positions before it within the part before it and the positions after
// it within the part after it.
template <class T, class Less>
void select_positions_impl(T* values, size_t length, const uint64_t* positions, size_t count, uint64_t base,
                           Less less) {
    while (count > 0) {
        const size_t middle = count / 2;
        const uint64_t r = positions[middle] - base;
        MIRASK_ASSERT(r < length, "selected position outside the values");
        std::nth_element(values, values + r, values + length, less);
        select_positions_impl(values, r, positions, middle, base, less);
        values += r + 1;
        length -= r + 1;
        base = positions[middle] + 1;
        positions += middle + 1;
        count -= middle + 1;
    }
}

// Quantile edges over all n values with multiplicities; rank(q) gives the key
// of rank q. No edge where a quantile falls inside a run of equal values.
template <class Rank>
void append_quantile_edges(uint64_t n, uint64_t max_bins, Rank rank, std::vector<double>& edges) {
    uint64_t s = 0;
    for (uint64_t k = 1; k < max_bins; ++k) {
        s += n;
        const uint64_t p = s / max_bins;
        if (s < max_bins || p >= n) continue;
        const uint64_t lo = rank(p - 1);
        const uint64_t hi = rank(p);
        if (lo == hi) continue;
        const double e = midpoint_edge(from_total_order_key(lo), from_total_order_key(hi));
        if (edges.empty() || e > edges.back()) edges.push_back(e);
    }
}

// Edges over the distinct values (ascending keys): quantiles over the distinct
// values when there are more than max_bins of them, else every neighbour pair.
void append_distinct_edges(const KeyBuffer& distinct, uint64_t max_bins, std::vector<double>& edges) {
    const uint64_t u = distinct.size();
    if (u > max_bins) {
        uint64_t s = 0;
        for (uint64_t k = 1; k < max_bins; ++k) {
            s += u;
            const uint64_t p = s / max_bins;
            if (s < max_bins || p >= u) continue;
            const double e = midpoint_edge(from_total_order_key(distinct[p - 1]),
                                           from_total_order_key(distinct[p]));
            if (edges.empty() || e > edges.back()) edges.push_back(e);
        }
    } else {
        for (uint64_t i = 0; i + 1 < u; ++i) {
            edges.push_back(midpoint_edge(from_total_order_key(distinct[i]), from_total_order_key(distinct[i + 1])));
        }
    }
}

void fill_quantile_positions(uint64_t n, uint64_t max_bins, std::vector<uint64_t>& positions) {
    positions.clear();
    uint64_t s = 0;
    for (uint64_t k = 1; k < max_bins; ++k) {
        s += n;
        const uint64_t p = s / max_bins;
        if (s < max_bins || p >= n) continue;
        positions.push_back(p - 1);
        positions.push_back(p);
    }
    std::sort(positions.begin(), positions.end());
    positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
}

uint64_t splitmix_chain_step(uint64_t& state) {
    state += 0x9e3779b97f4a7c15ULL;
    uint64_t z = (state ^ (state >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    z ^= z >> 31;
    state = z;
    return z;
}

constexpr uint64_t kSampleSeedMask = 0x6a09e667f3bcc90fULL;

}  // namespace

std::optional<BinningStrategy> parse_binning_strategy(std::string_view name) {
    if (name == "exact_sort") return BinningStrategy::ExactSort;
    if (name == "sampled_sort") return BinningStrategy::SampledSort;
    if (name == "exact_select") return BinningStrategy::ExactSelect;
    if (name == "sampled_select") return BinningStrategy::SampledSelect;
    return std::nullopt;
}

double midpoint_edge(double lo, double hi) {
    // Halving each value first keeps the sum finite for large magnitudes.
    const double m = hi * 0.5 + lo * 0.5;
    return hi <= m ? lo : m;
}

namespace detail {

void sort_keys(KeyBuffer& keys, KeyBuffer& buffer) {
    if (keys.size() < kRadixSortMinimum) {
        std::sort(keys.begin(), keys.end());
    } else {
        radix_sort_keys(keys, buffer);
    }
}

std::vector<uint64_t> sample_bin_rows_dense(uint64_t n_rows, uint64_t sample_size, uint64_t seed) {
    const uint64_t m = std::min(sample_size, n_rows);
    std::vector<uint64_t> idx(n_rows);
    for (uint64_t i = 0; i < n_rows; ++i) idx[i] = i;
    uint64_t state = seed ^ kSampleSeedMask;
    for (uint64_t j = 0; j < m; ++j) {
        const uint64_t z = splitmix_chain_step(state);
        const uint64_t r = j + z % (n_rows - j);
        std::swap(idx[j], idx[r]);
    }
    idx.resize(m);
    idx.shrink_to_fit();
    std::sort(idx.begin(), idx.end());
    return idx;
}

std::vector<uint64_t> sample_bin_rows_sparse(uint64_t n_rows, uint64_t sample_size, uint64_t seed) {
    const uint64_t m = std::min(sample_size, n_rows);
    // Entries of the virtual index list that differ from their position.
    std::unordered_map<uint64_t, uint64_t> displaced;
    displaced.reserve(2 * m);
    auto entry = [&](uint64_t i) {
        auto it = displaced.find(i);
        return it == displaced.end() ? i : it->second;
    };
    std::vector<uint64_t> sample(m);
    uint64_t state = seed ^ kSampleSeedMask;
    for (uint64_t j = 0; j < m; ++j) {
        const uint64_t z = splitmix_chain_step(state);
        const uint64_t r = j + z % (n_rows - j);
        const uint64_t at_j = entry(j);
        const uint64_t at_r = entry(r);
        sample[j] = at_r;
        displaced[r] = at_j;
    }
    std::sort(sample.begin(), sample.end());
    return sample;
}

}  // namespace detail

std::vector<uint64_t> sample_bin_rows(uint64_t n_rows, uint64_t sample_size, uint64_t seed) {
    const uint64_t m = std::min(sample_size, n_rows);
    // The full index list costs n_rows entries; past a few times the sample
    // size the map of displaced entries is cheaper.
    if (n_rows <= 16 * m + 65536) return detail::sample_bin_rows_dense(n_rows, sample_size, seed);
    return detail::sample_bin_rows_sparse(n_rows, sample_size, seed);
}

void select_positions(std::span<double> values, std::span<const uint64_t> positions, uint64_t base) {
    auto total_order_less = [](double a, double b) { return total_order_key(a) < total_order_key(b); };
    select_positions_impl(values.data(), values.size(), positions.data(), positions.size(), base,
                          total_order_less);
}

std::vector<double> bin_edges_from_keys(EdgeScratch& scratch, uint64_t zero_count, uint64_t max_bins,
                                        BinningStrategy strategy) {
    MIRASK_ASSERT(max_bins >= 2 && max_bins <= 255, "max_bins outside [2, 255] reached the bin edges");
    KeyBuffer& keys = scratch.keys;
    const uint64_t stored = keys.size();
    const uint64_t n = stored + zero_count;
    std::vector<double> edges;
    if (n == 0) return edges;
    // Edges lie between distinct values, of which there are at most the
    // stored ones and +0.0: a sparse column of few stored cells keeps a list
    // of its own size (a wide record has one per column).
    edges.reserve(std::min<uint64_t>(max_bins - 1, std::min<uint64_t>(n, stored + 1)));

    if (selects_quantiles(strategy) && n > max_bins) {
        if (zero_count == 0) {
            fill_quantile_positions(n, max_bins, scratch.positions);
            select_positions_impl(keys.data(), keys.size(), scratch.positions.data(), scratch.positions.size(),
                                  0, std::less<uint64_t>());
            append_quantile_edges(n, max_bins, [&](uint64_t q) { return keys[q]; }, edges);
        } else {
            // The absent cells sit, as one run of +0.0, at the place of +0.0
            // in the sorted stored values.
            detail::sort_keys(keys, scratch.sort_buffer);
            const uint64_t zeros_at = static_cast<uint64_t>(
                std::lower_bound(keys.begin(), keys.end(), kPositiveZeroKey) - keys.begin());
            auto rank = [&](uint64_t q) {
                if (q < zeros_at) return keys[q];
                if (q < zeros_at + zero_count) return kPositiveZeroKey;
                return keys[q - zero_count];
            };
            append_quantile_edges(n, max_bins, rank, edges);
        }
        return edges;
    }

    detail::sort_keys(keys, scratch.sort_buffer);
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    if (zero_count > 0) {
        auto at = std::lower_bound(keys.begin(), keys.end(), kPositiveZeroKey);
        if (at == keys.end() || *at != kPositiveZeroKey) keys.insert(at, kPositiveZeroKey);
    }
    append_distinct_edges(keys, max_bins, edges);
    return edges;
}

std::vector<double> bin_edges_from_values(std::vector<double> values, uint64_t max_bins, BinningStrategy strategy) {
    EdgeScratch scratch;
    scratch.keys.reserve(values.size());
    for (double v : values) {
        if (!std::isnan(v)) scratch.keys.push_back(total_order_key(v));
    }
    values = std::vector<double>();
    return bin_edges_from_keys(scratch, 0, max_bins, strategy);
}

}  // namespace mirask
