// Virtual devices of `device` sections: MAC-VLAN and 802.1Q/802.1ad VLANs on a parent, veth pairs; each exists in the kernel while claimed.
#pragma once

struct device_type;

extern device_type macvlan_device_type;
extern device_type veth_device_type;
extern device_type vlan_8021q_type;
extern device_type vlan_8021ad_type;

// Registers the four types; 0 or -1.
[[nodiscard]] int vdev_init(void);
