#include "base/unique_names.hpp"

#include <map>
#include <set>

namespace tabulo {

std::vector<std::string> unique_names(std::vector<std::string> names,
                                      const std::vector<std::string_view>& reserved) {
    std::set<std::string, std::less<>> taken(names.begin(), names.end());
    std::set<std::string, std::less<>> seen;
    for (const std::string_view name : reserved) {
        taken.emplace(name);
        seen.emplace(name);
    }
    // Per name the suffix to try next: the names taken only grow, so a
    // suffix found taken stays taken, and many repeats of one name cost
    // linear time.
    std::map<std::string, int, std::less<>> next_suffix;
    for (std::string& name : names) {
        if (seen.insert(name).second) {
            continue;
        }
        int& k = next_suffix.try_emplace(name, 2).first->second;
        for (;; ++k) {
            std::string candidate = name + "_" + std::to_string(k);
            if (!taken.contains(candidate)) {
                taken.insert(candidate);
                seen.insert(candidate);
                name = std::move(candidate);
                ++k;
                break;
            }
        }
    }
    return names;
}

}  // namespace tabulo
