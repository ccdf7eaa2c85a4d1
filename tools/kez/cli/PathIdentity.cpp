#include "kez/cli/PathIdentity.h"

#include <climits>
#include <deque>

namespace Zelkor::Cli {

namespace fs = std::filesystem;

namespace {

// As many links as Linux follows in one path before it gives up with ELOOP.
constexpr int kMaxLinks = 40;

}  // namespace

fs::path ResolvedPath(const fs::path& path)
{
    std::error_code error;
    const fs::path absolute = fs::absolute(path, error);
    if (error)
        return path.lexically_normal();
    // The system opens no path this long, links or not; looking at each of its components
    // would take time in proportion to its square.
    if (absolute.native().size() > PATH_MAX)
        return absolute;
    fs::path resolved = absolute.root_path();
    // The components still to walk: a link's target goes in front of them.
    const fs::path relative = absolute.relative_path();
    std::deque<fs::path> rest(relative.begin(), relative.end());
    int links = 0;
    while (!rest.empty())
    {
        const fs::path part = std::move(rest.front());
        rest.pop_front();
        if (part.empty() || part == ".")
            continue;
        if (part == "..")
        {
            // What is resolved so far holds no link, so its parent is the one the system uses.
            resolved = resolved.parent_path();
            continue;
        }
        fs::path next = resolved / part;
        if (links < kMaxLinks && fs::is_symlink(fs::symlink_status(next, error)))
        {
            const fs::path target = fs::read_symlink(next, error);
            if (!error)
            {
                ++links;
                const fs::path targetRest = target.relative_path();
                rest.insert(rest.begin(), targetRest.begin(), targetRest.end());
                if (target.has_root_directory())
                    resolved = target.root_path();
                continue;
            }
        }
        resolved = std::move(next);
    }
    return resolved;
}

bool SamePlace(const fs::path& a, const fs::path& b)
{
    if (ResolvedPath(a) == ResolvedPath(b))
        return true;
    std::error_code error;
    return fs::equivalent(a, b, error) && !error;
}

}  // namespace Zelkor::Cli
