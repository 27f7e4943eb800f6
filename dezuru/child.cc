// Supervised children of the daemon: a process with its output logged line by line, and the dump run of a handler script.
#include "dezuru/child.h"

#include <cerrno>
#include <cstdio>
#include <csignal>
#include <cstddef>
#include <fcntl.h>
#include <glob.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <json-c/json.h>

#include "dezuru/log.h"

// Runs child processes in two ways. proc_start forks a supervised child whose output goes through
// one pipe; the event loop then calls out_cb for its output and proc_cb at its exit, and both use
// read_output to cut the bytes into log lines. The child_proc record holds the state between these
// calls, so it must stay at its address while the child runs. script_scan and script_dump instead
// block until each script has ended and pass its JSON values to a callback.
extern char **environ;

void fd_owner::reset(int n)
{
	if (fd >= 0)
		close(fd);
	fd = n;
}

int fd_owner::release()
{
	int n = fd;
	fd = -1;
	return n;
}

namespace {

constexpr size_t kLineMax = 4096;

void log_line(child_proc *c, std::string_view l, bool cut)
{
	dz_log(L_NOTICE, "%s (%d): %.*s%s\n", c->prefix.c_str(), c->proc.pid, (int)l.size(), l.data(), cut ? " [...]" : "");
}

void read_output(child_proc *c)
{
	char buf[1024];
	for (;;) {
		ssize_t n = read(c->out.fd, buf, sizeof(buf));
		if (n <= 0) {
			if (n < 0 && errno == EINTR)
				continue;
			break;
		}
		for (ssize_t i = 0; i < n; i++) {
			char ch = buf[i];
			if (ch == '\n') {
				if (!c->overflow)
					log_line(c, c->line, false);
				c->overflow = false;
				c->line.clear();
				continue;
			}
			// The rest of a cut line is dropped up to its newline: of 5000 bytes, 4096 are logged
			// with the mark and 904 are skipped.
			if (c->overflow)
				continue;
			c->line.push_back(ch);
			if (c->line.size() >= kLineMax) {
				log_line(c, c->line, true);
				c->line.clear();
				c->overflow = true;
			}
		}
	}
}

void out_cb(evloop_fd *fd, unsigned)
{
	auto *c = (child_proc *)((char *)fd - offsetof(child_proc, out));
	read_output(c);
	if (fd->eof || fd->error)
		evloop_fd_delete(fd);
}

void close_output(child_proc *c)
{
	if (c->out.fd >= 0) {
		evloop_fd_delete(&c->out);
		close(c->out.fd);
		c->out.fd = -1;
	}
	c->line.clear();
	c->overflow = false;
}

void proc_cb(evloop_process *p, int st)
{
	auto *c = (child_proc *)((char *)p - offsetof(child_proc, proc));
	// The pipe may still hold output when the exit is reported. It is drained first, and a last
	// line without a newline is logged too.
	if (c->out.fd >= 0) {
		read_output(c);
		if (!c->line.empty() && !c->overflow)
			log_line(c, c->line, false);
	}
	close_output(c);
	// Cleared before done is called, so that the callback can start the same record again.
	c->running = false;
	if (c->done)
		c->done(c, st);
}

}  // namespace

void proc_kill(child_proc *c)
{
	if (!c->running)
		return;
	kill(c->proc.pid, SIGKILL);
	evloop_process_delete(&c->proc);
	c->running = false;
	close_output(c);
}

