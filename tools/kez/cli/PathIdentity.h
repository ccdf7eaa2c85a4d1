#pragma once
// Whether two paths name one file, whatever their spelling ("out/../out/x", a relative and an
// absolute form, a symbolic link to it) and whether or not the file exists yet:
//
//     ResolvedPath("out/../link")   // "/cwd/out/target" when out/link -> target
//     SamePlace("r.json", "/cwd/r.json")
//
// Nothing is created or changed; a component that cannot be looked at is taken as it is.

#include <filesystem>

namespace Zelkor::Cli {

// The absolute path with ".", ".." and every symbolic link resolved, as the system would when
// the file is opened; a link whose target does not exist yet is followed too. More links than
// the system follows (40) are left unresolved, and a path longer than the system opens is
// only made absolute.
std::filesystem::path ResolvedPath(const std::filesystem::path& path);
// True when both resolve to the same path, or both exist as one file (a hard link).
bool SamePlace(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace Zelkor::Cli
