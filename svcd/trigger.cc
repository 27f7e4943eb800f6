// Reload triggers: registry, rule evaluation, debounced jobs run one at a time.
#include "svcd/trigger.h"

#include <unistd.h>
#include <cstdlib>
#include <cstring>

#include "vazavuz/json_rules.h"
#include "vazavuz/runqueue.h"
#include "vazavuz/tlvmsg_json.h"
#include "svcd/svcd.h"

// Keeps a list of triggers, each tying an owner to an event type and a rule. An event runs the
// rules of the matching triggers, and a run_script command in them becomes a job, found by its
// argument vector, so that equal commands from different triggers share one job. A job waits out
// its delay, enters a queue that runs one process at a time, and is freed on completion unless it
// was asked for again. Jobs copy their arguments and so do not depend on the trigger that made
// them.
struct trigger {
	struct list_head list;
	void *owner;
	char *type;
	int timeout;                  // delay, milliseconds
	struct json_rules_file *rule; // owned copy of the rule
	struct json_rules_ctx jctx;
};

// One per distinct argument vector that waits, is queued or runs.
struct trigger_job {
	struct avl_node avl;          // key: argv
	struct tlv_attr *argv;
	struct evloop_timeout delay;
	bool requeue;
	struct runqueue_process proc;
};

static LIST_HEAD(triggers);
static struct avl_tree jobs;
static struct runqueue trigger_queue;

enum {
	TRIGGER_TYPE,
	TRIGGER_RULE,
	TRIGGER_DELAY,
	__TRIGGER_MAX
};

static const struct tlvmsg_policy trigger_policy[__TRIGGER_MAX] = {
	{nullptr, TLVMSG_TYPE_STRING},
	{nullptr, TLVMSG_TYPE_ARRAY},
	{nullptr, TLVMSG_TYPE_INT32},
};

static void job_complete(struct runqueue *q, struct runqueue_task *t)
{
	struct trigger_job *job = container_of(t, struct trigger_job, proc.task);
	// The command was asked for again after its delay had ended, so it goes straight back into the
	// queue without a new delay. The job stays in the tree meanwhile, where further requests find
	// it.
	if (job->requeue) {
		job->requeue = false;
		runqueue_task_add(q, &job->proc.task, false);
		return;
	}
	avl_delete(&jobs, &job->avl);
	free(job);
}

static void job_run(struct runqueue *q, struct runqueue_task *t)
{
	struct trigger_job *job = container_of(t, struct trigger_job, proc.task);
	pid_t pid = fork();
	if (pid < 0) {
		// There is no process whose exit could end the task, so it is ended here; left open, it
		// would hold the only running slot and block later jobs.
		runqueue_task_complete(t);
		return;
	}
	if (pid == 0) {
		svcd_child_begin();
		if (svcd_debug < 3) {
			close(0);
			close(1);
			close(2);
		}
		const char *argv[64];
		unsigned argc = 0;
		const struct tlv_attr *pos;
		size_t rem;
		tlvmsg_for_each_member(pos, job->argv, rem) {
			if (argc == ARRAY_SIZE(argv) - 1)
				break;
			if (tlvmsg_type(pos) == TLVMSG_TYPE_STRING)
				argv[argc++] = tlvmsg_get_string(pos);
		}
		argv[argc] = nullptr;
		if (argc)
			execvp(argv[0], (char *const *)argv);
		_exit(1);
	}
	runqueue_process_add(q, &job->proc, pid);
}

static const struct runqueue_task_type job_type = {
	"trigger", job_run, runqueue_process_cancel_cb, runqueue_process_kill_cb,
};

static void job_delay_cb(struct evloop_timeout *t)
{
	struct trigger_job *job = container_of(t, struct trigger_job, delay);
	runqueue_task_add(&trigger_queue, &job->proc.task, false);
}

static void trigger_command(struct json_rules_ctx *ctx, const char *name, struct tlv_attr *args,
			    struct tlv_attr *vars)
{
	(void)vars;
	if (strcmp(name, "run_script"))
		return;
	struct trigger *t = container_of(ctx, struct trigger, jctx);
	int delay = t->timeout < 1 ? 1 : t->timeout;

