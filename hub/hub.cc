// The bus command-line tool: call, list, wait_for, listen, send, subscribe.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "hub/hub_print.h"
#include "hub/libhub.h"
#include "vazavuz/evloop.h"
#include "vazavuz/tlvmsg_json.h"

namespace {

// Stays null without -s, and hub_connect is then called with null.
const char *sock_path;
bool simple_output;
bool verbose;
// Limits calls and wait_for. For wait_for, zero or less sets no timer, so the wait is open-ended.
int timeout_s = 30;
hub_context *ctx;
tlv_buf b;

void print_table(const tlv_attr *msg)
{
	std::string s;
	if (!hub_print_table(msg, simple_output, s))
		return;
	printf("%s\n", s.c_str());
	// Flushed at once so that a reader behind a pipe sees the line while the tool is still
	// running.
	fflush(stdout);
}

// A JSON text from the argument, or from standard input when it is "-".
bool read_arg(const char *arg, std::string &out)
{
	if (strcmp(arg, "-")) {
		out = arg;
		return true;
	}
	char buf[65536];
	size_t n;
	// Reads to the end of input, so a message may be larger than the buffer. ferror then tells a
	// read error from a normal end.
	while ((n = fread(buf, 1, sizeof(buf), stdin)) > 0)
		out.append(buf, n);
	return !ferror(stdin);
}

// Fills b with the JSON object text; false after printing why.
bool build_message(const char *arg)
{
	if (tlv_buf_init(&b, 0) < 0) {
		fprintf(stderr, "Out of memory\n");
		return false;
	}
	// Without an argument the message stays empty, and that counts as success.
	if (!arg)
		return true;
	std::string text;
	if (!read_arg(arg, text) || !tlvmsg_add_json_from_string(&b, text.c_str())) {
		fprintf(stderr, "Failed to parse message data\n");
		return false;
	}
	return true;
}

// Hands the status back, so a command can report a failure and return it as the exit code in one
// step.
int fail(int status)
{
	fprintf(stderr, "Command failed: %s\n", hub_strerror(status));
	return status;
}

void call_data_cb(hub_request *, int, tlv_attr *msg)
{
	print_table(msg);
}

int cmd_call(int argc, char **argv)
{
	if (argc < 2 || argc > 3)
		return -1;
	// build_message has already printed the reason, so the status is returned without going
	// through fail.
	if (!build_message(argc > 2 ? argv[2] : nullptr))
		return HUB_STATUS_INVALID_ARGUMENT;
	uint32_t id;
	int ret = hub_lookup_id(ctx, argv[0], &id);
	// A failed lookup skips the call and is reported by the same line below. The time-out is
	// passed in milliseconds.
	if (ret == HUB_STATUS_OK)
		ret = hub_invoke(ctx, id, argv[1], b.head, call_data_cb, nullptr, timeout_s * 1000);
	return ret ? fail(ret) : 0;
}

const char *type_name(unsigned type)
{
	// Indexed by the type number. A number past the end of the table gives "(unknown)", as 0 does.
	static const char *const names[] = { "(unknown)", "Array", "Table", "String",
					     "Integer", "Integer", "Integer", "Boolean", "Double" };
	return type < ARRAY_SIZE(names) ? names[type] : names[0];
}

void list_cb(hub_context *, hub_object_data *obj, void *)
{
	if (!verbose) {
		printf("%s\n", obj->path);
		return;
	}
	printf("'%s' @%08x\n", obj->path, obj->id);
	if (!obj->signature)
		return;
	tlv_attr *m;
	size_t rem;
	// Each entry of the signature is a method, and its members are the arguments, whose 32-bit
	// values are type numbers.
	tlv_for_each_member(m, obj->signature, rem) {
		printf("\t\"%s\":{", tlvmsg_name(m));
		tlv_attr *a;
		size_t arem;
		bool first = true;
		tlvmsg_for_each_member(a, m, arem) {
			// Members of another kind are left out. first changes only after something was
			// printed, so a skipped member leaves no stray comma.
			if (tlvmsg_type(a) != TLVMSG_TYPE_INT32)
				continue;
			printf("%s\"%s\":\"%s\"", first ? "" : ",", tlvmsg_name(a), type_name(tlvmsg_get_u32(a)));
			first = false;
		}
		printf("}\n");
	}
}

int cmd_list(int argc, char **argv)
{
	if (argc > 1)
		return -1;
	// Without a pattern the lookup gets null.
	int ret = hub_lookup(ctx, argc ? argv[0] : nullptr, list_cb, nullptr);
	fflush(stdout);
	return ret ? fail(ret) : 0;
}

// wait_for: the objects still missing.
char **wait_names;
int wait_count;
// Preset to the time-out, so when the timer ends the loop this is what gets reported; only
// wait_check changes it.
int wait_status = HUB_STATUS_TIMEOUT;

// Asks for all names afresh and stops at the first one missing. An object that has disappeared
// again therefore counts as missing, even if it was seen before.
bool wait_check()
{
	for (int i = 0; i < wait_count; i++) {
		uint32_t id;
		if (hub_lookup_id(ctx, wait_names[i], &id) != HUB_STATUS_OK)
			return false;
	}
	wait_status = HUB_STATUS_OK;
	evloop_end();
	return true;
}

void wait_event_cb(hub_context *, hub_event_handler *, const char *, tlv_attr *)
{
	// The event's contents do not matter: it only triggers a new check of the whole list.
	wait_check();
}

void wait_timeout_cb(evloop_timeout *)
{
	evloop_end();
}

int cmd_wait_for(int argc, char **argv)
{
	if (argc < 1)
		return -1;
	wait_names = argv;
	wait_count = argc;
	// Static because the context still knows the handler after this function returns, until main
	// frees it.
	static hub_event_handler ev;
	ev.cb = wait_event_cb;
	// Registering comes before the first check; an object published between the two would
	// otherwise be missed and the wait could run into its time-out.
	int ret = hub_register_event_handler(ctx, &ev, "hub.object.add");
	if (ret)
		return fail(ret);
	// If everything is there already, the loop is not entered at all.
	if (wait_check())
		return 0;
	static evloop_timeout t;
	t.cb = wait_timeout_cb;
	if (timeout_s > 0)
		evloop_timeout_set(&t, timeout_s * 1000);
	hub_add_evloop(ctx);
	evloop_run();
	return wait_status ? fail(wait_status) : 0;
}

void print_named(const char *type, const tlv_attr *msg)
{
	std::string s;
	if (!hub_print_named(type, msg, simple_output, s))
		return;
	printf("%s\n", s.c_str());
	fflush(stdout);
}

void listen_cb(hub_context *, hub_event_handler *, const char *type, tlv_attr *msg)
{
	print_named(type, msg);
}

// Tells a lost connection from an ordinary end of the loop, as both finish through evloop_end.
bool bus_lost;

void lost_cb(hub_context *)
{
	bus_lost = true;
	evloop_end();
}

// Runs until the loop ends; a lost bus is a failure.
int run_until_end()
{
	// Must be set before the loop runs, or a lost bus would not be turned into a failure here.
	ctx->connection_lost = lost_cb;
	hub_add_evloop(ctx);
	evloop_run();
	return bus_lost ? fail(HUB_STATUS_CONNECTION_FAILED) : 0;
}

int cmd_listen(int argc, char **argv)
{
	static const char *all[] = { "*" };
	const char **patterns = argc ? (const char **)argv : all;
	int n = argc ? argc : 1;
	// One handler per pattern, zeroed by calloc. They are registered by address, so the array must
	// stay in place while the loop runs.
	hub_event_handler *ev = (hub_event_handler *)calloc(n, sizeof(*ev));
	if (!ev)
		return fail(HUB_STATUS_UNKNOWN_ERROR);
	for (int i = 0; i < n; i++) {
		ev[i].cb = listen_cb;
		int ret = hub_register_event_handler(ctx, &ev[i], patterns[i]);
		if (ret)
			return fail(ret);
	}
	return run_until_end();
}

int cmd_send(int argc, char **argv)
{
	if (argc < 1 || argc > 2)
		return -1;
	if (!build_message(argc > 1 ? argv[1] : nullptr))
		return HUB_STATUS_INVALID_ARGUMENT;
	int ret = hub_send_event(ctx, argv[0], b.head);
	return ret ? fail(ret) : 0;
}

int notify_cb(hub_context *, hub_object *, hub_request_data *, const char *type, tlv_attr *msg)
{
	print_named(type, msg);
	return 0;
}

// The first object to go ends the command, even if others are still subscribed. bus_lost stays
// false, so the exit code is 0.
void gone_cb(hub_context *, hub_subscriber *, uint32_t)
{
	evloop_end();
}

int cmd_subscribe(int argc, char **argv)
{
	if (argc < 1)
		return -1;
	static hub_subscriber s;
	s.cb = notify_cb;
	s.remove_cb = gone_cb;
	int ret = hub_register_subscriber(ctx, &s);
	if (ret)
		return fail(ret);
	// One object that cannot be found or subscribed to fails the whole command before the loop
	// starts.
	for (int i = 0; i < argc; i++) {
		uint32_t id;
		ret = hub_lookup_id(ctx, argv[i], &id);
		if (!ret)
			ret = hub_subscribe(ctx, &s, id);
		if (ret)
			return fail(ret);
	}
	return run_until_end();
}

int usage(const char *prog)
{
	fprintf(stderr,
		"Usage: %s [<options>] <command> [arguments...]\n"
		"Options:\n"
		" -s <socket>:\t\tthe bus socket\n"
		" -t <seconds>:\t\ttime-out of calls and waits\n"
		" -S:\t\t\tcompact output\n"
		" -v:\t\t\tmore output\n"
		"\n"
		"Commands:\n"
		" - list [-v] [<pattern>]\t\tobjects (with -v their methods)\n"
		" - call <object> <method> [<json>]\tcall a method ('-': message on standard input)\n"
		" - listen [<pattern>...]\t\tprint events\n"
		" - send <type> [<json>]\t\t\tsend an event\n"
		" - subscribe <object>...\t\tprint notifications\n"
		" - wait_for <object> [<object>...]\twait until the objects are published\n",
		prog);
	return 1;
}

// run gets the arguments behind the command name. A negative result means wrong usage; others
// become the exit code.
struct command {
	const char *name;
	int (*run)(int argc, char **argv);
};

const command commands[] = {
	{ "call", cmd_call },
	{ "list", cmd_list },
	{ "wait_for", cmd_wait_for },
	{ "listen", cmd_listen },
	{ "send", cmd_send },
	{ "subscribe", cmd_subscribe },
};

}  // namespace

