// Bridge devices: members from the configuration and at run time, the bridge settings, retries of failed members.
#pragma once

struct device;
struct device_type;

extern device_type bridge_device_type;

// Run-time members (the interface's prepare, add_device and remove_device).
int bridge_hotplug_prepare(device *dev);
int bridge_hotplug_add(device *dev, device *member);
// 0, or the bus status "not found" without a member of that name.
int bridge_hotplug_del(device *dev, device *member);

// Registers the bridge type; 0 or -1.
[[nodiscard]] int bridge_init(void);
