#pragma once
// The memory a benchmark process holds: resident memory without the pages freed lazily
// (MADV_FREE: they stay resident until the system wants them; they are not held and do not
// count). The collections give their released pages back at once, so for them the two agree.

#include <fstream>
#include <sstream>
#include <string>

namespace Zelkor::Testing {

inline double HeldBytes()
{
    std::ifstream rollup("/proc/self/smaps_rollup");
    double resident = 0, lazyFree = 0;
    for (std::string line; std::getline(rollup, line);)
    {
        std::istringstream fields(line);
        std::string key;
        double kib = 0;
        if (!(fields >> key >> kib))
            continue;  // the first line names the range
        if (key == "Rss:")
            resident = kib * 1024;
        else if (key == "LazyFree:")
            lazyFree = kib * 1024;
    }
    return resident - lazyFree;
}

}  // namespace Zelkor::Testing
