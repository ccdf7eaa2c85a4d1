// A plug-in's settings text as a host hands it back (saved earlier, or edited by a user),
// read through the SDK's text archive: the header, then values of the kinds the plug-in
// asks for, in its order. The text is outside input: a bad header is a
// SimpleArchiveException, a value that does not parse a false read, and nothing may end the
// process. Values read are written to a new archive, which reads them back the same.
//
// Input: byte 0 the number of reads (up to 32), then one byte per read naming its kind
// (u64, u32, i64, i32, double, bool, string, Channel), then the text.
#include "Analyzer/SimpleArchive.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const std::size_t reads = std::min<std::size_t>(data[0] % 33, size - 1);
    const std::uint8_t* kinds = data + 1;
    const std::string text(reinterpret_cast<const char*>(data + 1 + reads), size - 1 - reads);
    SimpleArchive in;
    try
    {
        in.SetString(text.c_str());
    }
    catch (const SimpleArchiveException&)
    {
        return 0;
    }
    SimpleArchive out;
    std::vector<std::uint8_t> written;
    for (std::size_t i = 0; i < reads; ++i)
    {
        const std::uint8_t kind = kinds[i] % 8;
        bool ok = false;
        switch (kind)
        {
        case 0:
        {
            std::uint64_t v = 0;
            ok = (in >> v) && (out << v);
            break;
        }
        case 1:
        {
            std::uint32_t v = 0;
            ok = (in >> v) && (out << v);
            break;
        }
        case 2:
        {
            std::int64_t v = 0;
            ok = (in >> v) && (out << v);
            break;
        }
        case 3:
        {
            std::int32_t v = 0;
            ok = (in >> v) && (out << v);
            break;
        }
        case 4:
        {
            double v = 0;
            ok = (in >> v) && std::isfinite(v) && (out << v);
            break;
        }
        case 5:
        {
            bool v = false;
            ok = (in >> v) && (out << v);
            break;
        }
        case 6:
        {
            const char* v = nullptr;
            ok = (in >> &v) && v != nullptr;
            // The SDK's strings end at their first NUL.
            ok = ok && (out << std::string(v).c_str());
            break;
        }
        default:
        {
            Channel v;
            ok = (in >> v) && (out << v);
            break;
        }
        }
        if (!ok)
            break;
        written.push_back(kind);
    }
    // What was written reads back.
    const std::string again = out.GetString();
    SimpleArchive back;
    back.SetString(again.c_str());
    for (const std::uint8_t kind : written)
    {
        bool ok = false;
        switch (kind)
        {
        case 0:
        {
            std::uint64_t v = 0;
            ok = back >> v;
            break;
        }
        case 1:
        {
            std::uint32_t v = 0;
            ok = back >> v;
            break;
        }
        case 2:
        {
            std::int64_t v = 0;
            ok = back >> v;
            break;
        }
        case 3:
        {
            std::int32_t v = 0;
            ok = back >> v;
            break;
        }
        case 4:
        {
            double v = 0;
            ok = back >> v;
            break;
        }
        case 5:
        {
            bool v = false;
            ok = back >> v;
            break;
        }
        case 6:
        {
            const char* v = nullptr;
            ok = back >> &v;
            break;
        }
        default:
        {
            Channel v;
            ok = back >> v;
            break;
        }
        }
        if (!ok)
            __builtin_trap();
    }
    return 0;
}
