// Program start through vfork: the plan is made in the parent, the child makes system calls only.
#include "svcd/spawn.h"

#include <grp.h>
#include <signal.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// The child's whole input, with every pointer made ready by the parent: the
// child must not allocate or touch state the parent keeps using.
struct child_args {
	const spawn_plan *plan;
	char *const *argv;
	char *const *envp;
	const std::vector<std::string> *paths;  // candidates for argv[0]
	sigset_t mask;                          // the parent's own
	volatile int stage;
	volatile int error;
};

[[noreturn]] void child_fail(child_args *a, int stage)
{
	a->error = errno;
	a->stage = stage;
	_exit(127);
}

[[noreturn]] void child_main(child_args *a)
{
	const spawn_plan &p = *a->plan;
	// Handlers live in the parent's memory: none may run here.
	for (int sig = 1; sig < NSIG; sig++) {
		struct sigaction sa;
		if (sigaction(sig, nullptr, &sa) || sa.sa_handler == SIG_IGN || sa.sa_handler == SIG_DFL)
			continue;
		sa.sa_handler = SIG_DFL;
		sa.sa_flags = 0;
		sigaction(sig, &sa, nullptr);
	}
	sigprocmask(SIG_SETMASK, &a->mask, nullptr);

	if (p.nice)
		setpriority(PRIO_PROCESS, 0, p.nice);
	for (const auto &l : p.limits)
		setrlimit(l.resource, &l.rl);
	for (int i = 0; i < 3; i++)
		if (p.stdio[i] >= 0 && p.stdio[i] != i)
			dup2(p.stdio[i], i);
	for (int i = 0; i < 3; i++)
		if (p.stdio[i] > 2)
			close(p.stdio[i]);

	if (p.set_groups && setgroups(p.groups.size(), p.groups.data()))
		child_fail(a, SPAWN_GROUPS);
	if (p.gid && setgid(p.gid))
		child_fail(a, SPAWN_GID);
	if (p.uid && setuid(p.uid))
		child_fail(a, SPAWN_UID);

	for (const auto &path : *a->paths) {
		execve(path.c_str(), a->argv, a->envp);
		if (errno != ENOENT && errno != ENOTDIR && errno != EACCES)
			break;
	}
	_exit(127);
}

// The paths tried for the program: its name when it holds a slash, else
// the name in each directory of PATH (the environment's own, or the
// C library's default).
std::vector<std::string> candidates(const spawn_plan &plan)
{
	std::vector<std::string> out;
	const char *prog = plan.argv[0];
	if (strchr(prog, '/')) {
		out.emplace_back(prog);
		return out;
	}
	std::string path = "/bin:/usr/bin";
	for (const auto &e : plan.env)
		if (!e.compare(0, 5, "PATH="))
			path = e.substr(5);
	size_t start = 0;
	for (;;) {
		size_t end = path.find(':', start);
		std::string dir = path.substr(start, end == std::string::npos ? end : end - start);
		out.push_back((dir.empty() ? std::string(".") : dir) + "/" + prog);
		if (end == std::string::npos)
			break;
		start = end + 1;
	}
	return out;
}

}  // namespace

spawn_result spawn_run(const spawn_plan &plan)
{
	if (plan.argv.empty())
		return {-EINVAL, SPAWN_STARTED, 0};
	std::vector<const char *> argv(plan.argv);
	argv.push_back(nullptr);
	std::vector<const char *> envp;
	envp.reserve(plan.env.size() + 1);
	for (const auto &e : plan.env)
		envp.push_back(e.c_str());
	envp.push_back(nullptr);
	std::vector<std::string> paths = candidates(plan);

	child_args a;
	a.plan = &plan;
	a.argv = (char *const *)argv.data();
	a.envp = (char *const *)envp.data();
	a.paths = &paths;
	a.stage = SPAWN_STARTED;
	a.error = 0;

	sigset_t all;
	sigfillset(&all);
	sigprocmask(SIG_BLOCK, &all, &a.mask);
	pid_t pid = vfork();
	if (pid == 0)
		child_main(&a);
	int err = errno;
	sigprocmask(SIG_SETMASK, &a.mask, nullptr);
	if (pid < 0)
		return {-err, SPAWN_STARTED, 0};
	return {pid, a.stage, a.error};
}
