// The library exports the SDK and nothing else: no base-library, time-type or
// standard-library symbol may be visible to a host or plug-in that has its own copies, and no
// test seam.

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace Zelkor::Testing {
namespace {

// A name has to be followed directly by "::" or, for type information, by the end of the symbol.
// Entries that begin alike, such as AnalyzerResults and AnalyzerResultsData, therefore do not
// cover for each other, and a new exported class needs its own entry.
const char* const kSdkClasses[] = {"Channel",
                                   "Frame",
                                   "ChannelData",
                                   "AnalyzerChannelData",
                                   "AnalyzerSettings",
                                   "AnalyzerSettingInterface",
                                   "AnalyzerSettingInterfaceChannel",
                                   "AnalyzerSettingInterfaceNumberList",
                                   "AnalyzerSettingInterfaceInteger",
                                   "AnalyzerSettingInterfaceText",
                                   "AnalyzerSettingInterfaceBool",
                                   "AnalyzerResults",
                                   "AnalyzerResultsData",
                                   "FrameV2",
                                   "AnalyzerFrames",
                                   "AnalyzerFramesV2",
                                   "SimpleArchive",
                                   "SimpleArchiveException",
                                   "AnalyzerHelpers",
                                   "ClockGenerator",
                                   "BitExtractor",
                                   "DataBuilder",
                                   "Analyzer",
                                   "Analyzer2",
                                   "DeviceCollection",
                                   "SimulationChannelDescriptorData",
                                   "SimulationChannelDescriptor",
                                   "SimulationChannelDescriptorGroup"};
// These are matched as plain prefixes. The open parenthesis in the second entry keeps it from
// admitting longer function names that start the same way.
const char* const kSdkFunctions[] = {"NumberToEscapedAscii", "Detail::SetExportFlag("};
// Test seams stay in the library, whatever class they would belong to: a host that called one
// would fail on a library of the same version built without it.
const char* const kTestSeamMarks[] = {"Zelkor::Testing::", "AccountingHook"};

bool IsSdkSymbol(std::string_view name)
{
    // The seams are ruled out first because AnalyzerResultsData::SetMemoryAccountingHook would
    // otherwise pass below as a member of a listed class.
    for (const char* mark : kTestSeamMarks)
        if (name.find(mark) != std::string_view::npos)
            return false;
    for (const char* function : kSdkFunctions)
        if (name.starts_with(function))
            return true;
    // The empty prefix matches every name and handles ordinary members. The others strip the
    // demangler's wording, so "typeinfo for DeviceCollection::WorkerThreadExitException" is judged
    // from "DeviceCollection" on.
    for (std::string_view prefix : {"", "typeinfo for ", "typeinfo name for ", "vtable for ", "VTT for "})
    {
        if (!name.starts_with(prefix))
            continue;
        const std::string_view rest = name.substr(prefix.size());
        for (const char* sdkClass : kSdkClasses)
        {
            const std::string_view className(sdkClass);
            if (!rest.starts_with(className))
                continue;
            // For "AnalyzerResultsDataState::..." the text left after AnalyzerResultsData is
            // "State::...", which is neither a member nor the class itself, so the name is
            // refused. A bare class name counts only behind one of the type information prefixes.
            const std::string_view after = rest.substr(className.size());
            // Members ("Class::"), or the class itself (type information).
            if (after.starts_with("::") || (!prefix.empty() && after.empty()))
                return true;
        }
    }
    return false;
}

// Lists the defined dynamic symbols with demangled names. The result is empty when the pipe cannot
// be opened or nm prints nothing, and the caller takes that as a reason to skip.
std::vector<std::string> DefinedDynamicSymbols(const char* library)
{
    const std::string command = std::string("nm -DC --defined-only '") + library + "' 2>/dev/null";
    // pclose as the deleter ends the pipe on every way out of the function, and it is not called
    // for a null pipe.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    std::vector<std::string> names;
    if (!pipe)
        return names;
    std::array<char, 4096> line{};
    while (fgets(line.data(), static_cast<int>(line.size()), pipe.get()))
    {
        std::string text(line.data());
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
            text.pop_back();
        // "<address> <type> <name>"
        const auto first = text.find(' ');
        // Only the first two spaces separate columns, since a demangled name such as
        // "Channel::Channel(unsigned int, unsigned int)" has spaces of its own. Testing first for
        // npos matters because npos + 1 wraps to 0 and would search from the start again.
        const auto second = first == std::string::npos ? first : text.find(' ', first + 1);
        if (second != std::string::npos)
            names.push_back(text.substr(second + 1));
    }
    return names;
}

TEST(ExportedSymbols, OnlyTheSdkIsVisible)
{
    const std::vector<std::string> names = DefinedDynamicSymbols(ANALYZER_LIBRARY_PATH);
    if (names.empty())
        GTEST_SKIP() << "nm is not available";
    // Finding one known symbol shows that the listing was demangled and split as expected and that
    // the library does export the SDK. Without it, the loop would only prove that nothing unwanted
    // was seen.
    bool sawDescriptor = false;
    for (const std::string& name : names)
    {
        EXPECT_TRUE(IsSdkSymbol(name)) << name;
        sawDescriptor = sawDescriptor || name == "SimulationChannelDescriptor::GetData()";
    }
    EXPECT_TRUE(sawDescriptor);
}

// Exercises the filter on fixed names, so it runs even where nm is missing and the test above is
// skipped. A filter that accepted everything would pass that test but fail here.
TEST(ExportedSymbols, TheCheckRejectsWhatMustStayHidden)
{
    EXPECT_FALSE(IsSdkSymbol("Zelkor::Graph::ToGraphTime(long, double, Zelkor::Graph::GraphTime const&)"));
    EXPECT_FALSE(IsSdkSymbol("std::vector<unsigned long, std::allocator<unsigned long> >::_M_realloc_insert()"));
    EXPECT_FALSE(IsSdkSymbol("AnalyzerResultsDataState::AnalyzerResultsDataState()"));
    EXPECT_FALSE(IsSdkSymbol("typeinfo for Zelkor::Graph::LegacyAnalyzerDataCollection"));
    EXPECT_FALSE(IsSdkSymbol("AnalyzerResultsData::SetMemoryAccountingHook(std::function<void ()>)"));
    EXPECT_FALSE(IsSdkSymbol("Zelkor::Testing::ScopedMemoryAccountingHook::~ScopedMemoryAccountingHook()"));
    EXPECT_FALSE(IsSdkSymbol("typeinfo for Zelkor::Testing::ScopedMemoryAccountingHook"));
    EXPECT_TRUE(IsSdkSymbol("AnalyzerSettings::GetChannel(unsigned int, char const**, bool*)"));
    EXPECT_TRUE(IsSdkSymbol("typeinfo for DeviceCollection::WorkerThreadExitException"));
}

}  // namespace
}  // namespace Zelkor::Testing
