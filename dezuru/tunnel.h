// Tunnel devices: IP-in-IP, 6in4 with 6rd, IPv4-in-IPv6, GRE and GRE-TAP, VTI and VXLAN, created from a tunnel table while claimed.
#pragma once

struct device_type;

// Type "tunnel": protocol handlers pass the tunnel table to device_create;
// a `device` section of that type gives the same table.
extern device_type tunnel_device_type;

// Registers the type; 0 or -1.
[[nodiscard]] int tunnel_init(void);
