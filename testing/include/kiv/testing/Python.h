// Runs a Python script with the oracle interpreter (numpy/scipy/zmq/msgpack).
#pragma once

#include <string>

namespace Kiv::Testing {

struct PythonResult {
    int exitCode = -1;
    std::string output;  // standard output
};

// `script` is the program text; `input` is written to its standard input.
// Standard error passes through to the test log.
PythonResult RunPython(const std::string& script, const std::string& input = {});

}  // namespace Kiv::Testing
