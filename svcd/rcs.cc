// Script runner: one task per init script, output logged line by line.
#include "svcd/rcs.h"

#include <fcntl.h>
#include <glob.h>
#include <signal.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>

#include "vazavuz/utils.h"
#include <ctime>

#include "vazavuz/bstream.h"
#include "svcd/lines.h"
#include "svcd/svcd.h"

// Runs init scripts as child processes on a run queue and sends their output to the log. rc_run
// and rc_run_script choose the files and pass them to rc_queue, which builds one task for each.
// When the queue starts a task, rc_run_task forks, and the child's stdout and stderr come back
// through a pipe to rc_read and rc_log. rc_complete then closes the pipe and frees the task.
// rc_init has to run before anything is put on rc_running.
struct runqueue rc_running;

struct rc_task {
	struct runqueue_process proc;
	struct timespec start;
	char *file;
	char *param;
	struct bstream_fd sfd;
	int fd;
};

static void rc_log(void *ctx, const char *line, int len)
{
	applog(LOG_NOTICE, "%s: %.*s", ((struct rc_task *)ctx)->file, len, line);
}

static void rc_read(struct bstream *s, int bytes)
{
	(void)bytes;
	lines_read(s, false, rc_log, container_of(s, struct rc_task, sfd.stream));
}

static void rc_run_task(struct runqueue *q, struct runqueue_task *task)
{
	struct rc_task *t = container_of(task, struct rc_task, proc.task);
	clock_gettime(CLOCK_MONOTONIC_RAW, &t->start);
	SVCD_DEBUG(2, "start %s %s \n", t->file, t->param);

	int pfd[2] = {-1, -1};
	if (pipe(pfd)) {
		applog(LOG_ERR, "Failed to create pipe: %m\n");
		// A missing pipe does not stop the script: with both ends at -1 it runs with the inherited
		// output and nothing is captured.
		pfd[0] = pfd[1] = -1;
	}
	pid_t pid = fork();
	if (pid < 0) {
		if (pfd[0] >= 0) {
			close(pfd[0]);
			close(pfd[1]);
		}
		// t->fd is still -1 here, so rc_complete leaves the uninitialised stream alone.
		runqueue_task_complete(task);
		return;
	}
	if (pid == 0) {
		svcd_child_begin();
		if (pfd[0] >= 0)
			close(pfd[0]);
		int devnull = open("/dev/null", O_RDONLY);
		if (devnull >= 0 && devnull != 0) {
			dup2(devnull, 0);
			close(devnull);
		}
		if (pfd[1] >= 0) {
			dup2(pfd[1], 1);
			dup2(pfd[1], 2);
			// If the write end already is descriptor 1 or 2, closing it would take the script's
			// output away.
			if (pfd[1] > 2)
				close(pfd[1]);
		}
		execlp(t->file, t->file, t->param, (char *)nullptr);
		_exit(1);
	}
	if (pfd[0] >= 0) {
		// While the parent held the write end, the pipe could not reach end of file.
		close(pfd[1]);
		// Scripts forked later must not carry this read end across their exec.
		fcntl(pfd[0], F_SETFD, FD_CLOEXEC);
		t->fd = pfd[0];
		t->sfd.stream.string_data = true;
		t->sfd.stream.notify_read = rc_read;
		bstream_fd_init(&t->sfd, t->fd);
	}
	runqueue_process_add(q, &t->proc, pid);
}

static void rc_complete(struct runqueue *q, struct runqueue_task *task)
{
	(void)q;
	struct rc_task *t = container_of(task, struct rc_task, proc.task);
	struct timespec now;
	clock_gettime(CLOCK_MONOTONIC_RAW, &now);
	// Borrows a second so the nanoseconds never go negative: start 1.9 s and now 3.2 s become 2 s
	// and 1200000000 ns, which prints 1.300000000.
	if (now.tv_nsec < t->start.tv_nsec) {
		now.tv_sec--;
		now.tv_nsec += 1000000000L;
	}
	SVCD_DEBUG(2, "stop %s %s - took %lu.%09lus\n", t->file, t->param,
		   (unsigned long)(now.tv_sec - t->start.tv_sec),
		   (unsigned long)(now.tv_nsec - t->start.tv_nsec));
	if (t->fd >= 0) {
		bstream_free(&t->sfd.stream);
		close(t->fd);
	}
	free(t);
}

static const struct runqueue_task_type rc_type = {
	"rc", rc_run_task, runqueue_process_cancel_cb, runqueue_process_kill_cb,
};

// One task running `file` with `arg`.
static void rc_queue(struct runqueue *q, const char *file, const char *arg)
{
	char *f, *param;
	// Task and both strings share one block, so the single free in rc_complete releases them all.
	auto *t = (struct rc_task *)calloc_multi(sizeof(struct rc_task), &f, strlen(file) + 1, &param,
						  strlen(arg) + 1, nullptr);
	if (!t) {
		applog(LOG_ERR, "Out of memory in %s.\n", file);
		return;
	}
	t->file = strcpy(f, file);
	t->param = strcpy(param, arg);
	t->fd = -1;
	t->proc.task.type = &rc_type;
	t->proc.task.complete = rc_complete;
	if (!strcmp(arg, "stop") || !strcmp(arg, "shutdown")) {
		t->proc.task.run_timeout = 15000;
		t->proc.task.cancel_timeout = 10000;
	}
	runqueue_task_add(q, &t->proc.task, false);
}

int rc_run(struct runqueue *q, const char *dir, const char *prefix, const char *pattern,
	   const char *arg)
{
	SVCD_DEBUG(2, "running %s/%s%s %s\n", dir, prefix, pattern, arg);
	char *path;
	if (asprintf(&path, "%s/%s%s", dir, prefix, pattern) < 0)
		return -1;
	glob_t gl;
	if (glob(path, GLOB_NOESCAPE | GLOB_MARK, nullptr, &gl)) {
		SVCD_DEBUG(2, "glob failed on %s\n", path);
		free(path);
		return -1;
	}
	free(path);
	for (size_t i = 0; i < gl.gl_pathc; i++)
		rc_queue(q, gl.gl_pathv[i], arg);
	globfree(&gl);
	return 0;
}

int rc_run_script(struct runqueue *q, const char *dir, const char *name, const char *arg)
{
	std::string path = std::string(dir) + "/" + name;
	struct stat st;
	if (stat(path.c_str(), &st) || !S_ISREG(st.st_mode))
		return -1;
	SVCD_DEBUG(2, "running %s %s\n", path.c_str(), arg);
	rc_queue(q, path.c_str(), arg);
	return 0;
}

void rc_init(void)
{
	runqueue_init(&rc_running);
	rc_running.max_running_tasks = 8;
}
