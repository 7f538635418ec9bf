#pragma once
// The program file this process runs and its command line, for starting it again.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace veko::fw::program {

// The installed program: the AppImage file when running from one, else the executable. A file
// replaced while the program runs (an update) still gives its path, not the old inode's.
std::filesystem::path installed_path();

// The arguments the process was started with, program path first.
std::vector<std::string> arguments();

// Starts the installed program with the same arguments, detached from this process; an error text
// when it cannot be started.
std::optional<std::string> start_again();

// Catches the end signals (TERM, INT, HUP) from the process's first moment, so one that arrives
// during start-up no longer kills it outright; called first thing in main.
void hold_end_signals();
// The end signal caught before the event loop took the signals over; 0 when none.
int held_end_signal();

}  // namespace veko::fw::program