	struct trigger_job *job = nullptr;
	job = avl_find_element(&jobs, args, job, avl);
	if (!job) {
		struct tlv_attr *argv;
		// The job and its copy of the arguments share one allocation, so free(job) releases both.
		// The copy is needed because the job outlives this call, and the tree key points into it.
		job = (struct trigger_job *)calloc_multi(sizeof(struct trigger_job), &argv,
							  (size_t)tlv_pad_len(args), nullptr);
		if (!job)
			return;
		memcpy(argv, args, tlv_raw_len(args));
		job->argv = argv;
		job->avl.key = argv;
		job->delay.cb = job_delay_cb;
		job->proc.task.type = &job_type;
		job->proc.task.complete = job_complete;
		avl_insert(&jobs, &job->avl);
		evloop_timeout_set(&job->delay, delay);
		return;
	}
	// A new request can only push the start back. With 300 ms left, a trigger with a delay of 1000
	// restarts the timer at 1000, while one with a delay of 100 leaves the 300 standing.
	if (job->delay.pending) {
		if (evloop_timeout_remaining(&job->delay) < delay)
			evloop_timeout_set(&job->delay, delay);
		return;
	}
	// The job is already queued or running. However many requests arrive now, the flag gives one
	// more run after this one.
	job->requeue = true;
}

static void trigger_error(struct json_rules_ctx *ctx, const char *msg, struct tlv_attr *context)
{
	(void)ctx;
	char *s = context ? tlvmsg_format_json(context, false) : nullptr;
	applog(LOG_ERR, "ERROR: %s in block: %s\n", msg, s ? s : "");
	free(s);
}

bool trigger_type_match(const char *trigger_type, const char *type)
{
	const char *wild = strstr(trigger_type, ".*");
	if (!wild)
		return !strcmp(trigger_type, type);
	// For "interface.*" the first 9 characters are compared, so "interface.update" matches, and so
	// does "interfaces". Whatever follows ".*" in the trigger type is ignored.
	return !strncmp(trigger_type, type, (size_t)(wild - trigger_type));
}

static void trigger_free(struct trigger *t)
{
	list_del(&t->list);
	json_rules_free(&t->jctx);
	free(t->rule);
	free(t->type);
	free(t);
}

void trigger_add(const struct tlv_attr *list, void *owner)
{
	if (!list)
		return;
	const struct tlv_attr *pos;
	size_t rem;
	tlvmsg_for_each_member(pos, list, rem) {
		if (tlvmsg_type(pos) != TLVMSG_TYPE_ARRAY)
			continue;
		struct tlv_attr *tb[__TRIGGER_MAX];
		if (tlvmsg_parse_array(trigger_policy, __TRIGGER_MAX, tb, tlvmsg_data(pos),
		                       tlvmsg_data_len(pos)) == -EBADMSG)
			continue;
		if (!tb[TRIGGER_TYPE] || !tb[TRIGGER_RULE])
			continue;
		auto *t = (struct trigger *)calloc(1, sizeof(struct trigger));
		if (!t)
			return;
		t->owner = owner;
		t->type = strdup(tlvmsg_get_string(tb[TRIGGER_TYPE]));
		t->timeout = tb[TRIGGER_DELAY] ? (int)tlvmsg_get_u32(tb[TRIGGER_DELAY]) : 0;
		t->rule = json_rules_file_from_tlvmsg(t->type, tb[TRIGGER_RULE],
						      tlv_raw_len(tb[TRIGGER_RULE]));
		if (!t->type || !t->rule) {
			free(t->rule);
			free(t->type);
			free(t);
			continue;
		}
		t->jctx.handle_command = trigger_command;
		t->jctx.handle_error = trigger_error;
		json_rules_init(&t->jctx);
		list_add(&t->list, &triggers);
	}
}

void trigger_del(void *owner)
{
	struct trigger *t, *tmp;
	list_for_each_entry_safe(t, tmp, &triggers, list)
		if (t->owner == owner)
			trigger_free(t);
}

void trigger_reassign(void *from, void *to)
{
	struct trigger *t;
	list_for_each_entry(t, &triggers, list)
		if (t->owner == from)
			t->owner = to;
}

void trigger_event(const char *type, struct tlv_attr *data)
{
	struct trigger *t;
	list_for_each_entry(t, &triggers, list)
		if (trigger_type_match(t->type, type))
			json_rules_run_file(&t->jctx, t->rule, data);
}

void trigger_init(void)
{
	// Keys are compared as whole attributes and duplicates are refused, which keeps one job per
	// argument vector. This has to run before the first event, since trigger_command searches the
	// tree.
	avl_init(&jobs, avl_tlvcmp, false, nullptr);
	runqueue_init(&trigger_queue);
	trigger_queue.max_running_tasks = 1;
}
