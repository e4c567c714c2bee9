#pragma once
// File contents by path, as the cgroup readers take them, from a table.

#include <map>
#include <optional>
#include <string>

#include "platform/cgroup_hierarchy.hpp"

namespace mirask::fixtures {

// A reader that gives the contents `contents` holds for a path, and none for
// any other path.
inline platform::FileReader files(std::map<std::string, std::string> contents) {
    return [contents = std::move(contents)](const std::string& path) -> std::optional<std::string> {
        auto found = contents.find(path);
        if (found == contents.end()) return std::nullopt;
        return found->second;
    };
}

}  // namespace mirask::fixtures
