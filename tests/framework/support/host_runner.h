#pragma once
// Runs the framework test host under its own X server and session bus and collects its reports.

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/json.h"

namespace veko::testsupport {

struct HostRun {
    int exit_code = -1;   // -1 when it had to be stopped
    std::vector<std::pair<std::string, Json>> reports;  // in order
    std::string output;   // everything it wrote to standard output
    std::string errors;   // and to standard error

    // The value of the first report of that name (null when none).
    Json report(const std::string& name) const;
};

// `data_home`: the XDG data and cache folders go below it, so web storage can be checked across runs.
// `on_line` sees each line of standard output as it comes, with the process group of the run;
// returning false stops the run.
using LineWatcher = std::function<bool(const std::string& line, int process_group)>;
HostRun run_host(const std::vector<std::string>& args, const std::filesystem::path& data_home,
                 std::chrono::seconds timeout = std::chrono::seconds(60), LineWatcher on_line = {},
                 const std::vector<std::string>& extra_env = {});

// The same with another host program.
HostRun run_host_program(const std::string& program, const std::vector<std::string>& args,
                         const std::filesystem::path& data_home, std::chrono::seconds timeout = std::chrono::seconds(60),
                         LineWatcher on_line = {}, const std::vector<std::string>& extra_env = {});

// The command that starts `program` under a fresh X server and session bus.
std::vector<std::string> under_display(const std::vector<std::string>& program);

std::string host_program();
// The host that runs the desktop integrations' scenarios.
std::string integrations_host_program();

}  // namespace veko::testsupport
