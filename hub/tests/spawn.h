// Test helper: start a program as a child, optionally with its output on a pipe.
#pragma once

#include <sys/types.h>
#include <unistd.h>
#include <string>
#include <vector>

// Forks and executes args[0] with args; with out_fd the child's standard
// output (and with with_stderr its standard error) go to a pipe whose read
// end is stored there. The child's pid, or -1.
inline pid_t spawn(const std::vector<std::string> &args, int *out_fd = nullptr, bool with_stderr = false)
{
	int p[2] = { -1, -1 };
	if (out_fd && pipe(p) < 0)
		return -1;
	pid_t pid = fork();
	if (pid == 0) {
		if (out_fd) {
			dup2(p[1], 1);
			if (with_stderr)
				dup2(p[1], 2);
			close(p[0]);
			close(p[1]);
		}
		std::vector<char *> argv;
		for (auto &a : args)
			argv.push_back((char *)a.c_str());
		argv.push_back(nullptr);
		execv(argv[0], argv.data());
		_exit(127);
	}
	if (out_fd) {
		close(p[1]);
		*out_fd = p[0];
	}
	return pid;
}
