#pragma once
// A yes/no question asked on the controlling terminal, never on standard input or output, so
// that a program whose streams carry data or are redirected still asks the person at the
// keyboard. Only the answer "y" or "yes" (blanks around it and letter case ignored) means
// yes; no terminal, the end of input, the time-out and a stop request all mean no.
// Questions from several threads are asked one after the other.

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>

namespace Zelkor {

struct TerminalQuestionOptions
{
    std::string terminal = "/dev/tty";
    std::chrono::milliseconds timeout{60000};
};

// Writes "<question> [y/N] " to the terminal and waits for one line.
bool AskOnTerminal(const std::string& question, std::stop_token stop, const TerminalQuestionOptions& options = {});

// Whether to allow a device: the text, the title and a stop token; true allows.
using DeviceQuestion = std::function<bool(const std::string& text, const std::string& title, std::stop_token stop)>;

// Asks "<title>: <text>" through AskOnTerminal.
DeviceQuestion TerminalDeviceQuestion(TerminalQuestionOptions options = {});

}  // namespace Zelkor
