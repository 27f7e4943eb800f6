// Dotted VLAN devices: a name such as "eth0.1" tags VLAN 1 on eth0, made on first reference and held in the kernel while claimed.
#pragma once

struct device;
struct device_type;

// Internal type "VLAN": never named by a `device` section's type, but such a
// section may carry the device options of a dotted name.
extern device_type vlan_device_type;

// The device a dotted name stands for: the base device (before the first
// dot), then one VLAN per further part, so "eth0.1.5" is VLAN 5 stacked on
// eth0.1. With create 0 only existing devices are found; otherwise the base
// is got with level 1 and missing VLANs are made. None when the base is
// missing, a part is not a VLAN id (decimal, 0 to 4094) or a name would not
// fit the kernel's limit. The caller holds the result through a device user.
device *get_vlan_device(const char *name, int create);
