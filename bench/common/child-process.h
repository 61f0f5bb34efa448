// Peer engines run as child processes: started with argument vectors (no shell), their
// standard output captured.
#pragma once

#include <string>
#include <vector>

namespace kavri_bench {

// Runs argv[0] (searched on PATH) with `env` (NAME=value) added to this process's
// environment; its standard output is captured, its standard error passes through.
// The exit status, or -1 when it did not exit.
int run_child(const std::vector<std::string>& argv, std::string* out, const std::vector<std::string>& env = {});

// Runs an install script that prints its folder on the last line; empty when it fails.
std::string install(const std::string& script);

// The three load averages of /proc/loadavg.
std::string load_average();

// `n` processes that keep CPUs busy (`sh -c 'while :; do :; done'`, inheriting this thread's
// CPU mask) until destroyed: the programs a host application shares its machine with.
class BusyProcesses {
public:
    explicit BusyProcesses(int n);
    ~BusyProcesses();
    BusyProcesses(const BusyProcesses&) = delete;
    BusyProcesses& operator=(const BusyProcesses&) = delete;

private:
    std::vector<int> pids_;
};

}  // namespace kavri_bench
