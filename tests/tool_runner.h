// Runs a built program of the tool as a child process and captures what it prints.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

struct ToolRun {
    int status = -1;  // exit status, or -1 when the process did not exit normally
    std::string out;
    std::string err;
    long max_rss_kb = 0;  // the child's peak resident memory
};

inline std::string slurp(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

// Runs program with args; argv[0] is passed as given, so a usage text can be checked exactly.
// Standard input comes from stdin_path (empty: /dev/null).
inline ToolRun run_program(const char *program, const std::vector<std::string> &args,
                           const char *argv0, const std::string &stdin_path = {}) {
    ToolRun r;
    char out_tmpl[] = "/tmp/tessel_out_XXXXXX";
    char err_tmpl[] = "/tmp/tessel_err_XXXXXX";
    const int out_fd = mkstemp(out_tmpl);
    const int err_fd = mkstemp(err_tmpl);
    if (out_fd < 0 || err_fd < 0) return r;
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        const int in_fd = open(stdin_path.empty() ? "/dev/null" : stdin_path.c_str(), O_RDONLY);
        if (in_fd < 0) _exit(126);
        dup2(in_fd, 0);
        dup2(out_fd, 1);
        dup2(err_fd, 2);
        std::vector<char *> argv;
        argv.push_back(const_cast<char *>(argv0));
        for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(program, argv.data());
        _exit(127);
    }
    int ws = 0;
    rusage usage {};
    wait4(pid, &ws, 0, &usage);
    r.max_rss_kb = usage.ru_maxrss;
    close(out_fd);
    close(err_fd);
    if (WIFEXITED(ws)) r.status = WEXITSTATUS(ws);
    r.out = slurp(out_tmpl);
    r.err = slurp(err_tmpl);
    unlink(out_tmpl);
    unlink(err_tmpl);
    return r;
}

#ifdef TESSEL_CLI_PATH
inline ToolRun run_tool(const std::vector<std::string> &args, const char *argv0 = "tessel_cli") {
    return run_program(TESSEL_CLI_PATH, args, argv0);
}
#endif