int proc_start(child_proc *c, const std::vector<std::string> &argv, const std::vector<std::string> &env)
{
	proc_kill(c);
	if (argv.empty())
		return -1;
	std::vector<char *> av;
	for (auto &a : argv)
		av.push_back((char *)a.c_str());
	av.push_back(nullptr);
	int p[2];
	if (pipe2(p, O_CLOEXEC) < 0)
		return -1;
	pid_t pid = fork();
	if (pid < 0) {
		close(p[0]);
		close(p[1]);
		return -1;
	}
	if (pid == 0) {
		// An exec keeps the signal mask and ignored signals, so the child would otherwise inherit
		// the daemon's.
		sigset_t none;
		sigemptyset(&none);
		sigprocmask(SIG_SETMASK, &none, nullptr);
		for (int s : {SIGINT, SIGTERM, SIGUSR1, SIGUSR2, SIGPIPE, SIGCHLD})
			signal(s, SIG_DFL);
		for (auto &e : env)
			putenv((char *)e.c_str());
		if (c->dirfd >= 0 && fchdir(c->dirfd) < 0)
			_exit(127);
		if (c->inherit_fd >= 0 && fcntl(c->inherit_fd, F_SETFD, 0) < 0)
			_exit(127);
		int in = c->stdin_fd >= 0 ? c->stdin_fd : open("/dev/null", O_RDONLY);
		dup2(in >= 0 ? in : p[1], 0);
		dup2(p[1], 1);
		dup2(p[1], 2);
		execvp(av[0], av.data());
		_exit(127);
	}
	// While the parent held a write end, reading would never reach end of file.
	close(p[1]);
	c->proc.pid = pid;
	c->proc.cb = proc_cb;
	c->running = true;
	(void)evloop_process_add(&c->proc);
	c->out.fd = p[0];
	c->out.cb = out_cb;
	if (evloop_fd_add(&c->out, EVLOOP_READ) < 0) {
		close(p[0]);
		c->out.fd = -1;
	}
	return 0;
}

void script_dump(const char *path, void (*cb)(const char *path, json_object *o, void *priv), void *priv)
{
	int p[2];
	if (pipe2(p, O_CLOEXEC) < 0)
		return;
	posix_spawn_file_actions_t fa;
	posix_spawn_file_actions_init(&fa);
	posix_spawn_file_actions_adddup2(&fa, p[1], 1);
	// The word after the script text becomes $0, so the shell does not parse the path as code;
	// exec keeps the pid that is waited for.
	const char *argv[] = {"/bin/sh", "-c", "exec \"$0\" '' dump", path, nullptr};
	pid_t pid;
	int r = posix_spawn(&pid, "/bin/sh", &fa, nullptr, (char **)argv, environ);
	posix_spawn_file_actions_destroy(&fa);
	close(p[1]);
	if (r != 0) {
		close(p[0]);
		return;
	}
	json_tokener *tok = json_tokener_new();
	char buf[512];
	for (;;) {
		ssize_t n = read(p[0], buf, sizeof(buf));
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			break;
		size_t off = 0;
		while (off < (size_t)n) {
			// One read may hold several values or part of one. The tokener keeps a partial value
			// for the next read, and off moves past each finished one.
			json_object *o = json_tokener_parse_ex(tok, buf + off, (int)(n - off));
			enum json_tokener_error err = json_tokener_get_error(tok);
			if (o) {
				cb(path, o, priv);
				json_object_put(o);
				off += json_tokener_get_parse_end(tok);
				json_tokener_reset(tok);
				continue;
			}
			if (err != json_tokener_continue || buf[n - 1] == '\n')
				json_tokener_reset(tok);
			break;
		}
	}
	json_tokener_free(tok);
	close(p[0]);
	int st;
	while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
	}
}

void script_scan(int dirfd, void (*cb)(const char *path, json_object *o, void *priv), void *priv)
{
	// Opened before the change of directory, as the way back.
	fd_owner cwd(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
	if (fchdir(dirfd) < 0)
		return;
	glob_t g = {};
	if (glob("./*.sh", 0, nullptr, &g) == 0) {
		for (size_t i = 0; i < g.gl_pathc; i++)
			script_dump(g.gl_pathv[i], cb, priv);
	}
	globfree(&g);
	if (cwd.fd >= 0 && fchdir(cwd.fd) < 0)
		perror("fchdir");
}
