// Interface events leaving the daemon: bus notifications, the bus event and the one-at-a-time hotplug queue.
#pragma once

struct interface;

enum hotplug_decision { HOTPLUG_DROP, HOTPLUG_APPEND, HOTPLUG_REPLACE };

// What the queue does with event `ev` of an interface: is it the one whose
// call runs (with `current_ev`), and does it wait in the queue (with `queued_ev`).
hotplug_decision hotplug_queue_rule(bool current, int current_ev, bool queued, int queued_ev, int ev);

// Registers the process-wide listener.
void event_init(void);
