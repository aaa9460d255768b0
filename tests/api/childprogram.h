#pragma once

// Starting a test's child program and collecting what it printed, for the
// suites whose subject is a whole process: its exit, its unload, its forks.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace tvx::test {

// What a run of a child program printed and how it ended.
struct ChildRun {
    int status = -1; // the exit status, or 128 + the signal that ended it
    std::string output;
};

// Starts `program` with `arguments` (argv[1] on), its standard output and
// error going to the descriptors given, with this process's environment,
// `extra` (NAME=value) in place of the variables of the same names; -1 when
// it could not be started.
inline pid_t startProgram(const std::string &program, const std::vector<std::string> &arguments, int output,
                          int errors, const std::vector<std::string> &extra = {})
{
    std::vector<std::string> words{program};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char *> argv;
    for (std::string &word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    std::vector<std::string> variables(extra);
    std::vector<char *> environment;
    for (std::string &variable : variables) {
        environment.push_back(variable.data());
    }
    for (char **variable = environ; *variable != nullptr; ++variable) {
        const std::string_view given(*variable);
        const std::string_view name = given.substr(0, given.find('='));
        const bool replaced = std::any_of(extra.begin(), extra.end(), [name](const std::string &wanted) {
            return wanted.size() > name.size() && wanted.compare(0, name.size(), name) == 0 &&
                   wanted[name.size()] == '=';
        });
        if (!replaced) {
            environment.push_back(*variable);
        }
    }
    environment.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, output, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, errors, STDERR_FILENO);
    pid_t pid = -1;
    if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environment.data()) != 0) {
        pid = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// The status of a child that ended, as ChildRun keeps it, from waitpid's.
inline int exitStatusOf(int raw)
{
    if (WIFEXITED(raw)) {
        return WEXITSTATUS(raw);
    }
    return WIFSIGNALED(raw) ? 128 + WTERMSIG(raw) : -1;
}

// Runs `program` to its end (see startProgram), its standard output and
// error both into `outputFile`, which is read back and removed.
inline ChildRun runProgram(const std::string &program, const std::vector<std::string> &arguments,
                           const std::string &outputFile, const std::vector<std::string> &extra = {})
{
    ChildRun run;
    const int output = open(outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (output < 0) {
        run.output = "the output file could not be made";
        return run;
    }
    const pid_t pid = startProgram(program, arguments, output, output, extra);
    close(output);
    int raw = 0;
    if (pid > 0 && waitpid(pid, &raw, 0) == pid) {
        run.status = exitStatusOf(raw);
    }
    std::ostringstream text;
    text << std::ifstream(outputFile).rdbuf();
    run.output = text.str();
    std::remove(outputFile.c_str());
    return run;
}

} // namespace tvx::test
