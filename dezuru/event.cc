// Interface events leaving the daemon: bus notifications, the bus event and the one-at-a-time hotplug queue.
#include "dezuru/event.h"

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <spawn.h>
#include <string_view>
#include <unistd.h>

#include "dezuru/frame.h"
#include "dezuru/hubobj.h"
#include "dezuru/iface.h"
#include "dezuru/log.h"
#include "vazavuz/evloop.h"

// Turns interface events into bus notifications and into hotplug commands that run one at a time.
// listener_cb receives the events of all interfaces, publishes them and puts those meant for
// hotplug through hotplug_queue_rule; call_next starts the head of the queue and child_done moves
// on when it ends. An interface waits in pending at most once, so a newer event replaces the
// waiting one or is dropped: with ifup waiting, ifdown replaces it and ifupdate is dropped.
// Nothing arrives here until event_init has registered the listener.
hotplug_decision hotplug_queue_rule(bool current, int current_ev, bool queued, int queued_ev, int ev)
{
	if (current && !queued)
		return (current_ev == ev && ev != IFEV_IFUPDATE) ? HOTPLUG_DROP : HOTPLUG_APPEND;
	if (!queued)
		return HOTPLUG_APPEND;
	if (ev == IFEV_IFUPDATE && (current || queued_ev == IFEV_IFUP))
		return HOTPLUG_DROP;
	return HOTPLUG_REPLACE;
}

namespace {

// An interface is in here exactly while its queued flag is set; both change together.
std::deque<interface *> pending;
interface *current;
int current_ev;
evloop_process child;

void call_next(void);

void child_done(evloop_process *, int)
{
	if (current)
		D(SYSTEM, "Complete hotplug handler for interface '%s'\n", current->name.c_str());
	current = nullptr;
	child.pid = 0;
	call_next();
}

void call_next(void)
{
	if (pending.empty() || child.pid)
		return;
	interface *iface = pending.front();
	pending.pop_front();
	// Cleared before the call starts, so an event arriving during the run can queue the interface
	// again.
	iface->queued = false;
	current = iface;
	current_ev = iface->queued_event;
	const char *ev = interface_event_name(current_ev);
	const char *l3 = interface_l3_name(iface);
	D(SYSTEM, "Call hotplug handler for interface '%s', event '%s' (%s)\n", iface->name.c_str(), ev, l3 ? l3 : "none");
	// Everything the child needs is prepared before the fork.
	std::vector<std::string> env = {std::string("ACTION=") + ev, "INTERFACE=" + iface->name};
	if ((current_ev == IFEV_IFUP || current_ev == IFEV_IFUPDATE) && l3)
		env.push_back(std::string("DEVICE=") + l3);
	if (current_ev == IFEV_IFUPDATE) {
		static const char *const vars[] = {"IFUPDATE_ADDRESSES=1", "IFUPDATE_ROUTES=1", "IFUPDATE_PREFIXES=1", "IFUPDATE_DATA=1"};
		// updated is read at launch, not when the event was queued; with updated = 5, bits 0 and 2
		// give IFUPDATE_ADDRESSES=1 and IFUPDATE_PREFIXES=1.
		for (int i = 0; i < 4; i++)
			if (iface->updated & (1u << i))
				env.push_back(vars[i]);
	}
	// The daemon's environment plus the event's variables; spawned without
	// copying the daemon's memory.
	std::vector<char *> envp;
	for (char **e = environ; *e; e++) {
		std::string_view k(*e);
		bool ours = false;
		// Keys are compared with their '=', so an inherited ACTION=x gives way while ACTIONS=x
		// stays; an entry without '=' yields an empty key and is kept.
		for (auto &v : env)
			ours |= k.substr(0, k.find('=') + 1) == std::string_view(v).substr(0, v.find('=') + 1);
		if (!ours)
			envp.push_back(*e);
	}
	// envp points into the strings of env, so env must not change from here to the spawn.
	for (auto &e : env)
		envp.push_back(e.data());
	envp.push_back(nullptr);
	const char *argv[] = {hotplug_cmd.c_str(), "iface", nullptr};
	pid_t pid;
	if (posix_spawnp(&pid, argv[0], nullptr, nullptr, (char **)argv, envp.data()) != 0) {
		// A command that cannot be run counts as a completed call.
		child_done(&child, 127 << 8);
		return;
	}
	child.pid = pid;
	child.cb = child_done;
	if (evloop_process_add(&child) < 0)
		child_done(&child, 0);
}

void queue_event(interface *iface, int ev)
{
	bool cur = iface == current;
	switch (hotplug_queue_rule(cur, current_ev, iface->queued, iface->queued_event, ev)) {
	case HOTPLUG_DROP:
		return;
	case HOTPLUG_REPLACE:
		iface->queued_event = ev;
		return;
	case HOTPLUG_APPEND:
		iface->queued = true;
		iface->queued_event = ev;
		pending.push_back(iface);
		return;
	}
}

// Subscribers of the shared object and of the interface's own object get the same record; a failed
// build sends nothing.
void notify(interface *iface, int ev)
{
	// The record is built only when someone listens.
	bool own = iface->hub && iface->hub->obj.has_subscribers;
	if (!hub_ctx || (!iface_object.has_subscribers && !own))
		return;
	tlv_buf b = {};
	if (tlv_buf_init(&b, 0) < 0)
		return;
	bool ok = tlvmsg_add_string(&b, "interface", iface->name.c_str()) == 0 && interface_dump_status(&b, iface);
	const char *type = ev == IFEV_IFDOWN ? "interface.down" : "interface.update";
	if (ok) {
		if (iface_object.has_subscribers)
			(void)hub_notify(hub_ctx, &iface_object, type, b.head, -1);
		if (own)
			(void)hub_notify(hub_ctx, &iface->hub->obj, type, b.head, -1);
	}
	tlv_buf_free(&b);
}

void bus_event(interface *iface, int ev)
{
	if (!hub_ctx)
		return;
	tlv_buf b = {};
	if (tlv_buf_init(&b, 0) < 0)
		return;
	if (tlvmsg_add_string(&b, "action", ev == IFEV_IFUP ? "ifup" : "ifdown") == 0 &&
	    tlvmsg_add_string(&b, "interface", iface->name.c_str()) == 0)
		(void)hub_post_event(hub_ctx, "network.interface", b.head);
	tlv_buf_free(&b);
}

void listener_cb(interface_user *, interface *iface, int ev)
{
	if (ev == IFEV_FREE) {
		// The running child is left alone: child.pid stays set, so the next call still waits for
		// its end.
		if (iface == current)
			current = nullptr;
		if (iface->queued) {
			pending.erase(std::remove(pending.begin(), pending.end(), iface), pending.end());
			iface->queued = false;
		}
		return;
	}
	if (ev > IFEV_IFUPDATE && ev != IFEV_IFLINK)
		return;
	D(SYSTEM, "Queue hotplug handler for interface '%s', event '%s'\n", iface->name.c_str(), interface_event_name(ev));
	if (ev == IFEV_IFUP || ev == IFEV_IFDOWN)
		bus_event(iface, ev);
	notify(iface, ev);
	if (ev == IFEV_IFLINK)
		return;
	queue_event(iface, ev);
	// While a child runs, child_done starts the next call instead.
	if (!child.pid && !current)
		call_next();
}

interface_user listener = {nullptr, listener_cb, nullptr};

}  // namespace

void event_init(void)
{
	interface_add_user(&listener, nullptr);
}