int main(int argc, char **argv)
{
	const char *prog = argv[0];
	int ch;
	// The leading + stops at the first word that is not an option, so what follows the command is
	// left for the command itself.
	while ((ch = getopt(argc, argv, "+s:t:Sv")) != -1) {
		switch (ch) {
		case 's':
			sock_path = optarg;
			break;
		case 't':
			timeout_s = atoi(optarg);
			break;
		case 'S':
			simple_output = true;
			break;
		case 'v':
			verbose = true;
			break;
		default:
			return usage(prog);
		}
	}
	// From here on argv[0] is the command name.
	argc -= optind;
	argv += optind;
	if (argc < 1)
		return usage(prog);
	const command *cmd = nullptr;
	for (auto &c : commands)
		if (!strcmp(c.name, argv[0]))
			cmd = &c;
	if (!cmd)
		return usage(prog);
	// "list -v": the option may also follow the command.
	if (cmd->run == cmd_list && argc > 1 && !strcmp(argv[1], "-v")) {
		verbose = true;
		// Dropping one word leaves "-v" in the place of the command name. That is fine because cmd
		// is already chosen and only the words behind it are passed on.
		argv++;
		argc--;
	}

	if (evloop_init() < 0) {
		fprintf(stderr, "Failed to start the event loop: %m\n");
		return 1;
	}
	ctx = hub_connect(sock_path);
	if (!ctx)
		return fail(HUB_STATUS_CONNECTION_FAILED);
	int ret = cmd->run(argc - 1, argv + 1);
	// The commands return -1 for a wrong number of arguments, and usage turns that into exit code
	// 1.
	if (ret < 0)
		ret = usage(prog);
	// The context is freed while the event loop it may be attached to still exists; evloop_done
	// comes last.
	hub_free(ctx);
	tlv_buf_free(&b);
	evloop_done();
	return ret;
}
