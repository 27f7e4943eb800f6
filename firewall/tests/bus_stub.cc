// Test publisher: answers network.interface dump and service get_data with JSON from files.
#include <stdio.h>

#include <string>

#include "hub/libhub.h"
#include "vazavuz/tlvmsg_json.h"

// Filled in main before the event loop starts and only read by the handlers afterwards.
static std::string dump_json, data_json;
static struct hub_auto_conn conn;

// A file that cannot be opened gives an empty string, the same as an empty file.
static std::string slurp(const char *path)
{
	std::string s;
	if (FILE *f = fopen(path, "r")) {
		char buf[4096];
		size_t n;
		while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
			s.append(buf, n);
		fclose(f);
	}
	return s;
}

// Parses the JSON text anew for each request, so malformed text shows up as an error status to the
// caller and not at startup. The buffer is freed on both paths, after the send on the good one.
static int reply(struct hub_context *ctx, struct hub_request_data *req, const std::string &json)
{
	tlv_buf b{};
	if (tlv_buf_init(&b, 0) != 0 || !tlvmsg_add_json_from_string(&b, json.c_str())) {
		tlv_buf_free(&b);
		return HUB_STATUS_UNKNOWN_ERROR;
	}
	int rc = hub_send_reply(ctx, req, b.head);
	tlv_buf_free(&b);
	return rc ? HUB_STATUS_UNKNOWN_ERROR : HUB_STATUS_OK;
}

static int h_dump(struct hub_context *ctx, struct hub_object *, struct hub_request_data *req, const char *,
		  struct tlv_attr *)
{
	return reply(ctx, req, dump_json);
}

static int h_get_data(struct hub_context *ctx, struct hub_object *, struct hub_request_data *req, const char *,
		      struct tlv_attr *)
{
	return reply(ctx, req, data_json);
}

static const struct hub_method iface_methods[] = {HUB_METHOD_NOARG("dump", h_dump)};
static struct hub_object_type iface_type = HUB_OBJECT_TYPE("network.interface", iface_methods);
static struct hub_object iface_obj;
static const struct hub_method svc_methods[] = {HUB_METHOD_NOARG("get_data", h_get_data)};
static struct hub_object_type svc_type = HUB_OBJECT_TYPE("service", svc_methods);
static struct hub_object svc_obj;

// Runs once the connection is up. The service object is published only if there is data for it, so
// that "-" leaves the name free for the real service manager.
static void connected(struct hub_context *ctx)
{
	if (hub_add_object(ctx, &iface_obj) || (!data_json.empty() && hub_add_object(ctx, &svc_obj))) {
		fprintf(stderr, "failed to publish\n");
		evloop_end();
		return;
	}
	printf("published\n");
	// Output to a pipe is buffered in blocks; without the flush, a script waiting for this line
	// would not see it while the loop runs.
	fflush(stdout);
}

int main(int argc, char **argv)
{
	if (argc != 3) {
		fprintf(stderr, "usage: %s DUMP.json DATA.json|-\n", argv[0]);
		return 1;
	}
	dump_json = slurp(argv[1]);
	// "-": the service manager answers get_data itself.
	if (std::string(argv[2]) != "-")
		data_json = slurp(argv[2]);
	if (evloop_init() < 0) {
		fprintf(stderr, "no event loop\n");
		return 1;
	}
	// Both objects must be complete before the connection starts, since the callback publishes
	// them.
	iface_obj.name = "network.interface";
	iface_obj.type = &iface_type;
	iface_obj.methods = iface_methods;
	iface_obj.n_methods = 1;
	svc_obj.name = "service";
	svc_obj.type = &svc_type;
	svc_obj.methods = svc_methods;
	svc_obj.n_methods = 1;
	conn.cb = connected;
	hub_auto_connect(&conn);
	evloop_run();
	return 0;
}
