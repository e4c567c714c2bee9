#pragma once
// Planned sizes against the process's memory limit. A size the caller
// declares (columns of a sparse shape, rows of a broadcast view, a class
// label, max_samples) is turned into the bytes it will take before anything is
// allocated for it; a plan beyond the limit fails at once with a memory
// failure that names what was too large, instead of the process growing until
// the kernel kills it.

#include <cstdint>
#include <string>

#include "engine/support/outcome.hpp"

namespace mirask {

// A byte count built with saturating arithmetic: UINT64_MAX stands for "more
// than 64 bits can count", which no limit admits.
struct PlannedBytes {
    uint64_t bytes = 0;

    PlannedBytes& add(uint64_t more);
    // Adds count x unit_bytes.
    PlannedBytes& add(uint64_t count, uint64_t unit_bytes);
};

// Bytes as text with a binary unit and one decimal: "32.0 GiB", "512 B".
std::string format_bytes(uint64_t bytes);

// Success when `planned` fits in the memory limit; otherwise a memory failure
// "{subject} needs {size} for {purpose}, more than the {limit} this process
// can hold".
Status check_planned_bytes(const std::string& subject, const char* purpose, PlannedBytes planned);

}  // namespace mirask
