#include "zelkor_base/StackTrace.h"

#include <boost/stacktrace.hpp>
#include <dlfcn.h>
#include <fmt/format.h>
#include <link.h>

#include <cstdint>
#include <filesystem>
#include <system_error>

namespace Zelkor {

namespace {

// The loader names the program itself by an empty name: its path, once.
const std::string& ProgramPath()
{
    static const std::string path = [] {
        std::error_code error;
        const std::filesystem::path link = std::filesystem::read_symlink("/proc/self/exe", error);
        return error ? std::string("<program>") : link.string();
    }();
    return path;
}

}  // namespace

std::string FormatStackAddresses(const StackTrace& trace)
{
    std::string text = "Stack trace (addresses, most recent call first):\n";
    std::size_t index = 0;
    for (const auto& frame : trace)
    {
        const auto address = reinterpret_cast<std::uintptr_t>(frame.address());
        fmt::format_to(std::back_inserter(text), "#{:<2} 0x{:x}", index++, address);
        // The loader's own tables, no debug information: the module and its load bias, so that
        // the offset is the address addr2line reads in that module's file.
        Dl_info info{};
        link_map* module = nullptr;
        if (::dladdr1(frame.address(), &info, reinterpret_cast<void**>(&module), RTLD_DL_LINKMAP) != 0 &&
            module != nullptr)
            fmt::format_to(std::back_inserter(text), " in {}+0x{:x}",
                           module->l_name != nullptr && module->l_name[0] != '\0' ? module->l_name : ProgramPath(),
                           address - module->l_addr);
        text += '\n';
    }
    return text;
}

std::string FormatStackTrace(const StackTrace& trace)
{
    std::string text = "Stack trace (most recent call first):\n";
    std::size_t index = 0;
    for (const auto& frame : trace)
    {
        const std::string name = frame.name();
        const std::string file = frame.source_file();
        fmt::format_to(std::back_inserter(text), "#{:<2} {} in {}", index++, frame.address(),
                       name.empty() ? "<unknown>" : name);
        if (!file.empty())
            fmt::format_to(std::back_inserter(text), "\n      at {}:{}", file, frame.source_line());
        text += '\n';
    }
    return text;
}

StackTrace CurrentStackTrace(std::size_t skip)
{
    // One more for this function itself.
    return StackTrace(skip + 1, static_cast<std::size_t>(-1));
}

}  // namespace Zelkor
