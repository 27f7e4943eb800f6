// Test and benchmark helper: run the program in private namespaces with its own /tmp.
#pragma once

#include <sys/mount.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

// Outside: runs this program again as process 1 of fresh pid, mount, net,
// uts and ipc namespaces (as the tests' sandbox does) and never returns.
// Inside: mounts a /tmp of its own and returns, so the daemons the program
// starts never meet the machine's.
inline void enter_private_namespaces(char **argv)
{
	if (!getenv("QV_PRIVATE_NS")) {
		setenv("QV_PRIVATE_NS", "1", 1);
		char self[4096];
		ssize_t l = readlink("/proc/self/exe", self, sizeof(self) - 1);
		if (l <= 0) {
			perror("readlink /proc/self/exe");
			exit(1);
		}
		self[l] = 0;
		std::vector<const char *> args = { "unshare", "--fork", "--pid", "--mount", "--net", "--uts",
						   "--ipc", "--propagation", "private", "--mount-proc", self };
		for (char **a = argv + 1; *a; a++)
			args.push_back(*a);
		args.push_back(nullptr);
		execv("/usr/bin/unshare", (char **)args.data());
		perror("unshare");
		exit(1);
	}
	// A build tree that lives below /tmp (a checkout made there) must stay
	// in sight: keep the machine's /tmp then; every run makes its own
	// directory in it with mkdtemp.
	char self[4096], cwd[4096];
	ssize_t l = readlink("/proc/self/exe", self, sizeof(self) - 1);
	self[l > 0 ? l : 0] = 0;
	if (!getcwd(cwd, sizeof(cwd)))
		cwd[0] = 0;
	auto below_tmp = [](const char *p) { return strncmp(p, "/tmp/", 5) == 0; };
	if (below_tmp(self) || below_tmp(cwd))
		return;
	if (mount("qv-private-tmp", "/tmp", "tmpfs", 0, "mode=1777") < 0) {
		perror("mount /tmp");
		exit(1);
	}
}
