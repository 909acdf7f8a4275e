/*
 * Runs a Python script in a child process: script and input go to files in a temporary directory,
 * the shell redirects the input file to the interpreter, and a pipe brings back the output and
 * exit code.
 */
#include "kiv/testing/Python.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <stdexcept>

#include "kiv/testing/TempDirectory.h"

#ifndef KIV_PYTHON
#define KIV_PYTHON "/usr/bin/python3"
#endif

namespace Kiv::Testing {

PythonResult RunPython(const std::string& script, const std::string& input) {
    TempDirectory dir;
    const auto scriptPath = dir.Path() / "script.py";
    const auto inputPath = dir.Path() / "input";
    // Both temporary streams close at the end of their statements, so the files are complete
    // before the child opens them.
    std::ofstream(scriptPath) << script;
    std::ofstream(inputPath, std::ios::binary) << input;
    const std::string command =
        std::string(KIV_PYTHON) + " '" + scriptPath.string() + "' < '" + inputPath.string() + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) throw std::runtime_error("popen failed");
    PythonResult result;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) result.output.append(buffer, n);
    const int status = ::pclose(pipe);
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

}  // namespace Kiv::Testing
