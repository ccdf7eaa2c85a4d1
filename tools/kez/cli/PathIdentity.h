#pragma once
// Whether two paths name one file, whatever their spelling ("out/../out/x", a relative and an
// absolute form, a symbolic link to it) and whether or not the file exists yet:
//
//     ResolvedPath("out/../link")   // "/cwd/out/target" when out/link -> target
//     SamePlace("r.json", "/cwd/r.json")
//
// Nothing is created or changed; a component that cannot be looked at is taken as it is. A walk
// looks each component up in the folder above it, so its cost grows with the number of
// components, not with their number times the depth: one path is compared with a thousand
// folders of a deep outputPath in a moment (PathPlace resolves it once).

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace Zelkor::Cli {

// The absolute path with ".", ".." and every symbolic link resolved, as the system would when
// the file is opened; a link whose target does not exist yet is followed too. More links than
// the system follows (40) are left unresolved, and a path longer than the system opens is
// only made absolute.
std::filesystem::path ResolvedPath(const std::filesystem::path& path);
// True when both resolve to the same path, or both exist as one file (a hard link).
bool SamePlace(const std::filesystem::path& a, const std::filesystem::path& b);

// A path resolved once, to be compared with many: SamePlace(a, b) is PathPlace(a) == PathPlace(b).
class PathPlace
{
public:
    explicit PathPlace(const std::filesystem::path& path);
    bool operator==(const PathPlace& other) const;

private:
    std::string mResolved;
    bool mExists = false;
    dev_t mDevice = 0;
    ino_t mInode = 0;
};

}  // namespace Zelkor::Cli
