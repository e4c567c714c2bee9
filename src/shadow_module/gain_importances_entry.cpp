#include "shadow_module/gain_importances_entry.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "binding/argument_matcher.hpp"
#include "binding/conversions.hpp"
#include "binding/errors.hpp"
#include "binding/native_call.hpp"
#include "binding/result_builders.hpp"
#include "engine/data/training_data.hpp"
#include "numpy_interop/array_arguments.hpp"
#include "numpy_interop/resize_guard.hpp"
#include "platform/clock.hpp"
#include "platform/threads.hpp"
#include "shadow_module/gain_importances_core.hpp"
#include "shadow_module/shadow_matrix.hpp"

namespace mirask::shadow_module {
namespace {

constexpr binding::Signature<10> kSignature{
    "gain_importances()",
    {{{"x", true},
      {"y", true},
      {"active", true},
      {"sources", true},
      {"permutations", true},
      {"trees", true},
      {"depth", true},
      {"seed", true},
      {"bins", true},
      {"extra_seed", true}}},
};

// The converted arguments; the borrows keep the arrays alive and are
// released when this goes out of scope, on every exit path.
struct GainImportancesArguments {
    numpy::ArrayBorrow<double, 2> x;
    numpy::ArrayBorrow<int64_t, 1> y;
    numpy::ArrayBorrow<int64_t, 1> active;
    numpy::ArrayBorrow<int64_t, 1> sources;
    numpy::ArrayBorrow<int64_t, 2> permutations;
    uint64_t trees = 0;
    uint64_t depth = 0;
    uint64_t seed = 0;
    uint64_t bins = 0;
    uint64_t extra_seed = 0;
};

// In parameter order; the first failure stops with the note naming it.
bool convert_arguments(const binding::MatchedArguments<10>& a, GainImportancesArguments& out) {
    return numpy::convert_array(a[0], "x", out.x) && numpy::convert_array(a[1], "y", out.y) &&
           numpy::convert_array(a[2], "active", out.active) && numpy::convert_array(a[3], "sources", out.sources) &&
           numpy::convert_array(a[4], "permutations", out.permutations) &&
           binding::convert_u64(a[5], "trees", out.trees) && binding::convert_u64(a[6], "depth", out.depth) &&
           binding::convert_u64(a[7], "seed", out.seed) && binding::convert_u64(a[8], "bins", out.bins) &&
           binding::convert_u64(a[9], "extra_seed", out.extra_seed);
}

// The integers' `__index__` can reallocate an array taken before them, and so
// can a __del__ run by a collection (making the weak references can start
// one), so every view is taken again once no caller code is left to run.
bool retake_views(GainImportancesArguments& a) {
    return numpy::retake_view(a.x, "x") && numpy::retake_view(a.y, "y") && numpy::retake_view(a.active, "active") &&
           numpy::retake_view(a.sources, "sources") && numpy::retake_view(a.permutations, "permutations");
}

// The scans below only ask whether some element fails, so each reads the
// distinct elements of its view once: a broadcast view costs what its memory
// holds, whatever shape it claims.

bool has_negative(const numpy::StridedView<int64_t, 1>& labels) {
    // Sign bits are gathered branch-free over blocks; only a block end tests.
    constexpr uint64_t kBlock = 4096;
    const numpy::StridedView<int64_t, 1> values = labels.without_repeats();
    const uint64_t n = values.shape[0];
    for (uint64_t first = 0; first < n; first += kBlock) {
        const uint64_t end = std::min(n, first + kBlock);
        uint64_t signs = 0;
        for (uint64_t i = first; i < end; ++i) signs |= static_cast<uint64_t>(values[i]);
        if ((signs >> 63) != 0) return true;
    }
    return false;
}

// Of labels already known to be non-negative; 0 for none.
uint64_t largest_label(const numpy::StridedView<int64_t, 1>& labels) {
    const numpy::StridedView<int64_t, 1> values = labels.without_repeats();
    int64_t largest = 0;
    for (uint64_t i = 0; i < values.shape[0]; ++i) largest = std::max(largest, values[i]);
    return static_cast<uint64_t>(largest);
}

bool all_in_range(const numpy::StridedView<int64_t, 1>& entries, uint64_t end) {
    const numpy::StridedView<int64_t, 1> values = entries.without_repeats();
    for (uint64_t i = 0; i < values.shape[0]; ++i) {
        const int64_t v = values[i];
        if (v < 0 || static_cast<uint64_t>(v) >= end) return false;
    }
    return true;
}

// Elements one task of a parallel scan reads, about.
constexpr uint64_t kScanTaskElements = uint64_t{1} << 18;

// Whether row_passes(row) holds for every row of a view of `rows` rows of
// `columns` elements. The rows are scanned in blocks on the call's pool, since
// x and the row maps are large (a serial scan of both took about a twentieth
// of a whole call); a block that starts after another failed is skipped.
template <class RowPasses>
bool all_rows_pass(uint64_t rows, uint64_t columns, RowPasses row_passes) {
    const uint64_t per_task = std::max<uint64_t>(1, kScanTaskElements / std::max<uint64_t>(columns, 1));
    const uint64_t tasks = (rows + per_task - 1) / per_task;
    std::atomic<bool> failed{false};
    platform::run_scoped_threads(tasks, [&](uint64_t task) {
        if (failed.load(std::memory_order_relaxed)) return;
        const uint64_t end = std::min(rows, (task + 1) * per_task);
        for (uint64_t r = task * per_task; r < end; ++r) {
            if (!row_passes(r)) {
                failed.store(true, std::memory_order_relaxed);
                return;
            }
        }
    });
    return !failed.load(std::memory_order_relaxed);
}

bool all_in_range(const numpy::StridedView<int64_t, 2>& entries, uint64_t end) {
    const numpy::StridedView<int64_t, 2> values = entries.without_repeats();
    return all_rows_pass(values.shape[0], values.shape[1], [&](uint64_t r) {
        const char* row = values.data + static_cast<int64_t>(r) * values.strides[0];
        // A negative entry is above every end as an unsigned number.
        bool outside = false;
        for (uint64_t c = 0; c < values.shape[1]; ++c) {
            const int64_t v = numpy::StridedView<int64_t, 2>::load(row + static_cast<int64_t>(c) * values.strides[1]);
            outside |= static_cast<uint64_t>(v) >= end;
        }
        return !outside;
    });
}

bool all_finite(const numpy::StridedView<double, 2>& values) {
    const numpy::StridedView<double, 2> x = values.without_repeats();
    return all_rows_pass(x.shape[0], x.shape[1], [&](uint64_t r) {
        const char* row = x.data + static_cast<int64_t>(r) * x.strides[0];
        bool finite = true;
        for (uint64_t c = 0; c < x.shape[1]; ++c) {
            finite &= std::isfinite(numpy::StridedView<double, 2>::load(row + static_cast<int64_t>(c) * x.strides[1]));
        }
        return finite;
    });
}

// The column indices and row maps, copied into memory of the call's own.
// These entries index x and the code tables of binning, so the engine reads a
// copy whose entries were checked as they were copied: nothing written into
// the caller's arrays afterwards can send a read outside x. x itself is read
// in place while no interpreter code runs.
// The buffers are left uninitialised: the copy's own threads touch their
// pages first, instead of one thread clearing them all beforehand.
struct CopiedIndices {
    std::unique_ptr<int64_t[]> active;
    std::unique_ptr<int64_t[]> sources;
    std::unique_ptr<int64_t[]> permutations;
};

// The declared shape over the distinct elements stored back to back: a
// broadcast dimension keeps stride 0, so the copy holds what the caller's
// memory holds.
template <size_t N>
numpy::StridedView<int64_t, N> view_of_copy(const numpy::StridedView<int64_t, N>& declared,
                                            const numpy::StridedView<int64_t, N>& distinct,
                                            const int64_t* storage) {
    numpy::StridedView<int64_t, N> copy = declared;
    copy.data = reinterpret_cast<const char*>(storage);
    int64_t stride = static_cast<int64_t>(sizeof(int64_t));
    for (size_t d = N; d-- > 0;) {
        copy.strides[d] = distinct.shape[d] != declared.shape[d] ? 0 : stride;
        stride *= static_cast<int64_t>(distinct.shape[d]);
    }
    return copy;
}

// Entries a copy of the column indices and row maps holds.
uint64_t copied_index_entries(const GainImportancesArguments& a) {
    return a.active.view.without_repeats().size() + a.sources.view.without_repeats().size() +
           a.permutations.view.without_repeats().size();
}

// Copies the distinct elements of `entries` into `storage`; false when a
// copied entry is outside [0, end).
bool copy_in_range(const numpy::StridedView<int64_t, 1>& entries, uint64_t end,
                   std::unique_ptr<int64_t[]>& storage) {
    const numpy::StridedView<int64_t, 1> values = entries.without_repeats();
    storage.reset(new int64_t[values.shape[0]]);
    bool outside = false;
    for (uint64_t i = 0; i < values.shape[0]; ++i) {
        storage[i] = values[i];
        outside |= static_cast<uint64_t>(storage[i]) >= end;
    }
    return !outside;
}

bool copy_in_range(const numpy::StridedView<int64_t, 2>& entries, uint64_t end,
                   std::unique_ptr<int64_t[]>& storage) {
    const numpy::StridedView<int64_t, 2> values = entries.without_repeats();
    const uint64_t columns = values.shape[1];
    storage.reset(new int64_t[values.size()]);
    return all_rows_pass(values.shape[0], columns, [&](uint64_t r) {
        const char* row = values.data + static_cast<int64_t>(r) * values.strides[0];
        int64_t* out = storage.get() + r * columns;
        bool outside = false;
        for (uint64_t c = 0; c < columns; ++c) {
            out[c] = numpy::StridedView<int64_t, 2>::load(row + static_cast<int64_t>(c) * values.strides[1]);
            outside |= static_cast<uint64_t>(out[c]) >= end;
        }
        return !outside;
    });
}

// The shadow matrix over x in place and the checked copies; nothing when an
// entry changed to one outside its range since the checks.
std::optional<ShadowMatrix> matrix_over_copies(const GainImportancesArguments& a, CopiedIndices& copies) {
    const uint64_t rows = a.x.view.shape[0];
    const uint64_t cols = a.x.view.shape[1];
    if (!copy_in_range(a.active.view, cols, copies.active) || !copy_in_range(a.sources.view, cols, copies.sources) ||
        !copy_in_range(a.permutations.view, rows, copies.permutations)) {
        return std::nullopt;
    }
    return ShadowMatrix{
        view_of_copy(a.active.view, a.active.view.without_repeats(), copies.active.get()), a.x.view,
        view_of_copy(a.permutations.view, a.permutations.view.without_repeats(), copies.permutations.get()),
        view_of_copy(a.sources.view, a.sources.view.without_repeats(), copies.sources.get())};
}

constexpr const char* kInvalidArraysOrSettings = "invalid training arrays or settings";

// The first of the checks that raise kInvalidArraysOrSettings: counts and
// settings.
bool settings_and_lengths_valid(const GainImportancesArguments& a) {
    const uint64_t rows = a.x.view.shape[0];
    return rows > 0 && a.x.view.shape[1] > 0 && a.y.view.shape[0] == rows && a.trees > 0 && a.depth > 0 &&
           a.bins >= 2 && a.bins <= 255 && a.active.view.shape[0] > 0 && a.sources.view.shape[0] > 0;
}

// The remaining ones but the row maps' entries, which are checked as they are
// copied: column indices, the row maps' shape, finite values.
bool entries_valid(const GainImportancesArguments& a) {
    const uint64_t rows = a.x.view.shape[0];
    const uint64_t cols = a.x.view.shape[1];
    if (!all_in_range(a.active.view, cols) || !all_in_range(a.sources.view, cols)) return false;
    if (a.permutations.view.shape[0] != a.sources.view.shape[0] || a.permutations.view.shape[1] != rows) {
        return false;
    }
    return all_finite(a.x.view);
}

// The checks, the copies and the training, from views taken afresh. Until x
// is binned, the call's threads read the caller's arrays in place, so no
// interpreter code may run: the labels are read then too.
PyObject* checked_gain_importances(GainImportancesArguments& a) {
    const platform::MonotonicInstant entry_start = platform::monotonic_now();
    std::optional<platform::CallerMemoryReads> reading(std::in_place);
    if (!retake_views(a)) return nullptr;

    // Comes before every other check.
    if (has_negative(a.y.view)) return binding::raise_value_error("invalid labels");
    if (!settings_and_lengths_valid(a) || !entries_valid(a)) {
        return binding::raise_value_error(kInvalidArraysOrSettings);
    }
    const uint64_t n_rows = a.x.view.shape[0];
    const uint64_t n_features = a.active.view.shape[0] + a.sources.view.shape[0];
    // A shape the engine cannot index, or whose lists the process could not
    // hold, is refused after the checks above, so that any of them reports
    // first, and before the copies and row lists below are allocated.
    Outcome<uint64_t> cells = check_shape_size(n_rows, n_features);
    const Outcome<TrainingMemoryPlan> memory =
        cells ? check_shadow_memory(n_rows, n_features, a.x.view.shape[1], largest_label(a.y.view),
                                      a.bins, copied_index_entries(a), a.trees)
              : Outcome<TrainingMemoryPlan>(TrainingMemoryPlan{});
    if (!cells || !memory) {
        // A row map entry out of range is refused first, as in the copy.
        if (!all_in_range(a.permutations.view, n_rows)) return binding::raise_value_error(kInvalidArraysOrSettings);
        return cells ? binding::raise_outcome(memory) : binding::raise_value_error(cells.message());
    }
    CopiedIndices copies;
    std::optional<ShadowMatrix> over_copies = matrix_over_copies(a, copies);
    if (!over_copies) return binding::raise_value_error(kInvalidArraysOrSettings);
    const ShadowMatrix& matrix = *over_copies;

    std::vector<uint64_t> labels(n_rows);
    for (uint64_t i = 0; i < n_rows; ++i) labels[i] = static_cast<uint64_t>(a.y.view[i]);
    std::vector<uint64_t> row_order = identity_row_order(n_rows);
    sort_rows_canonically(row_order, ShadowRowContext{n_features, &matrix, labels});
    std::vector<uint64_t> labels_sorted = permute_labels(row_order, labels);
    labels = std::vector<uint64_t>();
    const double wrapper_seconds = platform::elapsed_seconds(entry_start);
    // The core ends the marking once x is binned: ending it here would leave
    // a stretch, before the core marks its binning, in which a signal
    // handler could free x.
    Outcome<GainImportanceResult> outcome =
        gain_importances_core(n_rows, n_features, std::move(labels_sorted), a.trees, a.depth, a.seed, a.bins,
                              a.extra_seed, matrix, row_order, &reading, memory.value());
    if (!outcome) return binding::raise_outcome(outcome);
    const GainImportanceResult& result = outcome.value();
    return binding::tuple_of({binding::float_list(result.importances),
                              binding::float_object(wrapper_seconds + result.prep_seconds),
                              binding::float_object(result.train_seconds)})
        .release();
}

PyObject* run_gain_importances(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    binding::MatchedArguments<10> matched;
    if (!binding::match_arguments(kSignature, args, nargs, kwnames, matched)) return nullptr;
    GainImportancesArguments a;
    if (!convert_arguments(matched, a)) return nullptr;
    numpy::ResizeGuard in_place;
    if (!in_place.hold({a.x.array.get(), a.y.array.get(), a.active.array.get(), a.sources.array.get(),
                        a.permutations.array.get()})) {
        return nullptr;
    }
    binding::NativeCall call(platform::kThreadPerProcessor);
    return call.run([&] { return checked_gain_importances(a); });
}

}  // namespace

PyObject* gain_importances(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return binding::guarded([&]() -> PyObject* { return run_gain_importances(args, nargs, kwnames); });
}

}  // namespace mirask::shadow_module
