// Process-wide frame: paths from the command line, the saved argument vector and the restart timer.
#pragma once

#include <string>

extern std::string main_path;     // -p
extern std::string hotplug_cmd;   // -h
extern char **saved_argv;

// Takes every interface down and re-executes the program 1000 ms later.
void dezuru_restart(void);
