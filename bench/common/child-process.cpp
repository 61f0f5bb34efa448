/*
 * Starts programs with posix_spawnp and, for run_child, captures their standard output through a
 * pipe until the child closes it, then waits for its exit status. install builds on run_child.
 * BusyProcesses owns spinning shell processes from construction until its destructor kills and
 * reaps them.
 */
#include "child-process.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <fstream>
#include <iostream>
#include <thread>

extern char** environ;

namespace kavri_bench {

int run_child(const std::vector<std::string>& argv, std::string* out, const std::vector<std::string>& env) {
    std::vector<char*> envp;
    for (const std::string& e : env) {
        envp.push_back(const_cast<char*>(e.c_str()));
    }
    // An inherited entry is dropped when it starts with the same "NAME=" as an entry of env, so
    // the given value wins: "OMP_NUM_THREADS=2" drops an inherited "OMP_NUM_THREADS=8".
    for (char** e = environ; *e != nullptr; e++) {
        const std::string entry = *e;
        const bool replaced = std::any_of(env.begin(), env.end(), [&](const std::string& x) {
            return entry.compare(0, x.find('=') + 1, x, 0, x.find('=') + 1) == 0;
        });
        if (!replaced) {
            envp.push_back(*e);
        }
    }
    envp.push_back(nullptr);
    int fds[2];
    if (pipe(fds) != 0) {
        return -1;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // In the child the pipe's write end becomes standard output and both original descriptors are
    // closed.
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    std::vector<char*> args;
    for (const std::string& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its write end, or read would never see end of file after the child
    // exits.
    close(fds[1]);
    if (spawned != 0) {
        close(fds[0]);
        std::cerr << "cannot start " << argv[0] << "\n";
        return -1;
    }
    char buf[65536];
    for (;;) {
        const ssize_t n = read(fds[0], buf, sizeof(buf));
        if (n > 0) {
            out->append(buf, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    close(fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child ended by a signal gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string install(const std::string& script) {
    std::string out;
    if (run_child({"bash", script}, &out) != 0) {
        std::cerr << script << " failed\n";
        return "";
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) {
        out.pop_back();
    }
    // With trailing newlines gone, "x\n/opt/a\n" yields "/opt/a"; output without a newline comes
    // back whole, since npos + 1 is 0.
    return out.substr(out.find_last_of('\n') + 1);
}

std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
}

BusyProcesses::BusyProcesses(int n) {
    for (int i = 0; i < n; i++) {
        const char* argv[] = {"sh", "-c", "while :; do :; done", nullptr};
        pid_t pid = 0;
        // A failed spawn is skipped, so fewer than n processes may run.
        if (posix_spawnp(&pid, "sh", nullptr, nullptr, const_cast<char**>(argv), environ) == 0) pids_.push_back(pid);
    }
    // Let them reach their loops before anything is timed.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
}

BusyProcesses::~BusyProcesses() {
    for (int pid : pids_) {
        kill(pid, SIGKILL);
        // Reaping after the kill leaves no zombie behind.
        waitpid(pid, nullptr, 0);
    }
}

}  // namespace kavri_bench
