// kez_data_recorder run as a process with start-up input it cannot use (the environment, a
// signal file): exit code 1 and one line that says what is wrong, with no stack trace.
#include "zelkor_base/testing/TemporaryFolder.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace Zelkor::Testing {
namespace {

namespace fs = std::filesystem;

struct StartUpCase
{
    const char* environment;  // "NAME=value ..." for the program, quoted where needed
    const char* line;         // the whole error text, expected on one line of the output
};

std::string ReadFile(const fs::path& path)
{
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

TEST(ProgramStartUp, InputItCannotUseIsOneLineWithoutStackTrace)
{
    TemporaryFolder folder{"kez-start-up"};
    const fs::path dir = folder.Path();
    std::ofstream(dir / "bad-run.txt") << "0 100\n1 100\n1 ten\n";
    std::ofstream(dir / "bad-code.txt") << "12\n40000\n";
    const std::vector<StartUpCase> cases = {
        {"ZELKOR_EMULATED_DEVICES='kez:cable-signal-1=bad-run.txt'",
         "Cannot plug the emulated devices: Emulated instrument scenario 'cable-signal-1=bad-run.txt': Invalid run in "
         "signal file bad-run.txt line 3"},
        {"ZELKOR_EMULATED_DEVICES='kez;kez:analog-signal-2=bad-code.txt'",
         "Cannot plug the emulated devices: Emulated instrument scenario 'analog-signal-2=bad-code.txt': Invalid code "
         "in signal file bad-code.txt line 2"},
        {"ZELKOR_EMULATED_DEVICES='kez:cable-signal-0=missing.txt'",
         "Cannot plug the emulated devices: Emulated instrument scenario 'cable-signal-0=missing.txt': Cannot open "
         "signal file missing.txt"},
        {"ZELKOR_EMULATED_DEVICES='kez:melting'", "Unknown emulated instrument scenario 'melting' (known: "},
        {"ZELKOR_EMULATED_DEVICES='pelto'",
         "Cannot plug the emulated devices: ZELKOR_EMULATED_DEVICES: unknown emulated device 'pelto' (known: kez)"},
        {"ZELKOR_USB_BACKEND=winusb", "Cannot set up the command context: "},
        {"ZELKOR_CLI_READY_TIMEOUT_MS=soon", "Cannot set up the command context: "},
        {"ZELKOR_LOGGING=main=loud", "Cannot set up logging: Invalid logger level: loud"},
    };
    // No case gets as far as looking for an instrument: the short USB wait only keeps one that
    // wrongly did from waiting 30 s for the empty bus.
    for (const StartUpCase& c : cases)
    {
        SCOPED_TRACE(c.environment);
        const std::string command =
            "cd '" + dir.string() + "' && env ZELKOR_USB_BACKEND=emulated ZELKOR_CLI_DEVICE_TIMEOUT_MS=300 " +
            c.environment + " '" + KEZ_DATA_RECORDER_PATH + "' cli fx3 reset </dev/null >out 2>&1";
        const int status = std::system(command.c_str());
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 1);
        const std::string out = ReadFile(dir / "out");
        EXPECT_NE(out.find(c.line), std::string::npos) << out;
        // No frames, no source paths of the build (a log line names only its file).
        EXPECT_EQ(out.find("Stack trace"), std::string::npos) << out;
        EXPECT_EQ(out.find(" at /"), std::string::npos) << out;
    }
}

}  // namespace
}  // namespace Zelkor::Testing
