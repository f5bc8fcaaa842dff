// The program's start-up: command line, configuration file, data directory,
// TLS pair, state store and, on the very first start, the administrator's
// credential file and banner; then the services. Every step runs on the
// calling thread before any service exists. A failing step is logged as one
// line and ends start-up with status 1; what earlier steps wrote stays on
// disk. Once the services run, the first error any of them returns is
// logged and ends the process with status 1.
#pragma once

namespace lanternwick::app {

// Runs start-up with the process's arguments and returns the exit status:
// 0 after -version or -h, 2 for a bad option, 1 for a failed step. After a
// complete start-up it serves and does not return: the process ends with
// status 1 on the first service error, or from outside.
int Run(int argc, const char* const* argv);

}  // namespace lanternwick::app
